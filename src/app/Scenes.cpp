/*
 * Builds the program's windows and keeps the main one in step with the flow state. The constructor
 * fills in default dependencies, registers the three scenes and listens for the status menu's
 * requests; startObserving then subscribes to the inputs. Each input change reaches inputChanged
 * on the main thread, which refreshes the root view and, if the flow state moved, calls
 * handleAppStateChange for the shortcuts, window level and delayed placement. Steps that come back
 * to the object from queues, notifications or views first check a handle from alive_, which the
 * destructor invalidates.
 */
#include "app/Scenes.h"

#include "app/WidgetWindowBinding.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/hotkeys/GlobalHotKeyManager.h"
#include "coreui/Environment.h"
#include "coreui/UpdateState.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/NotificationCenter.h"
#include "platform/ui/WindowLayer.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace qv {

namespace {

const QuorviaLogger& appLogger() {
    static const QuorviaLogger logger("QuorviaApp");
    return logger;
}

} // namespace

RootContent rootContent(bool isCriticalUpdate, AppState state) {
    if (isCriticalUpdate) {
        return RootContent::criticalUpdate;
    }
    switch (state) {
    case AppState::requestingPermissions:
        return RootContent::permissions;
    case AppState::requestingAuthentication:
        return RootContent::authentication;
    case AppState::widget:
        return RootContent::widget;
    }
    // Reached only by a value that no case names; it falls back to the sign-in view.
    return RootContent::authentication;
}

/// The main window's content: the root view of the moment under the environment of every view.
class Scenes::MainContent final : public QWidget {
public:
    explicit MainContent(Scenes& scenes) : scenes_(scenes) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        const auto& services = scenes.deps_.services;
        setEnvironment<UpdateManagerKey>(this, services.updateManager);
        setEnvironment<APIServiceKey>(this, services.apiService);
        setEnvironment<SQLiteServiceKey>(this, services.sqliteService);
        setEnvironment<M3U8ServiceKey>(this, services.m3u8Service);
        setEnvironment<NetworkMonitorKey>(this, services.networkMonitor);
        setEnvironment<ProjectServiceKey>(this, services.projectService);
        const WeakToken::Handle alive = scenes.alive_.weak();
        // Turns a member of Scenes into a closure for the environment. The handle is tested at
        // each call, because a view can still hold the action after the scenes have gone.
        auto action = [alive, &scenes](void (Scenes::*member)()) {
            return [alive, &scenes, member] {
                if (alive) {
                    (scenes.*member)();
                }
            };
        };
        setEnvironment<DismissPanelKey>(this, action(&Scenes::dismissPanel));
        setEnvironment<HidePanelKey>(this, action(&Scenes::hidePanel));
        setEnvironment<HidePanelFullKey>(this, action(&Scenes::hidePanelFull));
        setEnvironment<ShowPanelKey>(this, action(&Scenes::showPanel));

        new WindowAccessor(this, [this, alive](QWidget*) {
            if (!alive) {
                return;
            }
            startUpTask();
        });
        installCommands(this, scenes.commands());
        refresh();
    }

    /// Shows the root view the flow state and the updater ask for, when it is not shown already.
    void refresh() {
        const auto& updates = scenes_.deps_.services.updateManager;
        const RootContent wanted =
            rootContent(updates && updates->isCriticalUpdate().get(), scenes_.deps_.computeAppState());
        // view_ is tested too, because it turns null when the view is destroyed elsewhere or when
        // no factory made one; the same content is then built again.
        if (shown_ == wanted && view_) {
            return;
        }
        shown_ = wanted;
        // The old view goes before the new one is made, so the layout holds at most one. Deleting
        // a child widget also takes it out of its parent's layout.
        delete view_;
        view_ = scenes_.deps_.makeRootView ? scenes_.deps_.makeRootView(wanted) : nullptr;
        if (view_) {
            layout()->addWidget(view_);
        }
    }

    std::optional<RootContent> shown() const { return shown_; }

private:
    /// The queue's warm-up when the content comes on screen while the widget is the flow state; later
    /// changes of the flow state do not run it.
    void startUpTask() {
        if (scenes_.deps_.computeAppState() != AppState::widget || !scenes_.deps_.warmUpQueue) {
            return;
        }
        // The task is detached, so showing the content does not wait for the warm-up.
        detach(*scenes_.deps_.mainExecutor, scenes_.deps_.warmUpQueue());
    }

    Scenes& scenes_;
    std::optional<RootContent> shown_;
    QPointer<QWidget> view_;
};

// The defaults come first, so that the code below and the other methods can use these members
// untested. Optional ones, such as storeAppState or warmUpQueue, stay empty and are tested where
// they are used.
Scenes::Scenes(ScenesDependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.mainExecutor) {
        deps_.mainExecutor = &MainExecutor::get();
    }
    if (!deps_.clock) {
        deps_.clock = &Clock::system();
    }
    if (!deps_.findMainWindow) {
        deps_.findMainWindow = [] {
            return findWindow(WindowID::main);
        };
    }
    if (!deps_.startHotKeys) {
        deps_.startHotKeys = [] {
            GlobalHotKeyManager::shared().start();
        };
    }
    if (!deps_.stopHotKeys) {
        deps_.stopHotKeys = [] {
            GlobalHotKeyManager::shared().stop();
        };
    }
    if (!deps_.placeTopRight) {
        deps_.placeTopRight = WidgetWindowBinding::placeWidgetTopRight;
    }
    if (!deps_.placeCentered) {
        deps_.placeCentered = WidgetWindowBinding::placeWidgetCentered;
    }
    if (!deps_.showWidgetWindow) {
        deps_.showWidgetWindow = [this] {
            // With no main window to be found, one has to be made anew; a hidden one still exists
            // and only needs showing.
            if (mainWindow() == nullptr) {
                windows_.openWindow(WindowID::main);
            } else {
                showPanel();
            }
        };
    }
    // Later, on the main executor: the closed window is still being destroyed.
    const WeakToken::Handle alive = alive_.weak();
    auto auxiliaryClosed = [this, alive] {
        deps_.mainExecutor->post([this, alive] {
            if (alive) {
                auxiliaryWindowClosed();
            }
        });
    };
    // The widget window draws its own chrome; the settings and uploads windows keep the desktop's frame.
    SceneDescription widget;
    widget.id = WindowID::main;
    widget.title = "Widget";
    widget.makeContent = [this] {
        return makeMainWindowContent();
    };
    widget.frameless = true;
    widget.prepare = [this](QWidget* window) {
        if (deps_.bindMainWindow) {
            deps_.bindMainWindow(window);
        }
    };
    windows_.registerScene(std::move(widget));
    windows_.registerScene({WindowID::settings, "Settings",
                            [this]() -> QWidget* {
                                QWidget* view =
                                    deps_.makeSettingsView ? deps_.makeSettingsView() : new QWidget;
                                setEnvironment<UpdateManagerKey>(view, deps_.services.updateManager);
                                setEnvironment<APIServiceKey>(view, deps_.services.apiService);
                                setEnvironment<SQLiteServiceKey>(view, deps_.services.sqliteService);
                                auto restart = deps_.restart;
                                setEnvironment<RestartKey>(view, [restart] {
                                    if (restart) {
                                        restart();
                                    }
                                });
                                return view;
                            },
                            kAuxiliaryWindowSize, false, auxiliaryClosed});
    windows_.registerScene({WindowID::uploads, "Uploads",
                            [this]() -> QWidget* {
                                QWidget* view = deps_.makeUploadsView ? deps_.makeUploadsView() : new QWidget;
                                setEnvironment<APIServiceKey>(view, deps_.services.apiService);
                                setEnvironment<SQLiteServiceKey>(view, deps_.services.sqliteService);
                                setEnvironment<NetworkMonitorKey>(view, deps_.services.networkMonitor);
                                return view;
                            },
                            kAuxiliaryWindowSize, false, auxiliaryClosed});

    // The status menu's rows: they open the windows whether the widget window is open or closed (after a
    // take it is), so the subscriptions live as long as the scenes.
    NotificationCenter& center =
        deps_.notificationCenter ? *deps_.notificationCenter : NotificationCenter::defaultCenter();
    for (const auto& [name, id] :
         {std::pair{"OpenDebugUploads", WindowID::uploads}, std::pair{"OpenSettings", WindowID::settings}}) {
        inputs_.push_back(
            center.addObserver(name, *deps_.mainExecutor, [this, alive, id](const Notification&) {
                if (alive) {
                    windows_.openAndFocus(id, true);
                }
            }));
    }
}

// Invalidating comes first: steps already posted to the executor then find a dead handle, while
// clearing inputs_ ends the subscriptions that would post more.
Scenes::~Scenes() {
    alive_.invalidate();
    inputs_.clear();
}

QWidget* Scenes::mainWindow() const {
    return deps_.findMainWindow();
}

// The initial state is stored before any subscription, because inputChanged needs a previous state
// to compare with: without one it would switch the content but skip the reaction that goes with
// it.
void Scenes::startObserving(AppState initial) {
    lastAppState_ = initial;
    const WeakToken::Handle alive = alive_.weak();
    auto subscribe = [&](const ChangeSubscription& subscription, bool hidesWindow) {
        if (!subscription) {
            return;
        }
        // Captured by itself, so that a late callback can post without reading deps_ from scenes
        // that may be gone.
        Executor* main = deps_.mainExecutor;
        inputs_.push_back(subscription([this, alive, main, hidesWindow] {
            auto react = [this, alive, hidesWindow] {
                if (alive) {
                    inputChanged(hidesWindow);
                }
            };
            // On the main thread the change is handled before the notifier returns; from another
            // thread it is posted. Either way inputChanged runs on the main thread, and react
            // checks the handle at that moment.
            if (main->isCurrent()) {
                react();
            } else {
                main->post(react);
            }
        }));
    };
    // The flag says whether a change of flow state through this input makes the window transparent
    // first. Authentication and permissions do so; the take's activity and the critical update do
    // not.
    subscribe(deps_.observeAuthentication, true);
    subscribe(deps_.observePermissions, true);
    subscribe(deps_.observeTakeActivity, false);
    if (deps_.services.updateManager) {
        subscribe(
            [updates = deps_.services.updateManager](std::function<void()> onChange) {
                return updates->isCriticalUpdate().observe([onChange](const bool&) { onChange(); });
            },
            false);
    }
}

// Example: signing in moves the state from requestingAuthentication to widget. The opacity drops
// to 0, the contents swap their root view, lastAppState_ becomes widget, and handleAppStateChange
// schedules the step that restores the opacity 100 ms later. When a critical update is flagged
// while the state stays widget, only the refresh has an effect.
void Scenes::inputChanged(bool hidesWindow) {
    const AppState next = deps_.computeAppState();
    const std::optional<AppState> previous = lastAppState_;
    // The window turns transparent while its content switches, and only then: an input that leaves the flow
    // state as it was (a permission withdrawn during a take) must not hide the widget and its controls.
    if (previous && *previous != next && hidesWindow) {
        if (QWidget* window = mainWindow()) {
            window->setWindowOpacity(0.0);
        }
    }
    std::erase_if(contents_, [](const QPointer<QWidget>& content) { return content.isNull(); });
    // Walks a copy, because refresh runs the view factory, and a content added meanwhile would
    // invalidate iterators into contents_. The copied pointers still turn null if a content is
    // destroyed during the loop.
    for (const auto& content : std::vector<QPointer<QWidget>>(contents_)) {
        if (content) {
            // The downcast holds because only makeMainWindowContent adds to contents_.
            static_cast<MainContent*>(content.data())->refresh();
        }
    }
    if (previous && *previous != next) {
        // Recorded before the reaction runs, so that an input change raised from within it is
        // compared with the new state and does not repeat this one.
        lastAppState_ = next;
        handleAppStateChange(*previous, next);
    }
}

// Expects the root view to be switched already, as inputChanged does: the delayed step makes the
// window opaque again in its new place.
void Scenes::handleAppStateChange(AppState previous, AppState next) {
    QWidget* window = mainWindow();
    if (previous == next) {
        return;
    }
    // The delegate, the status menu and the global shortcuts follow the flow state whether or not the widget
    // window is open: only the window's own steps need the window.
    if (deps_.storeAppState) {
        deps_.storeAppState(next);
    }
    if (next == AppState::widget) {
        if (deps_.startHotKeys) {
            deps_.startHotKeys();
        }
        if (window) {
            setWindowLevel(window, WindowLevel::status);
        }
        requestNotificationPermission();
        if (window) {
            afterReshowDelay(window, deps_.placeTopRight);
        }
    } else {
        if (deps_.stopHotKeys) {
            deps_.stopHotKeys();
        }
        if (window) {
            setWindowLevel(window, WindowLevel::normal);
            afterReshowDelay(window, deps_.placeCentered);
        }
    }
}

// The clock's callback touches no widget. It only posts to the main executor, and the pointer is
// tested there, so a window destroyed during the 100 ms is skipped. Nothing here uses the Scenes
// object, so no alive handle is needed.
void Scenes::afterReshowDelay(QWidget* window, std::function<void(QWidget*)> place) {
    ExecutorRef main = deps_.mainExecutor->ref();
    QPointer<QWidget> target(window);
    deps_.clock->scheduleAfter(kReshowDelay, [main, target, place = std::move(place)] {
        main.post([target, place] {
            if (target) {
                target->setWindowOpacity(1.0);
                place(target);
            }
        });
    });
}

// The widget counts as present only when it is visible and not fully transparent. After hidePanel
// it is neither; while a change of state switches its content it is visible at opacity 0. Both
// cases lead to showWidgetWindow.
void Scenes::auxiliaryWindowClosed() {
    const QWidget* window = mainWindow();
    if (window != nullptr && window->isVisible() && window->windowOpacity() > 0.0) {
        return;
    }
    deps_.showWidgetWindow();
}

void Scenes::requestNotificationPermission() {
    if (!deps_.requestNotificationAuthorization) {
        return;
    }
    detach(*deps_.mainExecutor, [request = deps_.requestNotificationAuthorization]() -> Task<void> {
        const bool granted = co_await request();
        appLogger().warning(granted ? "[ProjectService] Notification permission granted"
                                    : "[ProjectService] Notification permission denied");
    });
}

// Works on a copy of the handlers: a window command supplied by the program is kept, and only an
// empty one gets the default that opens its window.
std::vector<CommandGroup> Scenes::commands() {
    CommandHandlers handlers = deps_.commands;
    const WeakToken::Handle alive = alive_.weak();
    auto open = [this, alive](WindowID id) {
        return [this, alive, id] {
            if (alive) {
                windows_.openAndFocus(id);
            }
        };
    };
    if (!handlers.openSettings) {
        handlers.openSettings = open(WindowID::settings);
    }
    if (!handlers.openUploads) {
        handlers.openUploads = open(WindowID::uploads);
    }
    return commandsModel(handlers, deps_.developmentBuild);
}

// Tracked in contents_ without ownership, so that inputChanged can refresh the content and prune
// it once it is destroyed.
QWidget* Scenes::makeMainWindowContent() {
    auto* content = new MainContent(*this);
    contents_.emplace_back(content);
    return content;
}

// The clean-up belongs to closing a window: with no main window it is not started at all.
void Scenes::dismissPanel() {
    QWidget* window = mainWindow();
    if (!window) {
        return;
    }
    window->close();
    if (deps_.cleanupWidget) {
        detach(*deps_.mainExecutor, deps_.cleanupWidget());
    }
}

// Opacity 0 stays with the hidden window, so a plain show would leave it invisible; showPanel and
// the delayed step after a change of state set it back to 1. hidePanelFull leaves the opacity
// alone.
void Scenes::hidePanel() {
    if (QWidget* window = mainWindow()) {
        window->setWindowOpacity(0.0);
        window->hide();
    }
}

void Scenes::hidePanelFull() {
    if (QWidget* window = mainWindow()) {
        window->setVisible(false);
        window->hide();
    }
}

void Scenes::showPanel() {
    if (QWidget* window = mainWindow()) {
        window->setWindowOpacity(1.0);
        // A window already on screen keeps its place. Only one about to be mapped needs its
        // position passed to the native window, whose handle is null until Qt has created it.
        if (!window->isVisible()) {
            if (QWindow* handle = window->windowHandle()) {
                // Mapped again with its position in its hints: a window without one is placed by the window
                // manager's own policy (the screen's corner), not where the panel stood.
                handle->setPosition(window->pos());
            }
        }
        window->show();
        // In front by its level's order, so that an alert opened on it while it was hidden stays above it.
        orderFront(window);
    }
}

} // namespace qv
