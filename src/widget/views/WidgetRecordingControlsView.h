#pragma once

// The widget's face while a take records or is paused: pause/resume, stop and restart, the take's elapsed
// time (or "Finalising", or the restart count-down) under the stop button, the selected microphone and its
// level. Every operation belongs to the view model; this view only chooses which to call and when.

#include "coreui/WindowID.h"
#include "platform/async/Clock.h"
#include "platform/async/WeakToken.h"
#include "platform/base/ObserverToken.h"
#include "widget/viewmodel/ShortcutRouter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

class QLabel;

namespace qv {

class AlertPresenter;
class AsyncButton;
class Executor;
class GlobalHotKeyManager;
class UserDefaults;
class ValueAnimation;
class WidgetViewModel;
template <class T> class Task;

namespace recording_controls {
class ControlFace;
class LevelBar;
class PlatePainter;
} // namespace recording_controls

/// What the recording controls use beside the view model. Null or empty members take the program's own.
struct RecordingControlsEnvironment {
    Executor* mainExecutor = nullptr; // the main executor: the count-down timer and the animations
    Clock* clock = nullptr;           // Clock::current()
    UserDefaults* defaults = nullptr; // the standard store: the count-in preference
    /// The error alerts of the three buttons (the shared presenter).
    AlertPresenter* alerts = nullptr;
    /// Brings a window of the program forward and gives it the focus (focusWindow).
    std::function<void(WindowID)> focusWindow;
    /// Plays the count-down click once: the bundle's "click" "wav", no loops, volume 0.5 (the sound player).
    std::function<void()> playClick;
    /// Hands a global shortcut's action on (the shared router).
    std::function<void(ShortcutRouter::Action)> route;
    /// Where the seven shortcuts are registered (the shared listener).
    GlobalHotKeyManager* hotKeys = nullptr;
};

/// The recording controls. Follows the view model's paused, restarting and stopping flags and the recording
/// state's session state, pipeline flag and selected microphone, and the microphone level.
///
/// - Pause/resume, stop and restart run through AsyncButtons, each in a ClickThroughBackdrop; a press while a
///   restart or a stop is under way does nothing. Stop and restart bring the widget window forward first.
/// - While a restart runs the stop cell counts down from the count-in (0 to 5 s), one click a second on a
///   repeating timer the view model holds, then reads "Get ready".
/// - The level bar is level x 300 points wide, centred, not clamped; a level that is not a number or below 0
///   draws as 0.
/// - Each show registers the seven recording shortcuts with the global listener.
///
/// The limit alert is not here: RecordingLimitAlert outlives this view. Main thread only.
class WidgetRecordingControlsView final : public QWidget {
public:
    static constexpr Clock::Duration kCountdownInterval = std::chrono::seconds(1);
    static constexpr double kLevelScale = 300;

    WidgetRecordingControlsView(WidgetViewModel& model, QWidget* parent = nullptr,
                                RecordingControlsEnvironment environment = {});
    ~WidgetRecordingControlsView() override;

    /// The operations the three buttons run (with their guards).
    Task<void> pauseResumeAction();
    Task<void> stopAction();
    Task<void> restartAction();

    AsyncButton* pauseButton() const { return pause_; }
    AsyncButton* stopButton() const { return stop_; }
    AsyncButton* restartButton() const { return restart_; }

    bool pauseHovered() const { return pauseHovered_; }
    bool stopHovered() const { return stopHovered_; }
    bool discardHovered() const { return discardHovered_; }
    /// Seconds left in the restart count-down (3 before the first restart).
    int countdown() const { return countdown_; }

    /// What the cells show now: the pause cell's symbol and caption, whether the stop button shows its
    /// progress indicator, and the stop cell's text (empty when none shows).
    std::string pauseSymbol() const;
    QString pauseCaption() const;
    bool stopShowsProgress() const;
    QString stopCellText() const;
    /// The microphone row's symbol and text.
    std::string microphoneSymbol() const;
    QString microphoneText() const;
    /// The level bar's width as drawn now (moving to level x 300 over 0.05 s).
    double levelBarWidth() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildTransportRow();
    void refresh();
    void placeTexts();
    void handleRestartingChange(bool restarting);
    void startCountdown();
    void countdownTick();
    void invalidateRestartTimer();
    void registerShortcuts();

    std::weak_ptr<WidgetViewModel> model_;
    RecordingControlsEnvironment env_;
    Executor& mainExecutor_;
    Clock& clock_;

    bool pauseHovered_ = false;
    bool stopHovered_ = false;
    bool discardHovered_ = false;
    int countdown_ = 3;

    QWidget* transportRow_ = nullptr;
    QWidget* pauseBackdrop_ = nullptr;
    QWidget* stopBackdrop_ = nullptr;
    QWidget* restartBackdrop_ = nullptr;
    AsyncButton* pause_ = nullptr;
    AsyncButton* stop_ = nullptr;
    AsyncButton* restart_ = nullptr;
    recording_controls::ControlFace* pauseFace_ = nullptr;
    recording_controls::ControlFace* stopFace_ = nullptr;
    recording_controls::ControlFace* restartFace_ = nullptr;
    recording_controls::PlatePainter* pausePlate_ = nullptr;
    recording_controls::PlatePainter* stopPlate_ = nullptr;
    recording_controls::PlatePainter* restartPlate_ = nullptr;
    QLabel* pauseCaption_ = nullptr;
    QLabel* restartCaption_ = nullptr;
    QLabel* elapsedText_ = nullptr;
    QLabel* finalisingText_ = nullptr;
    QLabel* countdownText_ = nullptr;
    QLabel* microphoneIcon_ = nullptr;
    QLabel* microphoneText_ = nullptr;
    recording_controls::LevelBar* levelBar_ = nullptr;
    std::unique_ptr<ValueAnimation> pauseHover_;
    std::unique_ptr<ValueAnimation> restartHover_;
    std::unique_ptr<ValueAnimation> stopHover_;
    std::vector<ObserverToken> observers_;
    WeakToken alive_;
};

} // namespace qv
