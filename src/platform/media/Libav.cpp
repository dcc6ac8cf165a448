#include "platform/media/Libav.h"

#include "platform/base/AsciiText.h"
#include "platform/base/Bundle.h"
#include "platform/base/LogSink.h"

#include <dlfcn.h>

namespace qv {

namespace {

using Sonames = std::array<const char*, kLibavLibraryCount>;
using Handles = std::array<void*, kLibavLibraryCount>;

// dlerror's text names the library, and the function when one is missing.
std::string lastLoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

// Opens the first `count` libraries of `sonames` into `handles`; false when one cannot be opened. Never
// closed: the functions stay valid for the life of the process.
bool openLibraries(const Sonames& sonames, std::size_t count, Handles& handles) {
    for (std::size_t i = 0; i < count; ++i) {
        handles[i] = dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            return false;
        }
    }
    return true;
}

template <typename Function>
bool resolve(const Handles& handles, LibavLibrary library, const char* name, Function& function) {
    dlerror();
    function = reinterpret_cast<Function>(dlsym(handles[static_cast<std::size_t>(library)], name));
    return function != nullptr;
}

#define QV_LIBAV_RESOLVE(library, name)                                                                      \
    if (!resolve(handles, LibavLibrary::library, #name, functions.name)) {                                   \
        return lastLoaderError();                                                                            \
    }

// The functions of `Functions` (Libswscale or Libav) from kLibavSonames, opened once; an error is logged
// once. Never destroyed: writer threads may still call through it while static objects go at exit.
template <typename Functions> const std::variant<Functions, std::string>& loaded() {
    static const auto* once = new std::variant<Functions, std::string>([] {
        auto result = Functions::open(kLibavSonames);
        if (const auto* error = std::get_if<std::string>(&result)) {
            const auto subsystem =
                asciiLowercased(Bundle::main()->bundleIdentifier().value_or(std::string(kReleaseBundleId)));
            writeLog(LogLevel::error, subsystem, "Libav", "Cannot load FFmpeg: " + *error);
        }
        return result;
    }());
    return *once;
}

template <typename Functions> std::string loadErrorOf() {
    const auto* error = std::get_if<std::string>(&loaded<Functions>());
    return error != nullptr ? *error : std::string();
}

template <typename Functions> const Functions& loadedOrThrow() {
    const auto* functions = std::get_if<Functions>(&loaded<Functions>());
    if (functions == nullptr) {
        throw LibavUnavailable(loadErrorOf<Functions>());
    }
    return *functions;
}

} // namespace

std::variant<Libswscale, std::string> Libswscale::open(const Sonames& sonames) {
    static_assert(static_cast<std::size_t>(LibavLibrary::swscale) == 1, "libswscale follows libavutil");
    Handles handles{};
    if (!openLibraries(sonames, 2, handles)) {
        return lastLoaderError();
    }
    Libswscale functions;
    QV_LIBSWSCALE_FUNCTIONS(QV_LIBAV_RESOLVE)
    return functions;
}

std::variant<Libav, std::string> Libav::open(const Sonames& sonames) {
    Handles handles{};
    if (!openLibraries(sonames, kLibavLibraryCount, handles)) {
        return lastLoaderError();
    }
    Libav functions;
    QV_LIBSWSCALE_FUNCTIONS(QV_LIBAV_RESOLVE)
    QV_LIBAV_FUNCTIONS(QV_LIBAV_RESOLVE)
    return functions;
}

#undef QV_LIBAV_RESOLVE

const Libswscale* Libswscale::load() {
    return std::get_if<Libswscale>(&loaded<Libswscale>());
}

std::string Libswscale::loadError() {
    return loadErrorOf<Libswscale>();
}

const Libav* Libav::load() {
    return std::get_if<Libav>(&loaded<Libav>());
}

std::string Libav::loadError() {
    return loadErrorOf<Libav>();
}

const Libswscale& libswscale() {
    return loadedOrThrow<Libswscale>();
}

const Libav& libav() {
    return loadedOrThrow<Libav>();
}

} // namespace qv
