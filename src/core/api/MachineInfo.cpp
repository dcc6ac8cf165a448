/*
 * Gathers identity and hardware facts about the running machine into one MachineInfo. Control
 * enters through current(), which passes the default paths to read(); that reads the small text
 * files first and then asks the operating system for the rest. The raw machine id goes through
 * appSpecificMachineId() before it is stored, so only a keyed hash reaches the result. A source
 * that fails leaves its field empty or at a default instead of raising an error.
 */
#include "core/api/MachineInfo.h"

#include "platform/security/Crypto.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <sys/utsname.h>
#include <unistd.h>

namespace qv {
namespace {

// Separates this application's identifier from every other derivation of the same machine id. Not a secret:
// it only keeps the derived value from matching another program's.
constexpr std::string_view kMachineIdKey = "build.tarsel.quorvia/client-id/v1";

std::string trimmed(std::string text) {
    auto notSpace = [](unsigned char c) {
        return !std::isspace(c) && c != '\0';
    };
    auto begin = std::find_if(text.begin(), text.end(), notSpace);
    // base() of the reverse match points one past the last kept character. For all-blank text
    // begin is text.end() and end is text.begin(), so the comparison below yields an empty string
    // instead of an inverted range.
    auto end = std::find_if(text.rbegin(), text.rend(), notSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

std::string readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string text;
    text.resize(4096);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read early, so gcount() cuts the text to the bytes
    // that arrived; longer files are cut at 4096.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return trimmed(std::move(text));
}

} // namespace

std::string appSpecificMachineId(std::string_view machineId) {
    std::string id = trimmed(std::string(machineId));
    if (id.empty()) {
        return {};
    }
    Bytes digest = blake2b(id, kMachineIdKey, 16);
    // Overwrites the high four bits with the UUID version, 4: 0xAB becomes 0x4B.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
    // Sets the top two bits to binary 10, the UUID variant: 0xFF becomes 0xBF.
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                  digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                  digest[15]);
    return text;
}

MachineInfo MachineInfo::read(const Sources& sources) {
    MachineInfo info;
    std::string machineId = readSmallFile(sources.machineIdFile);
    // A missing file and a blank one both read as empty, so either leads to the fallback.
    if (machineId.empty()) {
        machineId = readSmallFile(sources.fallbackMachineIdFile);
    }
    info.uuid = appSpecificMachineId(machineId);

    info.model = readSmallFile(sources.productNameFile);
    if (info.model.empty()) {
        utsname names{};
        if (::uname(&names) == 0) {
            info.model = names.machine;
        }
    }

    char host[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer keeps the last byte NUL, so a truncated name is
    // still terminated.
    if (::gethostname(host, sizeof host - 1) == 0) {
        info.hostName = host;
    }
    long processors = ::sysconf(_SC_NPROCESSORS_CONF);
    // sysconf reports failure as -1, which becomes a count of 1.
    info.processorCount = processors > 0 ? static_cast<int>(processors) : 1;
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
        // Both factors are widened before multiplying, so the product is not limited to the width
        // of long: 4194304 pages of 4096 bytes give 17179869184.
        info.physicalMemory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    return info;
}

MachineInfo MachineInfo::current() {
    return read(Sources{});
}

} // namespace qv
