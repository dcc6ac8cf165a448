#include "core/recording/SegmentWorker.h"

#include "platform/async/Continuation.h"
#include "platform/async/EscapedText.h"
#include "platform/base/Error.h"

#include <cstdio>
#include <utility>

namespace qv {

SegmentWorker::SegmentWorker(std::string label, Executor& executor) : label_(std::move(label)) {
    drainTask_ = spawn(executor, drain(jobs_, label_));
}

SegmentWorker::~SegmentWorker() {
    // The drain task holds its own copy of the stream: the queued jobs still run, then the task ends.
    jobs_.finish();
}

Task<void> SegmentWorker::drain(AsyncStream<Job> jobs, std::string label) {
    while (auto job = co_await jobs.next()) {
        try {
            co_await (*job)();
        } catch (const std::exception& error) {
            // The description may carry a file name or a reply: one line, as the log writes it.
            std::fprintf(stderr, "qv: segment worker %s: a job failed: %s\n", label.c_str(),
                         escapeControlCharacters(describeError(error)).c_str());
        } catch (...) {
            std::fprintf(stderr, "qv: segment worker %s: a job failed\n", label.c_str());
        }
    }
}

void SegmentWorker::enqueue(Job job) {
    jobs_.yield(std::move(job));
}

Task<void> SegmentWorker::waitUntilIdle() {
    auto start = [this](Continuation<void> continuation) {
        Job marker = [continuation]() -> Task<void> {
            continuation.resume();
            co_return;
        };
        // On a closed worker the marker is dropped, and with it the last copy of the continuation: the
        // waiter then resumes with ContinuationDroppedError, which means "nothing left to wait for".
        jobs_.yield(std::move(marker));
    };
    try {
        co_await withContinuation<void>(std::move(start), "waitUntilIdle()");
    } catch (const ContinuationDroppedError&) {
    }
}

Task<void> SegmentWorker::finish() {
    co_await waitUntilIdle();
    jobs_.finish();
    co_await drainTask_.value();
}

} // namespace qv
