#include "local-backend/S3Signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using namespace std::chrono;

system_clock::time_point utcTime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                                 int second = 0) {
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} +
           hours{hour} + minutes{minute} + seconds{second};
}

// The published AWS Signature V4 examples: a derived signing key and a presigned GET URL.
TEST(S3SignerTests, MatchesPublishedSignatureV4Examples) {
    S3Signer iam({"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "iam"});
    EXPECT_EQ(toHex(iam.signingKey("20120215")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

    S3Signer s3({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"});
    EXPECT_EQ(s3.presignUrl("GET", "https://examplebucket.s3.amazonaws.com", "/test.txt", {},
                            utcTime(2013, 5, 24), seconds(86400)),
              "https://examplebucket.s3.amazonaws.com/test.txt"
              "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
              "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
              "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3SignerTests, PostPolicyCarriesSignedBase64DocumentWithItsConditions) {
    S3Signer signer({"S3RVER", "S3RVER"});
    auto signedAt = utcTime(2025, 3, 1, 12);
    auto policy = signer.postPolicy("bucket", "recordings/rec1/", signedAt, signedAt + hours(1));

    EXPECT_EQ(policy.fields.at("key"), "recordings/rec1/${filename}");
    EXPECT_EQ(policy.fields.at("x-amz-algorithm"), "AWS4-HMAC-SHA256");
    EXPECT_EQ(policy.fields.at("x-amz-credential"), "S3RVER/20250301/us-east-1/s3/aws4_request");
    EXPECT_EQ(policy.fields.at("x-amz-date"), "20250301T120000Z");
    EXPECT_EQ(nlohmann::json::parse(base64Decode(policy.fields.at("policy"))), policy.document);
    EXPECT_EQ(policy.document["expiration"], "2025-03-01T13:00:00.000Z");
    EXPECT_EQ(policy.fields.at("x-amz-signature"),
              toHex(hmacSha256(signer.signingKey("20250301"), policy.fields.at("policy"))));
    const auto& conditions = policy.document["conditions"];
    EXPECT_THAT(conditions, ::testing::Contains(nlohmann::json({"starts-with", "$key", "recordings/rec1/"})));
    EXPECT_THAT(conditions,
                ::testing::Contains(nlohmann::json({"starts-with", "$x-amz-meta-uploaded-at", ""})));
}

TEST(S3SignerTests, TextForms) {
    EXPECT_EQ(iso8601Millis(utcTime(2024, 5, 1, 10, 20, 30) + milliseconds(7)), "2024-05-01T10:20:30.007Z");
    EXPECT_EQ(amzDate(utcTime(2024, 5, 1, 10, 20, 30)), "20240501T102030Z");
    for (const std::string& text :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64Decode(base64Encode(text)), text);
    EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
}

} // namespace
} // namespace qv::test
