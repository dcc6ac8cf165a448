/*
 * Computes AWS Signature Version 4 signatures for presigned URLs and browser upload forms, along
 * with the hashes, encodings and date formats they need. presignUrl and postPolicy both take the
 * day from one timestamp, derive that day's key through signingKey and sign a text with it: a
 * hashed canonical request for a URL, the base64 policy for a form. Timestamp and scope must be
 * the same in the signed text and in the output, so each is computed once and reused. The signer
 * holds just its credentials, and its methods are const.
 */
#include "local-backend/S3Signer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "local-backend/ScriptedServer.h"

namespace qv::test {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";

// gmtime_r fills the caller's struct where gmtime would use a shared static one, so concurrent
// calls do not disturb each other.
std::tm utc(std::chrono::system_clock::time_point t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

std::string format(const char* pattern, std::chrono::system_clock::time_point t) {
    std::tm tm = utc(t);
    // strftime leaves the buffer unspecified when the result does not fit. The longest pattern
    // used here gives 19 characters.
    char buffer[64];
    std::strftime(buffer, sizeof(buffer), pattern, &tm);
    return buffer;
}

std::string hostOf(std::string_view endpoint) {
    auto scheme = endpoint.find("://");
    auto rest = scheme == std::string_view::npos ? endpoint : endpoint.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

} // namespace

std::string sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// The result is 32 raw bytes that may include zeros. It is built with an explicit length so that
// it can serve unchanged as the key of the next HMAC.
std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string toHex(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps the shift in range for bytes from 0x80 up: 0xAF gives indexes 10 and
    // 15, so "af".
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, so 4 bytes need 4 * ((4 + 2) / 3) =
    // 8. EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator
    // and is not counted in its result.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string base64Decode(std::string_view text) {
    std::string out(3 * ((text.size() + 3) / 4), '\0');
    int written =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Negative for a character outside the alphabet or a length that is not a multiple of four, so
    // text whose padding was stripped is refused.
    if (written < 0)
        throw std::invalid_argument("not base64");
    // "TQ==" yields three bytes at this point; the loop below then removes one for each '=' and
    // leaves "M".
    out.resize(static_cast<std::size_t>(written));
    // EVP_DecodeBlock counts padding as zero bytes; take them back off.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        out.pop_back();
    return out;
}

// The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64UrlEncode(std::string_view bytes) {
    std::string out = base64Encode(bytes);
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

// The width is fixed, and callers rely on it: the first eight characters are the day used in the
// scope and the signing key.
std::string amzDate(std::chrono::system_clock::time_point t) {
    return format("%Y%m%dT%H%M%SZ", t);
}

std::string iso8601Millis(std::chrono::system_clock::time_point t) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (millis < 0)
        millis += 1000;
    char suffix[16];
    // The leading zeros are needed, so 7 ms gives ".007Z".
    std::snprintf(suffix, sizeof(suffix), ".%03dZ", static_cast<int>(millis));
    return format("%Y-%m-%dT%H:%M:%S", t) + suffix;
}

S3Signer::S3Signer(S3Credentials credentials) : credentials_(std::move(credentials)) {}

std::string S3Signer::credentialScope(std::string_view date) const {
    return credentials_.accessKeyId + "/" + std::string(date) + "/" + credentials_.region + "/" +
           credentials_.service + "/aws4_request";
}

// Each HMAC result is the key of the next step, so the order of day, region and service is part of
// the outcome. A key fits one day, and the date given here must be that of the signed timestamp.
std::string S3Signer::signingKey(std::string_view date) const {
    std::string key = hmacSha256("AWS4" + credentials_.secretAccessKey, date);
    key = hmacSha256(key, credentials_.region);
    key = hmacSha256(key, credentials_.service);
    return hmacSha256(key, "aws4_request");
}

std::string S3Signer::presignUrl(std::string_view method, std::string_view endpoint, std::string_view path,
                                 const std::map<std::string, std::string>& extraQuery,
                                 std::chrono::system_clock::time_point signedAt,
                                 std::chrono::seconds expires) const {
    const std::string timestamp = amzDate(signedAt);
    const std::string date = timestamp.substr(0, 8);
    // The text to sign takes the scope without the access key that credentialScope puts in front,
    // so it is built here separately.
    const std::string scope = date + "/" + credentials_.region + "/" + credentials_.service + "/aws4_request";

    std::vector<std::pair<std::string, std::string>> query;
    query.emplace_back("X-Amz-Algorithm", kAlgorithm);
    query.emplace_back("X-Amz-Credential", credentials_.accessKeyId + "/" + scope);
    query.emplace_back("X-Amz-Date", timestamp);
    query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
    query.emplace_back("X-Amz-SignedHeaders", "host");
    for (const auto& [name, value] : extraQuery)
        query.emplace_back(name, value);
    std::vector<std::string> encoded;
    for (const auto& [name, value] : query)
        encoded.push_back(percentEncode(name) + "=" + percentEncode(value));
    // Signature Version 4 signs the query sorted after encoding, so the server can rebuild the
    // same text whatever order the parameters arrive in. Upper case sorts first, which puts
    // "X-Amz-Date" ahead of "x-amz-meta-part-name".
    std::sort(encoded.begin(), encoded.end());
    std::string canonicalQuery;
    for (const auto& item : encoded)
        canonicalQuery += (canonicalQuery.empty() ? "" : "&") + item;

    // The line order is fixed: method, path, query, signed headers, an empty line, the names of
    // those headers, the payload hash. The names must agree with X-Amz-SignedHeaders above. The
    // literal UNSIGNED-PAYLOAD stands in for the hash because the body is not known when the URL
    // is made.
    const std::string canonicalRequest = std::string(method) + "\n" + std::string(path) + "\n" +
                                         canonicalQuery + "\nhost:" + hostOf(endpoint) +
                                         "\n\nhost\nUNSIGNED-PAYLOAD";
    const std::string stringToSign =
        std::string(kAlgorithm) + "\n" + timestamp + "\n" + scope + "\n" + sha256Hex(canonicalRequest);
    const std::string signature = toHex(hmacSha256(signingKey(date), stringToSign));
    // The signature cannot cover itself, so it is added after signing. The rest of the query is
    // exactly the signed text.
    return std::string(endpoint) + std::string(path) + "?" + canonicalQuery + "&X-Amz-Signature=" + signature;
}

S3PostPolicyFields S3Signer::postPolicy(std::string_view bucket, std::string_view keyPrefix,
                                        std::chrono::system_clock::time_point signedAt,
                                        std::chrono::system_clock::time_point expiration) const {
    const std::string timestamp = amzDate(signedAt);
    const std::string date = timestamp.substr(0, 8);
    const std::string credential = credentialScope(date);

    nlohmann::json conditions = nlohmann::json::array();
    // An inner name and value pair becomes an object, which demands an exact value. A flat list of
    // three becomes an array, which holds an operator and its operands.
    conditions.push_back({{"bucket", std::string(bucket)}});
    conditions.push_back({"starts-with", "$key", std::string(keyPrefix)});
    conditions.push_back({{"x-amz-algorithm", kAlgorithm}});
    conditions.push_back({{"x-amz-credential", credential}});
    conditions.push_back({{"x-amz-date", timestamp}});
    conditions.push_back({"starts-with", "$Content-Type", ""});
    // S3 refuses form fields that the policy does not mention, so a new metadata field needs its
    // name added here.
    for (const char* meta : {"part-name", "fragment-start", "fragment-duration", "uploaded-at"})
        conditions.push_back({"starts-with", std::string("$x-amz-meta-") + meta, ""});
    conditions.push_back({"content-length-range", 0, 5368709120LL});
    nlohmann::json document = {{"expiration", iso8601Millis(expiration)}, {"conditions", conditions}};

    // The signature covers this base64 text and not the JSON, so the form has to carry the same
    // string; dumping the document again elsewhere could order or space it differently.
    const std::string policy = base64Encode(document.dump());
    S3PostPolicyFields result;
    result.document = document;
    // "${filename}" goes out literally; S3 replaces it with the name of the uploaded file.
    result.fields = {
        {"key", std::string(keyPrefix) + "${filename}"},
        {"policy", policy},
        {"x-amz-algorithm", kAlgorithm},
        {"x-amz-credential", credential},
        {"x-amz-date", timestamp},
        {"x-amz-signature", toHex(hmacSha256(signingKey(date), policy))},
    };
    return result;
}

} // namespace qv::test
