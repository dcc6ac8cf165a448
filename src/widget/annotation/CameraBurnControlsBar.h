#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/ObserverToken.h"

#include <QWidget>

#include <chrono>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QGraphicsOpacityEffect;
class QLabel;

namespace qv {

class AudioLevelsProvider;
class CameraBurnCancel;
class Executor;
class Clock;
class RepeatingTimer;
class StyledButton;
class ValueAnimation;
class WidgetViewModel;

/// What the burn controls use beside the view model.
struct CameraBurnBarServices {
    Executor* main = nullptr;
    Clock* clock = nullptr;
    /// Plays the count-down click once; optional.
    std::function<void()> playClick;
    /// The count-in in whole seconds (0 to 5).
    std::function<int()> countInSeconds;
    /// Brings the widget's main window forward before a stop or a restart; optional.
    std::function<void()> focusMainWindow;
};

/// The microphone level under the elapsed time: a 38 x 3 track with a fill that grows from the middle.
class BurnLevelMeter final : public QWidget {
public:
    static constexpr double kTrackWidth = 38;
    explicit BurnLevelMeter(QWidget* parent = nullptr);
    void setLevel(double level);
    /// The fill's width for the current level: never wider than the track.
    double fillWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double level_ = 0;
};

/// The pill under (or over) the burned-in camera bubble: stop, the status (elapsed time and level, the
/// restart count-down or "Finalising"), cancel, pause/resume and restart. Acts on the take only through the
/// view model. Main thread.
class CameraBurnControlsBar final : public QWidget {
public:
    CameraBurnControlsBar(std::shared_ptr<WidgetViewModel> model, CameraBurnBarServices services,
                          QWidget* parent = nullptr);
    ~CameraBurnControlsBar() override;

    /// The stop button's hover: a spring of 0.15 s response, critically damped.
    static constexpr auto kStopHoverResponse = std::chrono::milliseconds(150);
    /// One turn of the stop button's progress arc.
    static constexpr auto kSpinPeriod = std::chrono::seconds(1);

    StyledButton* stopButton() const { return stop_; }
    StyledButton* cancelButton() const { return cancel_; }
    StyledButton* pauseButton() const { return pause_; }
    StyledButton* restartButton() const { return restart_; }
    /// The status slot's text (empty when the slot is empty or shows the elapsed time's meter only).
    QString statusText() const;
    bool statusShown() const;
    /// The turning arc in the stop button's place: during the first second live, and while a stop pressed
    /// here is being carried out.
    bool stopShowsProgress() const;
    /// The arc's angle in degrees (one turn a second while shown).
    double stopProgressAngle() const;
    /// How far the stop button is into its hover look (0 to 1, moving on the spring), and the look itself:
    /// its scale (1 to 1.1), its shadow's opacity (0 to 0.25) and its symbol's side (12 to 14 points).
    double stopHoverAmount() const;
    double stopScale() const;
    double stopShadowOpacity() const;
    double stopSymbolSide() const;
    BurnLevelMeter* levelMeter() const { return meter_; }
    int countdown() const { return countdown_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    /// Sizes and places the stop button over its slot for the current hover amount.
    void placeStop();
    void setSpinning(bool spinning);
    void restartingChanged(bool restarting);
    /// Runs `action` as a task on the main executor; presses while one runs are ignored.
    void run(std::function<Task<void>()> action);
    Task<void> stopPressed();
    Task<void> pausePressed();
    Task<void> restartPressed();

    std::weak_ptr<WidgetViewModel> model_;
    CameraBurnBarServices services_;
    std::unique_ptr<CameraBurnCancel> cancelRule_;
    StyledButton* stop_ = nullptr;
    /// Holds the stop button's place in the row; the button floats over it so its hover scale moves nothing.
    QWidget* stopSlot_ = nullptr;
    QWidget* stopProgress_ = nullptr;
    std::unique_ptr<ValueAnimation> stopHover_;
    std::unique_ptr<RepeatingTimer> spin_;
    bool stopRunning_ = false;
    Clock::ContinuousTime spinStart_{};
    QWidget* status_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    BurnLevelMeter* meter_ = nullptr;
    StyledButton* cancel_ = nullptr;
    StyledButton* pause_ = nullptr;
    StyledButton* restart_ = nullptr;
    int countdown_ = 3;
    bool countingDown_ = false;
    std::optional<TaskHandle<void>> running_;
    std::vector<ObserverToken> tokens_;
};

/// The controls panel's content: the bar, shown while the controls are visible (and taking clicks only
/// then), against the panel's edge that overlaps the bubble.
class CameraBurnControlsWindowContent final : public QWidget {
public:
    CameraBurnControlsWindowContent(std::shared_ptr<WidgetViewModel> model, CameraBurnBarServices services,
                                    QWidget* parent = nullptr);
    ~CameraBurnControlsWindowContent() override;
    CameraBurnControlsBar* bar() const { return bar_; }
    /// Showing and hiding fade the bar in and out (ease-in-out).
    static constexpr auto kFadeDuration = std::chrono::milliseconds(220);

    /// The bar's opacity now: moving to 1 while the controls are visible, to 0 otherwise.
    double barOpacity() const;

private:
    void refresh();

    std::weak_ptr<WidgetViewModel> model_;
    CameraBurnControlsBar* bar_ = nullptr;
    QGraphicsOpacityEffect* opacity_ = nullptr;
    std::unique_ptr<ValueAnimation> fade_;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
