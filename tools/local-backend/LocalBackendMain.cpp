// quorvia-local-backend: the backend, website and storage the app talks to, on this machine only.
//
// Usage: quorvia-local-backend --data FOLDER [--ready-file FILE] [--user ID] [--email ADDRESS]
//                              [--scheme quorvia|quorviadev] [--api-port N] [--website-port N]
//                              [--echo-state yes|no]
// Serves on 127.0.0.1 until SIGINT or SIGTERM. Once all servers accept connections it writes the endpoints as
// one JSON object to the ready file (complete when it appears) and prints them; after that it prints one line
// per completed recording. The data folder keeps the uploads and the recordings' records between runs.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "local-backend/LocalBackend.h"

namespace {

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --data FOLDER [--ready-file FILE] [--user ID] [--email ADDRESS] "
                 "[--scheme quorvia|quorviadev] [--api-port N] [--website-port N] [--echo-state yes|no]\n",
                 program);
}

void writeAtomically(const std::filesystem::path& file, const std::string& text) {
    const auto temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text << "\n";
        if (!out)
            throw std::runtime_error("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, file);
}

} // namespace

int main(int argc, char** argv) {
    qv::test::LocalBackend::Options options;
    std::filesystem::path readyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--data") {
            options.dataFolder = std::filesystem::absolute(value);
        } else if (arg == "--ready-file") {
            readyFile = value;
        } else if (arg == "--user") {
            options.website.userId = value;
        } else if (arg == "--email") {
            options.website.email = value;
        } else if (arg == "--scheme" && (value == "quorvia" || value == "quorviadev")) {
            options.website.scheme = value;
        } else if (arg == "--api-port") {
            options.apiPort = std::atoi(value.c_str());
        } else if (arg == "--website-port") {
            options.website.port = std::atoi(value.c_str());
        } else if (arg == "--echo-state" && (value == "yes" || value == "no")) {
            options.website.echoState = value == "yes";
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (options.dataFolder.empty()) {
        usage(argv[0]);
        return 2;
    }

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::mutex printing;
    options.report = [&printing](const std::string& line) {
        std::lock_guard lock(printing);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    try {
        qv::test::LocalBackend backend(options);
        const auto endpoints = backend.endpoints();
        {
            std::lock_guard lock(printing);
            std::printf("local backend: API %s, website %s, storage %s, data in %s\n",
                        endpoints["api_endpoint"].get<std::string>().c_str(),
                        endpoints["website_endpoint"].get<std::string>().c_str(),
                        endpoints["storage_endpoint"].get<std::string>().c_str(),
                        endpoints["data_folder"].get<std::string>().c_str());
            std::fflush(stdout);
        }
        if (!readyFile.empty())
            writeAtomically(readyFile, endpoints.dump());

        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvia-local-backend: %s\n", e.what());
        return 1;
    }
    return 0;
}
