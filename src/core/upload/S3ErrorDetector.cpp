#include "core/upload/S3ErrorDetector.h"

#include "platform/base/AsciiText.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

namespace {

bool isNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':' || u >= 0x80;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A small event-driven XML reader: start and end of elements and character data, in document order, until the
// end of the document, a syntax error, or an abort by the delegate. It expands only the predefined entities
// and character references and never reads external resources.
class XmlEventParser {
public:
    explicit XmlEventParser(std::string_view text, S3ErrorDetector& delegate) : text_(text), d_(delegate) {}

    void run() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            pos_ = 3;
        }
        bool sawRoot = false;
        while (!aborted_ && pos_ < text_.size()) {
            if (text_[pos_] != '<') {
                std::string chars;
                if (!readText(chars)) {
                    return;
                }
                if (stack_.empty()) {
                    // Only white space may stand outside the root element.
                    for (char c : chars) {
                        if (!std::isspace(static_cast<unsigned char>(c))) {
                            return;
                        }
                    }
                } else {
                    characters(chars);
                }
                continue;
            }
            if (startsWith("<?")) {
                if (!skipPast("?>")) {
                    return;
                }
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) {
                    return;
                }
            } else if (startsWith("<![CDATA[")) {
                if (stack_.empty()) {
                    return;
                }
                const auto end = text_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos) {
                    return;
                }
                characters(std::string(text_.substr(pos_ + 9, end - pos_ - 9)));
                pos_ = end + 3;
            } else if (startsWith("<!")) {
                if (sawRoot || !skipDeclaration()) {
                    return;
                }
            } else if (startsWith("</")) {
                pos_ += 2;
                const auto name = readName();
                skipSpace();
                if (name.empty() || pos_ >= text_.size() || text_[pos_] != '>' || stack_.empty() ||
                    stack_.back() != name) {
                    return;
                }
                ++pos_;
                stack_.pop_back();
                endElement(name);
            } else {
                if (sawRoot && stack_.empty()) {
                    return; // a second root element
                }
                ++pos_;
                const auto name = readName();
                if (name.empty()) {
                    return;
                }
                bool selfClosing = false;
                if (!skipAttributes(selfClosing)) {
                    return;
                }
                sawRoot = true;
                stack_.push_back(name);
                startElement(name);
                if (selfClosing && !aborted_) {
                    stack_.pop_back();
                    endElement(name);
                }
            }
        }
    }

private:
    bool startsWith(std::string_view prefix) const { return text_.substr(pos_, prefix.size()) == prefix; }

    bool skipPast(std::string_view terminator) {
        const auto end = text_.find(terminator, pos_);
        if (end == std::string_view::npos) {
            return false;
        }
        pos_ = end + terminator.size();
        return true;
    }

    // <!DOCTYPE ...> with an optional internal subset in brackets; nothing in it is used.
    bool skipDeclaration() {
        int depth = 0;
        char quote = 0;
        for (; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (quote) {
                if (c == quote) {
                    quote = 0;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (c == '>' && depth <= 0) {
                ++pos_;
                return true;
            }
        }
        return false;
    }

    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }

    std::string readName() {
        const auto start = pos_;
        while (pos_ < text_.size() && isNameChar(text_[pos_])) {
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    bool skipAttributes(bool& selfClosing) {
        while (true) {
            skipSpace();
            if (pos_ >= text_.size()) {
                return false;
            }
            if (text_[pos_] == '>') {
                ++pos_;
                return true;
            }
            if (startsWith("/>")) {
                pos_ += 2;
                selfClosing = true;
                return true;
            }
            if (readName().empty()) {
                return false;
            }
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != '=') {
                return false;
            }
            ++pos_;
            skipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
                return false;
            }
            const char quote = text_[pos_];
            const auto end = text_.find(quote, pos_ + 1);
            if (end == std::string_view::npos ||
                text_.substr(pos_, end - pos_).find('<') != std::string_view::npos) {
                return false;
            }
            pos_ = end + 1;
        }
    }

    // Character data up to the next '<', with references expanded; false on a malformed reference.
    bool readText(std::string& out) {
        while (pos_ < text_.size() && text_[pos_] != '<') {
            const char c = text_[pos_];
            if (c != '&') {
                out += c;
                ++pos_;
                continue;
            }
            const auto end = text_.find(';', pos_);
            if (end == std::string_view::npos) {
                return false;
            }
            const auto ref = text_.substr(pos_ + 1, end - pos_ - 1);
            if (ref == "lt") {
                out += '<';
            } else if (ref == "gt") {
                out += '>';
            } else if (ref == "amp") {
                out += '&';
            } else if (ref == "quot") {
                out += '"';
            } else if (ref == "apos") {
                out += '\'';
            } else if (ref.size() > 1 && ref[0] == '#') {
                const bool hex = ref[1] == 'x';
                const auto digits = ref.substr(hex ? 2 : 1);
                if (digits.empty() || digits.size() > 8) {
                    return false;
                }
                std::uint32_t cp = 0;
                for (char digit : digits) {
                    const auto u = static_cast<unsigned char>(digit);
                    if (hex ? !std::isxdigit(u) : !std::isdigit(u)) {
                        return false;
                    }
                    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(std::isdigit(u)
                                                                               ? digit - '0'
                                                                               : std::tolower(u) - 'a' + 10);
                }
                if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    return false;
                }
                appendUtf8(out, cp);
            } else {
                return false; // no other entity is expanded
            }
            pos_ = end + 1;
        }
        return true;
    }

    void startElement(const std::string& name) {
        const auto lower = asciiLowercased(name);
        if (lower == "error") {
            d_.foundError = true;
        } else if (lower == "code" && d_.foundError) {
            d_.capturingCode = true;
        }
    }

    void characters(const std::string& chars) {
        if (d_.capturingCode) {
            d_.code += chars;
        }
    }

    void endElement(const std::string& name) {
        if (asciiLowercased(name) == "code" && d_.capturingCode) {
            d_.capturingCode = false;
            aborted_ = true; // only the first error code counts
        }
    }

    std::string_view text_;
    S3ErrorDetector& d_;
    std::size_t pos_ = 0;
    std::vector<std::string> stack_;
    bool aborted_ = false;
};

std::string trimmed(const std::string& text) {
    const auto isSpace = [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) != 0;
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

} // namespace

S3ErrorDetector::Result S3ErrorDetector::detect(std::string_view body) {
    S3ErrorDetector detector;
    XmlEventParser(body, detector).run();
    Result result;
    result.found = detector.foundError;
    auto code = trimmed(detector.code);
    if (!code.empty()) {
        result.code = std::move(code);
    }
    return result;
}

} // namespace qv
