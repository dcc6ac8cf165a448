/*
 * Pins down how JSON text becomes typed values and back. json::parse builds a tree or throws a
 * dataCorrupted JsonError; as, optional, valueOr and require then read typed values from the tree
 * and throw a JsonError that names the path of the offending value; toJson, writeOptional and dump
 * go the other way. The cases center on strictness: Booleans, numbers and strings are not
 * converted into one another, and integers must fit their type. Nesting depth and the length of
 * error texts are bounded, so very large input stays manageable.
 */
#include "platform/base/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

// Whether as<T> accepts the JSON text, and what it yields.
template <class T> std::optional<T> read(std::string_view text) {
    try {
        return json::as<T>(json::parse(text));
    } catch (const JsonError& e) {
        // Parsing happens inside the try as well, so test text that fails to parse is reported
        // here instead of passing for a refused value.
        EXPECT_EQ(e.kind(), JsonError::Kind::typeMismatch) << text;
        return std::nullopt;
    }
}

TEST(JsonTest, IntegersAreReadWithoutSilentConversion) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> expected;
    };
    // A float passes only if it is whole and in range. 9223372036854775808.0 is 2^63, which is
    // also what the int64 maximum rounds to as a double, so a plain "not greater than max" check
    // would let it through. -2^63 is exact as a double and is the int64 minimum, so it is
    // accepted.
    const Case cases[] = {
        {"1080", 1080},
        {"1080.0", 1080}, // an integral float may pass
        {"1080.5", std::nullopt},
        {"-0.5", std::nullopt},
        {"1e3", 1000},
        {"true", std::nullopt}, // a Boolean is not a number
        {"false", std::nullopt},
        {"\"1080\"", std::nullopt},
        {"null", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt}, // one past int64
        {"9223372036854775808.0", std::nullopt},
        {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()},
        {"1e300", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read<std::int64_t>(c.text), c.expected) << c.text;
    }
}

TEST(JsonTest, NarrowAndUnsignedIntegersCheckTheirRange) {
    EXPECT_EQ(read<std::int32_t>("2147483647"), 2147483647);
    EXPECT_EQ(read<std::int32_t>("2147483648"), std::nullopt);
    EXPECT_EQ(read<std::int32_t>("-2147483648.0"), std::numeric_limits<std::int32_t>::min());
    // -1 must be refused and not wrapped to 4294967295, which is a valid value in its own right,
    // as the next line shows.
    EXPECT_EQ(read<std::uint32_t>("-1"), std::nullopt);
    EXPECT_EQ(read<std::uint32_t>("4294967295"), 4294967295u);
    // 2^64 - 1 does not fit int64, so unsigned values cannot be read by way of a signed one.
    EXPECT_EQ(read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read<std::uint8_t>("256"), std::nullopt);
}

TEST(JsonTest, BooleansNumbersAndStringsAreDistinctKinds) {
    EXPECT_EQ(read<bool>("true"), true);
    EXPECT_EQ(read<bool>("1"), std::nullopt);
    EXPECT_EQ(read<bool>("0"), std::nullopt);
    EXPECT_EQ(read<bool>("\"true\""), std::nullopt);
    EXPECT_EQ(read<double>("1"), 1.0);
    EXPECT_EQ(read<double>("0.25"), 0.25);
    EXPECT_EQ(read<double>("true"), std::nullopt);
    EXPECT_EQ(read<double>("\"0.25\""), std::nullopt);
    EXPECT_EQ(read<std::string>("\"x\""), "x");
    EXPECT_EQ(read<std::string>("1"), std::nullopt);
}

TEST(JsonTest, MissingAndNullFieldsAreAbsentButWrongTypesFail) {
    auto object = json::parse(R"({"present": 5, "null": null, "wrong": "5"})");

    EXPECT_EQ(json::optional<int>(object, "present"), 5);
    EXPECT_EQ(json::optional<int>(object, "null"), std::nullopt);
    EXPECT_EQ(json::optional<int>(object, "missing"), std::nullopt);
    // Only absence gives nullopt. A value of the wrong type throws, so bad data is not mistaken
    // for a missing field, and valueOr below does not hide it behind the default either.
    EXPECT_THROW(json::optional<int>(object, "wrong"), JsonError);
    EXPECT_EQ(json::valueOr<int>(object, "null", 7), 7);
    EXPECT_EQ(json::valueOr<int>(object, "missing", 7), 7);
    EXPECT_THROW(json::valueOr<int>(object, "wrong", 7), JsonError);

    EXPECT_EQ(json::require<int>(object, "present"), 5);
    try {
        json::require<int>(object, "missing");
        // Reached only if require returns normally; without it the test would pass with no
        // exception thrown.
        ADD_FAILURE() << "missing key accepted";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.kind(), JsonError::Kind::keyNotFound);
        EXPECT_EQ(e.path(), "missing");
    }
    try {
        json::require<int>(object, "null");
        ADD_FAILURE() << "null accepted";
    } catch (const JsonError& e) {
        // optional treats missing and null alike, but require tells them apart by kind:
        // keyNotFound against valueNotFound.
        EXPECT_EQ(e.kind(), JsonError::Kind::valueNotFound);
    }
    // An array has no keys to look up, and the caller still gets a JsonError.
    EXPECT_THROW(json::require<int>(json::parse("[1]"), "present"), JsonError);
}

TEST(JsonTest, ErrorsNameThePathOfNestedValues) {
    auto object = json::parse(R"({"sizes": [1, 2, 3.5]})");
    try {
        json::require<std::vector<int>>(object, "sizes");
        ADD_FAILURE() << "3.5 accepted as an integer";
    } catch (const JsonError& e) {
        // The path joins the key and the zero-based index: 3.5 is the third element, hence
        // sizes[2].
        EXPECT_EQ(e.path(), "sizes[2]");
        EXPECT_EQ(e.domain(), kJsonErrorDomain);
        EXPECT_EQ(e.description(), "typeMismatch(sizes[2]): expected an integer, found 3.5");
    }
}

TEST(JsonTest, OptionalElementsAndMapsAreStrictToo) {
    EXPECT_EQ(json::as<std::vector<std::optional<int>>>(json::parse("[1, null]")),
              (std::vector<std::optional<int>>{1, std::nullopt}));
    auto map = json::as<std::map<std::string, double>>(json::parse(R"({"a": 1, "b": 2.5})"));
    EXPECT_EQ(map, (std::map<std::string, double>{{"a", 1.0}, {"b", 2.5}}));
    // The strictness reaches into map values: false is not read as 0.
    EXPECT_THROW((json::as<std::map<std::string, double>>(json::parse(R"({"a": false})"))), JsonError);
}

TEST(JsonTest, WriteOptionalOmitsAbsentValues) {
    Json object = Json::object();
    json::writeOptional(object, "absent", std::optional<int>{});
    json::writeOptional(object, "present", std::optional<std::string>{"x"});
    json::writeOptional(object, "date", std::optional<Date>{Date(1.5)});
    // "date" comes before "present" although it was added later, because keys are kept sorted. The
    // absent value leaves no key at all, not a null.
    EXPECT_EQ(json::dump(object), R"({"date":1.5,"present":"x"})");
}

TEST(JsonTest, DatesAreSecondsSince2001) {
    auto date = Date::fromUnix(978307200.0 + 700000000.25);
    EXPECT_EQ(date.secondsSinceReferenceDate(), 700000000.25);
    EXPECT_EQ(json::dump(json::toJson(date)), "700000000.25");
    EXPECT_EQ(json::as<Date>(json::parse("700000000.25")), date);
    EXPECT_EQ(json::as<Date>(json::parse("-1")).toUnix(), 978307199.0);
    EXPECT_THROW(json::as<Date>(json::parse("\"2001-01-01\"")), JsonError);
    // A fractional part survives the text exactly (shortest round trip).
    double odd = 694224000.123456789;
    EXPECT_EQ(json::as<Date>(json::parse(json::dump(json::toJson(Date(odd))))).secondsSinceReferenceDate(),
              odd);
}

TEST(JsonTest, RectanglesUseThePairOfPairsForm) {
    Rect rect(10, 20.5, 1920, 1080);
    // The first pair holds the first two constructor arguments, the second pair the other two.
    // Whole numbers are dumped with ".0" because they are stored as doubles, yet plain integers
    // are accepted on reading.
    EXPECT_EQ(json::dump(json::toJson(rect)), "[[10.0,20.5],[1920.0,1080.0]]");
    EXPECT_EQ(json::as<Rect>(json::parse("[[10, 20.5], [1920, 1080]]")), rect);
    for (auto bad : {"[10, 20, 30, 40]", "[[10, 20], [30]]", "[[10, 20], [30, \"40\"]]", "[[10, 20]]",
                     "{\"x\": 1}", "[[true, 0], [1, 1]]"}) {
        EXPECT_THROW(json::as<Rect>(json::parse(bad)), JsonError) << bad;
    }
}

TEST(JsonTest, DumpIsCompactUtf8) {
    Json value = {{"name", "Caf\u00e9 \u2014 \U0001F3A5"}, {"list", {1, 2}}};
    EXPECT_EQ(json::dump(value), "{\"list\":[1,2],\"name\":\"Caf\u00e9 \u2014 \U0001F3A5\"}");
    // Invalid UTF-8 must not throw out of a log or file write.
    EXPECT_EQ(json::dump(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonTest, ParseRejectsMalformedText) {
    // A number beyond the range of a double is as corrupt as a syntax error.
    for (auto bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x", "1e400", "[-1e400]", "{\"a\": 1E+999}"}) {
        try {
            json::parse(bad);
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.kind(), JsonError::Kind::dataCorrupted) << bad;
        }
    }
    // Whitespace around the value is allowed, unlike the trailing "x" refused above.
    EXPECT_EQ(json::parse("  {\"a\": 1}\n"), (Json{{"a", 1}}));
}

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost value is the number 1, so depth counts the objects alone.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += "{\"a\":";
    }
    return text + "1" + std::string(depth, '}');
}

TEST(JsonTest, ParseRefusesNestingDeeperThanTheLimit) {
    // Exactly kMaxDepth levels still pass. The dump has one "[" and one "]" per level, hence twice
    // the depth in characters.
    EXPECT_EQ(json::parse(nestedArrays(json::kMaxDepth)).dump().size(), 2 * json::kMaxDepth);
    // One array around kMaxDepth - 1 objects makes kMaxDepth levels: both kinds count toward the
    // same limit.
    EXPECT_EQ(json::parse("[" + nestedObjects(json::kMaxDepth - 1) + "]")[0]["a"].size(), 1u);
    // The first two texts are a single level too deep. The last begins shallow and goes deep only
    // inside a member's array, so the limit has to hold throughout the text and not just at its
    // start.
    const std::string deep[] = {nestedArrays(json::kMaxDepth + 1), nestedObjects(json::kMaxDepth + 1),
                                nestedArrays(100000), "{\"k\": [1, " + nestedObjects(100000) + "]}"};
    for (const auto& text : deep) {
        SCOPED_TRACE(text.substr(0, 20));
        try {
            // Reading the value recurses per level: a deep one must never reach it.
            (void)json::as<int>(json::parse(text));
            ADD_FAILURE() << "accepted";
        } catch (const JsonError& e) {
            EXPECT_EQ(e.kind(), JsonError::Kind::dataCorrupted);
            // The parentheses are empty because the error concerns the text as a whole and has no
            // path.
            EXPECT_EQ(e.description(), "dataCorrupted(): nested deeper than 512 levels");
        }
    }
}

TEST(JsonTest, TypeMismatchTextsShowTheStartOfTheValueOnly) {
    Json deep = Json::array();
    // Wraps an empty array 99999 times, giving 100000 levels. It is built by hand because
    // json::parse would refuse that depth.
    for (int level = 1; level < 100000; ++level) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    Json wide = Json::array();
    for (int i = 0; i < 100000; ++i) {
        wide.push_back(i);
    }
    std::string accents;
    for (int i = 0; i < 40; ++i) {
        accents += "\u00e9";
    }
    // A value's text is shown whole up to 60 bytes; a longer one is cut to at most 57 bytes plus
    // "...". With 59 x's and two quotes it has 61, which leaves the opening quote and 56 x's. In
    // the accents case the prefix takes 6 bytes and each character 2, so byte 57 would split one,
    // and the cut moves back to 6 + 50.
    const std::pair<Json, std::string> cases[] = {
        {std::move(deep), std::string(57, '[') + "..."}, // moved: a copy would recurse per level
        {std::move(wide), "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,..."},
        {Json{{"k", accents}}, "{\"k\":\"" + accents.substr(0, 50) + "..."}, // never half a character
        {Json(std::string(58, 'x')), "\"" + std::string(58, 'x') + "\""},    // 60 characters: whole
        {Json(std::string(59, 'x')), "\"" + std::string(56, 'x') + "..."},
        {Json{{"b", {true, nullptr}}, {"a", 1.5}}, "{\"a\":1.5,\"b\":[true,null]}"},
    };
    for (const auto& [value, shown] : cases) {
        try {
            (void)json::as<int>(value);
            ADD_FAILURE() << "accepted " << shown;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.description(), "typeMismatch(): expected an integer, found " + shown);
        }
    }
}

TEST(JsonTest, SwiftDoubleText) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Large and small values switch to an exponent: 9007199254740992 is still written out but 1e16
    // is not, and 0.0001 is but 0.00001 is not. The exponent carries a sign and at least two
    // digits, as in "1e-05".
    const Case cases[] = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-0.0, "-0.0"},
        {100000.0, "100000.0"},
        {1e16, "1e+16"},
        {9007199254740992.0, "9007199254740992.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e20, "1e+20"},
        {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        // Comparing texts lets the table hold NaN, which does not equal itself, and -0.0, which as
        // a number equals 0.0.
        EXPECT_EQ(json::swiftDoubleText(c.value), c.text) << c.value;
    }
}

} // namespace
} // namespace qv
