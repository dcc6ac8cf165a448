#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/QuorviaLogger.h"
#include "core/model/CaptureSpec.h"
#include "core/model/DeviceSpec.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/ContentFilter.h"
#include "platform/capture/StreamConfiguration.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/ContentFilterBuilder.h"
#include "widget/targets/StreamConfigurationBuilder.h"

namespace qv {

class CaptureEngine;
class ScreenCapture;

/// What the screen capture controller writes of the widget's session state. Called on the main executor
/// only; the widget's state implements it.
class ScreenRecordingState {
public:
    virtual ~ScreenRecordingState() = default;
    /// The pixel size of the take's screen video, written at each capture start (observers are not told).
    virtual void setScreenSize(Size size) = 0;
};

/// The screen half of a take's capture: remembers the take's target, turns it into a stream configuration
/// and content filter, starts and stops the capture engine's stream, and tells the recording session when
/// the stream dies. It keeps the facts about the target the session needs later (size record, key display,
/// scale, wide gamut).
///
/// Use per take: prepareCapture(), then startCapturingScreen(); stopCapturingScreen() when the take ends.
/// One operation at a time, except that a stop may arrive while a start waits for its stream.
///
/// Every field is written on the controller's own strand (its operations and its capture task hop there);
/// the readers below take a snapshot under a lock, so the recording session may read them from anywhere.
/// Created through create(). Its background tasks hold it weakly, but a running capture task keeps it alive
/// until the stream ends: stop the capture before letting the controller go. The services must outlive it.
class ScreenController : public std::enable_shared_from_this<ScreenController> {
public:
    /// Told once when a started stream ends with an error: the error and its description.
    using StreamTerminated = std::function<Task<void>(std::exception_ptr error, std::string message)>;

    struct Services {
        std::shared_ptr<const CaptureInventory> inventory;
        std::shared_ptr<CaptureWindowLayer> windowLayer;
        /// Takes the render warm-up screenshot of a stand-alone window: one image through it.
        ScreenCapture* screenCapture = nullptr;
        /// Replaces the screenshot through `screenCapture` when set (throws when the screenshot fails).
        std::function<Task<void>(ContentFilter, StreamConfiguration)> windowScreenshot;
        /// The preferences ("hideCursor", "includeOwnWindowsInCapture", "hideDesktopIcons", "systemSound").
        UserDefaults* defaults = nullptr;
        /// The shared concurrent executor: the controller's strand and its own tasks run there.
        Executor* executor = nullptr;
        Clock* clock = nullptr;
    };

    static std::shared_ptr<ScreenController> create(std::shared_ptr<ScreenRecordingState> recordingState,
                                                    std::shared_ptr<CaptureEngine> captureEngine,
                                                    Services services);
    /// Cancels a running capture task; does not stop the engine.
    ~ScreenController();
    ScreenController(const ScreenController&) = delete;
    ScreenController& operator=(const ScreenController&) = delete;

    /// Records `target` for the next start. With `burnAnchoredWindowCapture`, a stand-alone window is
    /// captured through the display that shows most of it. When a stream is live, applies the new
    /// configuration and filter to it and throws what that update throws.
    Task<void> prepareCapture(CaptureTarget target, bool burnAnchoredWindowCapture);
    /// Starts the capture of the recorded target and returns once the stream started or the start was
    /// given up (read isRunning() afterwards). Never throws. A stand-alone window that is gone from two
    /// enumerations in a row before the stream starts gives the start up and reports `streamNotAvailable`
    /// through `onStreamTerminated`.
    Task<void> startCapturingScreen(StreamTerminated onStreamTerminated, bool supportsP3);
    /// Stops the capture and returns when the engine's stop has finished. Never throws.
    Task<void> stopCapturingScreen();

    /// The stream configuration for `target`; updates the facts (scale, name, key display, P3, size record).
    Task<StreamConfiguration> makeStreamConfiguration(CaptureTarget target);
    /// The content filter for `target`; with `notBefore`, window lists come from an enumeration begun at or
    /// after it.
    Task<ContentFilter> makeContentFilter(CaptureTarget target,
                                          std::optional<Clock::ContinuousTime> notBefore);
    /// Whether the main display is a Display P3 display.
    Task<bool> isMainDisplayP3() const;

    // Snapshots for the recording session.
    bool isRunning() const;
    std::optional<CaptureTarget> captureTarget() const;
    bool burnAnchoredWindowCapture() const;
    int scaleFactor() const;
    std::optional<std::uint32_t> keyDisplayId() const;
    bool supportsP3() const;
    std::optional<std::string> displayName() const;
    std::optional<DisplaySpec> displaySpec() const;
    std::optional<WindowSpec> windowSpec() const;
    std::optional<AreaSpec> areaSpec() const;
    const std::shared_ptr<CaptureEngine>& captureEngine() const { return captureEngine_; }

private:
    ScreenController(std::shared_ptr<ScreenRecordingState> recordingState,
                     std::shared_ptr<CaptureEngine> captureEngine, Services services);

    struct StartContext;

    // On the strand.
    Task<void> runCaptureTask(std::shared_ptr<StartContext> start);
    Task<bool> watchForWindowDisappearance(CaptureTarget target);
    Task<bool> waitForStart(std::shared_ptr<StartContext> start);
    Task<void> refreshContentFilterForOverlays();
    Task<StreamConfiguration> buildConfiguration(CaptureTarget target);
    Task<ContentFilter> buildFilter(CaptureTarget target, std::optional<Clock::ContinuousTime> notBefore);
    Task<void> warmUpWindowRendering(StreamConfiguration configuration, ContentFilter filter);
    void setRunning(bool running);

    const std::shared_ptr<ScreenRecordingState> recordingState_;
    const std::shared_ptr<CaptureEngine> captureEngine_;
    const Services services_;
    QuorviaLogger logger_{"ScreenController"};
    SerialExecutor strand_;
    // Debug builds stop when a field is written off the strand.
    SequenceChecker onStrand_{strand_};

    // Written on the strand only; the lock publishes them to the readers.
    mutable std::mutex mutex_;
    ScreenTargetFacts facts_;
    bool isRunning_ = false;
    std::optional<CaptureTarget> captureTarget_;
    bool burnAnchoredWindowCapture_ = false;

    // Touched on the strand only.
    std::shared_ptr<StartContext> currentStart_; // the start whose stream is live or starting
    TaskHandle<void> captureTask_;
    TaskHandle<void> teardownTask_;
};

} // namespace qv
