/*
 * Plays an asset writer from scripted state: the setters fix what later calls answer, and those
 * calls record what they were given. add() ties an input to a FakeSink, which reads and changes
 * the writer's own fields, so all of this state sits behind one mutex. The mutex is not recursive,
 * so the delegate and the completion are called with it released. A finish goes through
 * completeFinish(), either at once or, when held, from releaseFinish().
 */
#include "support/doubles/FakeAssetWriter.h"

namespace qv {

// The sink refers to its writer without owning it, so the writer must outlive every call that
// reaches the sink.
class FakeAssetWriter::FakeSink : public AssetWriterInput::Sink {
public:
    explicit FakeSink(FakeAssetWriter& writer) : writer_(writer) {}

    bool isReadyForMoreMediaData() const override {
        std::lock_guard lock(writer_.mutex_);
        return writer_.status_ == AssetWriterStatus::writing && writer_.ready_ && !writer_.inputFinished_;
    }
    bool append(const SampleBuffer& sample) override {
        std::lock_guard lock(writer_.mutex_);
        // Repeats the test of isReadyForMoreMediaData() because calling it would lock the mutex
        // twice on one thread. Under one lock, the status cannot change between the test and the
        // append.
        if (writer_.status_ != AssetWriterStatus::writing || !writer_.ready_ || writer_.inputFinished_) {
            return false;
        }
        writer_.appended_.push_back(sample);
        return true;
    }
    void markAsFinished() override {
        std::lock_guard lock(writer_.mutex_);
        // The flag belongs to the writer, so finishing one input closes every input added to it.
        writer_.inputFinished_ = true;
    }

private:
    FakeAssetWriter& writer_;
};

void FakeAssetWriter::failStartWriting(Error error) {
    std::lock_guard lock(mutex_);
    // The error stays set after use: each later startWriting() fails with it again.
    startError_ = std::move(error);
}

void FakeAssetWriter::stayUnknownOnStart(bool value) {
    std::lock_guard lock(mutex_);
    stayUnknownOnStart_ = value;
}

void FakeAssetWriter::setCanAddInputs(bool value) {
    std::lock_guard lock(mutex_);
    canAdd_ = value;
}

void FakeAssetWriter::setReadyForMoreMediaData(bool value) {
    std::lock_guard lock(mutex_);
    ready_ = value;
}

void FakeAssetWriter::fail(Error error) {
    std::lock_guard lock(mutex_);
    // Replaces any status, even completed or cancelled.
    status_ = AssetWriterStatus::failed;
    error_ = std::move(error);
}

void FakeAssetWriter::setStatus(AssetWriterStatus status) {
    std::lock_guard lock(mutex_);
    // error_ is left alone, so a failed status set this way brings no error with it.
    status_ = status;
}

void FakeAssetWriter::deliverSegment(Bytes data, AssetSegmentType type,
                                     std::optional<AssetSegmentReport> report) {
    // Runs without the mutex, so the delegate may call back into the writer. With no delegate the
    // segment is dropped.
    if (auto target = delegate()) {
        target->assetWriterDidOutputSegmentData(*this, std::move(data), type, report);
    }
}

void FakeAssetWriter::queueSegmentOnFinish(Segment segment) {
    std::lock_guard lock(mutex_);
    finishSegments_.push_back(std::move(segment));
}

void FakeAssetWriter::holdFinish(bool value) {
    std::lock_guard lock(mutex_);
    holdFinish_ = value;
}

bool FakeAssetWriter::releaseFinish() {
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        // A separate flag marks a waiting finish, since the completion itself may be empty. It is
        // cleared under the lock, so of two concurrent releases only one goes on and the other
        // gets false.
        if (!hasHeldCompletion_) {
            return false;
        }
        hasHeldCompletion_ = false;
        completion = std::move(heldCompletion_);
    }
    completeFinish(std::move(completion));
    return true;
}

std::vector<SampleBuffer> FakeAssetWriter::appendedSamples() const {
    std::lock_guard lock(mutex_);
    return appended_;
}

int FakeAssetWriter::startWritingCalls() const {
    std::lock_guard lock(mutex_);
    return startWritingCalls_;
}

std::optional<MediaTime> FakeAssetWriter::sessionStartTime() const {
    std::lock_guard lock(mutex_);
    return sessionStartTime_;
}

int FakeAssetWriter::finishWritingCalls() const {
    std::lock_guard lock(mutex_);
    return finishWritingCalls_;
}

bool FakeAssetWriter::inputMarkedAsFinished() const {
    std::lock_guard lock(mutex_);
    return inputFinished_;
}

bool FakeAssetWriter::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool FakeAssetWriter::isFinishHeld() const {
    std::lock_guard lock(mutex_);
    return hasHeldCompletion_;
}

AssetWriterStatus FakeAssetWriter::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<Error> FakeAssetWriter::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool FakeAssetWriter::canAdd(const AssetWriterInput&) const {
    std::lock_guard lock(mutex_);
    return canAdd_ && status_ == AssetWriterStatus::unknown;
}

void FakeAssetWriter::add(std::shared_ptr<AssetWriterInput> input) {
    // canAdd() takes the mutex itself, so it must not be held here. A refused input is dropped
    // silently and gets no sink.
    if (!input || !canAdd(*input)) {
        return;
    }
    input->attach(std::make_shared<FakeSink>(*this));
    addInput(std::move(input));
}

bool FakeAssetWriter::startWriting() {
    std::lock_guard lock(mutex_);
    // Counted before the outcome is known, so failed and repeated starts count too.
    ++startWritingCalls_;
    // A scripted error wins over stayUnknownOnStart_ and over the present status. Without one, a
    // second start while writing changes nothing and returns true.
    if (startError_) {
        status_ = AssetWriterStatus::failed;
        error_ = startError_;
    } else if (!stayUnknownOnStart_ && status_ == AssetWriterStatus::unknown) {
        status_ = AssetWriterStatus::writing;
    }
    return status_ == AssetWriterStatus::writing;
}

void FakeAssetWriter::startSession(MediaTime sourceTime) {
    std::lock_guard lock(mutex_);
    sessionStartTime_ = sourceTime;
}

void FakeAssetWriter::finishWriting(std::function<void()> completion) {
    {
        std::lock_guard lock(mutex_);
        ++finishWritingCalls_;
        // Only a writer that is writing can be held; a failed or cancelled one completes at once.
        if (holdFinish_ && status_ == AssetWriterStatus::writing) {
            heldCompletion_ = std::move(completion);
            hasHeldCompletion_ = true;
            return;
        }
    }
    completeFinish(std::move(completion));
}

void FakeAssetWriter::completeFinish(std::function<void()> completion) {
    std::deque<Segment> segments;
    bool writing = false;
    {
        std::lock_guard lock(mutex_);
        writing = status_ == AssetWriterStatus::writing;
        if (writing) {
            // Swapping empties the queue, so each segment is delivered once. A writer in another
            // status delivers nothing and keeps its queue, but its completion still runs.
            segments.swap(finishSegments_);
        }
    }
    for (auto& segment : segments) {
        deliverSegment(std::move(segment.data), segment.type, std::move(segment.report));
    }
    if (writing) {
        std::lock_guard lock(mutex_);
        // The delegate may have called fail() or cancelWriting() during the delivery, and that
        // status must not be overwritten with completed.
        if (status_ == AssetWriterStatus::writing) {
            status_ = AssetWriterStatus::completed;
        }
    }
    // Called last, so the completion already sees the final status.
    if (completion) {
        completion();
    }
}

void FakeAssetWriter::cancelWriting() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // A completed or failed writer keeps its status, though cancelled() turns true. A held
    // completion also stays: releaseFinish() will still run it, without delivering segments if the
    // status is now cancelled.
    if (status_ == AssetWriterStatus::writing || status_ == AssetWriterStatus::unknown) {
        status_ = AssetWriterStatus::cancelled;
    }
}

} // namespace qv
