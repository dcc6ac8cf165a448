/*
 * Runs a loopback HTTP server that logs the requests it handles and answers them from replies
 * scripted per route, from the route's own handler or with a 404. A request passes the Host check
 * and reaches handle, which logs it, waits at gates and delays, chooses the reply and closes the
 * entry through finish. One mutex and condition variable guard the scripts, counters, log and
 * stopping flag; each HoldGate has its own pair. Routes are read without that lock, so add them
 * before start. The encoders and the multipart parser at the end keep no state and also serve the
 * storage harness and signer.
 */
#include "local-backend/ScriptedServer.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <iterator>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace qv::test {

namespace {

// Carries a multipart request's real Content-Type past the library's own form parser, so that the raw body
// reaches the handler and the log keeps the bytes exactly as they were sent.
constexpr const char* kStashedContentType = "X-Qv-Stashed-Content-Type";

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string trim(std::string_view s) {
    auto begin = s.find_first_not_of(" \t");
    // Text of blanks alone must return here, since substr throws for a start of npos.
    if (begin == std::string_view::npos)
        return {};
    auto end = s.find_last_not_of(" \t");
    return std::string(s.substr(begin, end - begin + 1));
}

std::string unquote(std::string s) {
    // The length check keeps a single quote character from counting as both the opening and the
    // closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

// Returns the port in host byte order, and 0 for other address families, so a Unix socket does not
// match a TCP connection.
std::uint16_t portOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return 0;
}

// Closes the server side of the request's connection without a reply. The library offers no handle on the
// socket, so find it among our descriptors by its two port numbers.
bool dropConnection(const httplib::Request& req) {
    // Linux lists the process's open descriptors here, one entry per number.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool dropped = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        // The listing itself uses a descriptor, which shows up among the entries.
        if (fd == dirfd(dir))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof(local), peerLen = sizeof(peer);
        // Fails for descriptors that are not sockets. The getpeername call below then drops
        // sockets without a peer, such as the listening one.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
            continue;
        // When the client runs in this same process, its end of the connection is listed too, but
        // with the two ports swapped, so just the server's end matches.
        if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
            // shutdown and not close: the library still owns the descriptor, and after a close its
            // number could be reused by another thread while the library goes on using it.
            shutdown(fd, SHUT_RDWR);
            dropped = true;
            break;
        }
    }
    closedir(dir);
    return dropped;
}

} // namespace

// Uses the same folding as iequals, so names that differ only in case are one key in the header
// map.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

// ---- RecordedRequest ----

bool RecordedRequest::hasHeader(std::string_view name) const {
    return headers.find(name) != headers.end();
}

// A missing header and an empty one both give an empty string; hasHeader tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Unlike header, this keeps a missing parameter (nothing) apart from one given without a value (an
// empty string).
std::optional<std::string> RecordedRequest::queryValue(std::string_view name) const {
    auto it = query.find(std::string(name));
    if (it == query.end())
        return std::nullopt;
    return it->second;
}

// The pointer leads into this request's own form. requests() and lastRequest() return copies, so
// keep the copy while using the pointer. With repeated names the first field wins.
const FormField* RecordedRequest::formField(std::string_view name) const {
    for (const auto& field : form)
        if (field.name == name)
            return &field;
    return nullptr;
}

std::vector<std::string> RecordedRequest::formNames() const {
    std::vector<std::string> names;
    for (const auto& field : form)
        names.push_back(field.name);
    return names;
}

// Throws when the body is not JSON. Inside a route handler that exception becomes the 500 reply
// made in handle.
nlohmann::json RecordedRequest::json() const {
    return nlohmann::json::parse(body);
}

// ---- HoldGate ----

void HoldGate::release() {
    std::lock_guard lock(mutex_);
    // An open gate lets waiting and later requests through, and pass then leaves the permits
    // unspent.
    open_ = true;
    changed_.notify_all();
}

void HoldGate::releaseOne() {
    std::lock_guard lock(mutex_);
    // A permit given while nobody waits is kept, and the next arrival uses it.
    ++permits_;
    changed_.notify_all();
}

// Waits on the number of requests inside the gate now, not on arrivals so far. Returns false if
// the count is not reached within the timeout.
bool HoldGate::waitUntilHeld(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

std::size_t HoldGate::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t HoldGate::peakHeld() const {
    std::lock_guard lock(mutex_);
    return peakHeld_;
}

std::size_t HoldGate::arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
}

// Blocks the request's thread until the gate is open, a permit is free or abandon says the server
// is stopping. The first notification is for waitUntilHeld, which watches the same counters.
void HoldGate::pass(const std::function<bool()>& abandon) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    ++held_;
    peakHeld_ = std::max(peakHeld_, held_);
    changed_.notify_all();
    // abandon takes the server's mutex while this gate's mutex is held. The lock order is thus
    // gate first, then server, and code holding the server's mutex must not call into a gate.
    changed_.wait(lock, [&] { return open_ || permits_ > 0 || abandon(); });
    // With two waiters and one permit, the first to wake takes it down to 0; the second finds its
    // condition false again and goes on waiting.
    if (!open_ && permits_ > 0)
        --permits_;
    --held_;
    changed_.notify_all();
}

void HoldGate::wake() {
    // No state changes here; the waiters just check abandon again. Taking the mutex matters: a
    // waiter is then either still before its check or already asleep, so it cannot miss the
    // notification in between.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

// ---- Reply ----

Reply Reply::json(int status, const nlohmann::json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    // handle takes an empty content type as a sign to send no Content-Type header.
    r.contentType.clear();
    return r;
}

Reply Reply::s3Error(int status, std::string_view code, std::string_view message) {
    // Code and message are escaped, so a '<' or '&' in them still leaves well-formed XML.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xmlEscape(code) +
                      "</Code><Message>" + xmlEscape(message) +
                      "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
    return text(status, std::move(xml), "application/xml");
}

Reply Reply::drop() {
    Reply r;
    r.kind = Kind::Drop;
    return r;
}

Reply Reply::truncated(int status, std::string body, std::size_t bytesSent) {
    Reply r;
    r.kind = Kind::Truncate;
    r.status = status;
    r.body = std::move(body);
    // The limit keeps the later write and substr inside the body: asking for 50 bytes of a 10 byte
    // body gives 10.
    r.truncateAfter = std::min(bytesSent, r.body.size());
    return r;
}

// Lets the route's own handler answer, while a gate or delay attached to this reply still applies.
// It can thus slow down a request without replacing its answer.
Reply Reply::passThrough() {
    Reply r;
    r.kind = Kind::PassThrough;
    return r;
}

Reply Reply::after(std::chrono::milliseconds d) const {
    // Works on a copy, so calls can be chained and one base reply can be varied for several
    // scripts.
    Reply r = *this;
    r.delay = d;
    return r;
}

Reply Reply::heldBy(std::shared_ptr<HoldGate> g) const {
    Reply r = *this;
    // Copies of the reply share this one gate, so a reply set with scriptAlways holds all its
    // requests together.
    r.gate = std::move(g);
    return r;
}

Reply Reply::withHeader(std::string name, std::string value) const {
    Reply r = *this;
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer() : server_(std::make_unique<httplib::Server>()) {}

ScriptedServer::~ScriptedServer() {
    // The listening thread has to be joined first; destroying a std::thread that is still joinable
    // ends the program.
    stop();
}

// The port is part of the comparison. With port 8080, "LOCALHOST:8080" is accepted, while
// "localhost" alone or with another port is refused.
bool ScriptedServer::servesHost(std::string_view host) const {
    const std::string port = ":" + std::to_string(port_);
    return iequals(host, "127.0.0.1" + port) || iequals(host, "localhost" + port);
}

std::string ScriptedServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Routes are tried in the order they were added and the first match wins, so add a narrow pattern
// before a broad one. An invalid pattern throws here.
void ScriptedServer::addRoute(std::string method, std::string pattern, std::string route, Handler handler) {
    routes_.push_back(Route{std::move(method), std::regex(pattern), std::move(route), std::move(handler)});
}

// Installs the hooks and handlers, binds on the calling thread and only then starts the listening
// thread, so a port that is taken throws to the caller. On return the server accepts requests, or
// its listening has already ended.
void ScriptedServer::start(int port) {
    // Uploads are held open in numbers by some tests; the default pool would cap them below the app's limits.
    server_->new_task_queue = [] {
        // A request waiting at a gate or in a delay keeps its worker thread, so this number limits
        // how many can be held at once.
        return new httplib::ThreadPool(64);
    };
    // A short keep-alive keeps shutdown quick; clients simply reconnect.
    server_->set_keep_alive_timeout(1);
    // Runs before the body is read. Requests refused here do not reach handle and so appear
    // neither in the log nor in the counters.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // One Host, read whole: with two, the check below and a handler could each read another, and a NUL
        // would end the name the check reads while the rest still followed it.
        const auto hosts = req.headers.equal_range("Host");
        if (std::distance(hosts.first, hosts.second) > 1 ||
            (hosts.first != hosts.second && hosts.first->second.find('\0') != std::string::npos)) {
            res.status = 400;
            res.set_content("Bad Host header\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A web page whose name an attacker points at 127.0.0.1 (DNS rebinding) reaches this port from the
        // user's browser as its own origin; its requests name that page's host. Only the loopback names
        // served here are answered, so no such page can sign in, read replies or drive the fakes.
        if (!servesHost(req.get_header_value("Host"))) {
            // A request without a Host header also ends here, because its empty value equals
            // neither name.
            res.status = 403;
            res.set_content("Invalid Host header\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.is_multipart_form_data()) {
            auto& mutableReq = const_cast<httplib::Request&>(req);
            // Copied before the erase below, which would otherwise lose the boundary that
            // parseMultipart needs.
            std::string contentType = req.get_header_value("Content-Type");
            mutableReq.headers.erase("Content-Type");
            // With a type that is not multipart, the library puts the whole body into req.body.
            // handle restores the real type in the log entry.
            mutableReq.headers.emplace("Content-Type", "application/octet-stream");
            mutableReq.headers.emplace(kStashedContentType, contentType);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res);
    };
    // One handler takes all these methods, and the routes are told apart in handle. httplib sends
    // HEAD requests to Get handlers as well.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
    server_->Options(".*", handler);

    if (port > 0) {
        if (!server_->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("ScriptedServer: cannot bind 127.0.0.1:" + std::to_string(port));
        port_ = port;
    } else {
        // port_ has to be set before the thread starts, since servesHost reads it on request
        // threads without a lock.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("ScriptedServer: cannot bind a loopback port");
    }
    // Lets the wait below end when listening fails at once, a case in which is_running might not
    // be seen as true. The flag is shared, so the thread can set it after start has returned.
    auto listenEnded = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, listenEnded] {
        server_->listen_after_bind();
        *listenEnded = true;
    });
    // httplib ignores stop() until its accept loop runs, so a server stopped right after start would hang.
    while (!server_->is_running() && !*listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Releases requests held at gates or in delays before stopping the library. Their worker threads
// would otherwise stay blocked, and the join at the end would wait for them.
void ScriptedServer::stop() {
    if (!thread_.joinable())
        return;
    std::vector<std::shared_ptr<HoldGate>> gates;
    {
        std::lock_guard lock(mutex_);
        // Set before the gates are woken, because woken waiters read it through abandon and would
        // go back to sleep if it were still false.
        stopping_ = true;
        // The list holds weak pointers, so a gate that no longer exists is skipped.
        for (auto& weak : gatesSeen_)
            if (auto gate = weak.lock())
                gates.push_back(gate);
        changed_.notify_all();
    }
    // Done after the server's mutex is released: wake takes the gate's mutex, while pass takes the
    // two in the opposite order.
    for (auto& gate : gates)
        gate->wake();
    server_->stop();
    thread_.join();
}

// Queued replies are used once each, in the order given, and come before the reply of
// scriptAlways. Requests that match no route can be scripted under the name "unmatched".
void ScriptedServer::script(const std::string& route, Reply reply) {
    std::lock_guard lock(mutex_);
    state_[route].queued.push_back(std::move(reply));
}

// Stays in force until replaced or cleared, and applies whenever the queue is empty.
void ScriptedServer::scriptAlways(const std::string& route, Reply reply) {
    std::lock_guard lock(mutex_);
    state_[route].always = std::move(reply);
}

void ScriptedServer::clearScripts(const std::string& route) {
    std::lock_guard lock(mutex_);
    // The route's gate and its counters are left as they are.
    auto& state = state_[route];
    state.queued.clear();
    state.always.reset();
}

std::size_t ScriptedServer::pendingScripts(const std::string& route) const {
    std::lock_guard lock(mutex_);
    auto it = state_.find(route);
    return it == state_.end() ? 0 : it->second.queued.size();
}

void ScriptedServer::setGate(const std::string& route, std::shared_ptr<HoldGate> gate) {
    std::lock_guard lock(mutex_);
    // Affects later requests. One already waiting holds its own pointer to the old gate and stays
    // there until that gate lets it go.
    state_[route].gate = std::move(gate);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    // Copies the entries under the lock, because finish may still write the status and reply body
    // of a request in progress.
    for (const auto& entry : log_)
        out.push_back(*entry);
    return out;
}

std::vector<RecordedRequest> ScriptedServer::requests(const std::string& route) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& entry : log_)
        if (entry->route == route)
            out.push_back(*entry);
    return out;
}

std::size_t ScriptedServer::requestCount(const std::string& route) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const auto& entry) { return entry->route == route; }));
}

RecordedRequest ScriptedServer::lastRequest(const std::string& route) const {
    std::lock_guard lock(mutex_);
    // Searches from the newest arrival backwards. The request found may still be waiting for its
    // reply.
    for (auto it = log_.rbegin(); it != log_.rend(); ++it)
        if ((*it)->route == route)
            return **it;
    throw std::out_of_range("no request on route " + route);
}

// Requests are logged on arrival, before gates and delays, so this can return true while their
// replies are held back. Requests already in the log count too; clearLog starts the count afresh.
bool ScriptedServer::waitForRequests(const std::string& route, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& entry) {
                   return entry->route == route;
               })) >= count;
    });
}

// A request counts as answered once finish has run, which is before httplib has sent the reply.
// With no request in progress this returns true at once.
bool ScriptedServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return unanswered_ == 0; });
}

void ScriptedServer::clearLog() {
    std::lock_guard lock(mutex_);
    // Requests in progress keep their entries alive through shared pointers, so finish can still
    // write to them, but they are gone from the log.
    log_.clear();
}

std::size_t ScriptedServer::activeRequests(const std::string& route) const {
    std::lock_guard lock(mutex_);
    auto it = state_.find(route);
    return it == state_.end() ? 0 : it->second.active;
}

std::size_t ScriptedServer::peakActiveRequests(const std::string& route) const {
    std::lock_guard lock(mutex_);
    auto it = state_.find(route);
    return it == state_.end() ? 0 : it->second.peak;
}

void ScriptedServer::resetPeaks() {
    std::lock_guard lock(mutex_);
    for (auto& [name, state] : state_)
        state.peak = state.active;
}

// Waits on the condition variable instead of sleeping, so stop can cut the delay short. Other
// notifications just cause another check, and the time limit stays the same.
void ScriptedServer::waitDelay(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, delay, [&] { return stopping_; });
}

// Ends what the locked block in handle began. It has to run once for each request counted there,
// or activeRequests stays too high and waitUntilIdle times out.
void ScriptedServer::finish(const std::shared_ptr<RecordedRequest>& entry, const std::string& route,
                            int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    entry->status = status;
    entry->replyBody = body;
    auto& state = state_[route];
    --state.active;
    --unanswered_;
    changed_.notify_all();
}

// Records the request, finds its route, takes the next scripted reply under the lock, waits at the
// gates and the delay without it, then answers. The entry is in the log from the start, and finish
// fills in the reply.
void ScriptedServer::handle(const httplib::Request& req, httplib::Response& res) {
    auto entry = std::make_shared<RecordedRequest>();
    entry->method = req.method;
    entry->path = req.path;
    entry->target = req.target;
    for (const auto& [name, value] : req.params)
        entry->query.emplace(name, value);
    // Leaves out the stash header and the placeholder Content-Type set before routing, so the log
    // shows the headers as the client sent them. The real type is added back below.
    for (const auto& [name, value] : req.headers)
        if (!iequals(name, kStashedContentType) &&
            !(req.has_header(kStashedContentType) && iequals(name, "Content-Type")))
            entry->headers.emplace(name, value);
    if (req.has_header(kStashedContentType))
        entry->headers.emplace("Content-Type", req.get_header_value(kStashedContentType));
    entry->body = req.body;
    entry->form = parseMultipart(entry->header("Content-Type"), entry->body);

    const Route* matched = nullptr;
    for (const auto& route : routes_) {
        // A HEAD request may use a GET route, so a GET handler also runs for it.
        bool methodMatches = route.method == req.method || (req.method == "HEAD" && route.method == "GET");
        std::smatch m;
        if (methodMatches && std::regex_match(req.path, m, route.pattern)) {
            matched = &route;
            // Item 0 is the whole match, so the captured groups start at 1. A group that took no
            // part adds an empty string, which keeps later positions stable.
            for (std::size_t i = 1; i < m.size(); ++i)
                entry->pathParams.push_back(m[i].str());
            break;
        }
    }
    entry->route = matched ? matched->name : "unmatched";

    std::optional<Reply> scripted;
    std::shared_ptr<HoldGate> routeGate;
    {
        // One locked step, so that sequence numbers follow log order, two requests cannot take the
        // same queued reply, and stop sees the gates of the requests counted here.
        std::lock_guard lock(mutex_);
        entry->sequence = ++sequence_;
        auto& state = state_[entry->route];
        ++state.active;
        state.peak = std::max(state.peak, state.active);
        ++unanswered_;
        if (!state.queued.empty()) {
            scripted = std::move(state.queued.front());
            state.queued.pop_front();
        } else if (state.always) {
            scripted = state.always;
        }
        routeGate = state.gate;
        // Noted before the wait begins, so stop can find and wake this gate.
        if (routeGate)
            gatesSeen_.push_back(routeGate);
        if (scripted && scripted->gate)
            gatesSeen_.push_back(scripted->gate);
        log_.push_back(entry);
        changed_.notify_all();
    }

    auto abandon = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    // Order: the route's gate, the reply's own gate, then the delay. The delay therefore starts
    // after release and not on arrival.
    if (routeGate)
        routeGate->pass(abandon);
    if (scripted && scripted->gate)
        scripted->gate->pass(abandon);
    if (scripted && scripted->delay.count() > 0)
        waitDelay(scripted->delay);

    // Chosen after the waits, so a handler sees the state at the time of release.
    Reply reply;
    if (scripted && scripted->kind != Reply::Kind::PassThrough) {
        reply = *scripted;
    } else if (matched && matched->handler) {
        try {
            reply = matched->handler(*entry);
        } catch (const std::exception& e) {
            // Turning the exception into a reply lets the code below reach finish, which keeps the
            // counters balanced.
            reply = Reply::json(500, {{"message", std::string("fake server failure: ") + e.what()}});
        }
    } else {
        reply = Reply::json(404, {{"message", "Not found"}});
    }

    switch (reply.kind) {
    case Reply::Kind::Drop:
        if (!dropConnection(req))
            std::fprintf(stderr, "ScriptedServer: could not find the connection to drop\n");
        // The client gets this status only if the connection was not found. The log entry shows -1
        // either way.
        res.status = 500;
        finish(entry, entry->route, -1, {});
        return;
    case Reply::Kind::Truncate: {
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        // The provider runs after handle has returned, when the local reply is gone, so it shares
        // ownership of the body.
        auto body = std::make_shared<std::string>(reply.body);
        std::size_t sent = reply.truncateAfter;
        // Announces the full length and then delivers less. For a body of 10 bytes cut after 4,
        // the client is told 10, receives 4 and sees the connection end.
        res.set_content_provider(body->size(),
                                 reply.contentType.empty() ? "application/octet-stream" : reply.contentType,
                                 [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset < sent)
                                         sink.write(body->data() + offset, sent - offset);
                                     return false; // ends the connection mid-body
                                 });
        finish(entry, entry->route, reply.status, reply.body.substr(0, sent));
        return;
    }
    case Reply::Kind::Respond:
    // Comes up when a handler itself returns a pass-through; it is sent like an ordinary reply.
    case Reply::Kind::PassThrough:
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        if (!reply.contentType.empty())
            res.set_content(reply.body, reply.contentType);
        else
            res.body = reply.body;
        finish(entry, entry->route, reply.status, reply.body);
        return;
    }
}

// ---- helpers ----

std::string percentEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The characters RFC 3986 leaves unreserved pass through. Others become '%' and two
        // upper-case digits, the form Signature Version 4 expects: a space gives "%20" and '/'
        // gives "%2F".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Encodes the segments between slashes and keeps the slashes: "a b/c" gives "a%20b/c". Empty
// segments survive, so "a//b" stays as it is.
std::string percentEncodePath(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        out += percentEncode(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return out;
        out += '/';
        start = slash + 1;
    }
}

// Splits a form body into its fields in order. Another content type or a missing boundary gives an
// empty list, and a malformed part ends the parsing with the fields before it kept.
std::vector<FormField> parseMultipart(std::string_view contentType, std::string_view body) {
    std::vector<FormField> fields;
    std::string type(contentType);
    // The lower-case copy is for searching only. It has the same length, so positions found in it
    // also hold in the original, from which the boundary is cut because its case matters.
    std::transform(type.begin(), type.end(), type.begin(), lower);
    if (type.rfind("multipart/form-data", 0) != 0)
        return fields;
    auto at = type.find("boundary=");
    if (at == std::string::npos)
        return fields;
    // 9 is the length of "boundary=".
    std::string boundary(contentType.substr(at + 9));
    boundary = unquote(trim(boundary.substr(0, boundary.find(';'))));
    const std::string delimiter = "--" + boundary;

    std::size_t pos = body.find(delimiter);
    while (pos != std::string_view::npos) {
        pos += delimiter.size();
        if (body.substr(pos, 2) == "--")
            break; // closing delimiter
        if (body.substr(pos, 2) == "\r\n")
            pos += 2;
        auto headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string_view::npos)
            break;
        FormField field;
        std::string_view headerBlock = body.substr(pos, headersEnd - pos);
        std::size_t lineStart = 0;
        while (lineStart <= headerBlock.size()) {
            auto lineEnd = headerBlock.find("\r\n", lineStart);
            auto line = headerBlock.substr(
                lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                auto name = trim(line.substr(0, colon));
                auto value = trim(line.substr(colon + 1));
                if (iequals(name, "Content-Type")) {
                    field.contentType = value;
                } else if (iequals(name, "Content-Disposition")) {
                    std::size_t p = 0;
                    while (p < value.size()) {
                        // Takes the value apart at semicolons. In "form-data; name=a" the first
                        // piece has no '=' and is passed over; the second sets the field name.
                        auto semi = value.find(';', p);
                        auto param = trim(std::string_view(value).substr(
                            p, semi == std::string::npos ? std::string::npos : semi - p));
                        auto eq = param.find('=');
                        if (eq != std::string::npos) {
                            auto key = trim(std::string_view(param).substr(0, eq));
                            auto val = unquote(trim(std::string_view(param).substr(eq + 1)));
                            if (iequals(key, "name"))
                                field.name = val;
                            else if (iequals(key, "filename"))
                                field.filename = val;
                        }
                        if (semi == std::string::npos)
                            break;
                        p = semi + 1;
                    }
                }
            }
            if (lineEnd == std::string_view::npos)
                break;
            lineStart = lineEnd + 2;
        }
        auto contentStart = headersEnd + 4;
        // The line break before a delimiter belongs to the delimiter and not to the content, so a
        // content that ends in a line break of its own keeps it.
        auto next = body.find("\r\n" + delimiter, contentStart);
        // Without a following delimiter the part is incomplete and is not added.
        if (next == std::string_view::npos)
            break;
        field.content = std::string(body.substr(contentStart, next - contentStart));
        fields.push_back(std::move(field));
        // Steps over the line break onto the delimiter's dashes, where the top of the loop expects
        // pos to be.
        pos = next + 2;
    }
    return fields;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    // Handles each input character once, so the '&' of an entity just written is not escaped
    // again: "a<b&c" gives "a&lt;b&amp;c".
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace qv::test
