/*
 * Fans samples out to registered outputs, each on its own queue, and keeps the filter and
 * configuration in force. A sample passed to deliver() is matched by type against the
 * registrations, then posted to each match's queue, where the output is called. One mutex guards
 * registrations, filter, configuration and delegate, and it is released before samples are posted
 * or the delegate is told. Per-registration counters of unfinished deliveries limit how many
 * screen samples can pile up.
 */
#include "platform/capture/CaptureStream.h"

#include <algorithm>

namespace qv {

// An attachment of another type than int64 counts as none. The number is not checked against the
// enumerators, so 9 would come back as a FrameStatus without a name.
std::optional<FrameStatus> frameStatus(const SampleBuffer& sample) {
    const auto value = sample.sampleAttachment(kFrameInfoStatus);
    if (!value || !std::holds_alternative<std::int64_t>(*value)) {
        return std::nullopt;
    }
    return static_cast<FrameStatus>(std::get<std::int64_t>(*value));
}

std::string_view captureStreamErrorCodeName(std::int64_t code) {
    switch (static_cast<CaptureStreamErrorCode>(code)) {
    case CaptureStreamErrorCode::userDeclined:
        return "userDeclined";
    case CaptureStreamErrorCode::failedToStart:
        return "failedToStart";
    case CaptureStreamErrorCode::attemptToStartStreamState:
        return "attemptToStartStreamState";
    case CaptureStreamErrorCode::attemptToStopStreamState:
        return "attemptToStopStreamState";
    case CaptureStreamErrorCode::attemptToUpdateFilterState:
        return "attemptToUpdateFilterState";
    case CaptureStreamErrorCode::invalidParameter:
        return "invalidParameter";
    case CaptureStreamErrorCode::noCaptureSource:
        return "noCaptureSource";
    case CaptureStreamErrorCode::systemStoppedStream:
        return "systemStoppedStream";
    }
    // Reached by codes without a case: the switch has no default, and the enum's fixed underlying
    // type makes casting any int64 to it well defined.
    return "unknown";
}

Error captureStreamError(CaptureStreamErrorCode code, std::string description) {
    return Error(std::string(kCaptureStreamErrorDomain), static_cast<std::int64_t>(code),
                 std::move(description));
}

CaptureStream::CaptureStream(ContentFilter filter, StreamConfiguration configuration,
                             std::weak_ptr<StreamDelegate> delegate)
    : filter_(std::move(filter)), configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}

CaptureStream::~CaptureStream() = default;

void CaptureStream::addStreamOutput(const std::shared_ptr<StreamOutput>& output, StreamOutputType type,
                                    Executor& queue) {
    std::lock_guard lock(mutex_);
    // Expired outputs lock to null, so they never match a live one. The same output may register
    // once per type.
    const bool known = std::any_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
        return r.type == type && r.output.lock() == output;
    });
    if (!output || known) {
        throw captureStreamError(CaptureStreamErrorCode::invalidParameter,
                                 output ? "The output is already registered for this type"
                                        : "No output given");
    }
    // The counter is shared with queued deliveries, so it outlives the registration if the output
    // is removed meanwhile.
    registrations_.push_back({output, type, &queue, std::make_shared<std::atomic<int>>(0)});
}

void CaptureStream::removeStreamOutput(const std::shared_ptr<StreamOutput>& output, StreamOutputType type) {
    std::lock_guard lock(mutex_);
    // Deliveries already queued hold their own weak reference and still reach the output if it is
    // alive.
    std::erase_if(registrations_,
                  [&](const Registration& r) { return r.type == type && r.output.lock() == output; });
}

StreamConfiguration CaptureStream::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

ContentFilter CaptureStream::contentFilter() const {
    std::lock_guard lock(mutex_);
    return filter_;
}

void CaptureStream::setConfiguration(StreamConfiguration configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
}

void CaptureStream::setContentFilter(ContentFilter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

void CaptureStream::deliver(const SampleBuffer& sample, StreamOutputType type) {
    std::vector<Registration> targets;
    int depth = 0;
    {
        std::lock_guard lock(mutex_);
        // A queueDepth of 0 becomes 1 and 12 becomes 8, so at least one screen sample can always
        // be pending.
        depth = std::clamp(configuration_.queueDepth, 1, 8);
        for (const Registration& r : registrations_) {
            if (r.type == type) {
                targets.push_back(r);
            }
        }
    }
    const std::weak_ptr<CaptureStream> weakSelf = weak_from_this();
    for (const Registration& r : targets) {
        // With a depth of 3, a fourth screen sample is dropped while three are unfinished. Audio
        // is never dropped here. Drops count per output: one sample refused by two outputs adds
        // two.
        if (type == StreamOutputType::screen && r.pending->load() >= depth) {
            dropped_.fetch_add(1);
            continue;
        }
        r.pending->fetch_add(1);
        r.queue->post([weakSelf, output = r.output, pending = r.pending, sample, type] {
            const auto self = weakSelf.lock();
            const auto receiver = output.lock();
            if (self && receiver) {
                receiver->stream(*self, sample, type);
            }
            // Counted until the output is done with it: a slow output holds the stream back.
            pending->fetch_sub(1);
        });
    }
}

void CaptureStream::reportStop(const std::optional<Error>& error) {
    std::shared_ptr<StreamDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    // Called without the mutex, which is not recursive, so the delegate may call configuration()
    // or removeStreamOutput() on the stream.
    if (delegate) {
        delegate->streamDidStopWithError(*this, error);
    }
}

} // namespace qv
