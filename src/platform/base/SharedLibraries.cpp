#include "platform/base/SharedLibraries.h"

#include "platform/base/AsciiText.h"
#include "platform/base/Bundle.h"
#include "platform/base/LogSink.h"

#include <dlfcn.h>

namespace qv {

namespace {

// dlerror's text names the library, and the function when one is missing.
std::string lastLoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

} // namespace

SharedLibraries::SharedLibraries(std::span<const char* const> sonames) {
    for (const char* soname : sonames) {
        void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error_ = lastLoaderError();
            return;
        }
        handles_.push_back(handle);
    }
}

void* SharedLibraries::lookUp(std::size_t index, const char* name) {
    if (index >= handles_.size()) {
        return nullptr; // its library did not open, and error_ already says why
    }
    dlerror();
    void* function = dlsym(handles_[index], name);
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
