#pragma once

// Runs s3rver, a real S3-protocol server (from tools/, installed by scripts/setup), on a free 127.0.0.1 port
// with its own temporary data directory, for tests that upload to storage for real.
//
// s3rver stores presigned PUT and POST-policy uploads with their "x-amz-meta-" metadata. It checks that the
// access key of a presigned URL exists (the built-in "S3RVER") and that the URL has not expired, but it does
// not verify V4 signatures, and it ignores a POST's policy document: it tests object semantics, not signing.
// It does not keep a metadata field whose value is empty.
//
// The server is stopped and its data removed when the harness is destroyed. stop() and start() take it away
// and bring it back on the same port with the same data, so tests can simulate storage going away.
// Not thread-safe: drive it from the test's thread (the objects it serves may be uploaded from any thread).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv::test {

struct S3ObjectInfo {
    std::string key;
    std::string body; // empty for headObject
    std::string contentType;
    std::size_t size = 0;
    std::string etag;
    std::map<std::string, std::string> metadata; // "x-amz-meta-part-name" -> value (names in lower case)
};

class S3Harness {
public:
    struct Options {
        // Buckets created at start; the first is bucket().
        std::vector<std::string> buckets{"quorvia-test"};
        std::chrono::milliseconds startTimeout{30000};
        // Where the objects are kept. Empty: a temporary folder removed with the harness; given: kept, so a
        // later harness on the same folder serves the same objects.
        std::filesystem::path dataDirectory;
    };

    // Starts the server; throws std::runtime_error (with s3rver's output) when it cannot.
    S3Harness();
    explicit S3Harness(Options options);
    ~S3Harness();
    S3Harness(const S3Harness&) = delete;
    S3Harness& operator=(const S3Harness&) = delete;

    // Stops the server (SIGTERM, then SIGKILL after 5 s); its port refuses connections afterwards.
    void stop();
    // Starts it again on the same port with the same data. No-op while running. `meanwhile`, when given, is
    // called over and over while the server comes up (in place of a short sleep), so the calling thread can
    // go on with its own work: the server lives only as long as the thread that started it.
    void start(const std::function<void()>& meanwhile = {});
    bool running() const { return pid_ > 0; }

    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string endpoint() const;
    int port() const { return port_; }
    const std::string& bucket() const { return options_.buckets.front(); }
    std::filesystem::path dataDirectory() const { return data_; }

    // Keys in the bucket under the prefix, in the server's (lexicographic) order.
    std::vector<std::string> listObjects(const std::string& bucket, const std::string& prefix = "") const;
    // The object with its body and metadata; nothing when it does not exist.
    std::optional<S3ObjectInfo> getObject(const std::string& bucket, const std::string& key) const;
    // Like getObject without the body.
    std::optional<S3ObjectInfo> headObject(const std::string& bucket, const std::string& key) const;

private:
    void launch(int port, const std::function<void()>& meanwhile = {});
    std::string logText() const;

    Options options_;
    std::filesystem::path root_;
    std::filesystem::path data_;
    std::filesystem::path node_;
    std::filesystem::path script_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace qv::test
