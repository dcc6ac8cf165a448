#pragma once

#include "platform/async/Hop.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/CaptureDevice.h"
#include "widget/capture/ConfigurationGuard.h"
#include "widget/capture/DeviceRecordingState.h"
#include "widget/capture/DeviceSelection.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

/// Where a device controller finds its devices and keeps the user's choice, and where the recording state
/// takes its device list and selection.
struct DeviceSource {
    CaptureDeviceProvider& provider;
    UserDefaults& defaults;
    const char* preferenceKey;
    void (DeviceRecordingState::*publishDevices)(std::vector<Device>);
    void (DeviceRecordingState::*publishSelection)(Device);
};

/// What the microphone and camera controllers are alike in as actors: their strand, the hop to the main
/// executor where the recording state lives, their configuration guard, how notices and device-list changes
/// reach them, and the device list and selection they keep. `Derived` provides
/// `Task<void> selectDevice(Device, bool)` and `Task<void> selectionLeftList(Device)`. Everything but the
/// constructor and the notice callbacks runs on the strand.
template <class Derived> class DeviceActor : public std::enable_shared_from_this<Derived> {
public:
    /// Takes a changed device list: keeps it, publishes it on main, lets the controller drop a selection that
    /// left the list, then selects the saved preference or the default as chooseDevice says.
    Task<void> updateDevices(std::vector<Device> devices) {
        co_await hop(executor_);
        devices_ = devices;
        co_await publish(source_.publishDevices, devices);
        Derived& self = static_cast<Derived&>(*this);
        if (hasSelection() && !isListed(devices, selectedDevice_.id)) {
            co_await self.selectionLeftList(selectedDevice_);
        }
        const auto preferred = source_.defaults.stringValue(source_.preferenceKey);
        if (auto choice = chooseDevice(devices, preferred, hasSelection(), source_.provider)) {
            co_await self.selectDevice(std::move(choice->device), choice->savePreference);
        }
    }

protected:
    /// `shownGuard`, when given, mirrors the guard for the controller's observers.
    DeviceActor(Executor& underlying, Executor& mainExecutor, std::string label, DeviceSource source,
                std::shared_ptr<DeviceRecordingState> recordingState, Observable<bool>* shownGuard = nullptr)
        : executor_(underlying, std::move(label)), mainExecutor_(mainExecutor), source_(source),
          recordingState_(std::move(recordingState)), guard_(executor_, shownGuard) {}

    Task<void> onMain(std::function<void()> work) {
        co_await hop(mainExecutor_);
        work();
    }

    /// Hands `value` to `setter` of the recording state on the main executor.
    template <class T>
    Task<void> publish(void (DeviceRecordingState::*setter)(T), std::type_identity_t<T> value) {
        // Named, not a temporary in the co_await: g++ 12 mis-copies those into the frame.
        std::function<void()> work = [state = recordingState_, setter, value = std::move(value)] {
            (state.get()->*setter)(value);
        };
        co_await onMain(work);
    }

    /// Makes `device` the selection: kept here, shown in the controller's state and published on main.
    Task<void> adoptSelection(Device device) {
        selectedDevice_ = device;
        static_cast<Derived&>(*this).state_.selectedDevice.set(device);
        co_await publish(source_.publishSelection, std::move(device));
    }

    // Runs `body` on the strand unless the controller is gone by then.
    void enter(std::function<Task<void>(std::shared_ptr<Derived>)> body) {
        detachWeak(executor_, this->weak_from_this(), std::move(body));
    }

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
    void startDiscovery() {
        onStrand_.check();
        discovering_ = true;
        std::weak_ptr<Derived> weak = this->weak_from_this();
        cancellables_.push_back(source_.provider.observeDevices([weak](const CaptureDeviceList& devices) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            std::vector<Device> list = selectableDevices(devices);
            self->enter([list](std::shared_ptr<Derived> controller) -> Task<void> {
                co_await controller->updateDevices(list);
            });
        }));
    }

    void stopDiscovery() {
        onStrand_.check();
        cancellables_.clear();
        discovering_ = false;
    }

    bool hasSelection() const { return selectedDevice_.id != Device::none.id; }

    Task<bool> fetchAccess() { return qv::fetchAccess(source_.provider); }

    SerialExecutor executor_;
    // Debug builds stop when the controller's state is touched off its strand.
    SequenceChecker onStrand_{executor_};
    Executor& mainExecutor_;
    DeviceSource source_;
    std::shared_ptr<DeviceRecordingState> recordingState_;
    std::vector<Device> devices_;          // as last published, the none device last
    Device selectedDevice_ = Device::none; // the none device when there is none
    bool discovering_ = false;
    std::vector<ObserverToken> cancellables_; // the device-list subscription
    // Declared after the strand it resumes waiters on, so it never outlives it.
    ConfigurationGuard guard_;
};

} // namespace qv
