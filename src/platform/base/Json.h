#pragma once

#include "platform/base/Date.h"
#include "platform/base/Error.h"
#include "platform/base/Geometry.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::json;

// The failure of a strict JSON read. Domain kJsonErrorDomain; the code is the Kind. The description names the
// kind, the key path and what was wrong, e.g. "typeMismatch(height): expected an integer, found 1080.5".
class JsonError : public Error {
public:
    enum class Kind { typeMismatch = 1, keyNotFound = 2, valueNotFound = 3, dataCorrupted = 4 };
    JsonError(Kind kind, std::string path, std::string detail);
    Kind kind() const noexcept { return kind_; }
    // The key (or "key.sub[2]" path) where the read failed; empty for the top level.
    const std::string& path() const noexcept { return path_; }

private:
    Kind kind_;
    std::string path_;
};

inline constexpr std::string_view kJsonErrorDomain = "JSONDecoding";

namespace json {

// ---- Strict reading
// -------------------------------------------------------------------------------------------
//
// as<T>(value) converts one JSON value to T with no silent coercion, throwing JsonError::typeMismatch
// otherwise:
// - bool: only true/false (a number is never a Boolean).
// - integral types: a JSON integer within T's range, or a float whose value is integral and within range
//   (1080.0 passes as 1080, 1080.5 fails); never a Boolean; no negative value into an unsigned type.
// - float/double: any JSON number (integer or float); never a Boolean.
// - std::string: only a string.
// - Json: the value itself.
// - Date: a number of seconds since 2001-01-01 00:00:00 UTC.
// - Rect: [[x, y], [width, height]] with four numbers.
// - std::vector<U>: an array, each element read with as<U>.
// - std::map<std::string, U>: an object, each value read with as<U>.
// - std::optional<U>: null gives nullopt, anything else as<U>.
// - any other type: nlohmann's from_json for it (write those with these helpers so they stay strict).
template <class T> T as(const Json& value, std::string_view path = {});

// The field key of object, which must be present and not null (keyNotFound / valueNotFound otherwise).
// Throws typeMismatch when object is not an object.
template <class T> T require(const Json& object, std::string_view key);

// The field key of object, or nullopt when the key is missing or null. A present value of the wrong type
// throws.
template <class T> std::optional<T> optional(const Json& object, std::string_view key);

// The field key of object, or fallback when the key is missing or null. A present value of the wrong type
// throws.
template <class T> T valueOr(const Json& object, std::string_view key, T fallback);

// ---- Writing
// --------------------------------------------------------------------------------------------------

// The JSON form of a Date (seconds since 2001 as a number; the double keeps the full value) and of a Rect.
Json toJson(Date date);
Json toJson(const Rect& rect);

// Sets object[key] = value (via toJson for Date/Rect, nlohmann's to_json otherwise).
template <class T> void write(Json& object, std::string_view key, const T& value);
// Sets object[key] only when value holds something; an absent value leaves the key out (never writes null).
template <class T> void writeOptional(Json& object, std::string_view key, const std::optional<T>& value);

// ---- Text
// -----------------------------------------------------------------------------------------------------

// Compact text (no indentation or spaces), UTF-8 kept as is (no \u escapes for non-ASCII). Invalid UTF-8 in
// strings is replaced with U+FFFD rather than throwing.
std::string dump(const Json& value);
// The deepest nesting of arrays and objects parse accepts: far beyond any document the program reads, far
// below what the recursive reading and writing of a value can take on a thread's stack.
inline constexpr std::size_t kMaxDepth = 512;

// Parses text (one JSON value, surrounding whitespace allowed); JsonError::dataCorrupted on malformed input,
// on a number beyond the range of a double, and on nesting deeper than kMaxDepth.
Json parse(std::string_view text);

// The shortest text that reads back to the same double, always with a fraction or exponent marker as Swift
// writes it (exponent form below 1e-4 and above 2^53): 2 -> "2.0", 0.1 -> "0.1", 1.0/3 ->
// "0.3333333333333333", 1e20 -> "1e+20", 0.00001 -> "1e-05", -0.0 -> "-0.0", "inf", "-inf", "nan".
std::string swiftDoubleText(double value);

} // namespace json

// ---- Implementation
// -------------------------------------------------------------------------------------------

namespace json::detail {

template <class T> struct IsVector : std::false_type {};
template <class U, class A> struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class U, class C, class A> struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class U> struct IsOptional<std::optional<U>> : std::true_type {};

[[noreturn]] void throwTypeMismatch(std::string_view path, std::string_view expected, const Json& found);
std::string childPath(std::string_view path, std::string_view key);
std::string indexPath(std::string_view path, std::size_t index);
Date dateFrom(const Json& value, std::string_view path);
Rect rectFrom(const Json& value, std::string_view path);

template <class T> T integerFrom(const Json& value, std::string_view path) {
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(Limits::max())) {
            return static_cast<T>(v);
        }
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (v >= static_cast<std::int64_t>(Limits::min()) &&
                v <= static_cast<std::int64_t>(Limits::max())) {
                return static_cast<T>(v);
            }
        } else if (v >= 0 && static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(Limits::max())) {
            return static_cast<T>(v);
        }
    } else if (value.is_number_float()) {
        double v = value.get<double>();
        // The bounds are exact powers of two, so the comparison is exact for every integral double.
        double lower = std::is_signed_v<T> ? -std::ldexp(1.0, Limits::digits) : 0.0;
        double upper = std::ldexp(1.0, Limits::digits);
        if (std::isfinite(v) && std::trunc(v) == v && v >= lower && v < upper) {
            return static_cast<T>(v);
        }
    }
    throwTypeMismatch(path, "an integer", value);
}

} // namespace json::detail

template <class T> T json::as(const Json& value, std::string_view path) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            detail::throwTypeMismatch(path, "a Boolean", value);
        }
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        return detail::integerFrom<T>(value, path);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) {
            detail::throwTypeMismatch(path, "a number", value);
        }
        return value.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) {
            detail::throwTypeMismatch(path, "a string", value);
        }
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, Date>) {
        return detail::dateFrom(value, path);
    } else if constexpr (std::is_same_v<T, Rect>) {
        return detail::rectFrom(value, path);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (value.is_null()) {
            return std::nullopt;
        }
        return as<typename T::value_type>(value, path);
    } else if constexpr (detail::IsVector<T>::value) {
        if (!value.is_array()) {
            detail::throwTypeMismatch(path, "an array", value);
        }
        T result;
        result.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            result.push_back(as<typename T::value_type>(value[i], detail::indexPath(path, i)));
        }
        return result;
    } else if constexpr (detail::IsStringMap<T>::value) {
        if (!value.is_object()) {
            detail::throwTypeMismatch(path, "an object", value);
        }
        T result;
        for (const auto& [k, v] : value.items()) {
            result.emplace(k, as<typename T::mapped_type>(v, detail::childPath(path, k)));
        }
        return result;
    } else {
        try {
            return value.get<T>();
        } catch (const JsonError&) {
            throw;
        } catch (const nlohmann::json::exception& e) {
            throw JsonError(JsonError::Kind::typeMismatch, std::string(path), e.what());
        }
    }
}

template <class T> T json::require(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        detail::throwTypeMismatch({}, "an object", object);
    }
    auto it = object.find(key);
    if (it == object.end()) {
        throw JsonError(JsonError::Kind::keyNotFound, std::string(key), "no value for the key");
    }
    if (it->is_null()) {
        throw JsonError(JsonError::Kind::valueNotFound, std::string(key), "the value is null");
    }
    return as<T>(*it, key);
}

template <class T> std::optional<T> json::optional(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        detail::throwTypeMismatch({}, "an object", object);
    }
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    return as<T>(*it, key);
}

template <class T> T json::valueOr(const Json& object, std::string_view key, T fallback) {
    auto value = optional<T>(object, key);
    return value ? std::move(*value) : std::move(fallback);
}

template <class T> void json::write(Json& object, std::string_view key, const T& value) {
    if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, Rect>) {
        object[std::string(key)] = toJson(value);
    } else {
        object[std::string(key)] = value;
    }
}

template <class T>
void json::writeOptional(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) {
        write(object, key, *value);
    }
}

} // namespace qv
