#include "platform/async/Spawn.h"

namespace qv::detail {

void reportDetachedFailure(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        // Ending on cancellation is an expected way for an independent task to stop.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv: detached task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "qv: detached task failed with an unknown exception\n");
    }
}

} // namespace qv::detail
