/*
 * Runs HTTP transfers on one thread of its own through a libcurl multi handle. Callers on other
 * threads queue commands under a mutex and write to an eventfd; the loop in `run` takes the queue,
 * drives libcurl, gathers finished transfers and ends idle ones. A transfer enters the map in
 * `begin`, may pass through several legs (`startLeg`, `completeLeg`) as redirects are followed,
 * and leaves through `finish`, which calls its completion. The multi handle and the map belong to
 * the transfer thread, so they need no lock.
 */
#include "platform/net/CurlTransferEngine.h"

#include "platform/base/FileDescriptor.h"
#include "platform/net/URLParser.h"

#include "platform/net/Libcurl.h"
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qv {

namespace {

// Counts followed redirects: the 16th is still followed, the 17th ends the request with
// httpTooManyRedirects.
constexpr int kMaxRedirects = 16;
constexpr long kPollTimeoutMs = 1000;
// With no transfer there is nothing to watch: the thread sleeps until a command wakes it.
constexpr long kIdleWaitMs = 3'600'000;

// Rounds up and never returns 0, which libcurl takes as "no limit" or "use the default", depending
// on the option: 0.0004 s gives 1 ms. The negated test also sends NaN to 1. The cap keeps a huge
// or infinite number within what the integer cast can take.
std::int64_t toMilliseconds(double seconds) {
    if (!(seconds > 0)) {
        return 1;
    }
    double ms = std::ceil(seconds * 1000.0);
    return ms > 1e15 ? static_cast<std::int64_t>(1e15) : static_cast<std::int64_t>(ms);
}

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return {};
    }
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// The length 3 is needed: built from the plain literal, the view would end at the NUL and not look
// for it.
bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary replies.
bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

struct CurlTransferEngine::Impl {
    // One request from start() to finish(), across all its legs. Its address is given to libcurl
    // as callback data, so it lives on the heap and stays in place while a handle exists.
    struct Transfer {
        TransferId id = 0;
        HttpRequest request;
        HttpHeaders headers; // the session's additional headers merged with the request's
        std::optional<std::filesystem::path> uploadFile;
        Completion completion;

        // The current leg (a followed redirect starts a new one).
        std::string url;
        std::string method;
        // Cleared when a redirect turns the request into a GET, and stays so for later legs.
        bool sendBody = true;
        int redirects = 0;
        // Taken in start(), so the resource time-out also covers waiting in the command queue and
        // earlier legs.
        std::chrono::steady_clock::time_point started;

        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        char errorBuffer[CURL_ERROR_SIZE] = {};

        // Idle watch: the clock starts when libcurl first reports progress (the transfer has left the queue
        // of requests waiting for a connection) and restarts whenever a byte moves either way.
        std::chrono::milliseconds idleLimit{0};
        bool watching = false;
        std::chrono::steady_clock::time_point lastActivity;
        curl_off_t lastDown = -1;
        curl_off_t lastUp = -1;

        FileDescriptor file;
        std::uint64_t fileSize = 0;
        std::uint64_t fileOffset = 0;
        std::optional<std::int64_t> abortCode; // why a callback stopped the transfer

        Bytes body;
        HttpHeaders responseHeaders;

        // The handle goes first because libcurl does not copy the header list. It must already be
        // out of the multi handle; finish() and completeLeg see to that.
        ~Transfer() {
            if (easy != nullptr) {
                libcurl().curl_easy_cleanup(easy);
            }
            if (headerList != nullptr) {
                libcurl().curl_slist_free_all(headerList);
            }
        }
    };

    explicit Impl(HttpSessionConfiguration c) : configuration(std::move(c)) {
        libcurl(); // loads and initialises the library before the thread uses it
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        multi = makeMulti();
        thread = std::thread([this] { run(); });
    }

    // The join lets the thread cancel what is left; only then is nobody using the multi handle and
    // the descriptor, so they are released after it.
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        thread.join();
        libcurl().curl_multi_cleanup(multi);
        ::close(wakeFd);
    }

    // Our own wake-up descriptor rather than libcurl().curl_multi_wakeup(), so that the multi handle is
    // touched by the transfer thread alone (flush() replaces it).
    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }

    // ---- Called from any thread ----

    void post(std::function<void()> command) {
        {
            // Commands run in the order posted, so a cancel finds the transfer whose start came
            // before it.
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
        }
        wake();
    }

    // Returns at once; `completion` later runs on the transfer thread, except during shutdown,
    // when it runs here before the return.
    TransferId start(HttpRequest request, std::optional<std::filesystem::path> uploadFile,
                     Completion completion) {
        auto transfer = std::make_unique<Transfer>();
        transfer->request = std::move(request);
        transfer->uploadFile = std::move(uploadFile);
        transfer->completion = std::move(completion);
        transfer->started = std::chrono::steady_clock::now();
        TransferId id;
        {
            std::lock_guard lock(mutex);
            // Ids start at 1. The id enters `live` under the same lock as its command is queued,
            // so cancelAll cannot see one without the other.
            id = ++lastId;
            transfer->id = id;
            if (!stopping) {
                live.insert(id);
                // std::function needs a copyable callable, which a captured unique_ptr would
                // prevent, so the command carries a raw pointer and takes ownership back when run.
                // It does run: `stopping` was still false under this lock, and run() works through
                // every command queued before that flag is set.
                auto* raw = transfer.release();
                commands.push_back([this, raw] { begin(std::unique_ptr<Transfer>(raw)); });
            }
        }
        if (transfer) { // the engine is shutting down
            auto failingURL = transfer->request.url;
            transfer->completion(Outcome{URLError::make(URLError::cancelled, failingURL), {}});
            return id;
        }
        wake();
        return id;
    }

    // Only asks: the transfer may finish by itself before the command runs, and cancelOnThread
    // then finds nothing.
    void cancel(TransferId id) {
        post([this, id] { cancelOnThread(id); });
    }

    // Returns how many requests were live at the call, not how many will end as cancelled.
    // Requests started afterwards are left alone, because the ids are copied now.
    std::size_t cancelAll() {
        std::vector<TransferId> ids;
        {
            std::lock_guard lock(mutex);
            ids.assign(live.begin(), live.end());
            if (!ids.empty()) {
                commands.push_back([this, ids] {
                    for (auto id : ids) {
                        cancelOnThread(id);
                    }
                });
            }
        }
        if (!ids.empty()) {
            wake();
        }
        return ids.size();
    }

    // Counts a request from start() on, even before begin() has run, and no longer once its
    // completion is called.
    std::size_t activeCount() const {
        std::lock_guard lock(mutex);
        return live.size();
    }

    // ---- Transfer thread ----

    CURLM* makeMulti() const {
        CURLM* m = libcurl().curl_multi_init();
        // libcurl takes 0 as no limit, so a setting below 1 becomes 1.
        libcurl().curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS,
                                    static_cast<long>(std::max(1, configuration.maxConnectionsPerHost)));
        libcurl().curl_multi_setopt(m, CURLMOPT_PIPELINING,
                                    configuration.httpShouldUsePipelining ? CURLPIPE_MULTIPLEX
                                                                          : CURLPIPE_NOTHING);
        return m;
    }

    void run() {
        pthread_setname_np(pthread_self(), "HttpSession");
        while (true) {
            std::vector<std::function<void()>> pending;
            bool stop;
            {
                // The queue is swapped out and run unlocked, because commands reach finish(),
                // which takes the same mutex. `stopping` is read under this lock too, so a batch
                // taken together with it holds the last of the accepted starts.
                std::lock_guard lock(mutex);
                pending.swap(commands);
                stop = stopping;
            }
            for (auto& command : pending) {
                command();
            }
            if (stop) {
                break;
            }
            int running = 0;
            libcurl().curl_multi_perform(multi, &running);
            // Finished transfers are gathered before the idle check, so one that ended in this
            // round is not reported as timed out.
            collectFinished();
            auto nextIdleCheck = checkIdle();
            if (flushPending && transfers.empty()) {
                replaceMulti();
            }
            bool more;
            {
                std::lock_guard lock(mutex);
                more = !commands.empty() || stopping;
            }
            if (!more) {
                curl_waitfd extra{wakeFd, CURL_WAIT_POLLIN, 0};
                libcurl().curl_multi_poll(multi, &extra, 1, static_cast<int>(nextIdleCheck), nullptr);
            }
            // Resets the counter so the next poll can sleep. It comes before the queue is taken
            // again, and callers queue before they wake, so a command whose wake is swallowed here
            // is still run in the next round. Without a wake the non-blocking read just fails.
            std::uint64_t drained = 0;
            [[maybe_unused]] auto got = ::read(wakeFd, &drained, sizeof drained);
        }
        // Shutting down: everything still running ends as cancelled; late commands are dropped.
        std::vector<TransferId> ids;
        for (auto& [id, transfer] : transfers) {
            ids.push_back(id);
        }
        for (auto id : ids) {
            cancelOnThread(id);
        }
    }

    // Ends the transfers that have been idle too long; returns the milliseconds until the next one could be.
    long checkIdle() {
        auto now = std::chrono::steady_clock::now();
        // With one transfer 59.7 s into a limit of 60 s, 300 ms are left and the wait is 300 ms;
        // with 20 s left it is kPollTimeoutMs.
        long next = transfers.empty() ? kIdleWaitMs : kPollTimeoutMs;
        std::vector<TransferId> expired;
        for (auto& [id, transfer] : transfers) {
            if (!transfer->watching) {
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer->lastActivity +
                                                                              transfer->idleLimit - now);
            if (left.count() <= 0) {
                // Ended after the loop, as finish() takes the entry out of the map being walked.
                expired.push_back(id);
            } else {
                next = std::min<long>(next, static_cast<long>(left.count()));
            }
        }
        for (auto id : expired) {
            finish(id, URLError::make(URLError::timedOut, transfers.at(id)->url));
        }
        return std::max<long>(next, 1);
    }

    // No transfer may be attached at this point: its handle would lose the multi handle it runs
    // on.
    void replaceMulti() {
        libcurl().curl_multi_cleanup(multi); // closes every cached connection
        multi = makeMulti();
        flushPending = false;
    }

    // `done` is called at once in both cases, without waiting for running transfers. If there are
    // some, run() replaces the multi handle after the last one ends, and until then startLeg opens
    // a new connection for each leg.
    void flushOnThread(const std::function<void()>& done) {
        if (transfers.empty()) {
            replaceMulti();
        } else {
            flushPending = true;
        }
        if (done) {
            done();
        }
    }

    void begin(std::unique_ptr<Transfer> transfer) {
        Transfer& t = *transfer;
        t.url = t.request.url;
        t.method = t.request.method.empty() ? std::string("GET") : t.request.method;
        // A field the request sets itself wins over the session's one of the same name.
        for (const auto& [name, value] : configuration.additionalHeaders.entries()) {
            if (!t.request.headers.contains(name)) {
                t.headers.add(name, value);
            }
        }
        for (const auto& [name, value] : t.request.headers.entries()) {
            t.headers.add(name, value);
        }
        // Checked before any connection is made. On a bad field the transfer is put into the map
        // first because finish() finds it there by id; otherwise its completion would not be
        // called.
        for (const auto& [name, value] : t.headers.entries()) {
            if (name.empty() || name.find(':') != std::string::npos || hasLineBreakOrNul(name) ||
                hasLineBreakOrNul(value)) {
                // A line break would let a value smuggle further header fields into the request.
                transfers.emplace(t.id, std::move(transfer));
                finish(t.id, URLError::make(URLError::unknown, t.url,
                                            "Invalid header field \"" + trim(name) + "\""));
                return;
            }
        }
        if (t.uploadFile) {
            // Opened before anything is sent, so a missing file fails without reaching the server;
            // later legs use the same descriptor.
            if (auto failure = openUploadFile(t)) {
                transfers.emplace(t.id, std::move(transfer));
                finish(t.id, *failure);
                return;
            }
        }
        auto id = t.id;
        transfers.emplace(id, std::move(transfer));
        startLeg(id);
    }

    std::optional<Error> openUploadFile(Transfer& t) {
        FileDescriptor file(::open(t.uploadFile->c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            int error = errno;
            auto code = error == ENOENT   ? URLError::fileDoesNotExist
                        : error == EACCES ? URLError::noPermissionsToReadFile
                                          : URLError::cannotOpenFile;
            return URLError::make(code, t.url, t.uploadFile->filename().string());
        }
        struct stat info {};
        // A directory can be opened for reading too, so the type is checked. A regular file gives
        // a size that can be announced as the length.
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return URLError::make(URLError::cannotOpenFile, t.url, t.uploadFile->filename().string());
        }
        t.file = std::move(file);
        t.fileSize = static_cast<std::uint64_t>(info.st_size);
        return std::nullopt;
    }

    // Begins a request or its next redirect with a new easy handle. The old one must have left the
    // multi handle by now. A failure ends in finish(), which destroys the Transfer, so `t` must
    // not be used after it.
    void startLeg(TransferId id) {
        Transfer& t = *transfers.at(id);
        if (t.easy != nullptr) {
            libcurl().curl_easy_cleanup(t.easy);
            t.easy = nullptr;
        }
        if (t.headerList != nullptr) {
            libcurl().curl_slist_free_all(t.headerList);
            t.headerList = nullptr;
        }
        t.body.clear();
        t.responseHeaders = {};
        // A redirect that keeps its body sends the file again from the start.
        t.fileOffset = 0;
        t.abortCode.reset();
        t.errorBuffer[0] = '\0';

        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.started).count();
        // The limit is for all legs together: with 60 s in all and a redirect after 45 s, the next
        // leg gets 15 s.
        double remaining = configuration.timeoutIntervalForResource - elapsed;
        if (remaining <= 0) {
            finish(id, URLError::make(URLError::timedOut, t.url));
            return;
        }

        CURL* easy = libcurl().curl_easy_init();
        if (easy == nullptr) {
            finish(id, URLError::make(URLError::unknown, t.url, "Out of memory"));
            return;
        }
        t.easy = easy;
        libcurl().curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
        libcurl().curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
        libcurl().curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        libcurl().curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        libcurl().curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION,
                                   0L); // redirects are judged here, in collectFinished()
        libcurl().curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
        libcurl().curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        libcurl().curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        libcurl().curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        libcurl().curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        libcurl().curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        libcurl().curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        if (configuration.caBundlePath) {
            libcurl().curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.caBundlePath->c_str());
        }
        // The cached connections are still there until the multi handle is replaced, so a leg
        // started during a pending flush must not reuse one.
        if (flushPending) {
            libcurl().curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        }

        // Idle time-out: the connection set-up, and then any stretch without a byte in either direction. It
        // is watched here (checkIdle) rather than with CURLOPT_LOW_SPEED_*, which measures whole seconds and
        // averages over a window of several, so a short limit would fire on a slow but steady reply.
        double idle = t.request.timeoutInterval.value_or(configuration.timeoutIntervalForRequest);
        auto idleMs = toMilliseconds(idle);
        t.idleLimit = std::chrono::milliseconds(idleMs);
        t.watching = false;
        t.lastDown = t.lastUp = -1;
        libcurl().curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                                   static_cast<long>(std::min<std::int64_t>(idleMs, LONG_MAX)));
        libcurl().curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        libcurl().curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        libcurl().curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        libcurl().curl_easy_setopt(
            easy, CURLOPT_TIMEOUT_MS,
            static_cast<long>(std::min<std::int64_t>(toMilliseconds(remaining), LONG_MAX)));

        HttpHeaders headers = t.headers;
        bool streamsFile = t.uploadFile && t.sendBody;
        // POST, PUT and PATCH take this path even with an empty body, so that a length of 0 is
        // announced; a GET takes it only with a body.
        bool sendsData =
            !streamsFile && t.sendBody &&
            (!t.request.body.empty() || t.method == "POST" || t.method == "PUT" || t.method == "PATCH");
        if (streamsFile) {
            headers.remove("Content-Length"); // the file's size is the length, whatever the caller guessed
            headers.set("Expect", "");        // send the body at once instead of waiting for "100 Continue"
            libcurl().curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            libcurl().curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.fileSize));
            libcurl().curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::onRead);
            libcurl().curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            libcurl().curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Impl::onSeek);
            libcurl().curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
            if (t.method != "PUT") {
                libcurl().curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
            }
        } else if (sendsData) {
            if (!headers.contains("Content-Type")) {
                headers.set("Content-Type", ""); // no invented form content type
            }
            headers.set("Expect", "");
            libcurl().curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                       static_cast<curl_off_t>(t.request.body.size()));
            // A zero-length body still needs a non-null pointer, or libcurl would read the body from stdin.
            static const char kEmpty[] = "";
            // libcurl keeps this pointer without copying; the body stays in `t.request`, which
            // outlives the handle.
            libcurl().curl_easy_setopt(
                easy, CURLOPT_POSTFIELDS,
                t.request.body.empty() ? kEmpty : reinterpret_cast<const char*>(t.request.body.data()));
            if (t.method != "POST") {
                libcurl().curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
            }
        } else if (t.method == "HEAD") {
            // CURLOPT_CUSTOMREQUEST would change only the word sent, and libcurl would go on to
            // wait for a body that a HEAD reply does not have.
            libcurl().curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            libcurl().curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            if (t.method != "GET") {
                libcurl().curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
            }
        }

        for (const auto& [name, value] : headers.entries()) {
            // "Name:" removes a header libcurl would add itself; "Name;" sends a field with an empty value.
            bool suppress = value.empty() &&
                            (equalsIgnoringCase(name, "Content-Type") || equalsIgnoringCase(name, "Expect"));
            std::string line = value.empty() ? name + (suppress ? ":" : ";") : name + ": " + value;
            // The append copies the text, so `line` may go; the list itself must live as long as
            // the handle, hence the field.
            t.headerList = libcurl().curl_slist_append(t.headerList, line.c_str());
        }
        libcurl().curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headerList);

        if (libcurl().curl_multi_add_handle(multi, easy) != CURLM_OK) {
            finish(id, URLError::make(URLError::unknown, t.url, "Could not start the transfer"));
        }
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->body.insert(t->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                       reinterpret_cast<const std::uint8_t*>(data) + size * count);
        return size * count;
    }

    // libcurl also calls this when nothing moves, so a call alone is no sign of life: once the
    // watch is on, only a changed count restarts the clock. The first call of a leg arms the
    // watch. The result 0 lets the transfer go on; checkIdle is what ends an idle one.
    static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* t = static_cast<Transfer*>(user);
        if (!t->watching || downloaded != t->lastDown || uploaded != t->lastUp) {
            t->watching = true;
            t->lastActivity = std::chrono::steady_clock::now();
            t->lastDown = downloaded;
            t->lastUp = uploaded;
        }
        return 0;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->watching = true;
        t->lastActivity = std::chrono::steady_clock::now();
        std::string_view line(data, size * count);
        // After "HTTP/1.1 100 Continue" the line "HTTP/1.1 200 OK" empties the list, so the fields
        // of the last head remain.
        if (line.rfind("HTTP/", 0) == 0) {
            t->responseHeaders = {}; // a new response head (interim 1xx replies come first)
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Split at the first colon, so "X: a:b" gives the value "a:b". The blank line that
            // ends a head has no colon and is passed over.
            t->responseHeaders.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return size * count;
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        // The inner min keeps the unsigned subtraction from wrapping if onSeek has gone past the
        // end. With 100 bytes, an offset of 90 and room for 64, at most 10 bytes are read; at 100
        // the 0 returned tells libcurl the body is complete.
        std::uint64_t left = t->fileSize - std::min(t->fileOffset, t->fileSize);
        size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
        if (wanted == 0) {
            return 0;
        }
        ssize_t got;
        do {
            got = ::pread(t->file.get(), buffer, wanted, static_cast<off_t>(t->fileOffset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            // The file shrank or cannot be read: the announced length can no longer be sent.
            t->abortCode = got == 0 ? URLError::requestBodyStreamExhausted : URLError::cannotOpenFile;
            return CURL_READFUNC_ABORT;
        }
        t->fileOffset += static_cast<std::uint64_t>(got);
        return static_cast<size_t>(got);
    }

    // libcurl calls this to rewind when it has to send the body again, for instance after a reused
    // connection turned out to be dead. onRead reads at `fileOffset`, so setting that number is
    // all a seek takes.
    static int onSeek(void* user, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        t->fileOffset = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    void collectFinished() {
        int queued = 0;
        while (CURLMsg* message = libcurl().curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            Transfer* t = nullptr;
            libcurl().curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            if (t == nullptr) {
                continue;
            }
            // The result is passed by value: the message is gone once completeLeg takes the handle
            // out of the multi handle.
            completeLeg(t->id, message->data.result);
        }
    }

    // Ends the request or sends it on to its next leg. A status such as 404 is a result here, not
    // an error; a transfer libcurl could not complete is one.
    void completeLeg(TransferId id, CURLcode code) {
        Transfer& t = *transfers.at(id);
        if (code != CURLE_OK) {
            finish(id, errorFor(t, code));
            return;
        }
        long status = 0;
        libcurl().curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        libcurl().curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::string answeredBy = effective != nullptr ? effective : t.url;

        if (t.request.followRedirects && isRedirectStatus(status)) {
            char* location = nullptr;
            libcurl().curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
            // A redirect without a target, or one that isRedirectAllowed turns down, falls through
            // and is delivered to the caller as the 3xx reply it is.
            if (location != nullptr &&
                isRedirectAllowed(t.url, location, t.headers.contains("Authorization"))) {
                if (t.redirects >= kMaxRedirects) {
                    finish(id, URLError::make(URLError::httpTooManyRedirects, t.url));
                    return;
                }
                ++t.redirects;
                // 303 turns PUT into GET but leaves HEAD; 301 and 302 change only POST, so a PUT
                // is sent again with its body; 307 and 308 change nothing.
                bool toGet = (status == 303 && t.method != "HEAD") ||
                             ((status == 301 || status == 302) && t.method == "POST");
                if (toGet) {
                    t.method = "GET";
                    t.sendBody = false;
                }
                // Must come before startLeg: `location` points into the old handle, which is freed
                // there.
                t.url = location;
                libcurl().curl_multi_remove_handle(multi, t.easy);
                startLeg(id);
                return;
            }
        }

        HttpResult result;
        result.body = std::move(t.body);
        result.response.statusCode = static_cast<int>(status);
        result.response.headers = std::move(t.responseHeaders);
        result.response.url = std::move(answeredBy);
        finish(id, std::move(result));
    }

    // Called before finish(), while the handle and its error buffer still exist.
    Error errorFor(const Transfer& t, CURLcode code) const {
        std::int64_t mapped;
        switch (code) {
        // libcurl tells only that a callback stopped it; onRead left the reason in abortCode.
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_READ_ERROR:
            mapped = t.abortCode.value_or(URLError::cannotOpenFile);
            break;
        case CURLE_OPERATION_TIMEDOUT:
            mapped = URLError::timedOut;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            mapped = URLError::cannotFindHost;
            break;
        // The system's error number separates a machine without a network from a host that cannot
        // be connected to.
        case CURLE_COULDNT_CONNECT: {
            long osError = 0;
            libcurl().curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osError);
            mapped = (osError == ENETUNREACH || osError == ENETDOWN) ? URLError::notConnectedToInternet
                                                                     : URLError::cannotConnectToHost;
            break;
        }
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SEND_FAIL_REWIND:
            mapped = URLError::networkConnectionLost;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP3:
            mapped = URLError::badServerResponse;
            break;
        case CURLE_URL_MALFORMAT:
            mapped = URLError::badURL;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            mapped = URLError::unsupportedURL;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            mapped = URLError::serverCertificateUntrusted;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            mapped = URLError::secureConnectionFailed;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            mapped = URLError::httpTooManyRedirects;
            break;
        default:
            mapped = URLError::unknown;
            break;
        }
        // The buffer holds details of this very failure if libcurl wrote any; otherwise the
        // general text for the code stands in.
        std::string reason =
            t.errorBuffer[0] != '\0' ? std::string(t.errorBuffer) : libcurl().curl_easy_strerror(code);
        return URLError::make(mapped, t.url, trim(reason));
    }

    // A request that has already ended is passed over, so a late or repeated cancel does nothing.
    void cancelOnThread(TransferId id) {
        if (transfers.count(id) == 0) {
            return;
        }
        finish(id, URLError::make(URLError::cancelled, transfers.at(id)->url));
    }

    // The one way out for a transfer in the map. Taking the entry out first makes the completion
    // run once at most, since a second call finds nothing.
    void finish(TransferId id, std::variant<HttpResult, Error> outcome) {
        auto node = transfers.extract(id);
        if (node.empty()) {
            return;
        }
        std::unique_ptr<Transfer> t = std::move(node.mapped());
        // Has to leave the multi handle before the Transfer's destructor frees it.
        if (t->easy != nullptr) {
            libcurl().curl_multi_remove_handle(multi, t->easy);
        }
        Completion completion = std::move(t->completion);
        t.reset(); // closes the file and frees the handle before anyone hears of the end
        {
            // Done before the completion, so that activeCount no longer includes this request when
            // the caller hears of its end. The lock is released again first, so a completion may
            // call start() or cancel().
            std::lock_guard lock(mutex);
            live.erase(id);
        }
        Outcome result;
        if (auto* error = std::get_if<Error>(&outcome)) {
            result.error = std::move(*error);
        } else {
            result.result = std::move(std::get<HttpResult>(outcome));
        }
        try {
            completion(std::move(result));
        } catch (...) {
            // A completion must not take the transfer thread down with it.
        }
    }

    const HttpSessionConfiguration configuration;
    int wakeFd = -1;
    CURLM* multi = nullptr; // transfer thread only (and the constructor and destructor around it)
    std::thread thread;

    mutable std::mutex mutex; // guards the four fields below
    std::vector<std::function<void()>> commands;
    // Ids from start() until finish(); `transfers` lacks those whose begin command has not run
    // yet.
    std::set<TransferId> live;
    TransferId lastId = 0;
    bool stopping = false;

    // Transfer thread only.
    std::unordered_map<TransferId, std::unique_ptr<Transfer>> transfers;
    bool flushPending = false;
};

CurlTransferEngine::CurlTransferEngine(HttpSessionConfiguration configuration)
    : impl_(std::make_unique<Impl>(std::move(configuration))) {}

// Defaulted here, where Impl is a complete type, as the unique_ptr needs for deleting it.
CurlTransferEngine::~CurlTransferEngine() = default;

CurlTransferEngine::TransferId CurlTransferEngine::start(HttpRequest request,
                                                         std::optional<std::filesystem::path> uploadFile,
                                                         Completion completion) {
    return impl_->start(std::move(request), std::move(uploadFile), std::move(completion));
}

void CurlTransferEngine::cancel(TransferId id) {
    impl_->cancel(id);
}

std::size_t CurlTransferEngine::cancelAll() {
    return impl_->cancelAll();
}

std::size_t CurlTransferEngine::activeCount() const {
    return impl_->activeCount();
}

void CurlTransferEngine::flush(std::function<void()> done) {
    // A raw pointer is enough: commands run only on the thread that Impl's destructor joins.
    impl_->post([impl = impl_.get(), done = std::move(done)] { impl->flushOnThread(done); });
}

const HttpSessionConfiguration& CurlTransferEngine::configuration() const noexcept {
    return impl_->configuration;
}

} // namespace qv
