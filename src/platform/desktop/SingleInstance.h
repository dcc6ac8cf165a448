#pragma once

// One running instance per user: the first launch listens on a local socket; a later launch hands its
// arguments (a link of the program's schemes, or none for a reopen) to it and exits.

#include "platform/async/Clock.h"
#include "platform/base/FileDescriptor.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {

/// What a later launch asks of the running instance.
struct InstanceRequest {
    enum class Kind { reopen, open };
    Kind kind = Kind::reopen;
    /// The link, for `open`.
    std::string url;
    friend bool operator==(const InstanceRequest&, const InstanceRequest&) = default;
};

/// The instance that holds the socket "<folder>/<name>.socket" (folder 0700, socket 0600, both this user's),
/// guarded by a lock file beside it so two simultaneous launches cannot both become the first.
///
/// Every connection's peer is checked with SO_PEERCRED: a process of another user is dropped unheard, even
/// when the folder's modes would let it in. A request is accepted when it is a reopen (no arguments) or one
/// link whose scheme is one of `schemes` (exactly as written) with no blanks or control characters;
/// anything else is refused. Accepted requests go to the handler on the listening thread (post on to the
/// main thread there) before the sender learns "accepted"; a refused sender learns "refused".
///
/// Peers are served side by side: one that sends slowly holds up nobody else. Each has kRequestDeadline from
/// its connection for its whole request; a peer that has not finished by then is refused and dropped.
class SingleInstance {
public:
    using Handler = std::function<void(InstanceRequest)>;

    static constexpr Clock::Duration kRequestDeadline = std::chrono::seconds(2);

    struct Options {
        /// "$XDG_RUNTIME_DIR/quorvia" when empty; without $XDG_RUNTIME_DIR there is no single instance.
        std::filesystem::path folder;
        /// The socket's name: the bundle id keeps release and development builds apart.
        std::string name = "quorvia";
        std::vector<std::string> schemes = {"quorvia", "quorviadev"};
        /// The clock of the request deadlines: Clock::system() when null. It must outlive the instance.
        Clock* clock = nullptr;
    };

    enum class HandOver { accepted, refused, failed };

    /// The outcome of a launch: either this process is the first (`primary` set, listening), or it handed
    /// its arguments over (`handOver`) and should exit.
    struct Launch {
        std::unique_ptr<SingleInstance> primary;
        std::optional<HandOver> handOver;
    };

    /// Becomes the first instance, or hands `arguments` (the command line without the program) to it.
    /// When the socket cannot be set up at all (no runtime folder, a folder of another owner or with loose
    /// modes), the launch goes on as the first instance without listening (`primary` set, not listening).
    static Launch launch(Options options, std::vector<std::string> arguments, Handler handler);

    /// Sends `arguments` to the instance listening at the options' socket; waits at most a few seconds.
    static HandOver handOver(const Options& options, const std::vector<std::string>& arguments);

    /// The request `arguments` make, or nothing when they are refused.
    static std::optional<InstanceRequest> parse(const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& schemes);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool isListening() const noexcept { return listener_.valid(); }
    const std::filesystem::path& socketPath() const noexcept { return socketPath_; }
    /// Connections dropped because their peer was another user.
    int refusedPeers() const noexcept { return refusedPeers_.load(); }

    /// The default folder, or nothing without $XDG_RUNTIME_DIR.
    static std::optional<std::filesystem::path> defaultFolder();

private:
    struct Peer;
    struct Wakeups;

    SingleInstance() = default;
    void serve();
    // Takes a waiting connection on as a peer; false when none waits.
    bool acceptPeer(std::vector<Peer>& peers);
    // Reads what the peer sent; true when the peer is done with (answered or dropped).
    bool readFrom(Peer& peer);
    void answer(Peer& peer);
    void drop(Peer& peer);
    Clock& clock() const;

    Options options_;
    Handler handler_;
    std::filesystem::path socketPath_;
    FileDescriptor lock_;
    FileDescriptor listener_;
    // Shared with the deadline timers, which may fire while the listener winds down.
    std::shared_ptr<Wakeups> wakeups_;
    std::atomic<int> refusedPeers_{0};
    std::uint64_t nextPeer_ = 0;
    std::thread thread_;
};

} // namespace qv
