#pragma once

// The idle controls in the widget window of a view model over the recording doubles (ViewModelWorld), on the
// manual executor and clock, with a signed-in user, a panel-menu manager, a shortcut registry and a hot-key
// listener of their own, and the window's activation and raising noted.

#include "ViewModelWorld.h"

#include "core/foundation/UserInfoProvider.h"
#include "core/hotkeys/GlobalHotKeyManager.h"
#include "coreui/WindowID.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "support/ui/QtTestApp.h"
#include "widget/menus/PanelMenuManager.h"
#include "widget/views/WidgetIdleControlsView.h"

#include <QCoreApplication>
#include <QVBoxLayout>

namespace qv::test {

class IdleControlsWorld {
public:
    explicit IdleControlsWorld(bool signedIn = true, std::shared_ptr<WidgetDisplayLocator> displays = {}) {
        world.displays = std::move(displays);
        if (signedIn) {
            users_ = UserInfoProvider::setShared(std::make_shared<FakeUserInfoProvider>(
                UserInfo{std::nullopt, std::string("ann@example.com"), std::string("user-1")}));
        } else {
            users_ = UserInfoProvider::setShared(nullptr);
        }
        manager.setNotificationCenter(&world.center);
        manager.setAnimationTime(&world.clock, &world.main);
        world.recordingState->setMicrophoneDevices({{"mic-1", "Studio Microphone"}, Device::none});
        world.recordingState->setSelectedMicrophoneDevice({"mic-1", "Studio Microphone"});
        world.recordingState->setCameraDevices(
            {{"cam-1", "Desk Camera"}, {"cam-2", "Document Camera"}, Device::none});
        world.recordingState->setSelectedCameraDevice({"cam-1", "Desk Camera"});
        world.make();
    }
    ~IdleControlsWorld() {
        manager.dismiss();
        delete view;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settleEvents();
        world.settle();
        UserInfoProvider::setShared(users_);
    }

    IdleControlsEnvironment environment() {
        IdleControlsEnvironment env;
        env.mainExecutor = &world.main;
        env.clock = &world.clock;
        env.defaults = world.defaults.get();
        env.menuManager = &manager;
        env.shortcuts = &shortcuts;
        env.hotKeys = &hotKeys;
        env.isSelectionWindowOpen = [] {
            return qv::isSelectionWindowOpen();
        };
        env.activateApplication = [this](QWidget* window) {
            fronts.push_back("activate " + window->objectName().toStdString());
        };
        env.orderFront = [this](QWidget* window) {
            fronts.push_back("orderFront " + window->objectName().toStdString());
        };
        return env;
    }

    /// Makes the controls at the bottom of the widget window and shows them.
    WidgetIdleControlsView& show() {
        QWidget* window = world.widget.get();
        auto* column = new QVBoxLayout(window);
        column->setContentsMargins(0, 0, 0, 0);
        view = new WidgetIdleControlsView(*world.model, environment(), window);
        column->addWidget(view);
        window->show();
        settleEvents();
        world.settle();
        return *view;
    }
    /// Moves the manual clock on, running what falls due on both executors.
    void advance(Clock::Duration step) {
        world.advance(step);
        settleEvents();
        world.settle();
    }
    /// Runs what is queued on both executors (a button's action runs on the Qt loop, the take's on the
    /// manual executor).
    void settle() {
        settleEvents();
        world.settle();
        settleEvents();
    }

    ViewModelWorld world;
    PanelMenuManager manager;
    ShortcutRegistry shortcuts{world.defaults};
    GlobalHotKeyManager hotKeys{world.main, world.clock, shortcuts, {}};
    std::vector<std::string> fronts;
    WidgetIdleControlsView* view = nullptr;

private:
    std::shared_ptr<const UserInfoProvider> users_;
};

} // namespace qv::test
