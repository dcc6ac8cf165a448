/*
 * Lets the first process to take a file lock serve a Unix socket, while later ones send it their
 * arguments and read back a one-line reply. launch() decides the role by the lock alone, then
 * either starts the thread running serve() or calls handOver(). The thread owns the list of peers
 * and carries each from acceptPeer() through readFrom() to answer() or drop(). Deadline timers and
 * the destructor reach it only through the mutex-guarded Wakeups, whose event descriptor
 * interrupts the poll. A request is the magic prefix, then each argument ended by a zero byte,
 * then the end of writing.
 */
#include "platform/desktop/SingleInstance.h"

#include "platform/base/LogSink.h"
#include "platform/desktop/DesktopLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace qv {

namespace {

constexpr std::string_view kCategory = "SingleInstance";
constexpr std::string_view kMagic = "QV1\n";
// A link is short; anything near this is not one of ours.
constexpr std::size_t kMaxRequest = 64 * 1024;
// Limits each single wait of the sending side, not the whole exchange; a peer that keeps making
// progress starts a new wait each time.
constexpr int kIoTimeoutMs = 2000;
constexpr auto kConnectPatience = std::chrono::seconds(3);

void log(LogLevel level, const std::string& message) {
    desktopLog(level, kCategory, message);
}

// Reads errno, so it must come before any other call that could overwrite it.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The folder exists, is a real folder of this user and nobody else may enter it.
bool prepareFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        log(LogLevel::error, errnoText("Cannot create the instance folder"));
        return false;
    }
    // lstat() does not follow a symbolic link, so a link in the folder's place fails the directory
    // test even when it points to a proper folder.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        log(LogLevel::error, "The instance folder is not a folder of this user: " + folder.string());
        return false;
    }
    // An existing folder with wider modes is tightened, not rejected: 0755 & 077 is 055, so it is
    // set to 0700, while 0700 & 077 is 0 and needs no change.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        log(LogLevel::error, errnoText("Cannot restrict the instance folder"));
        return false;
    }
    return true;
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The comparison includes equality to leave room for the terminating zero: with the 108-byte
    // sun_path of Linux the longest path is 107 bytes. Cutting a longer one short would name a
    // different socket.
    if (text.size() >= sizeof address.sun_path) {
        log(LogLevel::error, "The instance socket path is too long: " + text);
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// True also when poll() reports only an error or hang-up; the send or recv that follows then
// returns the actual result. A signal restarts the wait with the full time-out.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    int result = 0;
    do {
        result = ::poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!waitFor(fd, POLLOUT, kIoTimeoutMs)) {
            return false;
        }
        // send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
        const ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Everything up to the peer's end of writing, at most `limit` bytes; nothing on a time-out or overflow.
std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string data;
    char buffer[4096];
    for (;;) {
        if (!waitFor(fd, POLLIN, kIoTimeoutMs)) {
            return std::nullopt;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(got));
        if (data.size() > limit) {
            return std::nullopt;
        }
    }
}

// Refuses bytes up to 0x20 (control characters and the space) and 0x7f. The loop variable is
// unsigned so that UTF-8 bytes from 0x80 up pass; as negative signed values they would count as
// control characters.
bool isPlainLink(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::filesystem::path> SingleInstance::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value gives no folder, since a relative one would depend on the
    // working directory and two launches could miss each other.
    if (runtime == nullptr || runtime[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(runtime) / "quorvia";
}

std::optional<InstanceRequest> SingleInstance::parse(const std::vector<std::string>& arguments,
                                                     const std::vector<std::string>& schemes) {
    if (arguments.empty()) {
        return InstanceRequest{};
    }
    // The size limit of 32768 bytes keeps an acceptable link well inside the transport limit: with
    // the 4-byte prefix and the closing zero it makes at most 32773 of the 65536 bytes allowed.
    if (arguments.size() != 1 || arguments[0].size() > kMaxRequest / 2 || !isPlainLink(arguments[0])) {
        return std::nullopt;
    }
    const std::string& url = arguments[0];
    const auto colon = url.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    // The scheme is the text before the first colon and is compared with case: "quorvia:x" matches
    // "quorvia", "Quorvia:x" does not.
    const std::string scheme = url.substr(0, colon);
    for (const auto& own : schemes) {
        if (scheme == own) {
            return InstanceRequest{InstanceRequest::Kind::open, url};
        }
    }
    return std::nullopt;
}

// State shared by the listening thread, the deadline timers and the destructor. `expired` and
// `stopping` are guarded by `mutex`; change them first and call wake() afterwards, so the woken
// thread finds the change.
struct SingleInstance::Wakeups {
    FileDescriptor event;
    std::mutex mutex;
    // Peers whose deadline has passed, until the listener has dropped them.
    std::set<std::uint64_t> expired;
    bool stopping = false;

    // Adds to the event's counter, which makes poll() return. Several wakes before the next read
    // merge into one, which loses nothing because the facts are in `expired` and `stopping`, not
    // in the count.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(event.get(), &one, sizeof one);
    }
    bool hasExpired(std::uint64_t peer) {
        std::lock_guard lock(mutex);
        return expired.contains(peer);
    }
};

struct SingleInstance::Peer {
    std::uint64_t id = 0;
    FileDescriptor connection;
    std::string data;
    Clock::TimerId deadline = 0;
};

SingleInstance::Launch SingleInstance::launch(Options options, std::vector<std::string> arguments,
                                              Handler handler) {
    Launch result;
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->handler_ = std::move(handler);
    if (options.folder.empty()) {
        if (auto folder = defaultFolder()) {
            options.folder = *folder;
        }
    }
    // A copy, because `options` is still needed below for the paths and for handOver().
    instance->options_ = options;
    if (options.folder.empty() || !prepareFolder(options.folder)) {
        log(LogLevel::error, "No single-instance socket: running without one");
        result.primary = std::move(instance);
        return result;
    }
    instance->socketPath_ = options.folder / (options.name + ".socket");
    const auto lockPath = options.folder / (options.name + ".lock");

    // The lock file is left in place on exit: if it were removed, two launches could each lock a
    // different file of the same name. O_CLOEXEC keeps a program started by this process from
    // inheriting the descriptor and holding the lock on.
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        log(LogLevel::error, errnoText("Cannot open the instance lock"));
        result.primary = std::move(instance);
        return result;
    }
    // The kernel releases the lock when its holder ends, even by a crash, so a leftover file does
    // not block a launch. LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which is the
    // sign of another instance.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            result.handOver = handOver(options, arguments);
            // `instance` is destroyed here with neither thread nor listener, so its destructor
            // leaves the running instance's socket alone.
            return result;
        }
        log(LogLevel::error, errnoText("Cannot take the instance lock"));
        result.primary = std::move(instance);
        return result;
    }
    instance->lock_ = std::move(lock);

    sockaddr_un address{};
    if (!fillAddress(instance->socketPath_, address)) {
        result.primary = std::move(instance);
        return result;
    }
    // A socket left by an instance that ended without cleaning up; the lock says none runs.
    ::unlink(instance->socketPath_.c_str());
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(instance->socketPath_.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
        log(LogLevel::error, errnoText("Cannot listen on the instance socket"));
        result.primary = std::move(instance);
        return result;
    }
    // Listener, wake-ups, options and handler must all be in place before the thread starts, as
    // serve() uses them without a lock.
    instance->listener_ = std::move(listener);
    instance->wakeups_ = std::make_shared<Wakeups>();
    instance->wakeups_->event = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    SingleInstance* self = instance.get();
    instance->thread_ = std::thread([self] { self->serve(); });
    result.primary = std::move(instance);
    return result;
}

// Stops the thread before anything it uses goes away. It must not run on the listening thread, for
// instance from the handler, because a thread cannot join itself.
SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(wakeups_->mutex);
            wakeups_->stopping = true;
        }
        wakeups_->wake();
        thread_.join();
    }
    // The lock is still held here, since members are destroyed after this body, so the path cannot
    // yet belong to a successor's socket.
    if (listener_) {
        ::unlink(socketPath_.c_str());
    }
}

Clock& SingleInstance::clock() const {
    return options_.clock != nullptr ? *options_.clock : Clock::system();
}

void SingleInstance::serve() {
    std::vector<Peer> peers;
    for (;;) {
        // Rebuilt each round so that entries[2 + i] belongs to peers[i]. The peer list must
        // therefore keep its order until all results are read; removals and new connections come
        // afterwards.
        std::vector<pollfd> entries{{listener_.get(), POLLIN, 0}, {wakeups_->event.get(), POLLIN, 0}};
        for (const Peer& peer : peers) {
            entries.push_back({peer.connection.get(), POLLIN, 0});
        }
        if (::poll(entries.data(), entries.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log(LogLevel::error, errnoText("The instance socket failed"));
            break;
        }
        std::set<std::uint64_t> expired;
        if ((entries[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading resets the counter to zero; without it the event would stay readable and
            // poll() would return at once, over and over.
            [[maybe_unused]] auto got = ::read(wakeups_->event.get(), &count, sizeof count);
            std::lock_guard lock(wakeups_->mutex);
            if (wakeups_->stopping) {
                break;
            }
            // Working on a copy lets the mutex go at the end of this block; drop() and answer()
            // lock it again, and it is not recursive.
            expired = wakeups_->expired;
        }
        // Late peers first: what they sent after their deadline is not heard.
        std::vector<bool> done(peers.size(), false);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (expired.contains(peers[i].id)) {
                log(LogLevel::error, "Dropped a connection that sent no whole request in time");
                drop(peers[i]);
                done[i] = true;
            } else if ((entries[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                done[i] = readFrom(peers[i]);
            }
        }
        // Going from the back keeps the remaining indexes in step with `done`, because an erase
        // shifts only the elements behind it.
        for (std::size_t i = peers.size(); i-- > 0;) {
            if (done[i]) {
                peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if ((entries[0].revents & POLLIN) != 0) {
            while (acceptPeer(peers)) {
            }
        }
    }
    // Peers still unfinished when the loop ends get no reply; only their timers are cancelled.
    for (Peer& peer : peers) {
        clock().cancelTimer(peer.deadline);
    }
}

bool SingleInstance::acceptPeer(std::vector<Peer>& peers) {
    FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
        // An interrupted or already aborted connection says nothing about the next one, so the
        // caller tries again. Other errors, EAGAIN for an empty queue among them, end its loop.
        return errno == EINTR || errno == ECONNABORTED;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof peer || peer.uid != ::geteuid()) {
        ++refusedPeers_;
        log(LogLevel::error, "Dropped a connection from uid " + std::to_string(peer.uid) + " (pid " +
                                 std::to_string(peer.pid) + ")");
        return true;
    }
    // Ids start at 1 and are not reused, unlike descriptor numbers, so a late timer cannot hit a
    // newer connection.
    Peer added;
    added.id = ++nextPeer_;
    added.connection = std::move(connection);
    // The timer holds the wake-ups, not the instance: it may fire while the listener winds down.
    added.deadline = clock().scheduleAfter(kRequestDeadline, [wakeups = wakeups_, id = added.id] {
        {
            std::lock_guard lock(wakeups->mutex);
            wakeups->expired.insert(id);
        }
        wakeups->wake();
    });
    peers.push_back(std::move(added));
    return true;
}

// Reads until the socket has no more for now, gathering the pieces in `peer.data` across rounds. A
// recv of 0 marks the sender's end of writing, and only then is the request judged.
bool SingleInstance::readFrom(Peer& peer) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(peer.connection.get(), buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return false;
            }
            drop(peer);
            return true;
        }
        if (got == 0) {
            answer(peer);
            return true;
        }
        peer.data.append(buffer, static_cast<std::size_t>(got));
        if (peer.data.size() > kMaxRequest) {
            drop(peer);
            return true;
        }
    }
}

// Refuses without ever blocking the listening thread. Erasing the id after cancelling the timer
// also clears one the timer had already added, so `expired` does not grow with past peers.
void SingleInstance::drop(Peer& peer) {
    [[maybe_unused]] auto sent = ::send(peer.connection.get(), "refused\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
    clock().cancelTimer(peer.deadline);
    std::lock_guard lock(wakeups_->mutex);
    wakeups_->expired.erase(peer.id);
}

void SingleInstance::answer(Peer& peer) {
    // The deadline may have passed since the last look.
    if (wakeups_->hasExpired(peer.id)) {
        log(LogLevel::error, "Dropped a connection that sent no whole request in time");
        drop(peer);
        return;
    }
    std::optional<InstanceRequest> request;
    // The prefix alone leaves no arguments and is a reopen. "QV1\n" followed by one zero byte is a
    // single empty argument, which parse() refuses for want of a colon.
    if (peer.data.rfind(kMagic, 0) == 0) {
        std::vector<std::string> arguments;
        std::string_view rest = std::string_view(peer.data).substr(kMagic.size());
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            if (end == std::string_view::npos) {
                // An empty list would pass as a reopen, so a control character is put in to make
                // parse() fail.
                arguments.clear();
                arguments.push_back("\x01"); // unterminated: refused below
                break;
            }
            arguments.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        request = parse(arguments, options_.schemes);
    }
    if (!request) {
        drop(peer);
        return;
    }
    clock().cancelTimer(peer.deadline);
    {
        std::lock_guard lock(wakeups_->mutex);
        wakeups_->expired.erase(peer.id);
    }
    // Runs on the listening thread, so until it returns no other peer is served, and the sender
    // waits only kIoTimeoutMs (2 seconds) for the reply below.
    if (handler_) {
        handler_(std::move(*request));
    }
    // A reply this short always fits the fresh connection's buffer.
    [[maybe_unused]] auto sent = ::send(peer.connection.get(), "accepted\n", 9, MSG_NOSIGNAL | MSG_DONTWAIT);
}

SingleInstance::HandOver SingleInstance::handOver(const Options& options,
                                                  const std::vector<std::string>& arguments) {
    sockaddr_un address{};
    if (!fillAddress(options.folder / (options.name + ".socket"), address)) {
        return HandOver::failed;
    }
    // The first instance holds the lock from its start; give it a moment to listen.
    const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
    FileDescriptor connection;
    for (;;) {
        // Each try takes a new socket, as the state of one after a failed connect() is not
        // specified by POSIX.
        connection = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!connection) {
            return HandOver::failed;
        }
        if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it
        // yet. These and EAGAIN are retried every 20 ms until the patience runs out; other errors
        // fail at once.
        if ((errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) ||
            std::chrono::steady_clock::now() > deadline) {
            log(LogLevel::error, errnoText("Cannot reach the running instance"));
            return HandOver::failed;
        }
        ::usleep(20 * 1000);
    }
    std::string message(kMagic);
    for (const auto& argument : arguments) {
        message += argument;
        message.push_back('\0');
    }
    // Closing the writing side is what completes the request: without it the instance would wait
    // for more until the deadline and then refuse.
    if (!writeAll(connection.get(), message) || ::shutdown(connection.get(), SHUT_WR) != 0) {
        return HandOver::failed;
    }
    // The longest expected reply has 9 bytes; more than 64 gives nothing and counts as a failure.
    auto reply = readAll(connection.get(), 64);
    if (!reply) {
        return HandOver::failed;
    }
    if (*reply == "accepted\n") {
        return HandOver::accepted;
    }
    return *reply == "refused\n" ? HandOver::refused : HandOver::failed;
}

} // namespace qv
