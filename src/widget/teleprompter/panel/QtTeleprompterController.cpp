/*
 * Runs the teleprompter panel's life: builds it on the first show, restores and saves its frame,
 * docks the widget window to it and forwards recording notices to the model. Showing and hiding
 * are the two paths that everything else joins, shortcuts and the docker's close callback
 * included, and both end by telling the visibility listener. Frame and key changes flow back from
 * the panel through callbacks into the own-window registry. Callbacks handed to longer-lived
 * objects carry a weak handle, which the destructor invalidates before anything is torn down.
 */
#include "widget/teleprompter/panel/QtTeleprompterController.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "platform/ui/WindowLayer.h"
#include "widget/targets/OwnWindowRegistry.h"
#include "widget/teleprompter/TeleprompterModel.h"
#include "widget/teleprompter/panel/TeleprompterPanel.h"
#include "widget/teleprompter/panel/WidgetDocker.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QThread>
#include <QVBoxLayout>

#include <cmath>

namespace qv {
namespace {

// Takes width and height rather than right() and bottom(), which QRect reports one short: a
// rectangle at x = 10 that is 100 wide has right() 109.
Rect toRect(QRect r) {
    return Rect{Point{static_cast<double>(r.x()), static_cast<double>(r.y())},
                Size{static_cast<double>(r.width()), static_cast<double>(r.height())}};
}

// Falls back from the primary screen to the first listed one. The result is empty when there is no
// screen at all, and callers must cope with that.
std::optional<QRect> mainVisibleFrame() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        return screen->availableGeometry();
    }
    const auto screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
        return screens.first()->availableGeometry();
    }
    return std::nullopt;
}

} // namespace

QtTeleprompterController::QtTeleprompterController(Environment environment) : env_(std::move(environment)) {
    if (!env_.defaults) {
        env_.defaults = &UserDefaults::standard();
    }
    if (!env_.center) {
        env_.center = &NotificationCenter::defaultCenter();
    }
    if (!env_.registry) {
        env_.registry = &OwnWindowRegistry::shared();
    }
    if (!env_.shortcuts) {
        env_.shortcuts = &ShortcutRegistry::shared();
    }
    model_ = std::make_unique<TeleprompterModel>(*env_.defaults, *env_.mainExecutor, *env_.clock);
    docker_ = std::make_unique<WidgetDocker>(*env_.mainExecutor, *env_.clock);
    docker_->log = [this](const std::string& line) {
        logger_.log(line);
    };
    const WeakToken::Handle alive = alive_.weak();
    // A widget window that closes takes the teleprompter with it, by the same path as an ordinary
    // hide.
    docker_->onWidgetClosed = [this, alive] {
        if (alive) {
            hide();
        }
    };

    // The model lives on the main thread: a notice posted there is handled inside the post, one posted
    // elsewhere is handed over.
    auto onMain = [this, alive](std::function<void()> work) {
        if (QCoreApplication::instance() &&
            QThread::currentThread() == QCoreApplication::instance()->thread()) {
            work();
        } else {
            // The work may run long after the post, so the handle is tested first: the work itself
            // uses the controller and its model.
            env_.mainExecutor->post([alive, work = std::move(work)] {
                if (alive) {
                    work();
                }
            });
        }
    };
    observers_.push_back(env_.center->addObserver(
        WidgetNotification::menuStateChanged, [this, onMain](const Notification& note) {
            // A missing or non-boolean value counts as false, so such a notice reaches the model
            // as stopped.
            const auto value = note.userInfo.find("isRecording");
            const bool recording = value != note.userInfo.end() && value->is_boolean() && value->get<bool>();
            onMain([this, recording] {
                model_->handleRecordingEvent(recording ? RecordingTransportEvent::live
                                                       : RecordingTransportEvent::stopped);
            });
        }));
    observers_.push_back(env_.center->addObserver(
        WidgetNotification::recordingTransportChanged, [this, onMain](const Notification& note) {
            const auto value = note.userInfo.find("event");
            // Here a missing, non-string or unknown event is dropped, since there is no sensible
            // default among the transport events.
            if (value == note.userInfo.end() || !value->is_string()) {
                return;
            }
            if (auto event = recordingTransportEventFromRawValue(value->get<std::string>())) {
                onMain([this, event = *event] { model_->handleRecordingEvent(event); });
            }
        }));
}

QtTeleprompterController::~QtTeleprompterController() {
    // The order matters. Invalidating the token first silences callbacks that the teardown itself
    // sets off, such as a key change while the panel dies. The observers and the docker go next,
    // then the panel. The model is a member and outlives this body, so the view inside the panel
    // never refers to a dead model. Deleting is harmless if no panel was ever made.
    alive_.invalidate();
    observers_.clear();
    docker_.reset();
    delete panel_.data();
}

bool QtTeleprompterController::isVisible() const {
    // The QPointer turns null when the panel is destroyed, so this is false both before the first
    // show and after the panel is gone.
    return panel_ && panel_->isVisible();
}

void QtTeleprompterController::setOnVisibilityChanged(std::function<void(bool)> callback) {
    onVisibilityChanged_ = std::move(callback);
}

void QtTeleprompterController::notifyVisibility() {
    if (onVisibilityChanged_) {
        onVisibilityChanged_(isVisible());
    }
}

void QtTeleprompterController::toggle(WidgetViewModel& viewModel) {
    if (!isVisible()) {
        show(viewModel);
    } else {
        hide();
    }
}

void QtTeleprompterController::show(WidgetViewModel& viewModel) {
    // Held weakly, so the teleprompter doesn't keep the view model alive; hiding refreshes its
    // exclusions only if it still exists.
    widgetModel_ = viewModel.weak_from_this();
    if (!panel_) {
        makePanel();
    }
    // The panel has to exist from here on, as the height step dereferences it. Help is closed and
    // the script restarted before the panel comes forward, so it doesn't appear in its previous
    // state.
    model_->isShowingHelp.set(false);
    model_->restart();
    normalizeHeight();
    orderFront(panel_);
    // Posted before docking, so a widget window that becomes visible during the post can be docked
    // straight away. If it isn't visible by then, docking does nothing.
    openWidgetWindowIfClosed(viewModel);
    dockWidget(&viewModel);
    // Without a script the user has to type one, so the panel takes the keys. With a script it
    // only comes to the front.
    if (!model_->hasScript()) {
        if (env_.activateApplication) {
            env_.activateApplication();
        }
        makeKeyAndOrderFront(panel_);
    }
    // The registry is updated before the exclusions are refreshed, so the refresh can find the
    // panel's current frame. Hiding keeps the same order.
    updateRegistry();
    viewModel.refreshCaptureExclusions();
    notifyVisibility();
}

void QtTeleprompterController::hide() {
    // A second hide ends here, so the listener isn't told twice and the exclusions aren't
    // refreshed for nothing.
    if (!isVisible()) {
        return;
    }
    model_->pause();
    docker_->undock();
    panel_->hide();
    env_.registry->removeFrame(kTeleprompterWindowName);
    env_.registry->setTeleprompterHasKeyFocus(false);
    if (auto viewModel = widgetModel_.lock()) {
        viewModel->refreshCaptureExclusions();
    }
    notifyVisibility();
}

void QtTeleprompterController::undockWidget() {
    docker_->undock();
}

QRect QtTeleprompterController::defaultFrame(QRect visible) {
    // For an area of 1440 by 900 at the origin, 45 % is 648, capped to 620, and x is 720 - 310 =
    // 410. For one 1000 wide the cap doesn't apply: the width is 450 and x is 275.
    const int width = std::min(static_cast<int>(std::lround(visible.width() * 0.45)), 620);
    const double midX = visible.x() + visible.width() / 2.0;
    const int x = static_cast<int>(std::lround(midX - width / 2.0));
    return QRect(x, visible.y() + 12, width, TeleprompterPanel::kHeight);
}

QRect QtTeleprompterController::normalizedHeightFrame(QRect frame, std::optional<QRect> visible) {
    if (std::abs(frame.height() - TeleprompterPanel::kHeight) <= 0.5) {
        return frame;
    }
    int y = frame.y();
    // With an area from 0 to 900, a frame at y = 600 would end at 983, so it moves up to 517. One
    // at y = 100 ends at 483 and stays. Without a known area the top edge is kept as it is.
    if (visible && y + TeleprompterPanel::kHeight > visible->y() + visible->height()) {
        y = visible->y() + visible->height() - TeleprompterPanel::kHeight;
    }
    return QRect(frame.x(), y, frame.width(), TeleprompterPanel::kHeight);
}

void QtTeleprompterController::makePanel() {
    const WeakToken::Handle alive = alive_.weak();
    auto* view = new TeleprompterView(
        *model_,
        [this, alive] {
            if (alive) {
                hide();
            }
        },
        *env_.shortcuts);

    auto* panel = new TeleprompterPanel;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout is installed on the panel, so the panel becomes the view's parent and deletes it
    // along with itself.
    layout->addWidget(view);
    // Set before the sharing type is applied, which returns early while this pointer is null.
    panel_ = panel;

    // A stopped prompter takes the keys on a click so that its script can be edited; a playing one
    // leaves them where they are.
    panel->wantsKeyOnClick = [this, alive] {
        return alive && !model_->isPlaying.get();
    };
    setWindowLevel(panel, WindowLevel::status);
    applySharingType();
    panel->escapeAction = [this, alive] {
        if (!alive || !panel_) {
            return;
        }
        // One step per press: the first closes the help, the next ends editing. Escape doesn't
        // hide the panel.
        if (model_->isShowingHelp.get()) {
            model_->isShowingHelp.set(false);
        } else if (QWidget* focused = panel_->focusWidget()) {
            // Ends text editing.
            focused->clearFocus();
        }
    };

    QRect frame;
    bool restored = false;
    if (auto saved = env_.defaults->stringValue(kFrameKey)) {
        const QStringList parts = QString::fromStdString(*saved).split(' ');
        // Only four whole numbers with a positive size are accepted: "10 20 600 383" is restored,
        // while "10 20 0 383" or a doubled space, which yields a fifth, empty part, leads to the
        // default frame. Sizes below the minimum are raised to it.
        if (parts.size() == 4) {
            bool ok[4] = {};
            const int x = parts[0].toInt(&ok[0]);
            const int y = parts[1].toInt(&ok[1]);
            const int w = parts[2].toInt(&ok[2]);
            const int h = parts[3].toInt(&ok[3]);
            if (ok[0] && ok[1] && ok[2] && ok[3] && w > 0 && h > 0) {
                frame = QRect(x, y, std::max(w, TeleprompterPanel::kMinimumWidth),
                              std::max(h, TeleprompterPanel::kMinimumHeight));
                restored = true;
            }
        }
    }
    if (!restored) {
        frame = defaultFrame(mainVisibleFrame().value_or(QRect(0, 0, 1440, 900)));
    }
    // The frame callback is attached only after this, so the initial placement isn't itself
    // written back as a saved frame.
    panel->setGeometry(frame);

    panel->onFrameChanged = [this, alive] {
        if (alive) {
            updateRegistry();
            saveFrame();
        }
    };
    panel->onKeyChanged = [this, alive] {
        if (alive) {
            updateKeyState();
        }
    };
    // Every store tells of its changes on the default centre.
    observers_.push_back(NotificationCenter::defaultCenter().addObserver(UserDefaults::kDidChangeNotification,
                                                                         [this, alive](const Notification&) {
                                                                             if (alive) {
                                                                                 applySharingType();
                                                                             }
                                                                         }));
}

void QtTeleprompterController::saveFrame() {
    // Runs on every move and resize. The flag also stops the sharing check while a write is in
    // progress.
    if (!panel_ || savingFrame_) {
        return;
    }
    const QRect frame = panel_->geometry();
    const std::string text = std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " +
                             std::to_string(frame.width()) + " " + std::to_string(frame.height());
    // An unchanged frame isn't written again, which spares the store a change notice.
    if (env_.defaults->stringValue(kFrameKey) == text) {
        return;
    }
    // Writing posts the defaults' change notice, which re-reads the sharing preference; never re-enter.
    savingFrame_ = true;
    env_.defaults->set(kFrameKey, text);
    savingFrame_ = false;
}

void QtTeleprompterController::normalizeHeight() {
    const QRect frame = panel_->geometry();
    std::optional<QRect> visible;
    if (QScreen* screen = panel_->screen() ? panel_->screen() : QGuiApplication::primaryScreen()) {
        visible = screen->availableGeometry();
    }
    const QRect normalized = normalizedHeightFrame(frame, visible);
    if (normalized != frame) {
        // The panel reports the resulting move or resize through its frame callback, so the
        // corrected frame is also published and saved.
        panel_->setGeometry(normalized);
    }
}

void QtTeleprompterController::openWidgetWindowIfClosed(WidgetViewModel& viewModel) {
    QWidget* window = env_.widgetWindow ? env_.widgetWindow() : nullptr;
    // A window that is visible but fully transparent counts as closed.
    if (window && window->isVisible() && window->windowOpacity() != 0) {
        return;
    }
    // Nothing is opened while a session is being prepared or a selection window is up; the panel
    // then shows without bringing the widget forward.
    if (viewModel.recordingState().sessionState().kind == SessionState::Kind::preparing) {
        return;
    }
    if (env_.isSelectionWindowOpen && env_.isSelectionWindowOpen()) {
        return;
    }
    logger_.log(std::string("[Teleprompter] widget is closed (in window list: ") +
                (window ? "true" : "false") + ") — opening it to dock");
    env_.center->post(WidgetNotification::openWidgetWindow);
}

void QtTeleprompterController::dockWidget(WidgetViewModel* viewModel) {
    QWidget* window = env_.widgetWindow ? env_.widgetWindow() : nullptr;
    // The window is looked up afresh, as it may have been created or closed since the last call. A
    // null view model merely skips the camera test.
    if (!panel_ || !window || !window->isVisible()) {
        return;
    }
    if (viewModel && viewModel->isCameraBurnActive.get()) {
        return;
    }
    docker_->dock(window, panel_);
}

void QtTeleprompterController::updateRegistry() {
    if (isVisible()) {
        // Replaces or removes the entry under one fixed name, so repeated calls during a drag
        // leave a single current frame.
        env_.registry->setFrame(kTeleprompterWindowName, toRect(WidgetDocker::frameOf(panel_.data())));
    } else {
        env_.registry->removeFrame(kTeleprompterWindowName);
    }
}

void QtTeleprompterController::updateKeyState() {
    env_.registry->setTeleprompterHasKeyFocus(panel_ && panel_->isActiveWindow());
}

void QtTeleprompterController::applySharingType() {
    if (!panel_ || savingFrame_) {
        return;
    }
    // The capture leaves the program's own windows out unless the user records them; the flag says which
    // the panel is.
    const bool include = env_.defaults->boolValue(kIncludeOwnWindowsKey).value_or(false);
    const char* wanted = include ? "readOnly" : "none";
    // This runs on every change of any preference, so the property is touched only when its value
    // really differs.
    if (panel_->property("sharingType").toString() != QLatin1String(wanted)) {
        panel_->setProperty("sharingType", wanted);
    }
}

bool QtTeleprompterController::ensureShown(const char* action) {
    if (isVisible()) {
        return true;
    }
    // The resolver is asked at each use, so a shortcut gets the view model of that moment. With
    // none, the action is dropped and logged.
    auto viewModel = widgetModelResolver_ ? widgetModelResolver_() : nullptr;
    if (!viewModel) {
        logger_.warning(std::string("[Teleprompter] shortcut ") + action + " ignored: no widget model");
        return false;
    }
    show(*viewModel);
    return true;
}

void QtTeleprompterController::handleShortcut(const char* action,
                                              const std::function<void(TeleprompterModel&)>& run) {
    if (!ensureShown(action)) {
        return;
    }
    // On a hidden panel the show comes first, so the action applies to the restarted script:
    // "nextSection" then counts from where the restart left it.
    run(*model_);
    logger_.log(std::string("[Teleprompter] shortcut ") + action +
                " → playing=" + (model_->isPlaying.get() ? "true" : "false") +
                " section=" + std::to_string(model_->currentSectionIndex() + 1) + "/" +
                std::to_string(model_->sectionStarts().size()) +
                " offset=" + std::to_string(static_cast<long long>(model_->offset.get())));
}

void QtTeleprompterController::installGlobalShortcuts(ViewModelResolver resolver) {
    // Only the first call counts; a later one neither registers again nor replaces the resolver.
    if (shortcutsInstalled_) {
        return;
    }
    shortcutsInstalled_ = true;
    widgetModelResolver_ = std::move(resolver);
    if (env_.registerShortcut) {
        const WeakToken::Handle alive = alive_.weak();
        // Doesn't go through the common shortcut path, because that one shows a hidden panel
        // before acting, and a toggle has to choose between showing and hiding.
        env_.registerShortcut(QuorviaShortcuts::toggleTeleprompter(), [this, alive] {
            if (!alive) {
                return;
            }
            auto viewModel = widgetModelResolver_ ? widgetModelResolver_() : nullptr;
            if (!viewModel) {
                return;
            }
            if (isVisible()) {
                hide();
            } else {
                show(*viewModel);
            }
        });
        env_.registerShortcut(QuorviaShortcuts::teleprompterPlayPause(), [this, alive] {
            if (alive) {
                handleShortcut("playPause", [](TeleprompterModel& model) {
                    // Read after the panel has been shown, so the choice follows the state that
                    // the show left behind.
                    if (model.isPlaying.get()) {
                        model.pause();
                    } else {
                        model.play();
                    }
                });
            }
        });
        env_.registerShortcut(QuorviaShortcuts::teleprompterNextSection(), [this, alive] {
            if (alive) {
                handleShortcut("nextSection", [](TeleprompterModel& model) { model.nextSection(); });
            }
        });
        env_.registerShortcut(QuorviaShortcuts::teleprompterPreviousSection(), [this, alive] {
            if (alive) {
                handleShortcut("previousSection", [](TeleprompterModel& model) { model.previousSection(); });
            }
        });
    }
    logger_.log("[Teleprompter] global shortcuts installed");
}

} // namespace qv
