/*
 * Fills tables of library functions by opening the shared libraries and looking up each listed
 * name. The tables are handed out in two ways: load() answers null on failure, while libswscale()
 * and libav() throw with the text of loadError(). Each table has its own loader type, which its
 * three entry points share, so asking for the scaling functions opens two libraries and not five.
 */
#include "platform/media/Libav.h"

#include "platform/base/SharedLibraries.h"

namespace qv {

namespace {

using Sonames = std::array<const char*, kLibavLibraryCount>;

// Leaves the enclosing open() at the first name that is not found, so a table is returned only
// when all its pointers are set. It expects locals named `libraries` and `functions`.
#define QV_LIBAV_RESOLVE(library, name)                                                                      \
    if (!libraries.resolve(static_cast<std::size_t>(LibavLibrary::library), #name, functions.name)) {        \
        return libraries.error();                                                                            \
    }

// Libswscale::open and Libav::open of kLibavSonames, for the loader below.
struct LoadedLibswscale {
    static constexpr const char* kCategory = "Libav";
    static constexpr const char* kLibraryName = "FFmpeg";
    static std::variant<Libswscale, std::string> open() { return Libswscale::open(kLibavSonames); }
};
struct LoadedLibav {
    static constexpr const char* kCategory = "Libav";
    static constexpr const char* kLibraryName = "FFmpeg";
    static std::variant<Libav, std::string> open() { return Libav::open(kLibavSonames); }
};

template <typename Loaded> std::string loadErrorOf() {
    const auto* error = std::get_if<std::string>(&loadedOnce<Loaded>());
    return error != nullptr ? *error : std::string();
}

template <typename Loaded> const auto& tableOrThrow() {
    const auto* functions = loadedOrNull<Loaded>();
    if (functions == nullptr) {
        throw LibavUnavailable(loadErrorOf<Loaded>());
    }
    return *functions;
}

} // namespace

std::variant<Libswscale, std::string> Libswscale::open(const Sonames& sonames) {
    // The enum value serves as the index into the opened libraries, so the two opened here must be
    // the first two of the enum.
    static_assert(static_cast<std::size_t>(LibavLibrary::swscale) == 1, "libswscale follows libavutil");
    SharedLibraries libraries(std::span<const char* const>(sonames).first(2));
    if (!libraries.error().empty()) {
        return libraries.error();
    }
    Libswscale functions;
    QV_LIBSWSCALE_FUNCTIONS(QV_LIBAV_RESOLVE)
    return functions;
}

std::variant<Libav, std::string> Libav::open(const Sonames& sonames) {
    SharedLibraries libraries(sonames);
    if (!libraries.error().empty()) {
        return libraries.error();
    }
    Libav functions;
    // The scaling pointers are inherited from Libswscale, but this table is separate from the one
    // Libswscale::load() fills, so they are looked up again here.
    QV_LIBSWSCALE_FUNCTIONS(QV_LIBAV_RESOLVE)
    QV_LIBAV_FUNCTIONS(QV_LIBAV_RESOLVE)
    return functions;
}

#undef QV_LIBAV_RESOLVE

const Libswscale* Libswscale::load() {
    return loadedOrNull<LoadedLibswscale>();
}

std::string Libswscale::loadError() {
    return loadErrorOf<LoadedLibswscale>();
}

const Libav* Libav::load() {
    return loadedOrNull<LoadedLibav>();
}

std::string Libav::loadError() {
    return loadErrorOf<LoadedLibav>();
}

const Libswscale& libswscale() {
    return tableOrThrow<LoadedLibswscale>();
}

const Libav& libav() {
    return tableOrThrow<LoadedLibav>();
}

} // namespace qv
