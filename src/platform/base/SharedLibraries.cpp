/*
 * Opens shared libraries at run time, looks up their functions, and can delay the opening while a
 * launch holds loads back. The SharedLibraries constructor first waits on the process-wide hold,
 * unless told to ignore it, then opens each library in turn; lookUp() later reads from the handles
 * it kept. The first failure of either step stays in error_, and logLibraryUnavailable() writes
 * such a text to the log.
 */
#include "platform/base/SharedLibraries.h"

#include "platform/base/AsciiText.h"
#include "platform/base/Bundle.h"
#include "platform/base/LogSink.h"

#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <thread>

namespace qv {

namespace {

// dlerror's text names the library, and the function when one is missing.
std::string lastLoaderError() {
    // dlerror() returns null when nothing failed since its last call, and a std::string must not
    // be built from null.
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

struct HoldState {
    std::mutex mutex;
    std::condition_variable released;
    std::optional<std::chrono::steady_clock::time_point> until;
    std::thread::id holder;
};

HoldState& holdState() {
    static auto* state = new HoldState; // never destroyed: loads may run while statics go at exit
    return *state;
}

} // namespace

void LaunchLoadHold::hold(std::chrono::milliseconds limit) {
    HoldState& state = holdState();
    std::lock_guard lock(state.mutex);
    state.until = std::chrono::steady_clock::now() + limit;
    state.holder = std::this_thread::get_id();
}

void LaunchLoadHold::release() {
    HoldState& state = holdState();
    {
        std::lock_guard lock(state.mutex);
        state.until.reset();
    }
    state.released.notify_all();
}

void LaunchLoadHold::wait() {
    HoldState& state = holdState();
    std::unique_lock lock(state.mutex);
    if (state.until && state.holder != std::this_thread::get_id()) {
        // Copied because release() resets state.until while this thread waits with the mutex given
        // up.
        const auto until = *state.until;
        state.released.wait_until(lock, until, [&state] { return !state.until; });
    }
}

SharedLibraries::SharedLibraries(std::span<const char* const> sonames, Hold hold) {
    if (hold == Hold::wait) {
        LaunchLoadHold::wait();
    }
    for (const char* soname : sonames) {
        void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error_ = lastLoaderError();
            // Stopping here keeps each handle at the index of its soname, which lookUp() relies
            // on.
            return;
        }
        handles_.push_back(handle);
    }
}

void* SharedLibraries::lookUp(std::size_t index, const char* name) {
    if (index >= handles_.size()) {
        return nullptr; // its library did not open, and error_ already says why
    }
    // Clears any older error, so that the text read after a failed dlsym() belongs to this lookup.
    dlerror();
    void* function = dlsym(handles_[index], name);
    // Only the first failure is kept; later missing functions do not overwrite it.
    if (function == nullptr && error_.empty()) {
        error_ = lastLoaderError();
    }
    return function;
}

void logLibraryUnavailable(const char* category, const std::string& library, const std::string& error) {
    const auto subsystem =
        asciiLowercased(Bundle::main()->bundleIdentifier().value_or(std::string(kReleaseBundleId)));
    writeLog(LogLevel::error, subsystem, category, "Cannot load " + library + ": " + error);
}

} // namespace qv
