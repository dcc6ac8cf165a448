#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

/// What the backend client tells the backend about this machine when it exchanges a sign-in token. Read
/// once, when the client is created.
struct MachineInfo {
    /// An identifier of this machine for this application (upper-case 8-4-4-4-12 UUID text), or "" when the
    /// machine has no machine id. It is a keyed hash of the systemd machine id, never the id itself: the raw
    /// machine id is a system-wide secret-ish value that other programs use to derive their own identifiers.
    std::string uuid;
    /// The hardware model: the DMI product name, or the machine architecture when the firmware gives none.
    std::string model;
    std::string hostName;
    int processorCount = 0;
    std::uint64_t physicalMemory = 0;

    friend bool operator==(const MachineInfo&, const MachineInfo&) = default;

    /// Where the facts are read from; tests point these at their own files.
    struct Sources {
        std::filesystem::path machineIdFile = "/etc/machine-id";
        std::filesystem::path fallbackMachineIdFile = "/var/lib/dbus/machine-id";
        std::filesystem::path productNameFile = "/sys/class/dmi/id/product_name";
    };

    /// The facts of the running machine.
    static MachineInfo current();
    static MachineInfo read(const Sources& sources);
};

/// The application-specific identifier of a machine id: the first 16 bytes of BLAKE2b keyed with this
/// application's key over the (trimmed) machine id text, marked as a version-4 UUID and written in upper
/// case. Stable for one machine; unrelated between machines and between applications. "" for an empty id.
std::string appSpecificMachineId(std::string_view machineId);

} // namespace qv
