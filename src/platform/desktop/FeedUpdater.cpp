/*
 * Carries an update from feed to relaunch in steps that alternate between a worker thread and the
 * main executor. check() loads the feed on the worker, checked() picks the newest signed item, and
 * an install answer leads through download(), downloaded() and extracted() to install(). Worker
 * jobs hand their outcome back through postToMain(), where busy_ is cleared before the next step;
 * busy_ thus keeps jobs from overlapping. Weak pointers in posted work, together with cancelled_,
 * allow the object to be destroyed midway. start() has to succeed first, since check() does
 * nothing before that.
 */
#include "platform/desktop/FeedUpdater.h"

#include "platform/async/MainExecutor.h"
#include "platform/net/BlockingFetch.h"
#include "platform/net/URLParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>

namespace qv {

namespace {

// 1 << 20 is 1048576 bytes, the most a feed body may hold before check() stops the fetch.
constexpr std::size_t kFeedLimit = 1 << 20;

[[noreturn]] void refuse(int code, std::string description) {
    throw Error(kUpdateErrorDomain, code, std::move(description));
}

/// Refuses every address but https, and plain http to this machine (the tests' local feed).
void requireSafeUrl(const std::string& url) {
    const auto parts = parseURL(url);
    // The host is compared whole, so a longer name that merely begins with localhost is refused
    // over http.
    const bool loopback =
        parts && (parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "[::1]");
    if (!parts || !(parts->scheme == "https" || (parts->scheme == "http" && loopback))) {
        refuse(8, "The update address is not a secure one: " + url);
    }
}

/// Fetches `request.url` on the calling thread, handing each received block to its onData (which may throw
/// to stop).
void fetch(const BlockingFetchRequest& request) {
    // Checked here as well as in start(), because an archive's address comes from the feed and not
    // from the options.
    requireSafeUrl(request.url);
    const BlockingFetchResult result = fetchBlocking(request);
    switch (result.outcome) {
    case BlockingFetchResult::Outcome::completed:
        return;
    case BlockingFetchResult::Outcome::notStarted:
        refuse(8, "The update download cannot start.");
    case BlockingFetchResult::Outcome::tooLong:
        refuse(2, "The update archive is longer than announced.");
    case BlockingFetchResult::Outcome::failed:
        refuse(8, "The update server could not be reached: " + result.reason +
                      (result.statusCode ? " (HTTP " + std::to_string(result.statusCode) + ")" : ""));
    }
}

// An Error keeps its domain and code; other exceptions, such as a filesystem_error from the
// extraction step, become code 9 with their text.
Error asError(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) {
        return *e;
    }
    return Error(kUpdateErrorDomain, 9, error.what());
}

} // namespace

std::shared_ptr<FeedUpdater> FeedUpdater::create(FeedUpdaterOptions options,
                                                 std::shared_ptr<SoftwareUpdaterDelegate> delegate,
                                                 std::shared_ptr<SoftwareUserDriver> driver) {
    // std::make_shared cannot reach the private constructor. Ownership by a shared_ptr is
    // required, because weak_from_this() yields an empty pointer without it and posted work would
    // then do nothing.
    return std::shared_ptr<FeedUpdater>(
        new FeedUpdater(std::move(options), std::move(delegate), std::move(driver)));
}

FeedUpdater::FeedUpdater(FeedUpdaterOptions options, std::shared_ptr<SoftwareUpdaterDelegate> delegate,
                         std::shared_ptr<SoftwareUserDriver> driver)
    : options_(std::move(options)), delegate_(std::move(delegate)), driver_(std::move(driver)) {
    if (!options_.mainExecutor) {
        options_.mainExecutor = &MainExecutor::get();
    }
    if (!options_.clock) {
        options_.clock = &Clock::system();
    }
    if (!options_.defaults) {
        options_.defaults = &UserDefaults::standard();
    }
}

FeedUpdater::~FeedUpdater() {
    // The flag is raised before the join, so that a running job posts nothing more once it sees
    // it. The join must finish before the members are destroyed, because the jobs use this.
    cancelled_->store(true);
    if (timer_) {
        options_.clock->cancelTimer(*timer_);
    }
    if (worker_.joinable()) {
        worker_.join();
    }
}

void FeedUpdater::start() {
    // All the checks come before started_ is set, so a refused configuration leaves check() inert
    // and no timer armed.
    if (options_.feedUrl.empty()) {
        throw Error(kUpdateErrorDomain, 10, "No update feed is configured.");
    }
    if (!options_.publicKey) {
        throw Error(kUpdateErrorDomain, 10, "No key to verify updates with is configured.");
    }
    requireSafeUrl(options_.feedUrl);
    started_ = true;
    removeLeftoverStages();
    if (automaticChecks_) {
        schedule(options_.firstCheckDelay);
    }
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool on) {
    automaticChecks_ = on;
    if (!on && timer_) {
        options_.clock->cancelTimer(*timer_);
        // Emptying timer_ matters as much as cancelling it: the branch below arms a new timer only
        // when timer_ is empty.
        timer_.reset();
    } else if (on && !timer_ && started_) {
        schedule(options_.checkInterval);
    }
}

std::optional<Date> FeedUpdater::lastUpdateCheckDate() const {
    const auto seconds = options_.defaults->doubleValue(kLastCheckTimeKey);
    return seconds ? std::optional<Date>(Date::fromUnix(*seconds)) : std::nullopt;
}

void FeedUpdater::resetUpdateCycle() {
    if (timer_) {
        options_.clock->cancelTimer(*timer_);
        timer_.reset();
    }
    if (started_ && automaticChecks_) {
        schedule(options_.checkInterval);
    }
}

// Arms a single shot; the cycle goes on because the callback arms the next one. With the default
// options the first check comes 60 seconds after start() and later ones 24 hours apart. The
// callback holds a weak pointer, so a pending timer does not keep the updater alive.
void FeedUpdater::schedule(std::chrono::seconds delay) {
    std::weak_ptr<FeedUpdater> weak = weak_from_this();
    ExecutorRef main = options_.mainExecutor->ref();
    timer_ = options_.clock->scheduleAfter(delay, [weak, main] {
        main.post([weak] {
            if (auto self = weak.lock()) {
                // The fired timer is dropped first; otherwise the !timer_ test below would fail
                // and the cycle would end after one check.
                self->timer_.reset();
                self->checkForUpdatesInBackground();
                if (self->automaticChecks_ && !self->timer_) {
                    self->schedule(self->options_.checkInterval);
                }
            }
        });
    });
}

// fn runs only if the updater still exists by then, and the locked pointer keeps it alive until fn
// returns.
void FeedUpdater::postToMain(std::function<void(FeedUpdater&)> fn) {
    options_.mainExecutor->post([weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock()) {
            fn(*self);
        }
    });
}

// Callers must have found busy_ false. A thread that has finished still counts as joinable, and
// assigning over a joinable std::thread ends the program, hence the join. The wait is short, since
// the old job had already posted its result as its last act.
void FeedUpdater::runOnWorker(std::function<void()> job) {
    if (worker_.joinable()) {
        worker_.join(); // finished: busy_ was already false
    }
    busy_ = true;
    worker_ = std::thread(std::move(job));
}

void FeedUpdater::runStageStep(AppcastItem item, std::filesystem::path stage, StageStepDone next,
                               std::function<void()> step) {
    runOnWorker([this, item = std::move(item), stage = std::move(stage), next, step = std::move(step),
                 cancelled = cancelled_] {
        std::optional<Error> error;
        try {
            step();
        } catch (const std::exception& e) {
            error = asError(e);
        }
        // The destructor sets this flag and then waits for the thread, so a cancelled job ends
        // without posting.
        if (cancelled->load()) {
            return;
        }
        postToMain([item, stage, next, error](FeedUpdater& self) {
            // Cleared before the next step, because downloaded() starts the extraction job at once
            // and runOnWorker() sets the flag again; clearing it afterwards would make that
            // running job look idle.
            self.busy_ = false;
            (self.*next)(item, stage, error);
        });
    });
}

void FeedUpdater::check(bool userInitiated) {
    // A request that comes while a job is running is dropped, not queued; a scheduled check then
    // waits for the next interval.
    if (!started_ || busy_) {
        return;
    }
    if (userInitiated) {
        driver_->showUserInitiatedUpdateCheck([] {});
    }
    runOnWorker([this, userInitiated, cancelled = cancelled_, url = options_.feedUrl] {
        std::string body;
        std::optional<Appcast> appcast;
        std::optional<Error> error;
        try {
            BlockingFetchRequest request;
            request.url = url;
            request.cancelled = cancelled.get();
            request.onData = [&body](std::span<const unsigned char> bytes) {
                // Tested before the append, so body never passes the limit: with 1048000 bytes
                // held, a block of 576 still fits and one of 577 is refused.
                if (body.size() + bytes.size() > kFeedLimit) {
                    refuse(1, "The update feed is too large.");
                }
                body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            };
            fetch(request);
            appcast = parseAppcast(body);
        } catch (const std::exception& e) {
            error = asError(e);
        }
        if (cancelled->load()) {
            return;
        }
        postToMain(
            [userInitiated, appcast = std::move(appcast), error = std::move(error)](FeedUpdater& self) {
                self.busy_ = false;
                self.checked(userInitiated, appcast, error);
            });
    });
}

void FeedUpdater::checked(bool userInitiated, std::optional<Appcast> appcast, std::optional<Error> error) {
    // A failed check leaves the stored time alone, so lastUpdateCheckDate() tells when a feed was
    // last loaded and parsed.
    if (error) {
        driver_->showUpdaterError(*error, [] {});
        return;
    }
    options_.defaults->set(kLastCheckTimeKey, Date::now(*options_.clock).toUnix());
    delegate_->didFinishLoadingAppcast(*appcast);
    const std::set<std::string> allowed = delegate_->allowedChannels();
    const AppcastItem* best = nullptr;
    for (const auto& item : appcast->items) {
        // An item without a channel is open to everyone; one with a channel needs that channel
        // among those the delegate allows.
        if (item.channel && !allowed.contains(*item.channel)) {
            continue;
        }
        // An item the release key did not sign is not an update: it is neither offered nor fetched.
        if (!isVerifiedUpdate(item, *options_.publicKey)) {
            continue;
        }
        // Never the running build or an older one: a feed cannot take the program back.
        if (compareVersions(item.versionString, options_.currentVersion) <= 0) {
            continue;
        }
        // Strictly greater, so feed order settles ties: for a program at 5 and items 4, 7, 6, 7,
        // the first 7 is chosen.
        if (!best || compareVersions(item.versionString, best->versionString) > 0) {
            best = &item;
        }
    }
    if (!best) {
        delegate_->didNotFindUpdate();
        if (userInitiated) {
            driver_->showUpdateNotFound(Error(kUpdateErrorDomain, 0, "You're up to date"), [] {});
        }
        return;
    }
    // best points into appcast, which ends with this call, while the answer may come much later;
    // the callback therefore carries a copy.
    const AppcastItem item = *best;
    delegate_->didFindValidUpdate(item);
    // Shared by all copies of the callback, so whichever is called first uses up the one answer. A
    // refusal uses it up too: an install answer after it does nothing.
    auto answered = std::make_shared<bool>(false);
    driver_->showUpdateFound(item, UpdateStage::notDownloaded,
                             [weak = weak_from_this(), item, answered](UpdateChoice choice) {
                                 if (*answered) {
                                     return;
                                 }
                                 *answered = true;
                                 if (auto self = weak.lock(); self && choice == UpdateChoice::install) {
                                     self->download(item);
                                 }
                             });
}

// For an install folder of /opt/app the result is /opt/.app.update-, to which download() adds six
// characters. A sibling folder is normally on the same file system, where folders can change
// places without copying.
std::filesystem::path FeedUpdater::stagingPrefix() const {
    const auto folder = options_.installFolder.lexically_normal();
    const auto name = (folder.has_filename() ? folder : folder.parent_path()).filename().string();
    return folder.parent_path() / ("." + name + ".update-");
}

// Removes by name prefix, a stage in use included, so it belongs in start(), before a download has
// made one.
void FeedUpdater::removeLeftoverStages() {
    const auto prefix = stagingPrefix();
    std::error_code ec;
    // Paths are gathered first and removed afterwards, because it is unspecified whether a
    // directory iterator notices entries deleted during the walk. With ec, a parent that cannot be
    // opened gives an empty walk instead of an exception.
    std::vector<std::filesystem::path> stages;
    for (const auto& entry : std::filesystem::directory_iterator(prefix.parent_path(), ec)) {
        if (entry.path().filename().string().starts_with(prefix.filename().string())) {
            stages.push_back(entry.path());
        }
    }
    for (const auto& stage : stages) {
        removeStage(stage);
    }
}

void FeedUpdater::removeStage(const std::filesystem::path& stage) {
    std::error_code ec;
    std::filesystem::remove_all(stage, ec);
    if (ec) {
        // Left behind, it would take disk space at every failed update: say so rather than pile them up.
        fail(Error(kUpdateErrorDomain, 11,
                   "The update's staging folder could not be removed: " + stage.string() + " (" +
                       ec.message() + ")"));
    }
}

void FeedUpdater::download(AppcastItem item) {
    // The user may answer long after the question, when another job is already running; nothing is
    // started then.
    if (busy_) {
        return;
    }
    delegate_->willDownloadUpdate(item);
    driver_->showDownloadInitiated([] {});
    driver_->showDownloadDidReceiveExpectedContentLength(item.length);
    // mkdtemp replaces the six X in place, so it needs a writable string, and creates the folder
    // with access for its owner only.
    std::string pattern = stagingPrefix().string() + "XXXXXX";
    std::optional<std::filesystem::path> stage;
    if (::mkdtemp(pattern.data())) {
        stage = pattern;
    }
    if (!stage) {
        // errno is read before the delegate and the driver are called, since their work could
        // overwrite it.
        const Error error = posixError(errno, "mkdtemp");
        delegate_->failedToDownloadUpdate(item, error);
        fail(error);
        return;
    }
    runStageStep(item, *stage, &FeedUpdater::downloaded,
                 [item, stage = *stage, cancelled = cancelled_, key = *options_.publicKey] {
                     // Receives the blocks in the order they arrive, in step with the file. The
                     // extraction starts only if finish() returns without throwing.
                     UpdateVerifier verifier(item, key);
                     const auto archivePath = stage / "archive";
                     // O_EXCL makes the open fail if the name already exists, so the bytes go to a
                     // new file.
                     const int fd =
                         ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                     if (fd < 0) {
                         throw posixError(errno, "open");
                     }
                     BlockingFetchRequest request;
                     request.url = item.url;
                     request.cancelled = cancelled.get();
                     request.maxBytes = item.length;
                     request.onData = [&verifier, fd](std::span<const unsigned char> bytes) {
                         verifier.update(bytes);
                         // write may take only part of a block: if it accepts 5000 of 8192 bytes,
                         // the next pass offers the remaining 3192. An interrupted call adds
                         // nothing to done, so the same bytes are offered again.
                         for (std::size_t done = 0; done < bytes.size();) {
                             const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                             if (n < 0 && errno != EINTR) {
                                 throw posixError(errno, "write");
                             }
                             done += n > 0 ? static_cast<std::size_t>(n) : 0;
                         }
                     };
                     // No object owns the descriptor, so it is closed by hand on both ways out.
                     try {
                         fetch(request);
                     } catch (...) {
                         ::close(fd);
                         throw;
                     }
                     ::close(fd);
                     verifier.finish();
                 });
}

void FeedUpdater::downloaded(AppcastItem item, std::filesystem::path stage, std::optional<Error> error) {
    if (error) {
        // The stage is of no further use after a failure, and a new attempt makes its own.
        removeStage(stage);
        delegate_->failedToDownloadUpdate(item, *error);
        fail(*error);
        return;
    }
    delegate_->didDownloadUpdate(item);
    driver_->showDownloadDidStartExtractingUpdate();
    runStageStep(item, stage, &FeedUpdater::extracted, [stage, executable = options_.executable] {
        // Unpacking into a subfolder keeps the archive file apart from the tree that install()
        // swaps in.
        const auto root = stage / "root";
        std::filesystem::create_directory(root);
        extractUpdateArchive(stage / "archive", root);
        std::filesystem::remove(stage / "archive");
        // The program relaunched must be a plain executable file of the verified archive, never a link.
        struct stat info {};
        const auto program = root / executable;
        // If the last path component is a symbolic link, lstat describes the link itself and
        // S_ISREG fails; stat would describe its target and let it pass.
        if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR)) {
            refuse(7, "The update does not hold the program " + executable.string() + ".");
        }
    });
}

void FeedUpdater::extracted(AppcastItem item, std::filesystem::path stage, std::optional<Error> error) {
    if (error) {
        removeStage(stage);
        fail(*error);
        return;
    }
    // The one progress report of this step: the extraction job sends none while it runs.
    driver_->showExtractionReceivedProgress(1.0);
    auto answered = std::make_shared<bool>(false);
    driver_->showReadyToInstallAndRelaunch(
        [weak = weak_from_this(), item, stage, answered](UpdateChoice choice) {
            // One answer per question: a later or repeated answer must not install twice.
            if (*answered) {
                return;
            }
            *answered = true;
            if (auto self = weak.lock(); self && choice == UpdateChoice::install) {
                self->install(item, stage);
            }
        });
}

void FeedUpdater::install(AppcastItem item, std::filesystem::path stage) {
    bool handedOver = false;
    if (terminating_) {
        handedOver = delegate_->willInstallUpdateOnQuit(item, [] {});
    }
    (void)handedOver; // the install goes ahead here either way: nothing else installs it
    delegate_->willInstallUpdate(item);
    try {
        // Until this succeeds the installed program is untouched, and a failure returns before any
        // relaunch or quit. The stage is not removed here; the next start() clears it by its
        // prefix.
        exchangeFolders(stage / "root", options_.installFolder);
    } catch (const Error& error) {
        fail(error);
        return;
    }
    delegate_->willRelaunchApplication();
    // Stays false when there is no relaunch hook or the hook throws; the swap stands either way
    // and the driver is told. The hook is called before the quit request because it arranges a
    // start for after this process has ended.
    bool relaunched = false;
    if (options_.relaunch) {
        try {
            options_.relaunch(options_.installFolder / options_.executable);
            relaunched = true;
        } catch (const std::exception& e) {
            fail(asError(e));
        }
    }
    // The driver gets the state as it is now, whereas the callback reads terminating_ afresh,
    // since a quit may begin in between.
    const bool terminated = terminating_;
    driver_->showInstallingUpdate(terminated, [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->options_.terminateApplication && !self->terminating_) {
            // Set before the host is asked, so that a repeated callback, even one made during that
            // call, does not ask it to quit twice.
            self->terminating_ = true;
            self->options_.terminateApplication();
        }
    });
    driver_->showUpdateInstalledAndRelaunched(relaunched, [] {});
}

void FeedUpdater::fail(const Error& error) {
    driver_->showUpdaterError(error, [] {});
}

} // namespace qv
