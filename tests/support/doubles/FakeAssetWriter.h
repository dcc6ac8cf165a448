#pragma once

#include "platform/media/AssetWriter.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qv {

/// A scripted AssetWriter for the recorders' tests. It encodes nothing: it records what it is asked, answers
/// with the statuses, readiness and failures scripted on it, and delivers the segments a test hands it.
///
/// - startWriting() moves to writing, or to failed with the scripted error (failStartWriting), or leaves the
///   status where it is (stayUnknownOnStart).
/// - Inputs' readiness follows setReadyForMoreMediaData (default true); appends are recorded while the writer
///   is writing and the input ready, and refused otherwise.
/// - fail(error) moves to failed at any time.
/// - deliverSegment() calls the delegate on the caller's thread, as the writer's thread would.
/// - finishWriting(): delivers the segments queued with queueSegmentOnFinish(), sets completed and calls the
///   completion, on the caller's thread; with holdFinish(true) it waits for releaseFinish() instead, which
///   then does the same on its caller's thread (a writer that takes its time to drain).
class FakeAssetWriter : public AssetWriter {
public:
    struct Segment {
        Bytes data;
        AssetSegmentType type = AssetSegmentType::separable;
        std::optional<AssetSegmentReport> report;
    };

    FakeAssetWriter() = default;

    // Scripting.
    void failStartWriting(Error error);
    void stayUnknownOnStart(bool value);
    void setCanAddInputs(bool value);
    void setReadyForMoreMediaData(bool value);
    void fail(Error error);
    void setStatus(AssetWriterStatus status);
    void deliverSegment(Bytes data, AssetSegmentType type, std::optional<AssetSegmentReport> report);
    void queueSegmentOnFinish(Segment segment);
    void holdFinish(bool value);
    /// Completes a held finish; false when none is waiting.
    bool releaseFinish();

    // Observation.
    std::vector<SampleBuffer> appendedSamples() const;
    int startWritingCalls() const;
    std::optional<MediaTime> sessionStartTime() const;
    int finishWritingCalls() const;
    bool inputMarkedAsFinished() const;
    bool cancelled() const;
    bool isFinishHeld() const;

    // AssetWriter.
    AssetWriterStatus status() const override;
    std::optional<Error> error() const override;
    bool canAdd(const AssetWriterInput& input) const override;
    void add(std::shared_ptr<AssetWriterInput> input) override;
    bool startWriting() override;
    void startSession(MediaTime sourceTime) override;
    void finishWriting(std::function<void()> completion) override;
    void cancelWriting() override;

private:
    class FakeSink;
    void completeFinish(std::function<void()> completion);

    mutable std::mutex mutex_;
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
    std::optional<Error> error_;
    std::optional<Error> startError_;
    bool stayUnknownOnStart_ = false;
    bool canAdd_ = true;
    bool ready_ = true;
    std::vector<SampleBuffer> appended_;
    int startWritingCalls_ = 0;
    std::optional<MediaTime> sessionStartTime_;
    int finishWritingCalls_ = 0;
    bool inputFinished_ = false;
    bool cancelled_ = false;
    bool holdFinish_ = false;
    std::deque<Segment> finishSegments_;
    std::function<void()> heldCompletion_;
    bool hasHeldCompletion_ = false;
};

} // namespace qv
