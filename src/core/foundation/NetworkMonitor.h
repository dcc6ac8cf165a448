#pragma once

#include <functional>
#include <memory>

#include "platform/async/Executor.h"
#include "platform/base/Observable.h"
#include "platform/net/NetworkPathMonitor.h"

namespace qv {

// The process-wide, observable view of the machine's network connectivity. It mirrors the latest path the
// platform path monitor reports; it keeps no history, probes nothing and retries nothing.
//
// - Flags (each an Observable: get() from any thread sees a whole value, set() notifies only on a change):
//   isConnected (false until a satisfied path arrives), onWifi, onCellular and onEthernet (true until the
//   first path) and onOther (false until the first path: an "other" interface reads as a VPN, which must not
//   be claimed before one is seen). So hasUsableInterface() is true from the first moment, and the first
//   satisfied path counts as a flip of isConnected.
// - onConnectivityChange: called with the new value, on the monitor queue, whenever isConnected flips; it
// must
//   return quickly. Setting it always notifies its observers (functions are not compared).
// - Paths are applied one at a time on the monitor queue, a serial queue labelled "NetworkMonitor"; observers
// of the
//   flags are called there. The five flags are written one after another, so a reader on another thread can
//   see a new isConnected beside old interface flags for a moment.
// - Monitoring starts in create() and runs for the life of the monitor (the program keeps one for its whole
// run).
//   The path handler holds the monitor weakly: a path arriving after the monitor is gone does nothing.
class NetworkMonitor {
public:
    using ConnectivityCallback = std::function<void(bool)>;

    // Watches the machine's network (NetlinkPathMonitor) on a new serial queue "NetworkMonitor".
    static std::shared_ptr<NetworkMonitor> create();
    // Watches through pathMonitor on monitorQueue (a new serial queue "NetworkMonitor" when null).
    static std::shared_ptr<NetworkMonitor> create(std::unique_ptr<NetworkPathMonitor> pathMonitor,
                                                  std::shared_ptr<Executor> monitorQueue = nullptr);

    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    Observable<bool>& isConnected() { return isConnected_; }
    const Observable<bool>& isConnected() const { return isConnected_; }
    Observable<bool>& onWifi() { return onWifi_; }
    const Observable<bool>& onWifi() const { return onWifi_; }
    Observable<bool>& onCellular() { return onCellular_; }
    const Observable<bool>& onCellular() const { return onCellular_; }
    Observable<bool>& onEthernet() { return onEthernet_; }
    const Observable<bool>& onEthernet() const { return onEthernet_; }
    Observable<bool>& onOther() { return onOther_; }
    const Observable<bool>& onOther() const { return onOther_; }
    Observable<ConnectivityCallback>& onConnectivityChange() { return onConnectivityChange_; }
    const Observable<ConnectivityCallback>& onConnectivityChange() const { return onConnectivityChange_; }

    // Whether any interface flag is set (cellular, Wi-Fi, Ethernet, other, read in that order up to the first
    // set one). It does not look at isConnected. Callers decide online or offline by it.
    bool hasUsableInterface() const;

    // The serial queue on which paths are applied.
    Executor& monitorQueue() const { return *monitorQueue_; }

private:
    NetworkMonitor(std::unique_ptr<NetworkPathMonitor> pathMonitor, std::shared_ptr<Executor> monitorQueue);
    void apply(const NetworkPath& path);

    Observable<bool> isConnected_{false};
    Observable<bool> onWifi_{true};
    Observable<bool> onCellular_{true};
    Observable<bool> onEthernet_{true};
    Observable<bool> onOther_{false};
    std::unique_ptr<NetworkPathMonitor> pathMonitor_;
    std::shared_ptr<Executor> monitorQueue_;
    Observable<ConnectivityCallback> onConnectivityChange_;
};

} // namespace qv
