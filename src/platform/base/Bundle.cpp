/*
 * Finds, loads and caches the program's information dictionary. The first request for the main
 * bundle reads the executable's path, tries two folders near it, and keeps the result in one
 * mutex-guarded slot that later requests share and a setter can replace. A lookup or load that
 * fails still yields a bundle, just one without a dictionary.
 */
#include "platform/base/Bundle.h"

#include "platform/base/AtomicFile.h"

#include <mutex>
#include <system_error>

namespace qv {

namespace {

// A null bundle means no lookup has happened yet; a failed lookup stores a non-null bundle without
// a dictionary, so it isn't repeated.
struct MainBundle {
    std::mutex mutex;
    std::shared_ptr<const Bundle> bundle;
};

MainBundle& mainBundle() {
    static MainBundle main;
    return main;
}

std::shared_ptr<const Bundle> findBesideExecutable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return Bundle::fromInfo(nullptr);
    }
    return Bundle::findBeside(exe);
}

} // namespace

std::shared_ptr<const Bundle> Bundle::findBeside(const std::filesystem::path& executable) {
    std::error_code ec;
    auto dir = executable.parent_path();
    // For /opt/app/bin/tool this tries /opt/app/bin/bundle/Info.json, then
    // /opt/app/bundle/Info.json. A file that exists but doesn't hold a JSON object is passed over
    // too.
    for (const auto& candidate : {dir / "bundle" / "Info.json", dir.parent_path() / "bundle" / "Info.json"}) {
        if (std::filesystem::is_regular_file(candidate, ec)) {
            auto bundle = Bundle::load(candidate);
            if (bundle->infoDictionary()) {
                return bundle;
            }
        }
    }
    return Bundle::fromInfo(nullptr, dir);
}

Bundle::Bundle(std::optional<nlohmann::json> info, std::filesystem::path bundlePath,
               std::filesystem::path infoFile)
    : info_(std::move(info)), bundlePath_(std::move(bundlePath)), infoFile_(std::move(infoFile)) {}

std::shared_ptr<const Bundle> Bundle::main() {
    auto& main = mainBundle();
    std::lock_guard lock(main.mutex);
    if (!main.bundle) {
        // Runs under the lock, so concurrent first callers get the same bundle; the lookup must
        // not call main() itself, as the mutex isn't recursive.
        main.bundle = findBesideExecutable();
    }
    return main.bundle;
}

std::shared_ptr<const Bundle> Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
    auto& main = mainBundle();
    std::lock_guard lock(main.mutex);
    // After the swap the parameter holds the previous bundle, ready to be returned.
    std::swap(main.bundle, bundle);
    return bundle;
}

std::shared_ptr<const Bundle> Bundle::fromInfo(nlohmann::json info, std::filesystem::path bundlePath) {
    std::optional<nlohmann::json> dictionary;
    if (info.is_object()) {
        dictionary = std::move(info);
    }
    return std::make_shared<const Bundle>(std::move(dictionary), std::move(bundlePath),
                                          std::filesystem::path());
}

std::shared_ptr<const Bundle> Bundle::load(const std::filesystem::path& infoFile) {
    std::optional<nlohmann::json> dictionary;
    try {
        auto bytes = readFile(infoFile);
        auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end());
        if (parsed.is_object()) {
            dictionary = std::move(parsed);
        }
    } catch (const std::exception&) {
        // A missing or malformed Info file is a bundle without a dictionary; the caller decides how fatal
        // that is.
    }
    // Going up twice turns /opt/app/bundle/Info.json into /opt/app.
    return std::make_shared<const Bundle>(std::move(dictionary), infoFile.parent_path().parent_path(),
                                          infoFile);
}

std::optional<std::string> Bundle::infoString(std::string_view key) const {
    if (!info_) {
        return std::nullopt;
    }
    auto it = info_->find(key);
    // A number isn't converted: a version written as 12 rather than "12" gives nullopt.
    if (it == info_->end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool isDevelopmentBuild(const Bundle& bundle) {
    return asciiLowercased(bundle.bundleIdentifier().value_or("")) == kDevelopmentBundleId;
}

bool isDevelopmentBuild() {
    return isDevelopmentBuild(*Bundle::main());
}

} // namespace qv
