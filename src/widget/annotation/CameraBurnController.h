#pragma once

#include "platform/async/Clock.h"
#include "platform/async/WeakToken.h"
#include "platform/base/ObserverToken.h"
#include "widget/annotation/CameraBurnControlsBar.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <QPoint>
#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace qv {

class CameraBubbleCornerControls;
class Panel;
class RepeatingTimer;
class UserDefaults;

/// Where the burn controls find the desktop.
struct CameraBurnEnvironment {
    CameraBurnBarServices bar;
    UserDefaults* defaults = nullptr;
    /// The camera bubble's window ("main-window"), looked up anew at every use; null when there is none.
    std::function<QWidget*()> cameraWindow;
    /// The pointer on the screen, in global coordinates.
    std::function<QPoint()> pointer;
    /// The usable part (without panels and docks) of the screen that shows `window`; none without a screen.
    std::function<std::optional<QRect>(QWidget* window)> visibleFrame;
    /// The height of the primary screen, on which bottom-left rectangles are flipped.
    std::function<int()> primaryScreenHeight;
};

/// The desktop of the Qt application: the window "main-window", QCursor's position, the screens'
/// available geometry, the program's executor and clock, the standard preferences.
CameraBurnEnvironment qtCameraBurnEnvironment(CameraBurnBarServices bar);

/// The controls of a burned-in camera bubble: the controls bar under (or over) the bubble and the corner
/// strip on its edge, each in a floating non-activating panel that follows the bubble's window. Shows them
/// while the pointer is over the bubble or the bar and hides them 2 s after it leaves; keeps them out of
/// the capture unless the user records the program's own windows. Closing is idempotent and also runs when
/// the controller goes, so an owner that forgets it leaves no panel behind. Main thread.
class CameraBurnController final : public CameraBurnControls {
public:
    static constexpr int kBarWidth = 210;
    static constexpr int kBarHeight = 60;
    static constexpr double kHideAfterSeconds = 2.0;
    static constexpr auto kHoverInterval = std::chrono::milliseconds(120);

    CameraBurnController(std::shared_ptr<WidgetViewModel> model, CameraBurnEnvironment environment,
                         std::function<void(std::optional<std::uint32_t>)> publishWindowNumber);
    ~CameraBurnController() override;

    void setAutoPositionTarget(std::optional<Rect> target) override;
    void close() override;

    Panel* controlsPanel() const { return controlsWindow_; }
    Panel* cornerPanel() const { return cornerWindow_; }
    CameraBurnControlsWindowContent* controlsContent() const { return controlsContent_; }
    CameraBubbleCornerControls* cornerControls() const { return cornerControls_; }
    bool controlsPinnedToTop() const { return controlsPinnedToTop_; }
    bool isClosed() const { return closed_; }

    /// Places the bar and the strip beside the bubble.
    void layoutPanels();
    void hoverTick();

private:
    class WindowFollower;

    QWidget* cameraWindow() const;
    void layoutCornerPanel(QWidget* camera);
    bool shouldPinControlsToTop(QWidget* camera) const;
    void handleDefaultsChanged();
    void applyAutoPosition();
    void applySharingType(Panel* panel, bool readOnly);

    std::weak_ptr<WidgetViewModel> model_;
    CameraBurnEnvironment env_;
    std::function<void(std::optional<std::uint32_t>)> publishWindowNumber_;
    Panel* controlsWindow_ = nullptr;
    Panel* cornerWindow_ = nullptr;
    CameraBurnControlsWindowContent* controlsContent_ = nullptr;
    CameraBubbleCornerControls* cornerControls_ = nullptr;
    std::vector<ObserverToken> observers_;
    WindowFollower* follower_ = nullptr;
    std::shared_ptr<RepeatingTimer> hoverTimer_;
    Clock::ContinuousTime lastHoverAt_{};
    std::optional<Rect> autoPositionTarget_;
    bool controlsPinnedToTop_ = false;
    bool closed_ = false;
    WeakToken alive_;
};

/// Makes the burn controls for the view model, and keeps the process-wide number of the burned camera
/// window that the screen capture keeps in the picture.
class CameraBurnControllerFactory final : public CameraBurnFactory {
public:
    /// `environment` is asked for on every take, so each take sees the desktop as it is then.
    explicit CameraBurnControllerFactory(std::function<CameraBurnEnvironment()> environment);

    std::shared_ptr<CameraBurnControls> makeControls(WidgetViewModel& model) override;
    void setBurnedCameraWindowNumber(std::optional<std::uint32_t> windowNumber) override;
    /// Main thread.
    std::optional<std::uint32_t> burnedCameraWindowNumber() const { return *number_; }

private:
    std::function<CameraBurnEnvironment()> environment_;
    std::shared_ptr<std::optional<std::uint32_t>> number_ = std::make_shared<std::optional<std::uint32_t>>();
};

} // namespace qv
