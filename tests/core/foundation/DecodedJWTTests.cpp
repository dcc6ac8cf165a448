/*
 * Builds tokens from encoded parts and checks how DecodedJWT splits and decodes them, and what a
 * DecodeError carries when it cannot. A token needs three parts, of which the first two must be
 * base64url holding JSON objects; the third is kept as text. The last test covers the base64url
 * decoder by itself, including input it tolerates.
 */
#include "core/foundation/DecodedJWT.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// base64url without padding, as tokens carry their parts.
std::string part(std::string_view text) {
    // Standard Base64 is turned into the url-safe alphabet and loses its padding: "{}" encodes to
    // "e30=" and comes back as "e30".
    std::string encoded = base64Encode(toBytes(text));
    for (char& c : encoded) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!encoded.empty() && encoded.back() == '=')
        encoded.pop_back();
    return encoded;
}

const std::string kHeader = part(R"({"alg":"HS256","typ":"JWT"})");
const std::string kBody = part(R"({"userId":"user-42","email":"a@b.c","exp":1700000000})");

TEST(DecodedJWT, DecodesHeaderAndClaimsAndKeepsTheRest) {
    const std::string token = kHeader + "." + kBody + ".c2ln";
    DecodedJWT jwt(token);
    EXPECT_EQ(jwt.header["alg"], "HS256");
    EXPECT_EQ(jwt.body["userId"], "user-42");
    EXPECT_EQ(jwt.body["email"], "a@b.c");
    // The signature is not decoded: "c2ln" stays "c2ln" and does not become "sig".
    EXPECT_EQ(jwt.signature, std::optional<std::string>("c2ln"));
    EXPECT_EQ(jwt.string, token);
}

TEST(DecodedJWT, ATokenEndingInItsSecondDotHasAnEmptySignature) {
    // The final dot still opens a third part, so the signature is present but empty. Without that
    // dot the token has two parts and is rejected.
    DecodedJWT jwt(kHeader + "." + kBody + ".");
    EXPECT_EQ(jwt.signature, std::optional<std::string>(""));
}

TEST(DecodedJWT, PayloadWithoutUserIdStillDecodes) {
    DecodedJWT jwt(kHeader + "." + part(R"({"email":"a@b.c"})") + ".s");
    EXPECT_FALSE(jwt.body.contains("userId"));
}

TEST(DecodedJWT, FailuresCarryTheOffendingTextAndKind) {
    struct Case {
        std::string token;
        DecodeError::Kind kind;
        std::string text;
        std::size_t count;
    };
    const std::string array = part("[1,2]");
    const std::string notJson = part("not json");
    // The count is set only for a wrong number of parts and is 0 otherwise. Empty text counts as
    // one part. An empty body is valid base64url for no bytes, so it fails later, as JSON.
    const std::vector<Case> cases = {
        {"", DecodeError::Kind::invalidPartCount, "", 1},
        {"a.b.c.d", DecodeError::Kind::invalidPartCount, "a.b.c.d", 4},
        {kHeader + "." + kBody, DecodeError::Kind::invalidPartCount, kHeader + "." + kBody, 2},
        // A single leftover character cannot make a byte; "=" before data is not base64.
        {"e30xx.e30.s", DecodeError::Kind::invalidBase64Url, "e30xx", 0},
        {kHeader + ".e3=0.s", DecodeError::Kind::invalidBase64Url, "e3=0", 0},
        // Valid base64url, but not a JSON object; the header fails first and the body is not looked at.
        {array + ".%%%.s", DecodeError::Kind::invalidJSON, array, 0},
        {kHeader + "." + notJson + ".s", DecodeError::Kind::invalidJSON, notJson, 0},
        {kHeader + ".." + "s", DecodeError::Kind::invalidJSON, "", 0},
    };
    for (const auto& c : cases) {
        // Caught by hand because the error's fields are compared; ADD_FAILURE, unlike FAIL, lets
        // the remaining cases run.
        try {
            DecodedJWT jwt(c.token);
            ADD_FAILURE() << "decoded: case " << c.text;
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.token;
            EXPECT_EQ(e.text(), c.text) << c.token;
            EXPECT_EQ(e.partCount(), c.count) << c.token;
        }
    }
}

TEST(DecodedJWT, ErrorTextsNeverContainTheToken) {
    const std::string token = kHeader + "." + kBody + ".sig.extra";
    try {
        DecodedJWT jwt(token);
        FAIL() << "decoded a four-part token";
    } catch (const DecodeError& e) {
        // Only the kind and count are shown here. text() does hold the offending token, so it must
        // stay out of messages and logs.
        EXPECT_EQ(std::string(e.what()), "invalidPartCount(4)");
        EXPECT_EQ(e.description(), "invalidPartCount(4)");
        EXPECT_EQ(e.domain(), kDecodeErrorDomain);
        EXPECT_EQ(e.userInfo().dump(), "{}");
    }
    try {
        decodeJWTPart(part("[\"secret\"]"));
        FAIL() << "decoded an array";
    } catch (const DecodeError& e) {
        EXPECT_EQ(std::string(e.what()), "invalidJSON");
        EXPECT_EQ(describeError(e).find(part("[\"secret\"]")), std::string::npos);
    }
}

TEST(Base64UrlDecode, PaddingAndAlphabet) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // "-_-_" stands for the values 62, 63, 62, 63, whose 24 bits form the bytes FB FF BF. Empty
    // input gives an empty value, while nullopt is kept for text that cannot be decoded.
    const std::vector<Case> cases = {
        {"", std::string()},
        {"e30", std::string("{}")},                 // one padding character added
        {"eyJhIjoxfQ", std::string("{\"a\":1}")},   // two added
        {"eyJhIjoxfQ==", std::string("{\"a\":1}")}, // already padded: not padded again
        {"-_-_", std::string("\xfb\xff\xbf")},      // the url-safe characters
        {"+/+/", std::string("\xfb\xff\xbf")},      // standard ones are accepted as well
        // The padding is counted over the whole text, skipped characters included: "e30!" gets none, and the
        // decoder then skips "!".
        {"e30!", std::string("{}")},
        {"e3 0\n", std::string("{}")},
        {"e", std::nullopt},
        {"e30=x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto bytes = base64UrlDecode(c.input);
        if (!c.expected) {
            EXPECT_FALSE(bytes.has_value()) << c.input;
        } else {
            // Has to stop the test here, since the next line dereferences the optional.
            ASSERT_TRUE(bytes.has_value()) << c.input;
            EXPECT_EQ(toString(*bytes), *c.expected) << c.input;
        }
    }
}

} // namespace
} // namespace qv
