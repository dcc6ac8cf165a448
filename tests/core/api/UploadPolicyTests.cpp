/*
 * Checks the key conversion and the JSON form of an upload policy in both directions. Decoding
 * takes the expiry under either spelling but leaves the names inside "fields" alone, since those
 * are data and not members. Encoding writes one spelling, which decoding reads back to an equal
 * value.
 */
#include "core/api/UploadPolicy.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

TEST(ConvertFromSnakeCase, FollowsThePlatformRule) {
    // Underscores at either end stay. Between them the first word is lower-cased, later ones are
    // capitalised and empty ones vanish: "Upload_URL" gives "upload" and "Url", and "__a__b" keeps
    // its leading pair and joins "a" and "B". A name without an inner underscore is returned as it
    // is, so "expiresAt" keeps its capital.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"expires_at", "expiresAt"},
        {"expiresAt", "expiresAt"},
        {"prefix", "prefix"},
        {"_expires_at_", "_expiresAt_"},
        {"__a__b", "__aB"},
        {"Upload_URL", "uploadUrl"},
        {"x_amz_meta_part", "xAmzMetaPart"},
        {"_", "_"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(convertFromSnakeCase(input), expected) << input;
    }
}

TEST(UploadPolicyDecoding, AcceptsBothExpiryKeysAndKeepsFieldNamesAsSent) {
    // "policy_doc" would become "policyDoc" if the conversion reached into the fields, and
    // "${filename}" is plain text that must come through unchanged.
    const std::string fields =
        R"({"key":"recordings/r1/${filename}","X-Amz-Signature":"abc","policy_doc":"p"})";
    for (const std::string expiryKey : {"expires_at", "expiresAt"}) {
        const std::string body = R"({"policy":{"url":"http://storage/b","fields":)" + fields +
                                 R"(},"prefix":"recordings/r1/","uuid":"U-1",")" + expiryKey +
                                 R"(":"2025-03-01T12:00:00.000Z"})";
        auto policy = decodeUploadPolicy(body);
        EXPECT_EQ(policy.expiresAt, "2025-03-01T12:00:00.000Z") << expiryKey;
        EXPECT_EQ(policy.prefix, "recordings/r1/");
        EXPECT_EQ(policy.uuid, "U-1");
        EXPECT_EQ(policy.policy.url, "http://storage/b");
        EXPECT_EQ(policy.policy.fields,
                  (std::map<std::string, std::string>{{"key", "recordings/r1/${filename}"},
                                                      {"X-Amz-Signature", "abc"},
                                                      {"policy_doc", "p"}}));
    }
}

TEST(UploadPolicyDecoding, EveryMemberIsRequired) {
    // In turn: no prefix, no url inside the policy, a number where a field value must be a string,
    // and no JSON at all.
    EXPECT_THROW(decodeUploadPolicy(R"({"policy":{"url":"u","fields":{}},"uuid":"U","expires_at":"t"})"),
                 JsonError);
    EXPECT_THROW(decodeUploadPolicy(R"({"policy":{"fields":{}},"prefix":"p","uuid":"U","expires_at":"t"})"),
                 JsonError);
    EXPECT_THROW(decodeUploadPolicy(R"({"policy":{"url":"u","fields":{"a":1}},"prefix":"p","uuid":"U",)"
                                    R"("expires_at":"t"})"),
                 JsonError);
    EXPECT_THROW(decodeUploadPolicy(""), JsonError);
}

TEST(UploadPolicyEncoding, WritesTheFieldNames) {
    // Filled by position: url and fields in the inner braces, then prefix, uuid and expiresAt.
    UploadPolicy policy{{"http://storage/b", {{"key", "k"}}}, "p/", "U", "t"};
    Json encoded = policy;
    EXPECT_EQ(encoded,
              Json::parse(R"({"policy":{"url":"http://storage/b","fields":{"key":"k"}},"prefix":"p/",)"
                          R"("uuid":"U","expiresAt":"t"})"));
    EXPECT_EQ(encoded.get<UploadPolicy>(), policy);
}

} // namespace
} // namespace qv::test
