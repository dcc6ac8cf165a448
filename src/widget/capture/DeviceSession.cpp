/*
 * Changes the inputs of a capture session and brings a running session to a stop without waiting
 * for it forever. The input helpers work inside a configuration the caller has begun, and only
 * addInputAndCommit ends it. stopWithinBound sends each session call through the queue and pauses
 * on the clock in between.
 */
#include "widget/capture/DeviceSession.h"

#include "platform/async/RunBlocking.h"
#include "platform/async/Sleep.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

// Together these bound the pauses: 50 checks of 100 ms make 5 s, with the time spent on the queue
// on top.
constexpr Clock::Duration kStopStep = 100ms;
constexpr int kStopChecks = 50;

} // namespace

void addInputAndCommit(CaptureSession& session, const std::shared_ptr<CaptureInput>& input,
                       const Error& refusal) {
    if (!session.canAddInput(input)) {
        // Committed before the throw too, or the caller's configuration would stay open.
        session.commitConfiguration();
        throw refusal;
    }
    session.addInput(input);
    session.commitConfiguration();
}

void removeDeviceInputs(CaptureSession& session, MediaType type) {
    for (const auto& existing : session.inputs()) {
        // Inputs that are no device inputs cast to null and stay in the session.
        auto deviceInput = std::dynamic_pointer_cast<CaptureDeviceInput>(existing);
        if (deviceInput && deviceInput->device()->hasMediaType(type)) {
            session.removeInput(existing);
        }
    }
}

Task<void> stopWithinBound(SerialQueue& queue, Clock& clock, std::shared_ptr<CaptureSession> session) {
    auto stop = [session] {
        if (session->isRunning()) {
            session->stopRunning();
        }
    };
    co_await runBlocking(queue, std::move(stop));
    auto stillRunning = [session] {
        return session->isRunning();
    };
    for (int check = 0; check < kStopChecks; ++check) {
        // Checked before each pause, so a session that has already stopped costs no wait.
        const bool running = co_await runBlocking(queue, stillRunning);
        if (!running) {
            break;
        }
        co_await pause(clock, kStopStep);
    }
}

// Swallowing the cancellation lets the loop in stopWithinBound go on checking; other exceptions
// pass through.
Task<void> pause(Clock& clock, Clock::Duration duration) {
    try {
        co_await sleepFor(clock, duration);
    } catch (const CancellationError&) {
    }
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace qv
