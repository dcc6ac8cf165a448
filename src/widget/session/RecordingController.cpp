/*
 * Builds the recording controller, ties it to the project state and the sample sink, and supplies
 * the pieces its operations share: the clock, the sleep preventer, the recorder callbacks and the
 * target's geometry. Setup has two stages, because the callbacks need a weak reference that exists
 * only once a shared_ptr owns the object. Queries that read strand state hop to the strand first,
 * while helpers that call onStrand_.check() expect to be there already. Code running elsewhere
 * goes through the atomic mirrors, the tick stream or the locked compositor.
 */
#include "widget/session/RecordingController.h"

#include "core/model/ProjectState.h"
#include "core/recording/RecorderShared.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ThreadPool.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"

#include <stdexcept>

namespace qv {

// The power assertion service is kept by reference and used again in the destructor, so it must
// outlive the token.
RecordingActivityToken::RecordingActivityToken(PowerAssertion& powerAssertion, std::string reason)
    : powerAssertion_(powerAssertion), reason_(std::move(reason)) {
    id_ = powerAssertion_.create(kType, PowerAssertion::kLevelOn, reason_);
}

RecordingActivityToken::~RecordingActivityToken() {
    // An id of 0 stands for no assertion held, so there is nothing to give back.
    if (id_ != 0) {
        powerAssertion_.release(id_);
    }
}

namespace {

// The fallback is an argument and so is evaluated even when `given` is set. The ternaries in the
// constructor evaluate their default only when it is needed.
template <class T> T& orDefault(T* given, T& fallback) {
    return given ? *given : fallback;
}

PowerAssertion& requiredPowerAssertion(PowerAssertion* given) {
    if (!given) {
        throw std::invalid_argument("RecordingController: a power assertion service is required");
    }
    return *given;
}

} // namespace

std::shared_ptr<RecordingController> RecordingController::make(RecordingControllerDependencies dependencies) {
    // The constructor is private, which rules out std::make_shared here.
    auto controller = std::shared_ptr<RecordingController>(new RecordingController(std::move(dependencies)));
    if (controller->projectState_) {
        controller->projectState_->setDelegate(controller);
    }
    // Must follow the creation of the shared_ptr: inside the constructor weak_from_this() would be
    // empty and the callbacks would never reach the controller.
    controller->installSinkCallbacks();
    std::weak_ptr<RecordingController> weak = controller;
    detachWeak(controller->underlying_, weak, [](std::shared_ptr<RecordingController> self) -> Task<void> {
        co_await self->setUpMonitoring();
    });
    return controller;
}

RecordingController::RecordingController(RecordingControllerDependencies dependencies)
    : deps_(std::move(dependencies)),
      underlying_(orDefault<Executor>(deps_.underlying, ThreadPool::shared())),
      mainExecutor_(deps_.mainExecutor ? *deps_.mainExecutor : MainExecutor::get()),
      clock_(deps_.clock ? *deps_.clock : Clock::current()),
      defaults_(deps_.defaults ? *deps_.defaults : UserDefaults::standard()),
      notificationCenter_(deps_.notificationCenter ? *deps_.notificationCenter
                                                   : NotificationCenter::defaultCenter()),
      executor_(underlying_, "build.tarsel.Quorvia.RecordingController"),
      projectState_(deps_.projectState ? deps_.projectState : ProjectState::make()),
      take_(std::make_shared<Take>(underlying_)) {
    // The result is dropped because only the throw matters. Later code, such as sleepPreventer(),
    // dereferences the pointer unchecked. A throw here leaves the object unconstructed, so the
    // destructor's body does not run.
    requiredPowerAssertion(deps_.powerAssertion);
    recorderShared_ = RecorderShared::make(deps_.projectService, projectState_);
}

// The frame bridge and the sink are shared and may outlive the controller, so their streams are
// finished and their callbacks cleared explicitly. Both are optional here.
RecordingController::~RecordingController() {
    bufferPoolStatsTask_.cancel();
    recordingTask_.cancel();
    timeConsumerTask_.cancel();
    partsFlowTask_.cancel();
    timeStream_.finish();
    systemWillSleepObserver_ = ObserverToken();
    thermalStateObserver_ = ObserverToken();
    if (deps_.frameBridge) {
        deps_.frameBridge->finishFrameStreams();
    }
    if (deps_.sampleSink) {
        deps_.sampleSink->setCallbacks({});
    }
}

void RecordingController::installSinkCallbacks() {
    if (!deps_.sampleSink) {
        return;
    }
    std::weak_ptr<RecordingController> weak = weak_from_this();
    Executor* underlying = &underlying_;
    // Wraps a member function as a plain callback that starts a detached task on the underlying
    // executor, so the sink's caller does not wait for the method. Only a weak reference is
    // captured, so the sink does not keep the controller alive. The executor is captured by
    // pointer and must outlive the callbacks.
    auto mark = [weak, underlying](Task<void> (RecordingController::*method)()) {
        return [weak, underlying, method] {
            detachWeak(*underlying, weak, [method](std::shared_ptr<RecordingController> self) -> Task<void> {
                co_await ((*self).*method)();
            });
        };
    };
    RecordingSampleSinkCallbacks callbacks;
    callbacks.firstCameraFrame = mark(&RecordingController::markFirstCameraFrameReceived);
    callbacks.firstMicFrame = mark(&RecordingController::markFirstAudioFrameReceived);
    callbacks.firstScreenFrame = mark(&RecordingController::markFirstScreenFrameReceived);
    callbacks.firstSystemAudioFrame = mark(&RecordingController::markFirstSystemFrameReceived);
    callbacks.processMicMetering = [weak, underlying](SampleBuffer buffer) {
        // The buffer is moved into the task and from there into the method, which is why the
        // lambda has to be mutable.
        detachWeak(
            *underlying, weak,
            [buffer = std::move(buffer)](std::shared_ptr<RecordingController> self) mutable -> Task<void> {
                co_await self->processMicMetering(std::move(buffer));
            });
    };
    deps_.sampleSink->setCallbacks(std::move(callbacks));
}

// `self` keeps the controller alive across the hop. take_ is read only after it, so the claim
// belongs to the take that is current once the strand is reached, not the one current at the call.
Task<std::shared_ptr<RecordingManagerState>> RecordingController::currentSession() {
    auto self = shared_from_this();
    co_await hop(executor_);
    co_return take_->claim();
}

std::shared_ptr<MasterClock> RecordingController::masterClock() {
    onStrand_.check();
    if (!masterClock_) {
        masterClock_ = std::make_shared<MasterClock>(clock_);
    }
    return masterClock_;
}

SleepPreventer& RecordingController::sleepPreventer() {
    onStrand_.check();
    if (!sleepPreventer_) {
        sleepPreventer_ = std::make_unique<SleepPreventer>(*deps_.powerAssertion);
    }
    return *sleepPreventer_;
}

Task<void> RecordingController::onMain(std::function<void()> fn) {
    co_await hop(mainExecutor_);
    fn();
}

// The recorders get a reader that needs no hop, since it loads the atomic mirrors. Once the
// controller is gone it reports a default snapshot.
FragmentRecorder::GetRecordingState RecordingController::recordingStateReader() {
    std::weak_ptr<RecordingController> weak = weak_from_this();
    return [weak] {
        auto self = weak.lock();
        if (!self) {
            return RecordingStateSnapshot{};
        }
        return RecordingStateSnapshot{self->isRecordingMirror_.load(), self->isPausedMirror_.load()};
    };
}

// The take number is fixed when the writer is made, not when it ticks: a writer made in take 3
// still yields {3, seconds} after take 4 has begun, which lets the consumer tell the late value
// apart. The stream keeps just the newest tick, so a slow consumer skips values instead of
// queueing them.
FragmentRecorder::UpdateTimer RecordingController::elapsedTimeWriter() {
    std::weak_ptr<RecordingController> weak = weak_from_this();
    const std::uint64_t take = takeNumber_;
    auto stream = timeStream_;
    return [weak, take, stream](double seconds) {
        if (weak.expired()) {
            return;
        }
        stream.yield(ElapsedTick{take, seconds});
    };
}

void RecordingController::postMenuStateChanged(bool recording) {
    notificationCenter_.post(Notification{"menuStateChanged", {{"isRecording", recording}}, nullptr});
}

// Tries the crop, then the window's live frame, then the bounds in its spec, and returns the first
// one present.
Task<std::optional<Rect>> RecordingController::windowCaptureBounds() {
    auto self = shared_from_this();
    co_await hop(executor_);
    auto& screen = *deps_.screenCapture;
    const auto target = screen.captureTarget();
    if (!target || !target->isWindow()) {
        co_return std::nullopt;
    }
    const auto* window = target->asWindow();
    if (window->crop) {
        co_return window->crop;
    }
    // Reading the live frame also passes its size to the compositor, so this query has a side
    // effect: a resized window updates the point size used for annotations.
    if (auto frame = screen.currentWindowFrame()) {
        if (auto compositor = windowAnnotationCompositor_.get()) {
            compositor->updateWindowPointSize(frame->size.width, frame->size.height);
        }
        co_return frame;
    }
    if (auto spec = screen.windowSpec()) {
        co_return spec->bounds;
    }
    co_return std::nullopt;
}

FragmentRecorder::VideoFrameTransform
RecordingController::makeWindowAnnotationCompositor(double outputWidth, double outputHeight) {
    onStrand_.check();
    const auto target = deps_.screenCapture->captureTarget();
    const auto windowSpec = deps_.screenCapture->windowSpec();
    // A window captured through its display carries that display in its target and does not count
    // as plain.
    const bool plainWindow = target && target->isWindow() && !target->asWindow()->display;
    if (!plainWindow || !windowSpec || !deps_.windowAnnotationCompositorFactory) {
        // Clears a compositor left from an earlier take, so that later strokes do not go to it.
        windowAnnotationCompositor_.set(nullptr);
        return {};
    }
    auto compositor =
        deps_.windowAnnotationCompositorFactory(Size{outputWidth, outputHeight}, windowSpec->bounds.size);
    windowAnnotationCompositor_.set(compositor);
    if (!compositor) {
        return {};
    }
    // The recorder's transform does not own the compositor; windowAnnotationCompositor_ holds it
    // on the controller's side. Once it is released, frames still arriving pass through unchanged
    // instead of being dropped.
    std::weak_ptr<WindowAnnotationCompositor> weak = compositor;
    return [weak](const SampleBuffer& frame) -> std::optional<SampleBuffer> {
        if (auto alive = weak.lock()) {
            return alive->composite(frame);
        }
        return frame;
    };
}

// Does not hop to the strand, which is why the compositor sits in a Locked. Strokes sent while
// there is no compositor are discarded, not kept for the next one.
void RecordingController::updateAnnotationStrokes(const std::vector<AnnotationStroke>& strokes) {
    if (auto compositor = windowAnnotationCompositor_.get()) {
        compositor->updateStrokes(strokes);
    }
}

Task<std::optional<std::uint32_t>> RecordingController::keyDisplayId() {
    auto self = shared_from_this();
    co_await hop(executor_);
    co_return deps_.screenCapture->keyDisplayId();
}

// Asks the sink directly, without the strand, and answers false when there is no sink.
bool RecordingController::failedToDetectAudio() const {
    return deps_.sampleSink && deps_.sampleSink->failedToDetectAudio();
}

} // namespace qv
