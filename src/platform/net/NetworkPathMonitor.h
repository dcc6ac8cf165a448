#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/async/Executor.h"

namespace qv {

// Whether the machine can reach the network: satisfied when a usable interface carries a default route.
// requiresConnection is part of the vocabulary but never reported on Linux (there are no on-demand
// connections).
enum class NetworkPathStatus { satisfied, unsatisfied, requiresConnection };

// What kind of link an interface is.
enum class NetworkInterfaceType { wifi, cellular, wiredEthernet, loopback, other };

struct NetworkInterface {
    std::string name;
    int index = 0;
    NetworkInterfaceType type = NetworkInterfaceType::other;
    friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// One state of the network as a monitor reports it.
struct NetworkPath {
    NetworkPathStatus status = NetworkPathStatus::unsatisfied;
    // The interfaces the path uses (empty when it is not satisfied), by interface index.
    std::vector<NetworkInterface> interfaces;

    bool usesInterfaceType(NetworkInterfaceType type) const;
    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// Watches the machine's network path and reports every new path.
//
// Contract of every implementation:
// - setPathUpdateHandler() is called before start(). start(queue) begins monitoring: the handler then
// receives the
//   current path and every later change, each call as one job posted to queue, in the order the changes
//   happened. start() is called at most once.
// - cancel() stops monitoring; no handler job is posted after it returns (jobs already posted still run).
// Destruction
//   cancels.
// - currentPath() is the latest path delivered (unsatisfied with no interfaces before the first); any thread.
class NetworkPathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    virtual ~NetworkPathMonitor() = default;
    virtual void setPathUpdateHandler(UpdateHandler handler) = 0;
    virtual void start(Executor& queue) = 0;
    virtual void cancel() = 0;
    virtual NetworkPath currentPath() const = 0;
};

} // namespace qv
