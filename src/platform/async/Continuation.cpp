/*
 * Keeps a process-wide count of extra continuation resumes: each report adds one and writes the
 * label to stderr, and the count can be read from any thread.
 */
#include "platform/async/Continuation.h"

#include <cstdio>

namespace qv {

namespace {
std::atomic<std::size_t> misuseCount{0};
}

std::size_t continuationMisuseCount() noexcept {
    return misuseCount.load(std::memory_order_acquire);
}

namespace detail {
void reportContinuationMisuse(const std::string& label) noexcept {
    misuseCount.fetch_add(1, std::memory_order_acq_rel);
    std::fprintf(stderr, "qv: continuation '%s' resumed more than once; the extra resume is ignored\n",
                 label.c_str());
}
} // namespace detail

} // namespace qv
