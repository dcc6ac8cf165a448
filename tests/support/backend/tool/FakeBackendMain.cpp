// qv_fake_backend: the fake backend with its own s3rver, for running the app against local services.
//
// Usage: qv_fake_backend [--port N] [--user ID] [--email ADDRESS]
// Prints one JSON line once both servers accept connections:
//   {"api_endpoint", "storage_endpoint", "bucket", "user_id", "sign_in_token", "session_token"}
// The sign-in token is single-use (for the "auth" deep link); the session token is ready for the keychain.
// Runs until SIGINT or SIGTERM, then stops both servers and removes the stored objects.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "support/backend/FakeBackend.h"
#include "support/backend/S3Harness.h"

int main(int argc, char** argv) {
    int port = 0;
    std::string user = "dev-user";
    std::string email = "dev-user@example.com";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 < argc && arg == "--port") {
            port = std::atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--user") {
            user = argv[++i];
        } else if (i + 1 < argc && arg == "--email") {
            email = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--user ID] [--email ADDRESS]\n", argv[0]);
            return 2;
        }
    }

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        qv::test::S3Harness storage;
        qv::test::FakeBackend::Options options;
        options.storageEndpoint = storage.endpoint();
        options.bucket = storage.bucket();
        options.port = port;
        qv::test::FakeBackend backend(options);

        nlohmann::json ready = {{"api_endpoint", backend.apiEndpoint()},
                                {"storage_endpoint", storage.endpoint()},
                                {"bucket", storage.bucket()},
                                {"user_id", user},
                                {"sign_in_token", backend.issueSignInToken(user, email)},
                                {"session_token", backend.issueSessionToken(user, email)}};
        std::printf("%s\n", ready.dump().c_str());
        std::fflush(stdout);

        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_fake_backend: %s\n", e.what());
        return 1;
    }
    return 0;
}
