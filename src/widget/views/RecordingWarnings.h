#pragma once

// The warnings a recording take shows over the camera preview: the microphone sending invalid audio, a slow
// start, a camera video effect being on. Each is an optional text of the camera bubble's view state; the
// most important one present shows, unless the take is paused, when the paused notice shows instead.

#include "platform/base/NotificationCenter.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

namespace qv {

class Executor;
class RecordingState;
struct WidgetCameraViewState;

/// The notification names the warnings follow, on the default centre.
namespace RecordingWarningNotification {
/// A camera video effect is on (user info {"warning": text}) or off (no text under "warning").
inline constexpr char cameraEffectsActive[] = "recordingCameraEffectsActive";
/// The microphone sends invalid audio (user info {"invalid": true}) or no longer does.
inline constexpr char micSendingInvalidData[] = "recordingMicSendingInvalidData";
} // namespace RecordingWarningNotification

/// The microphone warning's text.
inline constexpr char kMicWarningText[] =
    "Please check your microphone \u2014 it may be sending invalid data";

/// One warning as shown: its symbol and its text.
struct RecordingWarning {
    std::string symbol;
    std::string text;
    friend bool operator==(const RecordingWarning&, const RecordingWarning&) = default;
};

/// The first present of the microphone, slow-start and camera-effects warnings of `state`, in that order.
std::optional<RecordingWarning> activeRecordingWarning(const WidgetCameraViewState& state);

/// Turns the two warning notifications into the texts of `micWarning` and `cameraEffectsWarning` while
/// `isRecording()` holds; ignores them otherwise. Neither notification touches the other warning nor the
/// slow-start one. Delivered on `mainExecutor` (the warnings are view state); stops when destroyed.
class RecordingWarningObservers {
public:
    RecordingWarningObservers(NotificationCenter& center, Executor& mainExecutor,
                              std::function<bool()> isRecording,
                              Observable<std::optional<std::string>>& micWarning,
                              Observable<std::optional<std::string>>& cameraEffectsWarning);

private:
    std::vector<ObserverToken> tokens_;
};

/// The layer of the camera bubble over the preview while a take records: the paused notice while paused,
/// else the current warning's symbol and text on a half-dark backdrop filling the bubble, else nothing
/// (the layer is then hidden). Follows the session state, the paused flag and the warnings. Main thread.
class RecordingOverlay final : public QWidget {
public:
    enum class Shown { nothing, paused, warning };

    RecordingOverlay(WidgetCameraViewState& state, RecordingState& recordingState, Observable<bool>& isPaused,
                     QWidget* parent = nullptr);

    Shown shown() const { return shown_; }
    /// The band (top and bottom, in the overlay) left clear for the paused notice where other controls cover
    /// the rest of the bubble; the notice is then one line centred in it. None: centred in the bubble.
    void setNoticeBand(std::optional<std::pair<int, int>> band);
    /// The warning shown, when one is.
    const std::optional<RecordingWarning>& warning() const { return warning_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void placeContent();

    WidgetCameraViewState& state_;
    RecordingState& recordingState_;
    Observable<bool>& isPaused_;
    Shown shown_ = Shown::nothing;
    std::optional<RecordingWarning> warning_;
    QWidget* content_ = nullptr;
    std::optional<std::pair<int, int>> noticeBand_;
    bool contentInBand_ = false;
    std::vector<ObserverToken> observers_;
};

/// The paused notice: the pause symbol, a 10-point gap and "Recording Paused", white on nothing.
QWidget* makePausedNotice(QWidget* parent = nullptr);
/// The paused notice on one line, for a narrow band: the pause symbol, a 6-point gap and "Recording Paused".
QWidget* makePausedLine(QWidget* parent = nullptr);

} // namespace qv
