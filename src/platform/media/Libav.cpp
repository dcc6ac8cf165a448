#include "platform/media/Libav.h"

#include "platform/base/AsciiText.h"
#include "platform/base/Bundle.h"
#include "platform/base/LogSink.h"

#include <dlfcn.h>

extern "C" {
#include <libavutil/macros.h>
}

namespace qv {

const std::array<const char*, kLibavLibraryCount> Libav::kSonames = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

namespace {

// dlerror's text names the library, and the function when one is missing.
std::string lastLoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

struct Loaded {
    std::variant<Libav, std::string> functions;
};

const Loaded& loaded() {
    static const Loaded once = [] {
        Loaded result{Libav::open(Libav::kSonames)};
        if (const auto* error = std::get_if<std::string>(&result.functions)) {
            const auto subsystem =
                asciiLowercased(Bundle::main()->bundleIdentifier().value_or(std::string(kReleaseBundleId)));
            writeLog(LogLevel::error, subsystem, "Libav", "Cannot load FFmpeg: " + *error);
        }
        return result;
    }();
    return once;
}

} // namespace

std::variant<Libav, std::string> Libav::open(const std::array<const char*, kLibavLibraryCount>& sonames) {
    std::array<void*, kLibavLibraryCount> handles{};
    for (std::size_t i = 0; i < kLibavLibraryCount; ++i) {
        // Never closed: the functions stay valid for the life of the process.
        handles[i] = dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            return lastLoaderError();
        }
    }
    Libav functions;
#define QV_LIBAV_RESOLVE(library, name)                                                                      \
    dlerror();                                                                                               \
    functions.name = reinterpret_cast<decltype(&::name)>(                                                    \
        dlsym(handles[static_cast<std::size_t>(LibavLibrary::library)], #name));                             \
    if (functions.name == nullptr) {                                                                         \
        return lastLoaderError();                                                                            \
    }
    QV_LIBAV_FUNCTIONS(QV_LIBAV_RESOLVE)
#undef QV_LIBAV_RESOLVE
    return functions;
}

const Libav* Libav::load() {
    return std::get_if<Libav>(&loaded().functions);
}

std::string Libav::loadError() {
    const auto* error = std::get_if<std::string>(&loaded().functions);
    return error != nullptr ? *error : std::string();
}

const Libav& libav() {
    const Libav* functions = Libav::load();
    if (functions == nullptr) {
        throw LibavUnavailable(Libav::loadError());
    }
    return *functions;
}

} // namespace qv
