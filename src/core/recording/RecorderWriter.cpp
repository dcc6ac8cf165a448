/*
 * Starts a recorder's asset writer and later opens its session, judging both by the writer's
 * status afterwards. A failed start leaves as an exception, while a session that cannot open is
 * logged and passed to the hand-off, so its caller only sees false. startWriterOrThrow has to
 * succeed first, because a session is opened only on a writer that is already writing.
 */
#include "core/recording/RecorderWriter.h"

namespace qv {

void startWriterOrThrow(AssetWriter* writer, std::string_view errorDomain,
                        const std::function<void()>& beforeStart) {
    if (!writer) {
        throw Error(std::string(errorDomain), 2, "AssetWriter is nil");
    }
    if (beforeStart) {
        // An exception from here leaves before startWriting, so the writer stays unstarted.
        beforeStart();
    }
    writer->startWriting();
    if (writer->status() != AssetWriterStatus::writing) {
        throw Error(std::string(errorDomain), 3, "AssetWriter failed to start writing");
    }
}

bool openWriterSession(const std::shared_ptr<AssetWriter>& writer, MediaTime sourceTime,
                       std::atomic<bool>& isRunning, std::string_view logTag, const QuorviaLogger& logger,
                       const SegmentHandOff& handOff, const Error& notReady, const std::string& title) {
    if (writer && writer->status() == AssetWriterStatus::writing) {
        writer->startSession(sourceTime);
        isRunning.store(writer->status() == AssetWriterStatus::writing);
        return isRunning.load();
    }
    isRunning.store(false);
    const auto error = writer ? writer->error() : std::nullopt;
    // A printed status of -1 means there was no writer.
    const std::string message =
        fmt::format("{} startSession skipped: writer status {} != .writing, error: {}", logTag,
                    writer ? static_cast<int>(writer->status()) : -1, error ? error->description() : "none");
    logger.error(message);
    QuorviaLogger::remoteLogCapture(message);
    handOff.reportError(error ? *error : notReady, title);
    return false;
}

} // namespace qv
