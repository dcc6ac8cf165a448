#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net/NetworkPathMonitor.h"

namespace qv {

// The machine's NetworkPathMonitor, from the kernel's routing netlink and sysfs.
//
// - Path: satisfied when at least one interface that is not loopback, is up and has carrier (running,
// operational
//   state up or unknown) carries a default route (IPv4 or IPv6, main table); the path's interfaces are those
//   interfaces. Otherwise unsatisfied, with no interfaces.
// - Interface type, from sysfs: a "wireless" or "phy80211" entry means wifi, DEVTYPE=wwan in "uevent" means
// cellular,
//   the ARP hardware type Ethernet (1) means wiredEthernet, anything else other.
// - A watcher thread listens to link and route changes (RTMGRP_LINK, RTMGRP_IPV4_ROUTE, RTMGRP_IPV6_ROUTE),
// lets a
//   burst of changes settle briefly, reads the whole state again and reports the path when it differs from
//   the last one reported. The first report comes right after start().
// - When the netlink socket cannot be used at all (a sandbox without it), the monitor cannot know, so it
// reports one
//   satisfied path with no interfaces rather than keeping the program offline for good.
class NetlinkPathMonitor final : public NetworkPathMonitor {
public:
    // sysfsNetRoot is where the interfaces' sysfs folders are (tests point it elsewhere).
    explicit NetlinkPathMonitor(std::filesystem::path sysfsNetRoot = "/sys/class/net");
    ~NetlinkPathMonitor() override;

    void setPathUpdateHandler(UpdateHandler handler) override;
    void start(Executor& queue) override;
    void cancel() override;
    NetworkPath currentPath() const override;

    // Reads the path once, as the monitor would report it now. Throws qv::Error (NSPOSIXErrorDomain) when the
    // routing netlink cannot be read.
    static NetworkPath readPath(const std::filesystem::path& sysfsNetRoot = "/sys/class/net");

    // The type of the named interface by its sysfs folder and ARP hardware type (loopback for
    // ARPHRD_LOOPBACK).
    static NetworkInterfaceType classifyInterface(const std::filesystem::path& sysfsNetRoot,
                                                  const std::string& name, unsigned hardwareType);

private:
    void run(int subscription);
    void deliver(const NetworkPath& path);

    const std::filesystem::path sysfsNetRoot_;
    mutable std::mutex mutex_;
    UpdateHandler handler_;
    Executor* queue_ = nullptr;
    NetworkPath current_;
    bool delivered_ = false;
    bool cancelled_ = false;
    int stopFd_ = -1;
    std::thread thread_;
};

} // namespace qv
