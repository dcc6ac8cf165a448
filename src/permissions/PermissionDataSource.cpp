/*
 * Turns the answers of a PermissionProbe into four observable statuses and keeps two persisted
 * flags about the first run. create() fills the statuses, and refreshStatuses() derives them
 * again, either on demand or from the background loop. Screen, camera and accessibility are asked
 * directly on the calling thread, while the microphone goes through a coroutine that asks on
 * another executor and returns to the main one to store its answer. The two request coroutines
 * also move to the main executor before touching any state.
 */
#include "permissions/PermissionDataSource.h"

#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Sleep.h"
#include "platform/async/ThreadPool.h"
#include "platform/desktop/URLOpener.h"

#include <stdexcept>

namespace qv {

std::shared_ptr<PermissionDataSource> PermissionDataSource::create(Dependencies dependencies) {
    return create(std::move(dependencies), InitialStatuses{});
}

std::shared_ptr<PermissionDataSource> PermissionDataSource::create(Dependencies dependencies,
                                                                   InitialStatuses initial) {
    // The statuses are filled here and not in the constructor because refreshMicrophone() calls
    // weak_from_this(), which yields a usable pointer only once a shared_ptr owns the object.
    std::shared_ptr<PermissionDataSource> source(new PermissionDataSource(std::move(dependencies)));
    // value_or() evaluates its argument first, so the probe is asked even when a status is given.
    // The microphone below is asked only when none is given, and until its answer arrives the
    // status stays notRequested.
    source->screenStatus.set(initial.screen.value_or(source->deriveScreen()));
    source->cameraStatus.set(initial.camera.value_or(source->probe_.cameraAuthorization()));
    if (initial.microphone) {
        source->microphoneStatus.set(*initial.microphone);
    } else {
        source->refreshMicrophone();
    }
    source->accessibilityStatus.set(initial.accessibility.value_or(source->deriveAccessibility(false)));
    return source;
}

// The probe is held by reference, so a null one has to be refused while the members are
// initialised.
PermissionDataSource::PermissionDataSource(Dependencies dependencies)
    : screenStatus(PermissionStatus::notRequested), cameraStatus(PermissionStatus::notRequested),
      microphoneStatus(PermissionStatus::notRequested), accessibilityStatus(PermissionStatus::notRequested),
      probe_(dependencies.probe != nullptr
                 ? *dependencies.probe
                 : throw std::invalid_argument("PermissionDataSource needs a probe")),
      defaults_(dependencies.defaults != nullptr ? *dependencies.defaults : UserDefaults::standard()),
      clock_(dependencies.clock),
      probeExecutor_(dependencies.probeExecutor != nullptr ? dependencies.probeExecutor : &ThreadPool::io()),
      openURL_(std::move(dependencies.openURL)) {
    if (!openURL_) {
        openURL_ = [](const std::string& url) {
            URLOpener::shared().open(url);
        };
    }
    permissionScreenWasShown_.set(defaults_.boolValue(kPermissionScreenWasShownKey).value_or(false));
}

// Cancels only a check handed over through setBackgroundCheckTimer(). Any other running check ends
// by itself when its weak pointer no longer locks.
PermissionDataSource::~PermissionDataSource() {
    if (backgroundCheckTimer_) {
        backgroundCheckTimer_->cancel();
    }
}

PermissionStatus PermissionDataSource::deriveScreen() {
    return probe_.screenCaptureAllowed() ? PermissionStatus::granted : PermissionStatus::notRequested;
}

PermissionStatus PermissionDataSource::deriveAccessibility(bool prompt) {
    return probe_.accessibilityTrusted(prompt) ? PermissionStatus::granted : PermissionStatus::notRequested;
}

bool PermissionDataSource::permissionScreenWasShownToUser() const {
    return permissionScreenWasShown_.get();
}

void PermissionDataSource::setPermissionScreenWasShownToUser(bool shown) {
    // Saved before observers are told, so an observer that reads the defaults finds the new value.
    defaults_.set(kPermissionScreenWasShownKey, shown);
    permissionScreenWasShown_.set(shown);
}

ObserverToken
PermissionDataSource::observePermissionScreenWasShownToUser(std::function<void(const bool&)> observer) {
    return permissionScreenWasShown_.observe(std::move(observer));
}

bool PermissionDataSource::hasAlreadyRequestedScreenPermission() const {
    // Stored as a number, as the flag always was; a Boolean written by hand reads the same.
    if (auto number = defaults_.integerValue(kHasAlreadyRequestedScreenKey)) {
        return *number != 0;
    }
    return defaults_.boolValue(kHasAlreadyRequestedScreenKey).value_or(false);
}

bool PermissionDataSource::requiredPermissionsGranted() const {
    return permissionScreenWasShownToUser() && screenStatus.get() == PermissionStatus::granted &&
           accessibilityStatus.get() == PermissionStatus::granted;
}

std::vector<ObserverToken> PermissionDataSource::observeRequiredPermissions(std::function<void()> onChange) {
    // The three observers share one function object, so state kept inside the callback is not
    // split into three copies. The callback must not be empty, since it is called without a test.
    auto shared = std::make_shared<std::function<void()>>(std::move(onChange));
    std::vector<ObserverToken> tokens;
    tokens.push_back(permissionScreenWasShown_.observe([shared](const bool&) { (*shared)(); }));
    tokens.push_back(screenStatus.observe([shared](const PermissionStatus&) { (*shared)(); }));
    tokens.push_back(accessibilityStatus.observe([shared](const PermissionStatus&) { (*shared)(); }));
    return tokens;
}

void PermissionDataSource::refreshStatuses() {
    screenStatus.set(deriveScreen());
    cameraStatus.set(probe_.cameraAuthorization());
    refreshMicrophone();
    accessibilityStatus.set(deriveAccessibility(false));
}

// Asking the sound server takes a connection to it, and its client library is loaded only once the launch has
// drawn its first window: the main thread does not wait for either.
void PermissionDataSource::refreshMicrophone() {
    // Nobody holds this task, so it carries a weak pointer and does not prolong the source's life.
    // The number it carries is the count after this asking.
    detach(MainExecutor::get(), askMicrophone(weak_from_this(), ++microphoneAskings_, &probe_, probeExecutor_));
}

Task<void> PermissionDataSource::askMicrophone(std::weak_ptr<PermissionDataSource> weak, std::uint64_t asking,
                                               PermissionProbe* probe, Executor* on) {
    co_await hop(*on);
    // Spares the sound server a question whose answer nobody would receive.
    if (weak.expired()) {
        co_return;
    }
    const PermissionStatus status = probe->microphoneAuthorization();
    co_await onMain();
    // An earlier asking that answers late does not undo a later one.
    if (const auto source = weak.lock(); source && source->microphoneAskings_ == asking) {
        source->microphoneStatus.set(status);
    }
}

Task<void> PermissionDataSource::requestScreenPermission() {
    // Keeps the source alive while the coroutine is suspended for the hop.
    auto self = shared_from_this();
    co_await onMain();
    if (screenStatus.get() == PermissionStatus::rejected) {
        openURL_(std::string(kScreenCaptureSettingsURL));
        // Leaves before the flag is written, so this path does not count as the first request.
        co_return;
    }
    // With no flag stored, the first call reaches the probe and stores 1; the next call reads 1
    // and opens the settings pane instead.
    if (hasAlreadyRequestedScreenPermission()) {
        openURL_(std::string(kScreenCaptureSettingsURL));
    } else {
        probe_.requestScreenCapture();
    }
    screenStatus.set(PermissionStatus::notRequested);
    defaults_.set(kHasAlreadyRequestedScreenKey, std::int64_t{1});
    defaults_.synchronize();
}

Task<void> PermissionDataSource::requestAccessibilityPermission() {
    auto self = shared_from_this();
    co_await onMain();
    probe_.accessibilityTrusted(true);
    // The stored status comes from this second query, not from the one above, whose answer is
    // discarded.
    accessibilityStatus.set(deriveAccessibility(true));
}

// Each call starts a separate loop and does not store its handle; pass the handle to
// setBackgroundCheckTimer() to have the destructor cancel it.
TaskHandle<void> PermissionDataSource::startBackgroundCheck() {
    Clock* clock = clock_ != nullptr ? clock_ : &Clock::current();
    return spawn(MainExecutor::get(), backgroundCheck(weak_from_this(), clock));
}

void PermissionDataSource::setBackgroundCheckTimer(std::optional<TaskHandle<void>> timer) {
    backgroundCheckTimer_ = std::move(timer);
}

Task<void> PermissionDataSource::backgroundCheck(std::weak_ptr<PermissionDataSource> weak, Clock* clock) {
    for (;;) {
        if (isCancelled()) {
            co_return;
        }
        // The strong pointer lives only inside this if statement. Held across the sleep, it would
        // keep the source alive for as long as the loop runs.
        if (auto source = weak.lock()) {
            source->refreshStatuses();
        } else {
            co_return;
        }
        try {
            co_await sleepFor(*clock, kBackgroundCheckInterval);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

} // namespace qv
