/*
 * Turns the segments an asset writer delivers into numbered files of one track. postSegment moves
 * a delivery onto the segment queue, handleSegment stores the initialization bytes or enqueues a
 * job, and runJob filters, numbers and writes the segment on the worker. The initialization
 * segment must therefore come before the first media segment. The first write that fails for good
 * sets writesStopped_, which ends the track for later jobs. At the end finishWriterThenDrain
 * finishes the writer and then lets the worker run dry.
 */
#include "core/recording/SegmentHandOff.h"

#include "core/recording/SegmentLength.h"
#include "platform/async/Continuation.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Spawn.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/statvfs.h>

namespace qv {

std::optional<AssetSegmentTrackReport> trackReport(const std::optional<AssetSegmentReport>& report,
                                                   MediaType mediaType) {
    if (!report || report->trackReports.empty()) {
        return std::nullopt;
    }
    // Two passes, so that a matching media type anywhere in the list wins over an earlier entry
    // that merely has a usable duration.
    for (const auto& track : report->trackReports) {
        if (track.mediaType == mediaType) {
            return track;
        }
    }
    for (const auto& track : report->trackReports) {
        if (track.duration.isValid() && track.duration.seconds() > 0) {
            return track;
        }
    }
    // The list is not empty here, as the first test has returned for that case.
    return report->trackReports.back();
}

std::shared_ptr<AssetWriter> makeSegmentWriter(const AssetWriterFactory& factory,
                                               std::weak_ptr<AssetWriterDelegate> delegate) {
    auto writer = factory ? factory(AssetContentType::mpeg4) : AssetWriter::create(AssetContentType::mpeg4);
    writer->setProducesCombinableFragments(false);
    writer->setShouldOptimizeForNetworkUse(true);
    writer->setOutputFileTypeProfile(FileTypeProfile::mpeg4AppleHLS);
    writer->setPreferredOutputSegmentInterval(kSegmentLengthMediaTime);
    // 1200 / 600 is 2 s, so with two-second segments the first cut falls at 4 s on the session's
    // timeline.
    writer->setInitialSegmentStartTime(MediaTime::make(1200, 600));
    writer->setDelegate(std::move(delegate));
    return writer;
}

void addInputOrLog(AssetWriter& writer, const std::shared_ptr<AssetWriterInput>& input,
                   const QuorviaLogger& logger, const std::string& logTag) {
    if (writer.canAdd(*input)) {
        writer.add(input);
        return;
    }
    logger.error(logTag + " The writer refused its " + std::string(mediaTypeName(input->mediaType())) +
                 " input; nothing will be encoded");
}

std::shared_ptr<SegmentHandOff> SegmentHandOff::make(Configuration configuration,
                                                     std::filesystem::path outputDirectory,
                                                     std::shared_ptr<RecorderShared> recorderShared,
                                                     OnError onError, Clock& clock, Executor& taskExecutor,
                                                     Executor& workerExecutor) {
    // The constructor is private, which rules out std::make_shared. The object must be owned by a
    // shared_ptr, since weak_from_this() is used for queued work.
    return std::shared_ptr<SegmentHandOff>(
        new SegmentHandOff(std::move(configuration), std::move(outputDirectory), std::move(recorderShared),
                           std::move(onError), clock, taskExecutor, workerExecutor));
}

// The logger's name is the tag without its brackets: "[FragmentRecorder]" has 18 characters, and
// substr(1, 16) leaves "FragmentRecorder". An empty tag would make substr throw. The clock and the
// task executor are kept as references and must outlive this object.
SegmentHandOff::SegmentHandOff(Configuration configuration, std::filesystem::path outputDirectory,
                               std::shared_ptr<RecorderShared> recorderShared, OnError onError, Clock& clock,
                               Executor& taskExecutor, Executor& workerExecutor)
    : configuration_(std::move(configuration)), outputDirectory_(std::move(outputDirectory)),
      logger_(configuration_.logTag.substr(1, configuration_.logTag.size() - 2)),
      recorderShared_(std::move(recorderShared)), onError_(std::move(onError)), clock_(clock),
      taskExecutor_(taskExecutor), segmentWorker_(configuration_.workerLabel, workerExecutor) {}

void SegmentHandOff::handleSegment(std::shared_ptr<const Bytes> data, AssetSegmentType type,
                                   std::optional<AssetSegmentReport> report) {
    switch (type) {
    case AssetSegmentType::initialization:
        initializationData_.set(std::move(data));
        return;
    case AssetSegmentType::separable:
        break;
    default:
        return;
    }
    const std::size_t size = data ? data->size() : 0;
    // A minimum of 0 turns the check off. With 100, a segment of 100 bytes is dropped and one of
    // 101 goes on; null data counts as 0 bytes.
    if (size <= configuration_.minimumSegmentBytes && configuration_.minimumSegmentBytes > 0) {
        logger_.error(
            fmt::format("{} ERROR: Suspiciously small segment: {} bytes - likely corrupted, dropping",
                        configuration_.logTag, size));
        return;
    }
    // The job holds the bytes and the report but only a weak reference to the hand-off, so a
    // queued job does not keep it alive and does nothing once it is gone.
    segmentWorker_.enqueue(
        [weak = weak_from_this(), data = std::move(data), report = std::move(report)]() -> Task<void> {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            co_await self->runJob(data, report);
        });
}

Task<void> SegmentHandOff::runJob(std::shared_ptr<const Bytes> data,
                                  std::optional<AssetSegmentReport> report) {
    // Read when the job runs, not when it was queued, so the job uses the initialization bytes
    // stored last.
    auto initialization = initializationData_.get();
    if (!initialization) {
        logger_.error(
            configuration_.logTag +
            " ERROR: Separable segment received before initialization data! Dropping pending segment");
        co_return;
    }
    const auto track = trackReport(report, configuration_.mediaType);
    std::optional<MediaTime> start;
    std::optional<MediaTime> duration;
    if (track) {
        start = track->earliestPresentationTimeStamp;
        duration = track->duration;
    }
    const bool accepted =
        segmentTracker_.withLock([&](auto& tracker) { return tracker.accept(start, duration); });
    if (!accepted) {
        co_return;
    }
    // A number is taken only after acceptance, so refused segments leave no gap. The index starts
    // at 0 and is raised first, giving for example screen-1.mp4, then screen-2.m4s.
    const std::int64_t number = segmentIndex_.withLock([](std::int64_t& index) { return ++index; });
    const std::string name = configuration_.prefix + std::to_string(number) + "." +
                             (number == 1 ? configuration_.firstExtension : "m4s");
    const std::filesystem::path url = outputDirectory_ / name;
    std::optional<double> seconds;
    if (duration) {
        seconds = duration->seconds();
    }
    if (number == 1 && seconds && configuration_.firstSegmentCheck) {
        configuration_.firstSegmentCheck(*seconds, *this);
    }
    if (writesStopped_.get()) {
        // Written after a lost segment, this one would leave a gap that keeps the track from completing.
        logger_.error(configuration_.logTag + " Not writing " + name +
                      ": an earlier segment of this track could not be written");
        co_return;
    }
    if (recorderShared_->isOverSegmentCap(number, url)) {
        // Nothing is written past the cap, yet the time still advances, so the flow snapshot does
        // not make a capped track look stalled.
        markSegmentWritten();
        co_return;
    }
    std::optional<Error> failure;
    try {
        // Everything is captured by value because the attempt may run more than once; each run
        // gets the same bytes, number and path.
        auto attempt = [shared = recorderShared_, url, initialization, data, seconds, number,
                        type = configuration_.typeWord] {
            return shared->writeSegment(url, initialization, data, seconds, number, type);
        };
        co_await recorderShared_->retry(3, 0.1, std::move(attempt));
    } catch (const Error& error) {
        failure = error;
    } catch (const std::exception& error) {
        // Code -1 matches none of the errno values in isDiskFullError, so a foreign exception is
        // reported under the ordinary write failure title.
        failure = Error(std::string(kPOSIXErrorDomain), -1, describeError(error));
    }
    if (!failure) {
        markSegmentWritten();
        co_return;
    }
    // Set before anything is reported. Jobs run one at a time, so the next one already sees the
    // flag and skips its write.
    writesStopped_.set(true);
    logger_.error("Error writing segment data: " + failure->description() + " file://" +
                  outputDirectory_.string() + "/");
    if (!isDiskFullError(*failure)) {
        reportError(*failure, configuration_.writeFailureTitle);
        co_return;
    }
    // The message names the parent folder, while the free space is measured on the output
    // directory itself.
    const std::filesystem::path folder = outputDirectory_.parent_path();
    std::optional<std::int64_t> freeBytes;
    struct statvfs volume {};
    if (::statvfs(outputDirectory_.c_str(), &volume) == 0) {
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks
        // of 4096 bytes are 4,096,000 bytes, shown as "4.1 MB". If statvfs fails, the value stays
        // empty and the text says "no room".
        freeBytes = static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    }
    reportError(*failure, diskFullMessage(folder, freeBytes));
}

bool isDiskFullError(const Error& error) {
    // Codes are only comparable within their domain, so an error of the recorder's own domain is
    // never tested against errno values.
    if (error.domain() == RecorderShared::kErrorDomain) {
        return error.code() == RecorderShared::kNotEnoughDiskSpaceCode;
    }
    return error.domain() == kPOSIXErrorDomain &&
           (error.code() == ENOSPC || error.code() == EDQUOT || error.code() == EFBIG);
}

std::string byteCountText(std::int64_t bytes) {
    if (bytes < 1000) {
        return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
    }
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.5 because the text is rounded: 999,600 bytes would print as "1000 KB" but
    // moves on a unit and becomes "1.0 MB".
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    // One decimal is shown only while the rounded value stays below 10: 9,940 bytes give "9.9 KB",
    // 9,960 bytes give "10 KB".
    return value < 9.95 ? fmt::format("{:.1f} {}", value, units[unit])
                        : fmt::format("{:.0f} {}", value, units[unit]);
}

std::string diskFullMessage(const std::filesystem::path& folder, std::optional<std::int64_t> freeBytes) {
    const std::string free = freeBytes ? byteCountText(*freeBytes) : std::string("no room");
    return "The disk that holds " + folder.string() + " is full (" + free +
           " free), so the recording was stopped. Everything recorded until then is kept and will upload. "
           "Free up space on this disk before you record again.";
}

void SegmentHandOff::reportError(Error error, std::optional<std::string> title) const {
    if (!onError_) {
        return;
    }
    // The task gets its own copies of the callback, error and title, so it does not depend on this
    // object living on.
    detach(taskExecutor_,
           [onError = onError_, error = std::move(error), title = std::move(title)]() -> Task<void> {
               co_await onError(error, title);
           });
}

Task<void> SegmentHandOff::finish() {
    co_await segmentWorker_.waitUntilIdle();
    co_await segmentWorker_.finish();
}

void SegmentHandOff::clearTracker() {
    segmentTracker_.withLock([](auto& tracker) { tracker.clear(); });
}

void SegmentHandOff::markFrameAccepted() {
    // Both clocks are read before the lock to keep it short, and both fields are set under it, so
    // a snapshot never pairs the date of one frame with the continuous time of another.
    Date date = now();
    Clock::ContinuousTime continuous = clock_.continuousNow();
    std::lock_guard lock(flowLock_);
    flow_.lastFrameAcceptedAt = date;
    flow_.frameAcceptedAtContinuous = continuous;
}

// Runs after a successful write and for segments past the cap; dropped, refused and failed
// segments leave the times as they were.
void SegmentHandOff::markSegmentWritten() {
    Date date = now();
    Clock::ContinuousTime continuous = clock_.continuousNow();
    std::lock_guard lock(flowLock_);
    flow_.lastSegmentWrittenAt = date;
    flow_.segmentWrittenAtContinuous = continuous;
}

void SegmentHandOff::postSegment(Executor& segmentQueue, std::weak_ptr<const void> owner, Bytes data,
                                 AssetSegmentType type, std::optional<AssetSegmentReport> report) {
    auto bytes = std::make_shared<const Bytes>(std::move(data));
    segmentQueue.post([owner = std::move(owner), weak = weak_from_this(), bytes = std::move(bytes), type,
                       report = std::move(report)] {
        // Locking both keeps the recorder and the hand-off alive until handleSegment returns; if
        // either is gone, the segment is discarded.
        const auto recorder = owner.lock();
        const auto self = weak.lock();
        if (recorder && self) {
            self->handleSegment(bytes, type, report);
        }
    });
}

FlowSnapshot SegmentHandOff::flowSnapshot() const {
    std::lock_guard lock(flowLock_);
    return flow_;
}

std::shared_ptr<Executor> recorderQueue(Executor* given, const std::string& label) {
    if (given) {
        // The empty deleter means the owner's queue is never destroyed from here, so the owner
        // must keep it alive for as long as this pointer is used.
        return std::shared_ptr<Executor>(given, [](Executor*) {});
    }
    return std::make_shared<SerialQueue>(label);
}

Task<void> finishWriterThenDrain(std::shared_ptr<AssetWriter> writer, std::shared_ptr<Executor> segmentQueue,
                                 std::shared_ptr<SegmentHandOff> handOff) {
    auto finishing = [writer, segmentQueue](Continuation<void> done) {
        // The completion holds the queue by shared_ptr, so the queue still exists when the writer
        // calls back, even if the recorder has been released.
        writer->finishWriting([segmentQueue, done] { segmentQueue->post([done] { done.resume(); }); });
    };
    co_await withContinuation<void>(std::move(finishing), "finishWriting");
    // Must come after the wait: only then have the segments posted earlier put their jobs on the
    // worker, which this call drains and closes.
    co_await handOff->finish();
}

} // namespace qv
