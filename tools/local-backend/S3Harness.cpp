/*
 * Runs an S3 server as a node child process on the loopback address and queries it as a plain HTTP
 * client. The constructor finds the script and node, makes a temporary folder and calls launch,
 * which learns the port by polling the child's log file. stop and start later reuse that port and
 * the data folder. pid_ is the one sign of whether a server is running, so launch sets it and the
 * exit and stop paths put it back to -1. The listing and object calls open a fresh client for the
 * current port and turn XML or headers into values.
 */
#include "local-backend/S3Harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "local-backend/ScriptedServer.h"

namespace qv::test {

namespace {

namespace fs = std::filesystem;

// Searches PATH by hand because launch uses execv, which does no search of its own and needs a
// full path. The first executable match wins, as in a shell.
std::filesystem::path findNode() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        // An empty PATH entry would give the relative path "node", so whatever lies in the working
        // directory could be picked.
        if (dir.empty())
            continue;
        fs::path candidate = fs::path(dir) / "node";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error("S3Harness: no node executable on PATH (run scripts/setup)");
}

std::string xmlUnescape(std::string text) {
    // "&amp;" has to stay last. Were it replaced first, "&amp;lt;" would become "&lt;" and then
    // "<", while the text it stands for is "&lt;".
    static const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    for (const auto& [entity, ch] : entities) {
        std::string e = entity;
        // The search goes on one past the character just written, so a new '&' is not read again:
        // "&amp;amp;" ends as "&amp;".
        for (auto at = text.find(e); at != std::string::npos; at = text.find(e, at + 1))
            text.replace(at, e.size(), 1, ch);
    }
    return text;
}

// Values of every <tag>...</tag> in document order.
std::vector<std::string> elements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> values;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    // The opening tag must match exactly, so an element written with attributes is not found. An
    // element that is not closed ends the scan, and the values found before it are kept.
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        auto start = at + open.size();
        auto end = xml.find(close, start);
        if (end == std::string::npos)
            break;
        values.push_back(xmlUnescape(xml.substr(start, end - start)));
        at = end + close.size();
    }
    return values;
}

std::string lowerCase(std::string s) {
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

S3Harness::S3Harness() : S3Harness(Options{}) {}

S3Harness::S3Harness(Options options) : options_(std::move(options)) {
    // bucket() returns the first entry without a check and relies on this.
    if (options_.buckets.empty())
        throw std::invalid_argument("S3Harness: at least one bucket");
    script_ = QV_S3RVER;
    if (!fs::exists(script_))
        throw std::runtime_error("S3Harness: s3rver is not installed at " + script_.string() +
                                 " (run scripts/setup)");
    // The .bin entry is a link to the package's script; node runs the script itself.
    script_ = fs::canonical(script_);
    node_ = findNode();

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-s3rver-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards pattern holds the real folder name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("S3Harness: cannot create a temporary directory: " +
                                 std::string(strerror(errno)));
    root_ = pattern;
    // The default data folder lies under root_ and goes away with it. A folder given by the caller
    // is used where it is, and the destructor does not remove it.
    data_ = options_.dataDirectory.empty() ? root_ / "data" : options_.dataDirectory;
    fs::create_directories(data_);
    try {
        // Port 0 lets the system choose a free port; launch reads the chosen one from the log.
        launch(0);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the temporary
        // folder has to be removed here. The error code form keeps a failed removal from replacing
        // the original exception.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        throw;
    }
}

S3Harness::~S3Harness() {
    // The server goes first, so that it is not writing into the folder while it is being removed.
    stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string S3Harness::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void S3Harness::start(const std::function<void()>& meanwhile) {
    if (!running())
        launch(port_, meanwhile);
}

void S3Harness::stop() {
    // Makes a second call harmless. It also matters for kill below: a pid of -1 there would signal
    // every process this user may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. Once it has ended, the same call
    // reaps it, so no zombie stays behind.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be ignored, so this wait may block.
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The system may give the number to another process later, so it must not be kept.
    pid_ = -1;
}

std::string S3Harness::logText() const {
    std::ifstream in(root_ / "s3rver.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the child with its output going to the log file, then polls until the log names the
// listening address, the child exits or the start timeout passes. An exit or a timeout throws with
// the log text and leaves pid_ at -1.
void S3Harness::launch(int port, const std::function<void()>& meanwhile) {
    const fs::path logPath = root_ / "s3rver.log";
    std::vector<std::string> args = {node_.string(), script_.string(), "-d", dataDirectory().string(),
                                     "-a",           "127.0.0.1",      "-p", std::to_string(port),
                                     "--silent"};
    for (const auto& bucket : options_.buckets) {
        args.push_back("--configure-bucket");
        args.push_back(bucket);
    }
    // Built before vfork, since the child may not allocate. The pointers lead into args, which
    // must stay unchanged until the exec.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // O_TRUNC matters on a restart: the listening line of the previous run would otherwise be
    // found at once and taken for the new server's.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || devNull < 0)
        throw std::runtime_error("S3Harness: cannot open " + logPath.string());

    const pid_t parent = getpid();
    // vfork, not fork: a fork copies the page tables of the whole test process, and of a large process under
    // the address sanitizer on a busy machine that held every thread of the test (the take being recorded
    // included) for seconds. The child shares our memory until it execs, so it only makes system calls.
    pid_t pid = vfork();
    if (pid < 0) {
        close(log);
        close(devNull);
        throw std::runtime_error("S3Harness: fork failed: " + std::string(strerror(errno)));
    }
    if (pid == 0) {
        // Only async-signal-safe calls here. The server dies with the thread that started it, so a crashed
        // test leaves no s3rver behind; and it inherits none of our descriptors (sockets of fake servers
        // included), which would otherwise keep their connections open after we close them.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then the death signal would not
        // come. A changed parent pid shows that case.
        if (getppid() != parent)
            _exit(1);
        // A caller that waits for signals with them blocked must not pass the block on: stop() sends SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Descriptors made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 survive the
        // exec.
        dup2(devNull, 0);
        dup2(log, 1);
        dup2(log, 2);
        close_range(3, ~0U, 0);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips exit handlers and stdio flushing, which
        // would act on the memory shared with the parent. The loop below then reports the early
        // exit.
        _exit(127);
    }
    close(log);
    close(devNull);
    pid_ = pid;

    const std::string marker = "S3rver listening on ";
    auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    while (true) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("S3Harness: s3rver exited during start:\n" + logText());
        }
        std::string text = logText();
        auto at = text.find(marker);
        // The log can be read while the line is half written. Without waiting for its newline,
        // port 4568 could be read as 45.
        auto lineEnd = at == std::string::npos ? std::string::npos : text.find('\n', at);
        if (lineEnd != std::string::npos) {
            std::string address = text.substr(at + marker.size(), lineEnd - at - marker.size());
            port_ = std::stoi(address.substr(address.rfind(':') + 1));
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Ends the child before the throw, so a slow server does not live on unowned.
            stop();
            throw std::runtime_error("S3Harness: s3rver did not start in time:\n" + text);
        }
        if (meanwhile)
            meanwhile();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads the listing page by page, passing on each page's continuation token, until the server
// reports no further page. A missing reply or a status other than 200 throws, so an empty result
// does mean that no key matched.
std::vector<std::string> S3Harness::listObjects(const std::string& bucket, const std::string& prefix) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    std::vector<std::string> keys;
    std::string token;
    while (true) {
        std::string path = "/" + percentEncode(bucket) + "?list-type=2&prefix=" + percentEncode(prefix);
        if (!token.empty())
            path += "&continuation-token=" + percentEncode(token);
        auto res = client.Get(path);
        if (!res || res->status != 200)
            throw std::runtime_error("S3Harness: listing " + bucket + " failed: " +
                                     (res ? std::to_string(res->status) + " " + res->body : "no reply"));
        for (auto& key : elements(res->body, "Key"))
            keys.push_back(std::move(key));
        auto truncated = elements(res->body, "IsTruncated");
        auto next = elements(res->body, "NextContinuationToken");
        // A page marked as truncated but without a token also ends the loop; asking again without
        // one would fetch the first page once more.
        if (truncated.empty() || truncated.front() != "true" || next.empty())
            return keys;
        token = next.front();
    }
}

// Status 404 is an ordinary answer and gives nothing, while no reply or another status throws, so
// tests can tell a missing object from a server that is down.
std::optional<S3ObjectInfo> S3Harness::getObject(const std::string& bucket, const std::string& key) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    // Slashes in the key stay as path separators, while in the bucket name they would be encoded.
    const std::string path = "/" + percentEncode(bucket) + "/" + percentEncodePath(key);
    auto res = client.Get(path);
    if (!res)
        throw std::runtime_error("S3Harness: no reply for " + path);
    if (res->status == 404)
        return std::nullopt;
    if (res->status != 200)
        throw std::runtime_error("S3Harness: GET " + path + " answered " + std::to_string(res->status) +
                                 ": " + res->body);
    S3ObjectInfo info;
    info.key = key;
    info.body = res->body;
    info.size = res->body.size();
    info.contentType = res->get_header_value("Content-Type");
    info.etag = res->get_header_value("ETag");
    for (const auto& [name, value] : res->headers) {
        // Header names may arrive in any case; lower case gives the map fixed keys. The
        // "x-amz-meta-" prefix stays part of the key.
        std::string lower = lowerCase(name);
        if (lower.rfind("x-amz-meta-", 0) == 0)
            info.metadata[lower] = value;
    }
    return info;
}

std::optional<S3ObjectInfo> S3Harness::headObject(const std::string& bucket, const std::string& key) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    const std::string path = "/" + percentEncode(bucket) + "/" + percentEncodePath(key);
    auto res = client.Head(path);
    if (!res)
        throw std::runtime_error("S3Harness: no reply for " + path);
    if (res->status == 404)
        return std::nullopt;
    if (res->status != 200)
        throw std::runtime_error("S3Harness: HEAD " + path + " answered " + std::to_string(res->status));
    S3ObjectInfo info;
    info.key = key;
    info.contentType = res->get_header_value("Content-Type");
    info.etag = res->get_header_value("ETag");
    // stoull throws on empty text, so a reply without Content-Length is given size 0 instead.
    info.size = static_cast<std::size_t>(std::stoull(
        res->get_header_value("Content-Length", 0).empty() ? "0" : res->get_header_value("Content-Length")));
    for (const auto& [name, value] : res->headers) {
        std::string lower = lowerCase(name);
        if (lower.rfind("x-amz-meta-", 0) == 0)
            info.metadata[lower] = value;
    }
    return info;
}

} // namespace qv::test
