// Verification of an update archive as the updater does it while the download streams in (length, SHA-256,
// the release key's signature), reading the archive from disk in the download's block size.
//
//   qv_update_verify_bench sign <archive> <item.json>   signs the archive with a fresh key into item.json
//   qv_update_verify_bench verify <archive> <item.json>  verifies it; prints seconds and peak resident KiB
//
// bench/compare-update.sh runs it beside sha256sum of the same file.

#include "platform/desktop/UpdateArchive.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

constexpr std::size_t kBlock = 64 * 1024;

std::string hexDigest(const std::string& path, std::uint64_t& length) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(kBlock);
    length = 0;
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char*>(block.data()), in.gcount());
        length += in.gcount();
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string base64(const unsigned char* bytes, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || sodium_init() < 0) {
        std::cerr << "usage: qv_update_verify_bench sign|verify <archive> <item.json>\n";
        return 2;
    }
    const std::string mode = argv[1];
    const std::string archive = argv[2];
    if (mode == "sign") {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        std::uint64_t length = 0;
        const std::string sha = hexDigest(archive, length);
        const std::string statement = qv::signedUpdateStatement("2.0", length, sha);
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(statement.data()),
                             statement.size(), sk);
        std::ofstream(argv[3]) << nlohmann::json{
            {"version", "2.0"},
            {"length", length},
            {"sha256", sha},
            {"signature", base64(signature, sizeof signature)},
            {"key",
             base64(pk, sizeof pk)}}.dump();
        return 0;
    }
    const auto json = nlohmann::json::parse(std::ifstream(argv[3]));
    qv::AppcastItem item;
    item.versionString = json["version"];
    item.length = json["length"];
    item.sha256 = json["sha256"];
    item.signature = json["signature"];
    const auto key = qv::decodeUpdatePublicKey(json["key"].get<std::string>());
    const auto start = std::chrono::steady_clock::now();
    qv::UpdateVerifier verifier(item, *key);
    std::FILE* file = std::fopen(archive.c_str(), "rb");
    std::vector<unsigned char> block(kBlock);
    for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), file)) > 0;) {
        verifier.update({block.data(), n});
    }
    std::fclose(file);
    verifier.finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The peak resident size of this program's own image (VmHWM starts afresh at exec, unlike ru_maxrss).
    std::ifstream status("/proc/self/status");
    std::string line;
    long peak = 0;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            peak = std::stol(line.substr(6));
        }
    }
    std::printf("%.4f %ld\n", seconds, peak);
    return 0;
}
