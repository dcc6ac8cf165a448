/*
 * Turns path reports from a platform monitor into observable flags and a connectivity callback.
 * Both create() overloads end in the second, which builds the object, installs the handler and
 * starts monitoring. From then on apply() handles each path, until the destructor cancels the path
 * monitor.
 */
#include "core/foundation/NetworkMonitor.h"

#include "platform/async/SerialQueue.h"
#include "platform/net/NetlinkPathMonitor.h"

namespace qv {

std::shared_ptr<NetworkMonitor> NetworkMonitor::create() {
    return create(std::make_unique<NetlinkPathMonitor>());
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::create(std::unique_ptr<NetworkPathMonitor> pathMonitor,
                                                       std::shared_ptr<Executor> monitorQueue) {
    if (!monitorQueue) {
        monitorQueue = std::make_shared<SerialQueue>("NetworkMonitor");
    }
    std::shared_ptr<NetworkMonitor> monitor(
        new NetworkMonitor(std::move(pathMonitor), std::move(monitorQueue)));
    // A strong capture would let the handler, held by the path monitor, keep that monitor's own
    // owner alive.
    std::weak_ptr<NetworkMonitor> weak = monitor;
    monitor->pathMonitor_->setPathUpdateHandler([weak](const NetworkPath& path) {
        if (auto self = weak.lock()) {
            self->apply(path);
        }
    });
    // Started last, so the handler is in place before the first path.
    monitor->pathMonitor_->start(*monitor->monitorQueue_);
    return monitor;
}

NetworkMonitor::NetworkMonitor(std::unique_ptr<NetworkPathMonitor> pathMonitor,
                               std::shared_ptr<Executor> monitorQueue)
    : pathMonitor_(std::move(pathMonitor)), monitorQueue_(std::move(monitorQueue)) {}

NetworkMonitor::~NetworkMonitor() {
    pathMonitor_->cancel();
}

bool NetworkMonitor::hasUsableInterface() const {
    return onCellular_.get() || onWifi_.get() || onEthernet_.get() || onOther_.get();
}

void NetworkMonitor::apply(const NetworkPath& path) {
    // Read before set() overwrites it; a first unsatisfied path compares false with false, so no
    // callback runs.
    const bool previous = isConnected_.get();
    const bool connected = path.status == NetworkPathStatus::satisfied;
    isConnected_.set(connected);
    onWifi_.set(path.usesInterfaceType(NetworkInterfaceType::wifi));
    onEthernet_.set(path.usesInterfaceType(NetworkInterfaceType::wiredEthernet));
    onOther_.set(path.usesInterfaceType(NetworkInterfaceType::other));
    onCellular_.set(path.usesInterfaceType(NetworkInterfaceType::cellular));
    // Comes after all five flags are written, so the callback reads interface flags from this same
    // path.
    if (connected != previous) {
        if (auto callback = onConnectivityChange_.get()) {
            callback(connected);
        }
    }
}

} // namespace qv
