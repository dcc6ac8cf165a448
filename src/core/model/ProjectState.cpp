/*
 * Holds the record of the current take in memory and stores it as a JSON file in the take's
 * package folder. createProject claims a folder, replaces the record and saves it; the setters
 * afterwards change only the memory, so save has to run again to bring the file up to date. Reads
 * and changes go through the read and write helpers, which hand the shared fields to a short
 * callback. Loading returns a record to the caller and leaves the state as it was. Failures to
 * save or load are logged and become false or an empty record.
 */
#include "core/model/ProjectState.h"

#include "core/foundation/FileSystemService.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Bundle.h"
#include "platform/base/DateText.h"
#include "platform/base/Uuid.h"

#include <cerrno>
#include <sys/stat.h>

namespace qv {

namespace {

constexpr std::string_view kProjectFileName = "project.json";
constexpr std::string_view kClient = "mac";
// How far the package name may move on past a taken second before the take goes on with the last name tried.
constexpr int kMaxPackageNameAttempts = 3600;

// Without a version the record gets no appVersion, and its validate() then fails on the first
// check.
std::optional<std::string> bundleVersion() {
    return Bundle::main()->shortVersion();
}

// Creates the folder only when it does not exist yet. True when created, false when the name is taken; throws
// for any other failure.
bool createFolderExclusively(const std::filesystem::path& folder) {
    // mkdir tests and creates in one system call, so of two callers racing for the same name only
    // one gets true. Checking for the folder first would leave a gap between the two steps.
    if (::mkdir(folder.c_str(), 0700) == 0)
        return true;
    // Copied at once, because building the error text below could change errno.
    const int code = errno;
    // A plain file with this name counts as taken too. A missing parent folder gives another code
    // and throws.
    if (code == EEXIST)
        return false;
    throw posixError(code, "Could not create the package folder " + folder.string());
}

} // namespace

Executor& ProjectState::defaultExecutor() {
    return ThreadPool::shared();
}

// setTimestamp calls shared_from_this, which needs an object already owned by a shared_ptr, so
// instances are handed out in one from the start.
std::shared_ptr<ProjectState> ProjectState::make(Clock& clock, Executor& executor) {
    return std::shared_ptr<ProjectState>(new ProjectState(clock, executor));
}

ProjectState::ProjectState(Clock& clock, Executor& executor) : clock_(clock), executor_(executor) {}

// ---- Field reads
// ----------------------------------------------------------------------------------------------------

#define QV_PROJECT_FIELD_GETTER(Type, name)                                                                  \
    std::optional<Type> ProjectState::name() const {                                                         \
        return read([](const Fields& f) { return f.record.name; });                                          \
    }

// Each getter copies one field in its own read, so two calls in a row may see different states.
// Use makeProjectJson when several fields must belong together.
QV_PROJECT_FIELD_GETTER(std::string, recordingId)
QV_PROJECT_FIELD_GETTER(std::string, shareId)
QV_PROJECT_FIELD_GETTER(std::string, uuid)
QV_PROJECT_FIELD_GETTER(std::string, packageName)
QV_PROJECT_FIELD_GETTER(Date, startDate)
QV_PROJECT_FIELD_GETTER(std::string, appVersion)
QV_PROJECT_FIELD_GETTER(Date, screenTimestamp)
QV_PROJECT_FIELD_GETTER(Date, cameraTimestamp)
QV_PROJECT_FIELD_GETTER(Date, audioTimestamp)
QV_PROJECT_FIELD_GETTER(Date, systemTimestamp)
QV_PROJECT_FIELD_GETTER(DisplaySpec, display)
QV_PROJECT_FIELD_GETTER(WindowSpec, window)
QV_PROJECT_FIELD_GETTER(AreaSpec, area)
QV_PROJECT_FIELD_GETTER(CameraSpec, camera)
QV_PROJECT_FIELD_GETTER(MicrophoneSpec, microphone)
QV_PROJECT_FIELD_GETTER(std::string, layoutID)
QV_PROJECT_FIELD_GETTER(std::string, workspaceId)
QV_PROJECT_FIELD_GETTER(std::string, client)
QV_PROJECT_FIELD_GETTER(std::string, resolution)
QV_PROJECT_FIELD_GETTER(DeviceSize, renderSize)

#undef QV_PROJECT_FIELD_GETTER

std::optional<Clock::HostTime> ProjectState::initialTimestamp() const {
    // Kept beside the record, not in it, so it never reaches the JSON file.
    return read([](const Fields& f) { return f.initialTimestamp; });
}

std::shared_ptr<ProjectStateDelegate> ProjectState::delegate() const {
    // Null when no delegate was set or when it has since been destroyed; the state does not keep
    // it alive.
    return delegate_.get().lock();
}

void ProjectState::setDelegate(std::weak_ptr<ProjectStateDelegate> delegate) {
    delegate_.setAlways(std::move(delegate));
}

ObserverToken
ProjectState::observeDelegate(std::function<void(const std::weak_ptr<ProjectStateDelegate>&)> fn) {
    return delegate_.observe(std::move(fn));
}

// ---- Take lifecycle
// ---------------------------------------------------------------------------------------------------

Task<std::string> ProjectState::claimPackageName(Date now) {
    const std::string extension = FileSystemService::packageExtension();
    std::string name = formatDate(now, DateTextForm::packageName) + extension;
    std::filesystem::path recordings;
    try {
        recordings = co_await FileSystemService::recordingFolder("");
    } catch (const std::exception&) {
        // Without a recordings folder nothing can be written; save() reports the failure.
        co_return name;
    }
    // Each taken name moves the candidate on by one second. If the folders for 10:00:00 and
    // 10:00:01 exist, the third attempt claims 10:00:02. Only the name shifts; the caller keeps
    // the real start time.
    for (int attempt = 0; attempt < kMaxPackageNameAttempts; ++attempt) {
        name = formatDate(now.addingSeconds(attempt), DateTextForm::packageName) + extension;
        // Named, not temporary: the lambda must outlive the await (g++ 12 mishandles temporaries captured
        // there).
        const std::filesystem::path folder = recordings / name;
        auto create = [folder] {
            return createFolderExclusively(folder);
        };
        bool created = false;
        try {
            created = co_await runBlocking(create);
        } catch (const std::exception&) {
            // Any failure other than a taken name ends the search, and the name is returned
            // without its folder having been created here.
            co_return name;
        }
        if (created)
            co_return name;
    }
    co_return name;
}

Task<std::string> ProjectState::createProject() {
    // One clock reading serves both the package name and startDate.
    const Date now = Date::fromTimePoint(clock_.wallNow());
    // Awaited before the write below, because the write callback cannot suspend. Until that write,
    // readers still see the previous record.
    const std::string name = co_await claimPackageName(now);
    const std::optional<std::string> version = bundleVersion();
    write([&](Fields& f) {
        ProjectJson record;
        record.packageName = name;
        record.uuid = makeUUIDString();
        record.startDate = now;
        record.appVersion = version;
        record.client = std::string(kClient);
        // Replaces the whole record, so ids, timestamps and capture specs of the previous take are
        // gone. Specs for the new take must therefore be set after createProject, not before.
        f.record = std::move(record);
        f.initialTimestamp.reset();
    });
    // The result is not passed on: save logs a failure, and the caller gets the name either way.
    co_await save();
    co_return name;
}

Task<void> ProjectState::resetProject() {
    const std::optional<std::string> version = bundleVersion();
    // Leaves only the version and the client, so validate() cannot pass until createProject has
    // given the record a uuid. The previous take's file on disk is not touched.
    write([&](Fields& f) {
        ProjectJson record;
        record.appVersion = version;
        record.client = std::string(kClient);
        f.record = std::move(record);
        f.initialTimestamp.reset();
    });
    // Nothing is awaited here; this statement is what makes the function a coroutine.
    co_return;
}

ProjectJson ProjectState::makeProjectJson() const {
    // A single read copies the whole record, so the fields match each other, and later setters do
    // not affect the copy.
    return read([](const Fields& f) { return f.record; });
}

std::string ProjectState::jsonString() const {
    std::string text;
    try {
        text = encodeProjectJson(makeProjectJson());
    } catch (const std::exception& error) {
        logger_.log("Failed to encode ProjectJson: " + describeError(error));
        return "{}";
    }
    logger_.log("JSON String: " + text);
    return text;
}

Task<bool> ProjectState::save() {
    // The name is fixed before the first await, while the record is read after it, so a setter
    // that runs during the folder lookup still gets into the file.
    const std::string name = packageName().value_or("");
    std::optional<std::string> failure;
    try {
        const std::filesystem::path folder = co_await FileSystemService::recordingFolder(name);
        const std::filesystem::path target = folder / kProjectFileName;
        const std::string text = encodeProjectJson(makeProjectJson());
        // Capturing by reference works because target and text live in the coroutine frame, which
        // stays until the awaited write has finished.
        auto writeFile = [&target, &text] {
            writeFileAtomically(target, text);
        };
        co_await runBlocking(writeFile);
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (failure) {
        logger_.log("Error writing to JSON file: " + *failure);
        co_return false;
    }
    co_return true;
}

Task<ProjectJson> ProjectState::load() {
    return loadFrom(packageName().value_or(""));
}

Task<ProjectJson> ProjectState::load(std::string packageName) {
    return loadFrom(std::move(packageName));
}

// The name is taken by value so that the coroutine frame owns it across the awaits; a reference
// could outlive the caller's string.
Task<ProjectJson> ProjectState::loadFrom(std::string name) {
    std::optional<std::string> failure;
    try {
        const std::filesystem::path folder = co_await FileSystemService::recordingFolder(name);
        const std::filesystem::path file = folder / kProjectFileName;
        auto read = [&file] {
            return readFile(file);
        };
        const Bytes bytes = co_await runBlocking(read);
        co_return decodeProjectJson(toString(bytes));
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    logger_.log("Load Project State error: " + *failure);
    // An empty record stands for every failure caught above, so callers can tell it from a loaded
    // one only by its absent fields.
    co_return ProjectJson{};
}

// ---- Setters
// ------------------------------------------------------------------------------------------------------

void ProjectState::setShareId(std::optional<std::string> shareId) {
    // The callback moves from the parameter, so it relies on write running it exactly once, before
    // this setter returns. The other setters that move do the same.
    write([&](Fields& f) { f.record.shareId = std::move(shareId); });
}

void ProjectState::setRecording(std::optional<std::string> recordingId, std::optional<std::string> shareId) {
    // Both ids change in one write, so no reader sees a new recordingId next to an old shareId.
    // Passing nothing clears an id.
    write([&](Fields& f) {
        f.record.recordingId = std::move(recordingId);
        f.record.shareId = std::move(shareId);
        f.record.client = std::string(kClient);
    });
}

void ProjectState::setTimestamp(AssetType type) {
    const Date now = Date::fromTimePoint(clock_.wallNow());
    write([&](Fields& f) {
        switch (type) {
        case AssetType::camera:
            f.record.cameraTimestamp = now;
            break;
        case AssetType::screen:
            f.record.screenTimestamp = now;
            break;
        case AssetType::audio:
            f.record.audioTimestamp = now;
            break;
        case AssetType::systemSound:
            f.record.systemTimestamp = now;
            break;
        }
    });
    // The delegate runs on its own task, outside the lock, so a delegate that reads the state cannot
    // deadlock.
    detach(executor_, [self = shared_from_this()]() -> Task<void> {
        // The captured pointer keeps the state alive until the task has run. The delegate is
        // looked up only then, so one replaced in the meantime is not called, and without one
        // nothing happens.
        if (auto delegate = self->delegate())
            co_await delegate->projectStateDidSetTimestamp();
    });
}

std::optional<Date> ProjectState::timestamp(AssetType type) const {
    return read([type](const Fields& f) -> std::optional<Date> {
        switch (type) {
        case AssetType::camera:
            return f.record.cameraTimestamp;
        case AssetType::screen:
            return f.record.screenTimestamp;
        case AssetType::audio:
            return f.record.audioTimestamp;
        case AssetType::systemSound:
            return f.record.systemTimestamp;
        }
        // Reached only for a value outside the cases above.
        return std::nullopt;
    });
}

void ProjectState::setRenderSize(DeviceSize size) {
    // Takes a plain size, so a stored one goes away only when createProject or resetProject
    // replaces the record.
    write([&](Fields& f) { f.record.renderSize = size; });
}

void ProjectState::setResolution(std::optional<std::string> resolution) {
    write([&](Fields& f) { f.record.resolution = std::move(resolution); });
}

// Display, window and area are independent: setting one does not clear the others. As soon as one
// is present, validate() also requires a screenTimestamp.
void ProjectState::setDisplay(std::optional<DisplaySpec> display) {
    write([&](Fields& f) { f.record.display = std::move(display); });
}

void ProjectState::setWindow(std::optional<WindowSpec> window) {
    write([&](Fields& f) { f.record.window = std::move(window); });
}

void ProjectState::setArea(std::optional<AreaSpec> area) {
    write([&](Fields& f) { f.record.area = std::move(area); });
}

void ProjectState::setCamera(std::optional<CameraSpec> camera) {
    write([&](Fields& f) { f.record.camera = std::move(camera); });
}

void ProjectState::setMicrophone(std::optional<MicrophoneSpec> microphone) {
    write([&](Fields& f) { f.record.microphone = std::move(microphone); });
}

void ProjectState::setLayoutID(std::optional<std::string> layoutID) {
    write([&](Fields& f) { f.record.layoutID = std::move(layoutID); });
}

void ProjectState::setWorkspaceId(std::optional<std::string> workspaceId) {
    write([&](Fields& f) { f.record.workspaceId = std::move(workspaceId); });
}

void ProjectState::markInitialTimestamp() {
    // Read from the host clock, unlike the wall-clock dates in the record, so the two kinds must
    // not be compared. A later call overwrites the mark.
    const auto now = clock_.hostNow();
    write([&](Fields& f) { f.initialTimestamp = now; });
}

} // namespace qv
