#pragma once

// Signs storage requests the way S3-protocol storage expects them (AWS Signature Version 4): presigned URLs
// with the X-Amz-* query and browser POST policies. The fake backend issues both with a test key.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::test {

struct S3Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string region = "us-east-1";
    std::string service = "s3";
};

// The form fields of a POST policy, and the policy document they carry (decoded, for assertions).
struct S3PostPolicyFields {
    std::map<std::string, std::string> fields;
    nlohmann::json document;
};

class S3Signer {
public:
    explicit S3Signer(S3Credentials credentials);

    const S3Credentials& credentials() const { return credentials_; }

    // A presigned URL for `method` on `endpoint` + `path` ("http://127.0.0.1:9000" + "/bucket/key"; the path
    // is taken as already percent-encoded). `extraQuery` items (for example "x-amz-meta-part-name") are
    // signed along.
    std::string presignUrl(std::string_view method, std::string_view endpoint, std::string_view path,
                           const std::map<std::string, std::string>& extraQuery,
                           std::chrono::system_clock::time_point signedAt,
                           std::chrono::seconds expires) const;

    // A POST policy for `bucket` allowing keys below `keyPrefix` until `expiration`. The fields hold "key"
    // (keyPrefix + "${filename}"), "policy" (base64), "x-amz-algorithm", "x-amz-credential", "x-amz-date" and
    // "x-amz-signature". The conditions allow any "Content-Type" and the four "x-amz-meta-" fields the app
    // sends.
    S3PostPolicyFields postPolicy(std::string_view bucket, std::string_view keyPrefix,
                                  std::chrono::system_clock::time_point signedAt,
                                  std::chrono::system_clock::time_point expiration) const;

    // The signing key for one day ("20130524"), as raw bytes.
    std::string signingKey(std::string_view date) const;
    // "<access key>/<date>/<region>/<service>/aws4_request".
    std::string credentialScope(std::string_view date) const;

private:
    S3Credentials credentials_;
};

// Helpers shared by the fakes and their tests.
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data); // raw bytes
std::string toHex(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
std::string base64Decode(std::string_view text);
std::string base64UrlEncode(std::string_view bytes); // without padding
// "20130524T000000Z"
std::string amzDate(std::chrono::system_clock::time_point t);
// "2013-05-24T00:00:00.000Z"
std::string iso8601Millis(std::chrono::system_clock::time_point t);

} // namespace qv::test
