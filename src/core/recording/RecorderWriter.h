#pragma once

// The steps of the writer's life that the video and the audio recorder share: starting it, opening its
// session and finishing it. Included by the recorders' sources only.

#include "core/foundation/QuorviaLogger.h"
#include "core/recording/SegmentHandOff.h"
#include "platform/async/Executor.h"
#include "platform/async/Hop.h"
#include "platform/async/Task.h"
#include "platform/base/Error.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/MediaTime.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

/// Starts `writer` (on the writer queue). Throws (`errorDomain`, 2) "AssetWriter is nil" without a writer and
/// (`errorDomain`, 3) "AssetWriter failed to start writing" when it is not writing afterwards; `beforeStart`,
/// when given, runs once a writer exists and may throw instead.
void startWriterOrThrow(AssetWriter* writer, std::string_view errorDomain,
                        const std::function<void()>& beforeStart = {});

/// Opens `writer`'s session at `sourceTime` (on the writer queue) and sets `isRunning` to whether it writes
/// afterwards, which it returns. A writer that is not writing (or none) leaves `isRunning` false, is logged
/// under `logTag` (also to the remote log) and reported through `handOff` under `title`, with the writer's
/// own error or else `notReady`.
bool openWriterSession(const std::shared_ptr<AssetWriter>& writer, MediaTime sourceTime,
                       std::atomic<bool>& isRunning, std::string_view logTag, const QuorviaLogger& logger,
                       const SegmentHandOff& handOff, const Error& notReady, const std::string& title);

/// Finishes the recorder's writer once and waits until every segment it delivered has been written. Segment
/// callbacks queued before the finish are handed on first; then, on the writer queue, a second finish is
/// logged and ignored, and a writer that is not writing or has had no sample only ends the recorder's run.
/// Otherwise the run ends, the input is marked finished and the writer is finished off the recorder's queues
/// (finishWriterThenDrain). The recorder is held from the writer queue on; gone by then, nothing happens.
///
/// `Recorder` befriends this and has kLogTag, logger_, assetWriter_, writerInput(), previousTime_,
/// isFinishingOrFinished_, taskExecutor_, segmentQueue_, handOff_, stopRunning() (ends the run: called once,
/// on the writer queue) and writerDrained() (after the last segment was written).
template <class Recorder>
Task<void> finishRecorderWriter(std::weak_ptr<Recorder> weak, std::shared_ptr<Executor> segmentQueue,
                                std::shared_ptr<Executor> writerQueue, std::string cause) {
    // The queues ride along: the recorder's last owner may let go while this waits on one of them, and the
    // hop on to the next must not read the freed recorder.
    co_await hop(*segmentQueue);
    co_await hop(*writerQueue);
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    Recorder& recorder = *self;
    const std::string tag(Recorder::kLogTag);
    if (recorder.isFinishingOrFinished_) {
        const std::string message = tag + " Duplicate finishAssetWriter(cause=" + cause + ") ignored";
        recorder.logger_.log(message);
        QuorviaLogger::remoteLogCapture(message);
        co_return;
    }
    const auto& writer = recorder.assetWriter_;
    if (!writer || writer->status() != AssetWriterStatus::writing || !recorder.writerInput() ||
        !recorder.previousTime_) {
        recorder.isFinishingOrFinished_ = true;
        recorder.stopRunning();
        co_return;
    }
    recorder.logger_.log(tag + " finishAssetWriter(cause=" + cause + ")");
    recorder.isFinishingOrFinished_ = true;
    recorder.stopRunning();
    if (recorder.previousTime_->seconds() < 1.0) {
        recorder.logger_.warning(fmt::format("{} Very short recording ({}s) - may produce invalid segment",
                                             tag, recorder.previousTime_->seconds()));
    }
    recorder.writerInput()->markAsFinished();
    // Wait off the recorder's own queues: the completion resumes this task from another thread, and the
    // recorder (with its queues) may be released as soon as the caller has its answer.
    std::shared_ptr<AssetWriter> finishing = writer;
    co_await hop(recorder.taskExecutor_);
    co_await finishWriterThenDrain(std::move(finishing), recorder.segmentQueue_, recorder.handOff_);
    recorder.writerDrained();
    recorder.logger_.info(tag + " Finished writing");
    recorder.handOff_->clearTracker();
}

} // namespace qv
