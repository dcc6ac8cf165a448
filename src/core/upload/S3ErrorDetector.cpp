#include "core/upload/S3ErrorDetector.h"

#include "platform/base/AsciiText.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <string>

namespace qv {

namespace {

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// What the handlers see: the detector's state, and the parser they may stop.
struct Context {
    S3ErrorDetector& detector;
    XML_Parser parser;
};

void startElement(void* data, const XML_Char* name, const XML_Char**) {
    auto& detector = static_cast<Context*>(data)->detector;
    const auto lower = asciiLowercased(name);
    if (lower == "error") {
        detector.foundError = true;
    } else if (lower == "code" && detector.foundError) {
        detector.capturingCode = true;
    }
}

void endElement(void* data, const XML_Char* name) {
    auto& context = *static_cast<Context*>(data);
    if (context.detector.capturingCode && asciiLowercased(name) == "code") {
        context.detector.capturingCode = false;
        XML_StopParser(context.parser, XML_FALSE); // only the first error code counts
    }
}

void characters(void* data, const XML_Char* text, int length) {
    auto& detector = static_cast<Context*>(data)->detector;
    if (detector.capturingCode) {
        detector.code.append(text, static_cast<std::size_t>(length));
    }
}

void entityReference(void* data, const XML_Char*, int) {
    XML_StopParser(static_cast<Context*>(data)->parser, XML_FALSE);
}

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
    const std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        return {};
    }
    Context context{detector, parser.get()};
    XML_SetUserData(parser.get(), &context);
    XML_SetElementHandler(parser.get(), startElement, endElement);
    XML_SetCharacterDataHandler(parser.get(), characters);
    // Entities a document declares for itself are never expanded (a hostile body cannot grow): setting a
    // default handler turns their expansion off, and each reference to one then ends the parse through the
    // skipped-entity handler. The predefined entities and character references are still decoded; no external
    // resource is read, as there is no external entity handler.
    XML_SetDefaultHandler(parser.get(), nullptr);
    XML_SetSkippedEntityHandler(parser.get(), entityReference);

    // What was seen before a syntax error or the stop counts; the parse's own outcome does not. An error
    // reply is a few hundred bytes: a body past the parser's int length is read to that length.
    const int length = static_cast<int>(std::min<std::size_t>(body.size(), INT_MAX));
    XML_Parse(parser.get(), body.empty() ? "" : body.data(), length, XML_TRUE);

    Result result;
    result.found = detector.foundError;
    auto code = trimmed(detector.code);
    if (!code.empty()) {
        result.code = std::move(code);
    }
    return result;
}

} // namespace qv
