#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace qv {

/// The process-wide count of uploads in flight, which bounds how many the engine starts (5 during a take, 10
/// otherwise) and whose decrease wakes the engine's loop.
///
/// Contract
/// - increment() counts one upload and returns its Ticket. A ticket gives the count back exactly once: when
///   it is released or destroyed, whichever comes first; a moved-from or released ticket does nothing. So an
///   upload that was counted always takes its count back, on every path.
/// - decrement(): minus one, never below 0 (the clamp is part of the same atomic step); when the value before
///   the clamp is 9 or less it then posts "build.tarsel.Quorvia.uploadQueueChanged" on the default
///   notification centre (no object, synchronously on the calling thread, with no lock held), so every
///   decrement that leaves room for more uploads wakes the loop, also one from 0.
/// - reset() sets the count to 0 at once (the engine's recoveries). Uploads still in flight then give their
///   count back later; those decrements clamp at 0, so for a moment the count may be lower than the uploads
///   really in flight (and the limit may be passed briefly) until they end.
/// - Every operation is atomic (a short lock, no suspension); safe from any thread.
class UploadTracker {
public:
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        /// Gives the count back now (decrement); later calls and the destructor do nothing.
        void release();
        bool active() const noexcept { return tracker_ != nullptr; }

    private:
        friend class UploadTracker;
        explicit Ticket(UploadTracker* tracker) noexcept : tracker_(tracker) {}
        UploadTracker* tracker_ = nullptr;
    };

    UploadTracker() = default;
    UploadTracker(const UploadTracker&) = delete;
    UploadTracker& operator=(const UploadTracker&) = delete;

    /// The instance of the process: created on first use, never destroyed.
    static UploadTracker& shared();

    [[nodiscard]] Ticket increment();
    void decrement();
    std::int64_t activeUploads() const;
    void reset();

private:
    mutable std::mutex mutex_;
    std::int64_t activeUploads_ = 0;
};

} // namespace qv
