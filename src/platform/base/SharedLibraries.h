#pragma once

// Libraries the program opens when a feature first needs them instead of linking them: a linked library and
// everything it needs are loaded before main, and the first window waits for them. Only a library's headers
// are on the compile line; its functions are looked up into a table, each typed as its header declares it.

#include <chrono>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace qv {

/// A library a table's functions come from cannot be loaded; the text names it (and the function it lacks).
class LibraryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Loads held back while a launch builds and draws its first window. Mapping a library takes the locks of the
/// process's memory map and of the dynamic loader, which the main thread needs all through that work: libcurl
/// opened for the first request made the first window appear 15 ms later. The launch holds the loads and lets
/// them go once its window is drawn, or when `limit` has passed; the holding thread never waits on its own
/// hold.
class LaunchLoadHold {
public:
    static void hold(std::chrono::milliseconds limit);
    static void release();
    /// Returns once no hold stands: at once when there is none, or on the thread that holds.
    static void wait();
};

/// Libraries opened in order (each after those it needs) and never closed, so that the functions taken from
/// them stay valid for the life of the process.
class SharedLibraries {
public:
    /// Whether the opening waits while the launch holds loads back. A library the first window waits for
    /// (through another thread) ignores the hold, which would otherwise keep that window back until the hold
    /// ran out.
    enum class Hold { wait, ignore };

    /// Opens `sonames` until one cannot be opened; error() then says which and why.
    explicit SharedLibraries(std::span<const char* const> sonames, Hold hold = Hold::wait);

    /// Empty when every library opened and every resolve() found its function.
    const std::string& error() const { return error_; }

    /// Looks `name` up in the library at `index` (of the sonames); false, with error() saying why, when that
    /// library did not open or lacks it.
    template <typename Function> bool resolve(std::size_t index, const char* name, Function& function) {
        function = reinterpret_cast<Function>(lookUp(index, name));
        return function != nullptr;
    }

private:
    void* lookUp(std::size_t index, const char* name);

    std::vector<void*> handles_;
    std::string error_;
};

/// For a table's list of functions (`X(name)` each): a member typed as the library's header declares `name`.
#define QV_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr;
/// For the same list in a table's open(), which names its SharedLibraries `library` and its table
/// `functions`: looks `name` up in the first library, or returns why the table cannot be had.
#define QV_RESOLVE_LIBRARY_FUNCTION(name)                                                                    \
    if (!library.resolve(0, #name, functions.name)) {                                                        \
        return library.error();                                                                              \
    }

/// Logs that `library` could not be loaded and why (loadedOnce() does so once per table).
void logLibraryUnavailable(const char* category, const std::string& library, const std::string& error);

/// `Loader::open()` run once (from any thread): its table, or why the table could not be had, which is logged
/// once under `Loader::kCategory`. Never destroyed: threads may still call through a table while static
/// objects go at exit.
template <typename Loader> const auto& loadedOnce() {
    using Result = decltype(Loader::open()); // std::variant<table, std::string>
    static const auto* once = new Result([] {
        auto result = Loader::open();
        if (const auto* error = std::get_if<std::string>(&result)) {
            logLibraryUnavailable(Loader::kCategory, Loader::kLibraryName, *error);
        }
        return result;
    }());
    return *once;
}

/// The table of `Loader`, or null when it cannot be loaded (why was logged once).
template <typename Loader> const auto* loadedOrNull() {
    return std::get_if<0>(&loadedOnce<Loader>());
}

/// The table of `Loader` for code that may fail by throwing: LibraryUnavailable when it cannot be loaded.
template <typename Loader> const auto& loadedOrThrow() {
    if (const auto* functions = loadedOrNull<Loader>()) {
        return *functions;
    }
    throw LibraryUnavailable(std::string(Loader::kLibraryName) + ": " +
                             std::get<std::string>(loadedOnce<Loader>()));
}

} // namespace qv
