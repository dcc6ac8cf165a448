#pragma once

// Raw values of the model's enumerations: one table per enumeration maps each case to its raw value (a string
// or a signed 64-bit integer) and, where it differs, to its case name. Converting a raw value back accepts
// exactly the listed values; anything else yields no case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/Json.h"

namespace qv {

template <class E, class Raw> struct RawValueEntry {
    E value;
    Raw raw;
    std::string_view caseName{}; // empty when the case name equals the raw value
};

// Specialise with `static constexpr std::array<RawValueEntry<E, Raw>, N> entries` listing every case in
// declaration order.
template <class E> struct RawValueTable;

template <class E> using RawValueOf = decltype(RawValueTable<E>::entries[0].raw);

// Every case of an enumeration with a raw-value table, in declaration order.
template <class E> constexpr auto allCases() {
    constexpr auto& entries = RawValueTable<E>::entries;
    std::array<E, entries.size()> cases{};
    for (std::size_t i = 0; i < entries.size(); ++i)
        cases[i] = entries[i].value;
    return cases;
}

template <class E> constexpr RawValueOf<E> rawValue(E value) {
    for (const auto& entry : RawValueTable<E>::entries)
        if (entry.value == value)
            return entry.raw;
    return RawValueTable<E>::entries[0].raw; // unreachable for a declared case
}

template <class E> constexpr std::optional<E> fromRawValue(RawValueOf<E> raw) {
    for (const auto& entry : RawValueTable<E>::entries)
        if (entry.raw == raw)
            return entry.value;
    return std::nullopt;
}

// The case's name as the code spells it (for example "camBottomRightFullScreen" for
// "cam_bottom_right_full_screen").
template <class E> constexpr std::string_view caseName(E value) {
    for (const auto& entry : RawValueTable<E>::entries)
        if (entry.value == value) {
            if (!entry.caseName.empty())
                return entry.caseName;
            if constexpr (std::is_same_v<RawValueOf<E>, std::string_view>)
                return entry.raw;
        }
    return {};
}

namespace detail {

[[noreturn]] void throwUnknownRawValue(std::string_view typeName, const Json& value);

template <class E> void rawValueToJson(Json& out, E value) {
    if constexpr (std::is_same_v<RawValueOf<E>, std::string_view>)
        out = std::string(rawValue(value));
    else
        out = static_cast<std::int64_t>(rawValue(value));
}

// Strict: the JSON value must have the raw value's JSON type (a string, or an integral number) and be one of
// the listed raw values; JsonError otherwise.
template <class E> E rawValueFromJson(const Json& value, std::string_view typeName) {
    if constexpr (std::is_same_v<RawValueOf<E>, std::string_view>) {
        if (auto result = fromRawValue<E>(json::as<std::string>(value)))
            return *result;
    } else {
        if (auto result = fromRawValue<E>(json::as<std::int64_t>(value)))
            return *result;
    }
    throwUnknownRawValue(typeName, value);
}

} // namespace detail

} // namespace qv

// Declares the JSON coding of an enumeration whose JSON form is its raw value. Use inside namespace qv (or
// the enumeration's enclosing namespace) after the RawValueTable specialisation.
#define QV_RAW_VALUE_JSON(E)                                                                                 \
    inline void to_json(::qv::Json& out, const E& value) {                                                   \
        ::qv::detail::rawValueToJson(out, value);                                                            \
    }                                                                                                        \
    inline void from_json(const ::qv::Json& in, E& value) {                                                  \
        value = ::qv::detail::rawValueFromJson<E>(in, #E);                                                   \
    }
