#pragma once

// The small controls the camera bubble lays over its preview: the recording action row (Cancel and the
// annotate button) while a take records, and outside a take the top bar (close and the main menu), the
// quality button and the microphone's level strip. The bubble owns the state they share; each control here
// draws itself, follows that state and calls the view model.

#include "core/foundation/Resolution.h"
#include "platform/async/Clock.h"
#include "platform/async/Task.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"
#include "widget/menus/MainMenu.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

namespace qv {

class AlertPresenter;
class AsyncButton;
class AudioLevelsProvider;
class Executor;
class PanelMenu;
class RecordingState;
class StyledButton;
class UserDefaults;
class ValueAnimation;
class WidgetViewModel;

/// The pointer over the bubble's controls. Cancel and close share one flag: hovering either lights both.
struct CameraViewHoverState {
    Observable<bool> closeHovered{false};
    Observable<bool> hoverResState{false};
    Observable<bool> hoverAnnotateState{false};
    Observable<bool> hoverMenuState{false};
};

/// The quality button's action: saves the quality that follows the current one on the button (720p, 1080p,
/// 2K, 4K and round again; ResolutionTraits::buttonNext) under "recording-quality" of `defaults`, makes it
/// the model's current quality, and has the running camera take it up in a task of its own on `mainExecutor`.
void stepQuality(WidgetViewModel& model, UserDefaults& defaults, Executor& mainExecutor);

/// A take recording longer than this asks before it is cancelled.
inline constexpr double kCancelConfirmationAfterSeconds = 29;

/// The Cancel button's action. Nothing while the take is stopping. A take recording for more than 29 seconds
/// is paused (unless it is already), the user is asked, and it is cancelled, or resumed when the user
/// declines (also when the user had paused it). Anything else is cancelled at once.
Task<void> runCancelFlow(std::shared_ptr<WidgetViewModel> model);

/// The outline of the annotate icon for the pen colour 0xRRGGBBAA: black for a pen whose brightest sRGB
/// component is above 0.5, white otherwise.
QColor annotationOutlineColor(std::uint32_t selectedColor);

/// The width of a level bar in a frame `frameWidth` wide: the level times the width. A level that is not a
/// finite number or below 0 draws as 0; above 1 the bar is wider than its frame.
double levelBarWidth(float level, double frameWidth);

/// The microphone level of a provider: a bar in the program's red, as high as the view, centred and growing
/// from the middle out with the level. Main thread.
class AudioLevelsView final : public QWidget {
public:
    explicit AudioLevelsView(std::shared_ptr<AudioLevelsProvider> provider, QWidget* parent = nullptr);

    /// The bar as last drawn, in the view's coordinates.
    QRectF barRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<AudioLevelsProvider> provider_;
    ObserverToken observer_;
    QRectF drawnBar_; // a level that moves the bar by no pixel is not drawn again
};

/// The idle bubble's level strip: a faint track, and over it the microphone's level while the recording state
/// has a microphone session. At most 3 points high; it takes no clicks. Main thread.
class IdleLevelStrip final : public QWidget {
public:
    static constexpr int kHeight = 3;

    IdleLevelStrip(RecordingState& recordingState, std::shared_ptr<AudioLevelsProvider> provider,
                   QWidget* parent = nullptr);

    /// The level view, present while a microphone session exists.
    AudioLevelsView* levels() const { return levels_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    RecordingState& recordingState_;
    std::shared_ptr<AudioLevelsProvider> provider_;
    AudioLevelsView* levels_ = nullptr;
    ObserverToken observer_;
};

/// How long a control's hover look takes to change where it fades (linearly).
inline constexpr Clock::Duration kHoverFade = std::chrono::milliseconds(100);

/// What the controls read and call. Empty members take the program's default where one is named.
struct CameraViewControlsEnvironment {
    std::shared_ptr<WidgetViewModel> model; // required
    CameraViewHoverState* hover = nullptr;  // required
    UserDefaults* defaults = nullptr;       // UserDefaults::standard()
    Executor* mainExecutor = nullptr;       // MainExecutor::get()
    Clock* clock = nullptr;                 // Clock::current(): the hover fades
    /// Where the buttons' error alerts go (the shared presenter when null).
    AlertPresenter* alerts = nullptr;
    /// Closes the widget window; empty: the dismiss-panel action of the close button's environment.
    std::function<void()> dismissPanel;
    /// The main menu's environment; its model is `model` when left empty.
    MainMenuEnvironment menu;
};

/// The annotate button: the scribble symbol, larger and in the pen's colour with a contrasting outline while
/// the user draws, else small and dark on a pale plate. Main thread.
class AnnotateButton final : public QAbstractButton {
public:
    /// The plate's hover change fades over `kHoverFade` on `clock` (none: at once).
    AnnotateButton(WidgetViewModel& model, CameraViewHoverState& hover, QWidget* parent = nullptr,
                   Clock* clock = nullptr, Executor* mainExecutor = nullptr);
    ~AnnotateButton() override;

    bool isActive() const;
    /// The symbol's point size now (14 while drawing, 11 otherwise).
    int symbolSize() const { return isActive() ? 14 : 11; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    WidgetViewModel& model_;
    CameraViewHoverState& hover_;
    std::unique_ptr<ValueAnimation> plateOpacity_;
    std::vector<ObserverToken> observers_;
};

/// The top-left row while a take records: Cancel, and the annotate button when annotation is enabled and the
/// saved recording type is not the camera alone (both read again each time the row shows). Main thread.
class RecordingActionRow final : public QWidget {
public:
    explicit RecordingActionRow(CameraViewControlsEnvironment environment, QWidget* parent = nullptr);

    AsyncButton* cancelButton() const { return cancel_; }
    AnnotateButton* annotateButton() const { return annotate_; }
    /// Shows or hides the annotate button from the current preferences.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    CameraViewControlsEnvironment env_;
    AsyncButton* cancel_ = nullptr;
    AnnotateButton* annotate_ = nullptr;
};

/// The top bar outside a take: the close button at the left (clean up, then close the widget window) and
/// the main menu at the right. Main thread.
class CameraViewTopBar final : public QWidget {
public:
    explicit CameraViewTopBar(CameraViewControlsEnvironment environment, QWidget* parent = nullptr);

    AsyncButton* closeButton() const { return close_; }
    /// The main menu's control, on its plate.
    QWidget* menuControl() const { return menuPlate_; }
    PanelMenu* menuButton() const { return menu_; }

private:
    CameraViewControlsEnvironment env_;
    AsyncButton* close_ = nullptr;
    QWidget* menuPlate_ = nullptr;
    PanelMenu* menu_ = nullptr;
};

/// The quality button at the bottom right: the short text of the current quality; a click steps it. Main
/// thread.
class QualityButton final : public QWidget {
public:
    explicit QualityButton(CameraViewControlsEnvironment environment, QWidget* parent = nullptr);

    StyledButton* button() const { return button_; }
    /// The text shown now.
    QString text() const;

private:
    void refresh();

    CameraViewControlsEnvironment env_;
    StyledButton* button_ = nullptr;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
