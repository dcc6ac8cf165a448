#pragma once

#include "platform/async/Hop.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/NotificationCenter.h"
#include "platform/capture/CaptureDevice.h"
#include "widget/capture/ConfigurationGuard.h"
#include "widget/capture/DeviceSelection.h"

#include <cassert>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

/// What the microphone and camera controllers are alike in as actors: their strand, the hop to the main
/// executor where the recording state lives, their configuration guard, and how notices and device-list
/// changes reach them. `Derived` provides `Task<void> updateDevices(std::vector<Device>)`.
template <class Derived> class DeviceActor : public std::enable_shared_from_this<Derived> {
protected:
    /// `shownGuard`, when given, mirrors the guard for the controller's observers.
    DeviceActor(Executor& underlying, Executor& mainExecutor, std::string label,
                Observable<bool>* shownGuard = nullptr)
        : executor_(underlying, std::move(label)), mainExecutor_(mainExecutor),
          guard_(executor_, shownGuard) {}

    Task<void> onMain(std::function<void()> work) {
        co_await hop(mainExecutor_);
        work();
    }

    // Runs `body` on the strand unless the controller is gone by then.
    void enter(std::function<Task<void>(std::shared_ptr<Derived>)> body) {
        detachWeak(executor_, this->weak_from_this(), std::move(body));
    }

    // Debug builds stop when the controller's state is touched off its strand.
    void assertOnStrand() const noexcept { assert(executor_.isCurrent()); }

    /// An observer of `center` that calls `method` while the controller lives; `object` narrows it to one
    /// sender.
    ObserverToken observe(NotificationCenter& center, std::string_view name,
                          void (Derived::*method)(const Notification&), const void* object = nullptr) {
        std::weak_ptr<Derived> weak = this->weak_from_this();
        return center.addObserver(
            std::string(name),
            [weak, method](const Notification& notification) {
                if (auto self = weak.lock()) {
                    (self.get()->*method)(notification);
                }
            },
            object);
    }

    /// Follows the provider's device list: every change is published and selected from on the strand.
    ObserverToken followDevices(CaptureDeviceProvider& provider) {
        std::weak_ptr<Derived> weak = this->weak_from_this();
        return provider.observeDevices([weak](const CaptureDeviceList& devices) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            std::vector<Device> list = selectableDevices(devices);
            self->enter([list](std::shared_ptr<Derived> controller) -> Task<void> {
                co_await controller->updateDevices(list);
            });
        });
    }

    SerialExecutor executor_;
    Executor& mainExecutor_;
    // Declared after the strand it resumes waiters on, so it never outlives it.
    ConfigurationGuard guard_;
};

} // namespace qv
