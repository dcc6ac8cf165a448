/*
 * Works out which network interfaces can carry traffic by asking the kernel over netlink, and
 * reports changes from a watcher thread. A read dumps the links, then the IPv4 and IPv6 routes,
 * and keeps the links that are both usable and default-routed. The watcher uses its subscription
 * socket only as a signal that something changed: it throws the notices away and reads everything
 * again on a fresh socket. The mutex guards the handler, the last path and the cancelled flag,
 * which the watcher shares with callers, while an eventfd wakes the watcher to stop it.
 */
#include "platform/net/NetlinkPathMonitor.h"

#include "platform/base/FileDescriptor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "platform/base/Error.h"

namespace qv {

namespace {

// Operational states of RFC 2863 as the kernel numbers them (linux/if.h clashes with net/if.h).
constexpr unsigned kOperStateUnknown = 0;
constexpr unsigned kOperStateUp = 6;

// How long a burst of changes may go on before the state is read again, and the most it may delay a report.
constexpr int kSettleMs = 100;
// Caps the settling, so a link that keeps changing cannot hold back reports indefinitely.
constexpr int kMaxSettleMs = 1000;

struct Link {
    int index = 0;
    std::string name;
    unsigned type = 0;
    unsigned flags = 0;
    unsigned operState = kOperStateUnknown;
};

// Sends one dump request and passes each reply message to the callback, blocking until the kernel
// marks the end. The message pointer refers to a buffer that the next receive overwrites, so
// callbacks must copy what they keep.
template <class Header>
void dump(int fd, std::uint16_t type, const Header& header, std::uint32_t seq,
          const std::function<void(const nlmsghdr*)>& each) {
    struct {
        nlmsghdr head;
        Header body;
    } request{};
    // The length covers the 16-byte netlink header plus the body: 32 for a 16-byte ifinfomsg, 28
    // for a 12-byte rtmsg.
    request.head.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
    request.head.nlmsg_type = type;
    request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.head.nlmsg_seq = seq;
    request.body = header;
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        throw posixError(errno, "netlink request");
    }
    // On the heap for the dump only: a thread-local buffer would be set up in every thread of the process.
    std::vector<char> reply(64 * 1024); // operator new's alignment suits nlmsghdr
    char* const buffer = reply.data();
    // A dump may span several datagrams, each holding several messages, so only an end or error
    // message leaves this loop.
    while (true) {
        ssize_t got = ::recv(fd, buffer, reply.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw posixError(errno, "netlink reply");
        }
        int left = static_cast<int>(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            // Successive dumps share one socket; the sequence number keeps a message of another
            // request from being taken for this one's.
            if (message->nlmsg_seq != seq) {
                continue;
            }
            if (message->nlmsg_type == NLMSG_DONE) {
                return;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                if (error->error != 0) {
                    // The kernel sends errno values negated, so -1 arrives for EPERM and is turned
                    // back into 1. Zero is a plain acknowledgement and ends the dump without an
                    // error.
                    throw posixError(-error->error, "netlink dump");
                }
                return;
            }
            each(message);
        }
    }
}

template <class Body>
void forEachAttribute(const nlmsghdr* message, const std::function<void(const rtattr*)>& each) {
    // What remains after the header and fixed body is attributes: a 52-byte route message less 28
    // leaves 24 bytes to walk.
    int length = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Body)));
    auto* attribute = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(message)) +
                                                      NLMSG_ALIGN(sizeof(Body)));
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        each(attribute);
    }
}

std::vector<Link> readLinks(int fd, std::uint32_t seq) {
    std::vector<Link> links;
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    dump(fd, RTM_GETLINK, header, seq, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) {
            return;
        }
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
        Link link;
        link.index = info->ifi_index;
        link.type = info->ifi_type;
        link.flags = info->ifi_flags;
        forEachAttribute<ifinfomsg>(message, [&](const rtattr* attribute) {
            if (attribute->rta_type == IFLA_IFNAME) {
                const char* name = static_cast<const char*>(RTA_DATA(attribute));
                // The length is bounded by the payload, so a name without a terminator is not read
                // past its attribute.
                link.name.assign(name, strnlen(name, RTA_PAYLOAD(attribute)));
            } else if (attribute->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(attribute) >= 1) {
                // The state is a single byte. A link without this attribute keeps the unknown
                // state, which isUsable() accepts.
                link.operState = *static_cast<const std::uint8_t*>(RTA_DATA(attribute));
            }
        });
        links.push_back(std::move(link));
    });
    return links;
}

// The interfaces that carry a default route of the main table.
void readDefaultRouteInterfaces(int fd, unsigned char family, std::uint32_t seq, std::set<int>& interfaces) {
    rtmsg header{};
    header.rtm_family = family;
    dump(fd, RTM_GETROUTE, header, seq, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE) {
            return;
        }
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
        // A prefix length of 0 matches every destination, which makes a default route. Requiring
        // unicast leaves out defaults that reject or discard traffic.
        if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
            return;
        }
        // The header field has only 8 bits; RTA_TABLE, when present, carries the full 32-bit table
        // number and replaces it.
        std::uint32_t table = route->rtm_table;
        std::set<int> via;
        forEachAttribute<rtmsg>(message, [&](const rtattr* attribute) {
            if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                std::memcpy(&table, RTA_DATA(attribute), sizeof table);
            } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
                int index = 0;
                std::memcpy(&index, RTA_DATA(attribute), sizeof index);
                via.insert(index);
            } else if (attribute->rta_type == RTA_MULTIPATH) {
                // A multipath route lists its next hops inside one attribute, each with its own
                // interface, and all of them count as routed.
                int left = static_cast<int>(RTA_PAYLOAD(attribute));
                auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
                while (RTNH_OK(hop, left)) {
                    via.insert(hop->rtnh_ifindex);
                    // The remaining length has to shrink by this hop's size before the pointer
                    // moves on, since the size is read from the hop itself.
                    left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                    hop = RTNH_NEXT(hop);
                }
            }
        });
        // Checked only after the walk, because RTA_TABLE may come after the attributes that name
        // the interfaces.
        if (table == RT_TABLE_MAIN) {
            interfaces.insert(via.begin(), via.end());
        }
    });
}

// The unknown operational state passes because some drivers never report one; the up and running
// flags then decide alone.
bool isUsable(const Link& link) {
    return link.type != ARPHRD_LOOPBACK && (link.flags & IFF_LOOPBACK) == 0 && (link.flags & IFF_UP) != 0 &&
           (link.flags & IFF_RUNNING) != 0 &&
           (link.operState == kOperStateUp || link.operState == kOperStateUnknown);
}

NetworkPath unknownButAssumedOnline() {
    NetworkPath path;
    path.status = NetworkPathStatus::satisfied;
    return path;
}

// Empties the socket without blocking. The notices' contents are not needed, as every change leads
// to a full read.
void drain(int fd) {
    alignas(nlmsghdr) char buffer[16 * 1024];
    while (true) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EINTR || errno == ENOBUFS))) {
            continue; // ENOBUFS: notices were lost, which the full re-read below makes up for
        }
        return;
    }
}

// Waits until fd is readable or stop is signalled; returns false on stop.
bool waitReadable(int fd, int stop, int timeoutMs, bool& readable) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(fds, 2, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // An error counts as readable too: a netlink socket whose receive queue overflowed signals
    // POLLERR, and that also means changes to read.
    readable = ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0;
    // Stop wins even when both descriptors are ready.
    return !(ready > 0 && (fds[1].revents & POLLIN) != 0);
}

} // namespace

NetworkInterfaceType NetlinkPathMonitor::classifyInterface(const std::filesystem::path& sysfsNetRoot,
                                                           const std::string& name, unsigned hardwareType) {
    if (hardwareType == ARPHRD_LOOPBACK) {
        return NetworkInterfaceType::loopback;
    }
    std::error_code ignored;
    auto folder = sysfsNetRoot / name;
    // These checks come before the hardware type because Wi-Fi interfaces usually present
    // themselves as Ethernet as well. The error_code overload makes a missing folder count as no
    // match instead of throwing.
    if (std::filesystem::exists(folder / "wireless", ignored) ||
        std::filesystem::exists(folder / "phy80211", ignored)) {
        return NetworkInterfaceType::wifi;
    }
    std::ifstream uevent(folder / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line == "DEVTYPE=wwan") {
            return NetworkInterfaceType::cellular;
        }
    }
    return hardwareType == ARPHRD_ETHER ? NetworkInterfaceType::wiredEthernet : NetworkInterfaceType::other;
}

NetworkPath NetlinkPathMonitor::readPath(const std::filesystem::path& sysfsNetRoot) {
    // A socket of its own keeps dump replies apart from the watcher's change notices.
    FileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) {
        throw posixError(errno, "netlink socket");
    }
    // Atomic because this static method may run on several threads at once.
    static std::atomic<std::uint32_t> sequence{1};
    auto links = readLinks(fd.get(), sequence++);
    std::set<int> routed;
    readDefaultRouteInterfaces(fd.get(), AF_INET, sequence++, routed);
    // Both families fill the same set, so a default route in either one is enough.
    readDefaultRouteInterfaces(fd.get(), AF_INET6, sequence++, routed);

    NetworkPath path;
    // Path equality compares interfaces in order, so a fixed order keeps a mere reshuffle from
    // looking like a change.
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
    for (const auto& link : links) {
        if (routed.count(link.index) != 0 && isUsable(link)) {
            path.interfaces.push_back(NetworkInterface{
                link.name, link.index, classifyInterface(sysfsNetRoot, link.name, link.type)});
        }
    }
    path.status = path.interfaces.empty() ? NetworkPathStatus::unsatisfied : NetworkPathStatus::satisfied;
    return path;
}

NetlinkPathMonitor::NetlinkPathMonitor(std::filesystem::path sysfsNetRoot)
    : sysfsNetRoot_(std::move(sysfsNetRoot)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    // The watcher polls stopFd_, so it is stopped before the descriptor is closed.
    cancel();
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
}

void NetlinkPathMonitor::setPathUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void NetlinkPathMonitor::start(Executor& queue) {
    std::lock_guard lock(mutex_);
    // A second start, or one after cancel(), does nothing.
    if (queue_ != nullptr || cancelled_) {
        return;
    }
    queue_ = &queue;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Subscribe before the first read, so no change between the read and the subscription goes unnoticed.
    int subscription = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (subscription >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(subscription, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(subscription);
            // run() takes -1 to mean that changes cannot be watched.
            subscription = -1;
        }
    }
    thread_ = std::thread([this, subscription] { run(subscription); });
}

void NetlinkPathMonitor::cancel() {
    {
        // Held only to set the flag: the watcher may be waiting for this mutex in deliver(), and
        // joining it with the lock held would deadlock.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    if (stopFd_ >= 0) {
        // An eventfd takes an 8-byte count. Nothing reads it back, so it stays readable and the
        // watcher sees the stop even if it was not polling at the time.
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    }
    // A thread cannot join itself, and after one join a repeated cancel() finds nothing left to
    // join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

NetworkPath NetlinkPathMonitor::currentPath() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void NetlinkPathMonitor::deliver(const NetworkPath& path) {
    std::lock_guard lock(mutex_);
    // delivered_ lets the first report through even when it equals the initial unsatisfied path.
    if (cancelled_ || (delivered_ && path == current_)) {
        return;
    }
    current_ = path;
    delivered_ = true;
    if (handler_) {
        // Posting under the lock keeps reports in order and means none can slip out after cancel()
        // has set its flag. The job holds copies of the handler and path, so it does not touch the
        // monitor.
        queue_->post([handler = handler_, path] { handler(path); });
    }
}

void NetlinkPathMonitor::run(int subscription) {
    pthread_setname_np(pthread_self(), "NetworkPath");
    // Closes the subscription on every way out of this method.
    FileDescriptor owned(subscription);
    auto readNow = [&] {
        try {
            return readPath(sysfsNetRoot_);
        } catch (const Error&) {
            return unknownButAssumedOnline();
        }
    };
    if (subscription < 0) {
        deliver(unknownButAssumedOnline());
        return;
    }
    while (true) {
        deliver(readNow());
        bool readable = false;
        if (!waitReadable(subscription, stopFd_, -1, readable)) {
            return;
        }
        drain(subscription);
        // One lone change is reported after 100 ms of quiet, while changes arriving every 40 ms
        // keep the loop going until about 1000 ms have passed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxSettleMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!waitReadable(subscription, stopFd_, kSettleMs, readable)) {
                return;
            }
            if (!readable) {
                break;
            }
            drain(subscription);
        }
    }
}

} // namespace qv
