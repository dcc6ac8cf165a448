#pragma once

// The metadata of the take being recorded, and its project description file "project.json" in the take's
// recording package folder. One ProjectState lives with the recording stack and is reused for every take:
//
// - the recording controller starts a take with createProject() (names the package, creates its folder,
// writes the
//   first "project.json"), stores the specs, layout, workspace, quality name and render size through the
//   setters, clears the state with resetProject() after a cancel or failed start, saves again with save()
//   when the take stops or restarts, and is the delegate;
// - the recorders stamp each stream's start with setTimestamp() from their own queues and read uuid() and
//   packageName();
// - the upload engine builds the record with makeProjectJson() and stores the backend ids with
// setRecording().
//
// Thread safety: every field sits behind one mutex, so the setters, getters and makeProjectJson() may be
// called from any thread; makeProjectJson() copies a consistent snapshot. No lock is held across an await or
// while the delegate runs. Only the delegate is observable (observeDelegate); changes of the data fields are
// not announced.
//
// Create it with make(): setTimestamp() starts a task that keeps the state alive, which needs shared
// ownership.

#include "core/foundation/ProjectStateDelegate.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/model/DeviceSpec.h"
#include "core/model/ProjectJson.h"
#include "core/model/RecordingType.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/base/Date.h"
#include "platform/base/Locked.h"
#include "platform/base/Observable.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class ProjectState : public std::enable_shared_from_this<ProjectState> {
public:
    using ProjectJson = qv::ProjectJson;

    // A state with every field absent and no delegate. `clock` gives the wall time of the stamps and the
    // package name and the host time of markInitialTimestamp(); `executor` runs the delegate calls.
    static std::shared_ptr<ProjectState> make(Clock& clock = Clock::system(),
                                              Executor& executor = defaultExecutor());

    ProjectState(const ProjectState&) = delete;
    ProjectState& operator=(const ProjectState&) = delete;

    // ---- Stored fields
    // --------------------------------------------------------------------------------------------
    const QuorviaLogger& logger() const { return logger_; }
    std::optional<std::string> recordingId() const;
    std::optional<std::string> shareId() const;
    // The take's identifier: a new random UUID in upper-case text form; the upload queue keys the take's rows
    // by it.
    std::optional<std::string> uuid() const;
    // The name of the package folder, e.g. "2025-03-04_153012.quorvia".
    std::optional<std::string> packageName() const;
    std::optional<Date> startDate() const;
    std::optional<std::string> appVersion() const;
    std::optional<Date> screenTimestamp() const;
    std::optional<Date> cameraTimestamp() const;
    std::optional<Date> audioTimestamp() const;
    std::optional<Date> systemTimestamp() const;
    // A reading of the host-time clock (CLOCK_MONOTONIC), the timeline of media timestamps.
    std::optional<Clock::HostTime> initialTimestamp() const;
    std::optional<DisplaySpec> display() const;
    std::optional<WindowSpec> window() const;
    std::optional<AreaSpec> area() const;
    std::optional<CameraSpec> camera() const;
    std::optional<MicrophoneSpec> microphone() const;
    std::optional<std::string> layoutID() const;
    std::optional<std::string> workspaceId() const;
    std::optional<std::string> client() const;
    // The quality's case name ("UHD" ... "QVGA").
    std::optional<std::string> resolution() const;
    std::optional<DeviceSize> renderSize() const;

    // The delegate, held weakly; told each time a start timestamp is set. Writing it notifies the delegate's
    // observers.
    std::shared_ptr<ProjectStateDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ProjectStateDelegate> delegate);
    [[nodiscard]] ObserverToken
    observeDelegate(std::function<void(const std::weak_ptr<ProjectStateDelegate>&)> fn);

    // ---- Take lifecycle
    // -------------------------------------------------------------------------------------------

    // Starts a new take and returns its package name: "yyyy-MM-dd_HHmmss" of the current time in UTC followed
    // by
    // ".quorvia" (".quorviadev" in the development build). The package folder is created exclusively: when a
    // folder of that name exists already (two takes in one second), the time in the name moves on by a second
    // until the name is free. Sets a new uuid, the start date, the application version and client "mac",
    // clears everything else of the previous take (the delegate stays), and writes "project.json". A failed
    // write is logged by save() and otherwise ignored: the take goes on.
    Task<std::string> createProject();

    // Clears the take: package name, uuid and start date absent, application version read again, client
    // "mac", every other field absent. Writes nothing; the package folder stays on disk.
    Task<void> resetProject();

    // The record of the current fields.
    ProjectJson makeProjectJson() const;

    // The record's JSON text (logged as "JSON String: <text>").
    std::string jsonString() const;

    // Writes the record to "project.json" in the package folder (the recordings folder itself while
    // packageName is absent), replacing the file atomically: a crash mid-write leaves the previous file
    // intact. Returns false and logs "Error writing to JSON file: <error>" on failure.
    Task<bool> save();

    // Reads "project.json" of the current package (of the recordings folder while packageName is absent). Any
    // failure (no such file, bad JSON, a value of the wrong type, a package name that is not one path
    // component) logs "Load Project State error: <error>" and gives the empty record. Changes no field.
    Task<ProjectJson> load();
    Task<ProjectJson> load(std::string packageName);

    // ---- Setters
    // --------------------------------------------------------------------------------------------------
    void setShareId(std::optional<std::string> shareId);
    // Stores both backend ids and sets client to "mac".
    void setRecording(std::optional<std::string> recordingId, std::optional<std::string> shareId);
    // Stamps the stream's start with the current wall time (replacing an earlier stamp) and then, on a task
    // of its own that keeps this state alive, awaits the delegate's projectStateDidSetTimestamp() when a
    // delegate is set. Returns at once; nobody awaits the task; nothing is saved.
    void setTimestamp(AssetType type);
    void setRenderSize(DeviceSize size);
    void setResolution(std::optional<std::string> resolution);
    // The stamp setTimestamp() writes for the type.
    std::optional<Date> timestamp(AssetType type) const;
    void setDisplay(std::optional<DisplaySpec> display);
    void setWindow(std::optional<WindowSpec> window);
    void setArea(std::optional<AreaSpec> area);
    void setCamera(std::optional<CameraSpec> camera);
    void setMicrophone(std::optional<MicrophoneSpec> microphone);
    void setLayoutID(std::optional<std::string> layoutID);
    void setWorkspaceId(std::optional<std::string> workspaceId);
    // initialTimestamp becomes the current host time.
    void markInitialTimestamp();

    // The executor of the delegate calls when none is given: the shared pool.
    static Executor& defaultExecutor();

private:
    struct Fields {
        ProjectJson record; // the twenty fields of the record, stored under their own names
        std::optional<Clock::HostTime> initialTimestamp;
    };

    ProjectState(Clock& clock, Executor& executor);

    template <class Fn> decltype(auto) read(Fn&& fn) const { return fields_.withLock(std::forward<Fn>(fn)); }
    template <class Fn> void write(Fn&& fn) { fields_.withLock(std::forward<Fn>(fn)); }

    Task<ProjectJson> loadFrom(std::string packageName);
    // The package name for `now`, creating its folder exclusively; moves on by a second while the name is
    // taken.
    Task<std::string> claimPackageName(Date now);

    const QuorviaLogger logger_{"ProjectState"};
    Clock& clock_;
    Executor& executor_;
    Locked<Fields> fields_;
    Observable<std::weak_ptr<ProjectStateDelegate>> delegate_;
};

} // namespace qv
