/*
 * Turns JSON text into values and back, and builds the errors for reads that fail. Text enters
 * through parse, which reports trouble as dataCorrupted. The strict readers then use dateFrom,
 * rectFrom and throwTypeMismatch, passing down a key path that childPath and indexPath extend by
 * one step per level. A mismatch quotes the found value through shortText, so the quoted part
 * stays short whatever the value's size. No state is kept between calls.
 */
#include "platform/base/Json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qv {

namespace {

std::string_view kindName(JsonError::Kind kind) {
    switch (kind) {
    case JsonError::Kind::typeMismatch:
        return "typeMismatch";
    case JsonError::Kind::keyNotFound:
        return "keyNotFound";
    case JsonError::Kind::valueNotFound:
        return "valueNotFound";
    case JsonError::Kind::dataCorrupted:
        return "dataCorrupted";
    }
    return "unknown";
}

constexpr std::size_t kShortTextLength = 60;

// The compact text of value, appended to out only until out is longer than limit: a huge or deeply nested
// value costs no more than the few characters shown. Each nested call follows a written bracket, so the
// recursion is no deeper than limit.
void appendShortText(std::string& out, const Json& value, std::size_t limit) {
    // One byte more than limit is enough: with its quotes the piece is already longer than limit,
    // so shortText knows to cut it. The substr may split a UTF-8 sequence; json::dump replaces the
    // broken end instead of throwing, and with a limit of 60 that end lies beyond the 57 bytes
    // that can be kept.
    const auto appendString = [&](const std::string& text) {
        out += json::dump(Json(text.substr(0, limit + 1)));
    };
    switch (value.type()) {
    case Json::value_t::array:
    case Json::value_t::object: {
        const bool isObject = value.is_object();
        out += isObject ? '{' : '[';
        bool first = true;
        for (const auto& item : value.items()) {
            // Leaving without the closing bracket is fine: out is already past limit, so shortText
            // cuts the end off anyway.
            if (out.size() > limit) {
                return;
            }
            if (!first) {
                out += ',';
            }
            first = false;
            if (isObject) {
                appendString(item.key());
                out += ':';
            }
            appendShortText(out, item.value(), limit);
        }
        out += isObject ? '}' : ']';
        return;
    }
    case Json::value_t::string:
        appendString(value.get_ref<const std::string&>());
        return;
    default:
        out += json::dump(value);
    }
}

std::string shortText(const Json& value) {
    std::string text;
    appendShortText(text, value, kShortTextLength);
    if (text.size() > kShortTextLength) {
        // Leaves room for the dots: 60 - 3 = 57. If a two-byte character sits at bytes 56 and 57,
        // text[57] is a continuation byte, so cut steps back to 56 and the result has 59 bytes.
        std::size_t cut = kShortTextLength - 3;
        // Never split a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text = text.substr(0, cut) + "...";
    }
    return text;
}

} // namespace

// The base class is initialised before the members, so path is still whole when the description is
// formatted and is moved from only afterwards.
JsonError::JsonError(Kind kind, std::string path, std::string detail)
    : Error(std::string(kJsonErrorDomain), static_cast<std::int64_t>(kind),
            fmt::format("{}({}): {}", kindName(kind), path, detail)),
      kind_(kind), path_(std::move(path)) {}

namespace json::detail {

void throwTypeMismatch(std::string_view path, std::string_view expected, const Json& found) {
    throw JsonError(JsonError::Kind::typeMismatch, std::string(path),
                    fmt::format("expected {}, found {}", expected, shortText(found)));
}

std::string childPath(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string indexPath(std::string_view path, std::size_t index) {
    return fmt::format("{}[{}]", path, index);
}

Date dateFrom(const Json& value, std::string_view path) {
    if (!value.is_number()) {
        throwTypeMismatch(path, "a date (seconds since 2001)", value);
    }
    return Date(value.get<double>());
}

Rect rectFrom(const Json& value, std::string_view path) {
    auto pair = [&](const Json& v, std::size_t index) -> std::pair<double, double> {
        // The order of the tests matters: v[0] and v[1] may be read only once v is known to be an
        // array of two. The error names the pair, so a bad size in "frame" is reported at
        // "frame[1]".
        if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) {
            throwTypeMismatch(indexPath(path, index), "a pair of numbers", v);
        }
        return {v[0].get<double>(), v[1].get<double>()};
    };
    if (!value.is_array() || value.size() != 2) {
        throwTypeMismatch(path, "a rectangle [[x, y], [width, height]]", value);
    }
    auto [x, y] = pair(value[0], 0);
    auto [w, h] = pair(value[1], 1);
    return Rect(x, y, w, h);
}

} // namespace json::detail

namespace json {

Json toJson(Date date) {
    return date.secondsSinceReferenceDate();
}

Json toJson(const Rect& rect) {
    return Json::array(
        {Json::array({rect.origin.x, rect.origin.y}), Json::array({rect.size.width, rect.size.height})});
}

std::string dump(const Json& value) {
    // A NaN or infinite number comes out as null, since JSON has no text for it.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse(std::string_view text) {
    // The parser itself keeps its own stack, but copying, comparing and writing a value recurse per level.
    const auto limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        // The outermost bracket has depth 0, so 512 nested arrays pass (depths 0 to 511) and the
        // 513th throws.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= static_cast<int>(kMaxDepth)) {
            throw JsonError(JsonError::Kind::dataCorrupted, {},
                            fmt::format("nested deeper than {} levels", kMaxDepth));
        }
        return true;
    };
    try {
        return Json::parse(text, limitDepth);
    } catch (const Json::exception& e) {
        // A syntax error, and also a number beyond the range of a double (out_of_range).
        throw JsonError(JsonError::Kind::dataCorrupted, {}, e.what());
    }
}

std::string swiftDoubleText(double value) {
    if (std::isnan(value)) {
        return std::signbit(value) ? "-nan" : "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    double magnitude = std::fabs(value);
    // Swift switches to exponent notation below 1e-4 and above 2^53.
    bool exponential = (magnitude != 0 && magnitude < 1e-4) || magnitude > 0x1.0p53;
    // With no precision given, to_chars writes the fewest digits that read back equal. The fixed
    // form fits the buffer because, zero aside, it only gets magnitudes from 1e-4 to 2^53.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                exponential ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // 2 is written as "2" and becomes "2.0"; "1e+20" has its exponent as the marker and is left
    // alone.
    if (!exponential && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

} // namespace json
} // namespace qv
