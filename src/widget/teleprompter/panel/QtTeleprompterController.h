#pragma once

// The teleprompter at run time: the one model, the floating panel that shows it, and the docker that keeps
// the widget window beside the panel.

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/WeakToken.h"
#include "platform/base/NotificationCenter.h"
#include "widget/teleprompter/TeleprompterController.h"
#include "widget/teleprompter/panel/TeleprompterPanel.h"
#include "widget/teleprompter/panel/TeleprompterView.h"

#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace qv {

class OwnWindowRegistry;
class ShortcutRegistry;
class TeleprompterModel;
class UserDefaults;
class WidgetDocker;
struct ShortcutName;

/// The process's teleprompter: shows, hides and toggles the panel for a widget view model, opens and docks
/// the widget window, publishes the panel's frame and key state in the own-window registry, keeps the panel
/// out of screen captures unless the user records the program's own windows, registers the four global
/// teleprompter shortcuts, and hands the take's notices to the model. Main thread only.
class QtTeleprompterController final : public TeleprompterController {
public:
    /// Where the panel keeps its frame between runs ("x y width height").
    static constexpr const char* kFrameKey = "windowFrame QuorviaTeleprompter";
    static constexpr const char* kIncludeOwnWindowsKey = "includeOwnWindowsInCapture";

    struct Environment {
        UserDefaults* defaults = nullptr;      // null: the standard store
        NotificationCenter* center = nullptr;  // null: the default centre
        Executor* mainExecutor = nullptr;      // required
        Clock* clock = nullptr;                // required
        OwnWindowRegistry* registry = nullptr; // null: the shared registry
        ShortcutRegistry* shortcuts = nullptr; // null: the shared registry
        /// Registers a global shortcut's action (the shared hot-key manager in the program).
        std::function<void(const ShortcutName&, std::function<void()>)> registerShortcut;
        /// The widget window ("main-window"), or null.
        std::function<QWidget*()> widgetWindow;
        /// Whether a selection window is open.
        std::function<bool()> isSelectionWindowOpen;
        /// Brings the program to the front (for a panel that takes the keys).
        std::function<void()> activateApplication;
    };

    explicit QtTeleprompterController(Environment environment);
    ~QtTeleprompterController() override;

    // TeleprompterController
    void installGlobalShortcuts(ViewModelResolver resolver) override;
    bool isVisible() const override;
    void toggle(WidgetViewModel& viewModel) override;
    void setOnVisibilityChanged(std::function<void(bool visible)> callback) override;

    /// Shows the panel, rewound to the top and stopped, beside the widget; also when it already shows.
    void show(WidgetViewModel& viewModel) override;
    /// Hides the panel when it shows.
    void hide();
    /// Lets go of the widget window (before the camera is burned into the screen video).
    void undockWidget();

    TeleprompterModel& model() { return *model_; }
    WidgetDocker& docker() { return *docker_; }
    /// The panel, made on the first show; null before.
    TeleprompterPanel* panel() const { return panel_; }

    /// The panel's frame on a first show: centred 12 points below the top of `visibleFrame`, at most 620
    /// wide (45 % of the area), 383 high.
    static QRect defaultFrame(QRect visibleFrame);
    /// `frame` made 383 high with its top edge kept, moved up so its bottom stays inside `visibleFrame`.
    static QRect normalizedHeightFrame(QRect frame, std::optional<QRect> visibleFrame);

private:
    void makePanel();
    void normalizeHeight();
    void openWidgetWindowIfClosed(WidgetViewModel& viewModel);
    void dockWidget(WidgetViewModel* viewModel);
    void updateRegistry();
    void updateKeyState();
    void applySharingType();
    void saveFrame();
    void handleShortcut(const char* action, const std::function<void(TeleprompterModel&)>& run);
    bool ensureShown(const char* action);
    void notifyVisibility();

    Environment env_;
    std::unique_ptr<TeleprompterModel> model_;
    QuorviaLogger logger_{"Teleprompter"};
    QPointer<TeleprompterPanel> panel_;
    std::vector<ObserverToken> observers_;
    std::weak_ptr<WidgetViewModel> widgetModel_;
    std::unique_ptr<WidgetDocker> docker_;
    std::function<void(bool)> onVisibilityChanged_;
    bool shortcutsInstalled_ = false;
    ViewModelResolver widgetModelResolver_;
    bool savingFrame_ = false;
    WeakToken alive_;
};

} // namespace qv
