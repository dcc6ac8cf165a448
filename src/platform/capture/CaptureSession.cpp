/*
 * Runs the captures of a session's input devices and passes their samples to its outputs. A sample
 * goes from the device's thread through onSample() to the outputs of the same media type, and
 * deliver() puts it on the delegate's queue. Starting, stopping and input changes go through
 * serialised(), which runs them one at a time under runMutex_; mutex_ guards the fields and is
 * held only briefly. Device events move to the events_ queue first and then take the same route.
 * Notices collect in notices_ and are posted once the change is over.
 */
#include "platform/capture/CaptureSession.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "platform/capture/AudioSamples.h"

namespace qv {

// Reads back the error that failRunning() packs into its notice. A notice without that key, or
// with something other than an object under it, gives nullopt; a missing field reads as an empty
// string or 0.
std::optional<Error> captureSessionError(const Notification& notification) {
    const auto& info = notification.userInfo;
    const auto entry = info.find(kCaptureSessionErrorKey);
    if (entry == info.end() || !entry->is_object()) {
        return std::nullopt;
    }
    return Error(entry->value("domain", std::string()), entry->value("code", std::int64_t{0}),
                 entry->value("description", std::string()));
}

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::create(std::shared_ptr<CaptureDevice> device) {
    if (!device) {
        throw std::invalid_argument("CaptureDeviceInput without a device");
    }
    if (!device->isConnected()) {
        throw captureError(kCaptureErrorDeviceNotConnected,
                           "The device \"" + device->localizedName() + "\" is not connected");
    }
    return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(std::move(device)));
}

CaptureDataOutput::~CaptureDataOutput() {
    setSampleBufferDelegate(nullptr, nullptr);
}

void CaptureDataOutput::setSampleBufferDelegate(Delegate delegate, std::shared_ptr<SerialQueue> queue) {
    std::shared_ptr<Target> next;
    // Each attachment gets its own Target, with a fresh active flag and pending count, so work
    // queued for an old delegate does not count against the new one. If the delegate or the queue
    // is missing, next stays null and the call only detaches.
    if (delegate && queue) {
        next = std::make_shared<Target>();
        next->delegate = std::move(delegate);
        next->queue = std::move(queue);
    }
    std::shared_ptr<Target> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(target_, std::move(next));
        if (previous) {
            // Closures already queued share the Target and test this flag, so they skip the
            // delegate. One that has passed the test runs to its end.
            previous->active.store(false);
        }
    }
    // Released outside the lock: it may hold the last reference to a queue, whose end waits for its thread.
    previous.reset();
}

// A null queue detaches here too, since a shared_ptr that holds a null pointer tests false.
void CaptureDataOutput::setSampleBufferDelegate(Delegate delegate, SerialQueue* queue) {
    // An empty owner: the queue's life stays with whoever lent it.
    setSampleBufferDelegate(std::move(delegate),
                            std::shared_ptr<SerialQueue>(std::shared_ptr<void>(), queue));
}

void CaptureDataOutput::receive(const SampleBuffer& sample) {
    deliver(sample, false);
}

void CaptureDataOutput::deliver(const SampleBuffer& sample, bool dropWhenBusy) {
    // Posted under the lock, so a detach that returned has no delivery left on its way to the old queue.
    std::lock_guard lock(mutex_);
    if (!target_) {
        return;
    }
    // pending includes the sample being handled now, as it falls only after the delegate returns.
    // With frame 1 still in the delegate, frame 2 is dropped and dropped_ grows by 1; without
    // dropWhenBusy it would be queued.
    if (dropWhenBusy && target_->pending.load() > 0) {
        dropped_.fetch_add(1);
        return;
    }
    target_->pending.fetch_add(1);
    // Counts samples put on the queue, including those a later detach makes the closure skip.
    delivered_.fetch_add(1);
    target_->queue->async([target = target_, sample] {
        if (target->active.load()) {
            target->delegate(sample);
        }
        target->pending.fetch_sub(1);
    });
}

std::vector<CaptureAudioChannelLevel> CaptureAudioDataOutput::audioChannels() const {
    std::lock_guard lock(levelsMutex_);
    return levels_;
}

void CaptureAudioDataOutput::receive(const SampleBuffer& sample) {
    // Computed before the lock, so audioChannels() waits for no more than the move. The levels are
    // updated even when no delegate is attached.
    auto levels = channelLevels(sample);
    {
        std::lock_guard lock(levelsMutex_);
        levels_ = std::move(levels);
    }
    deliver(sample, false);
}

void CaptureVideoDataOutput::setVideoPixelFormat(std::uint32_t pixelFormat) {
    if (pixelFormat != fourCharCode("420v")) {
        throw std::invalid_argument("camera frames are delivered as 420v only");
    }
}

void CaptureVideoDataOutput::receive(const SampleBuffer& sample) {
    deliver(sample, discardLate_.load());
}

CaptureSession::CaptureSession(NotificationCenter& center)
    : center_(center), events_(std::make_unique<SerialQueue>("build.tarsel.Quorvia.CaptureSession")) {}

std::shared_ptr<CaptureSession> CaptureSession::create(NotificationCenter& center) {
    return std::shared_ptr<CaptureSession>(new CaptureSession(center));
}

CaptureSession::~CaptureSession() {
    std::map<CaptureDevice*, std::unique_ptr<CaptureSource>> sources;
    {
        std::lock_guard lock(mutex_);
        sources.swap(sources_);
    }
    // Stopped without mutex_, which a handler may need to finish. No stop notice is posted:
    // observers would be given a session that is being destroyed.
    for (auto& [device, source] : sources) {
        source->stop();
    }
    // Queued events find the session gone and do nothing.
    events_.reset();
}

// Only queues the notice. Its callers run inside serialised(), which sends it afterwards, and they
// must not hold mutex_, since it is taken here.
void CaptureSession::post(std::string_view name, nlohmann::json userInfo) {
    std::lock_guard lock(mutex_);
    notices_.push_back(Notification{std::string(name), std::move(userInfo), this});
}

void CaptureSession::postPending() {
    std::unique_lock lock(mutex_);
    if (postingNotices_) {
        return; // the thread delivering now (perhaps this one, further up) takes these too, in order
    }
    postingNotices_ = true;
    // An observer's exception leaves post(); the next delivery must not find the flag stuck.
    struct Done {
        std::unique_lock<std::mutex>& lock;
        bool& posting;
        ~Done() {
            // If center_.post() threw, the lock is still released, and the flag may only change
            // under it. Notices left in the queue wait for the next postPending().
            if (!lock.owns_lock()) {
                lock.lock();
            }
            posting = false;
        }
    } done{lock, postingNotices_};
    while (!notices_.empty()) {
        Notification notice = std::move(notices_.front());
        notices_.pop_front();
        // Observers run unlocked, so they may call the session. A notice caused by such a call
        // joins the end of the queue, and this loop sends it after the current one.
        lock.unlock();
        center_.post(notice);
        lock.lock();
    }
}

// The notices go out after runMutex_ is released, because an observer that calls startRunning() or
// stopRunning() would otherwise lock it a second time on the same thread. A return inside the
// change leaves only the lambda, so postPending() still runs.
template <class Change> void CaptureSession::serialised(Change&& change) {
    {
        std::lock_guard run(runMutex_);
        change();
    }
    postPending();
}

void CaptureSession::beginConfiguration() {
    std::lock_guard lock(mutex_);
    ++configurationDepth_;
}

void CaptureSession::commitConfiguration() {
    serialised([this] {
        {
            std::lock_guard lock(mutex_);
            // Only the outermost commit applies: with two begins, the first commit takes the depth
            // from 2 to 1 and returns, the second reaches 0 and goes on. A commit without a begin
            // is ignored and does not take the depth below 0.
            if (configurationDepth_ == 0 || --configurationDepth_ > 0) {
                return;
            }
        }
        apply();
    });
}

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureInput>& input) const {
    auto deviceInput = std::dynamic_pointer_cast<CaptureDeviceInput>(input);
    if (!deviceInput || !deviceInput->device()->isConnected()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // Allows one device per media type, so a second camera is refused while a camera input is
    // present. To switch cameras, remove the old input before adding the new one.
    return std::none_of(inputs_.begin(), inputs_.end(), [&](const auto& existing) {
        auto other = std::dynamic_pointer_cast<CaptureDeviceInput>(existing);
        return existing == input ||
               (other && other->device()->mediaType() == deviceInput->device()->mediaType());
    });
}

void CaptureSession::addInput(std::shared_ptr<CaptureInput> input) {
    if (!canAddInput(input)) {
        throw std::invalid_argument("the session cannot add this input");
    }
    serialised([&] {
        {
            std::lock_guard lock(mutex_);
            inputs_.push_back(std::move(input));
            // Inside beginConfiguration() the input is only recorded, and the outermost commit
            // opens its device.
            if (configurationDepth_ > 0) {
                return;
            }
        }
        apply();
    });
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureInput>& input) {
    serialised([&] {
        {
            std::lock_guard lock(mutex_);
            std::erase(inputs_, input);
            if (configurationDepth_ > 0) {
                return;
            }
        }
        apply();
    });
}

std::vector<std::shared_ptr<CaptureInput>> CaptureSession::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<CaptureDataOutput>& output) const {
    std::lock_guard lock(mutex_);
    return output && std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void CaptureSession::addOutput(std::shared_ptr<CaptureDataOutput> output) {
    if (!canAddOutput(output)) {
        throw std::invalid_argument("the session cannot add this output");
    }
    std::lock_guard lock(mutex_);
    // No apply() is needed: onSample() looks at outputs_ for each sample, so a running session
    // serves the new output from the next matching sample on.
    outputs_.push_back(std::move(output));
}

void CaptureSession::removeOutput(const std::shared_ptr<CaptureDataOutput>& output) {
    std::lock_guard lock(mutex_);
    // onSample() works on a copy of the list, so a sample already on its way can still reach the
    // output after this returns.
    std::erase(outputs_, output);
}

std::vector<std::shared_ptr<CaptureDataOutput>> CaptureSession::outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

bool CaptureSession::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool CaptureSession::isInterrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

std::unique_ptr<CaptureSource> CaptureSession::openSource(const std::shared_ptr<CaptureDevice>& device) {
    // The session owns the source and the source holds these handlers, so a strong reference would
    // form a cycle and keep the session alive.
    std::weak_ptr<CaptureSession> weakSelf = weak_from_this();
    CaptureDevice* key = device.get();
    CaptureSourceHandlers handlers;
    handlers.onSample = [weakSelf, key](const SampleBuffer& sample) {
        if (auto self = weakSelf.lock()) {
            self->onSample(key, sample);
        }
    };
    handlers.onEvent = [weakSelf, key](CaptureSourceEvent event, const Error* error) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        // The event is handled later on another thread, so the error is copied rather than kept as
        // a pointer that is only lent for this call.
        std::optional<Error> copy;
        if (error != nullptr) {
            copy = *error;
        }
        // Handled on the session's own queue: the device's thread must not wait for its own stop.
        self->events_->async([weakSelf, key, event, copy] {
            if (auto session = weakSelf.lock()) {
                session->onEvent(key, event, copy ? &*copy : nullptr);
            }
        });
    };
    return device->startCapture(std::move(handlers));
}

// Brings the open captures in line with the inputs; does nothing while the session is not running.
// Callers hold runMutex_, so no other change comes between picking the sources and opening them,
// but not mutex_.
void CaptureSession::apply() {
    std::vector<std::shared_ptr<CaptureDevice>> wanted;
    std::vector<std::unique_ptr<CaptureSource>> unwanted;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        for (const auto& input : inputs_) {
            if (auto deviceInput = std::dynamic_pointer_cast<CaptureDeviceInput>(input)) {
                wanted.push_back(deviceInput->device());
            }
        }
        for (auto it = sources_.begin(); it != sources_.end();) {
            // Example: with captures of A and B open and inputs for B and C, A moves to unwanted,
            // B keeps running without a gap, and wanted shrinks to C.
            const bool keep = std::any_of(wanted.begin(), wanted.end(),
                                          [&](const auto& device) { return device.get() == it->first; });
            if (keep) {
                ++it;
            } else {
                unwanted.push_back(std::move(it->second));
                it = sources_.erase(it);
            }
        }
        std::erase_if(wanted, [&](const auto& device) { return sources_.count(device.get()) != 0; });
    }
    for (auto& source : unwanted) {
        // stop() waits for running handlers, and onSample() takes mutex_, so stopping under that
        // lock could deadlock. The old captures end before new ones are opened.
        source->stop();
    }
    for (const auto& device : wanted) {
        try {
            auto source = openSource(device);
            std::lock_guard lock(mutex_);
            // Samples that arrive before this entry exists are dropped by onSample(). An event
            // reported that early is not lost, as its handling waits for runMutex_.
            sources_[device.get()] = std::move(source);
        } catch (const Error& error) {
            // One device that fails to open ends the whole session, including the captures opened
            // before it. running_ is false afterwards, which is how startRunning() learns of the
            // failure.
            failRunning(error);
            return;
        }
    }
}

void CaptureSession::startRunning() {
    serialised([this] {
        {
            std::lock_guard lock(mutex_);
            if (running_) {
                return;
            }
            running_ = true;
            interrupted_ = false;
        }
        apply();
        {
            std::lock_guard lock(mutex_);
            if (!running_) {
                return; // a device failed to open; the runtime error is queued
            }
            // Set only once the devices are open. stopSources() returns this flag, so a start that
            // failed posts the runtime error but no stop notice for a start nobody was told about.
            announced_ = true;
        }
        post(kCaptureSessionDidStartRunningNotification);
    });
}

void CaptureSession::stopRunning() {
    serialised([this] {
        if (stopSources()) {
            post(kCaptureSessionDidStopRunningNotification);
        }
    });
}

bool CaptureSession::stopSources() {
    std::map<CaptureDevice*, std::unique_ptr<CaptureSource>> sources;
    bool wasRunning = false;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        wasRunning = std::exchange(announced_, false);
        interrupted_ = false;
        // With the map emptied and running_ false under one lock, samples still arriving are
        // turned away while the captures are being stopped below.
        sources.swap(sources_);
    }
    for (auto& [device, source] : sources) {
        source->stop();
    }
    return wasRunning;
}

void CaptureSession::failRunning(const Error& error) {
    // Stops first, so observers that receive the error find isRunning() false unless something has
    // restarted the session. The error is queued ahead of the stop notice.
    const bool wasStarted = stopSources();
    post(kCaptureSessionRuntimeErrorNotification,
         {{std::string(kCaptureSessionErrorKey),
           {{"domain", error.domain()}, {"code", error.code()}, {"description", error.description()}}}});
    if (wasStarted) {
        post(kCaptureSessionDidStopRunningNotification);
    }
}

void CaptureSession::onSample(CaptureDevice* device, const SampleBuffer& sample) {
    std::vector<std::shared_ptr<CaptureDataOutput>> targets;
    {
        std::lock_guard lock(mutex_);
        // The pointer is looked up as a key before it is used, which turns away samples from a
        // capture that has just been removed or is not registered yet.
        if (!running_ || sources_.count(device) == 0) {
            return;
        }
        for (const auto& output : outputs_) {
            if (output->mediaType() == device->mediaType()) {
                targets.push_back(output);
            }
        }
    }
    // The outputs are called without mutex_, so their own locks and the level measurement do not
    // hold up the rest of the session.
    for (const auto& output : targets) {
        output->receive(sample);
    }
}

void CaptureSession::onEvent(CaptureDevice* device, CaptureSourceEvent event, const Error* error) {
    serialised([&] { handleEvent(device, event, error); });
}

void CaptureSession::handleEvent(CaptureDevice* device, CaptureSourceEvent event, const Error* error) {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || sources_.count(device) == 0) {
            return; // a late report of a capture that was already stopped
        }
    }
    switch (event) {
    case CaptureSourceEvent::runtimeError:
        failRunning(error != nullptr ? *error : captureError(kCaptureErrorDeviceFailed, "The device failed"));
        break;
    case CaptureSourceEvent::interrupted: {
        std::lock_guard lock(mutex_);
        // A repeated report finds the flag already set and posts nothing. The block ends before
        // post() because post() takes mutex_ itself; control then runs on to it within the same
        // case.
        if (std::exchange(interrupted_, true)) {
            return;
        }
    }
        post(kCaptureSessionWasInterruptedNotification);
        break;
    case CaptureSourceEvent::interruptionEnded: {
        std::lock_guard lock(mutex_);
        if (!std::exchange(interrupted_, false)) {
            return;
        }
    }
        post(kCaptureSessionInterruptionEndedNotification);
        break;
    case CaptureSourceEvent::disconnected: {
        // The provider announces the disconnection; the session just lets go of the dead capture.
        std::unique_ptr<CaptureSource> source;
        {
            std::lock_guard lock(mutex_);
            auto it = sources_.find(device);
            // The entry is certain to be there: it was checked above, and runMutex_ has kept other
            // changes out since.
            source = std::move(it->second);
            sources_.erase(it);
        }
        // running_ stays true, so the other device goes on delivering. The input stays as well, so
        // a later apply() tries to open this device again.
        source->stop();
        break;
    }
    }
}

} // namespace qv
