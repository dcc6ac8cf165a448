#pragma once

#include "platform/base/AsciiText.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

// The release build's bundle identifier.
inline constexpr std::string_view kReleaseBundleId = "build.tarsel.quorvia";
// The development build's bundle identifier: the release identifier followed by ".dev".
inline constexpr std::string_view kDevelopmentBundleId = "build.tarsel.quorvia.dev";

// The application bundle: its information dictionary (the property list, kept as the JSON file
// "bundle/Info.json") and where it lies. Immutable once made; share it freely between threads.
//
// Keys of the information dictionary: "CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion",
// "CFBundleName", "api_endpoint", "website_endpoint", and whatever later components add.
class Bundle {
public:
    // The bundle of the running program, found on first use: "<dir of /proc/self/exe>/bundle/Info.json", else
    // "<dir>/../bundle/Info.json". When neither exists or parses as a JSON object, the bundle has no
    // information dictionary (infoDictionary() is nullopt); the caller decides whether that is fatal. Never
    // null.
    static std::shared_ptr<const Bundle> main();
    // Replaces the main bundle (tests, or a tool that knows better); null returns to the lookup beside the
    // executable on next use. Returns the previous main bundle (null if none was made yet).
    static std::shared_ptr<const Bundle> setMain(std::shared_ptr<const Bundle> bundle);

    // The lookup main() does, for a given executable path.
    static std::shared_ptr<const Bundle> findBeside(const std::filesystem::path& executable);

    // A bundle with the given information dictionary (must be a JSON object; anything else gives a bundle
    // without one). bundlePath is the folder that holds the "bundle" folder.
    static std::shared_ptr<const Bundle> fromInfo(nlohmann::json info, std::filesystem::path bundlePath = {});
    // The bundle whose Info.json is infoFile; without an information dictionary when it is missing or
    // malformed. bundlePath is the parent of infoFile's folder.
    static std::shared_ptr<const Bundle> load(const std::filesystem::path& infoFile);

    // The information dictionary, a JSON object; nullopt when the bundle has none.
    const std::optional<nlohmann::json>& infoDictionary() const { return info_; }
    // "CFBundleIdentifier" as written (not lowercased), or nullopt when absent or not text.
    std::optional<std::string> bundleIdentifier() const { return infoString("CFBundleIdentifier"); }
    // "CFBundleShortVersionString", or nullopt.
    std::optional<std::string> shortVersion() const { return infoString("CFBundleShortVersionString"); }
    // The text under key, or nullopt when there is no dictionary, no such key, or its value is not text.
    std::optional<std::string> infoString(std::string_view key) const;
    // The folder that holds the "bundle" folder (empty for a constructed bundle without one).
    const std::filesystem::path& bundlePath() const { return bundlePath_; }
    // Where the Info file was read from (empty for a constructed bundle).
    const std::filesystem::path& infoFilePath() const { return infoFile_; }

    // Public for std::make_shared; use the factories.
    Bundle(std::optional<nlohmann::json> info, std::filesystem::path bundlePath,
           std::filesystem::path infoFile);

private:
    std::optional<nlohmann::json> info_;
    std::filesystem::path bundlePath_;
    std::filesystem::path infoFile_;
};

// True when the identifier, lowercased, equals kDevelopmentBundleId exactly (an identifier that merely ends
// in
// ".dev" does not count). A bundle without an identifier counts as the empty text, i.e. not development.
bool isDevelopmentBuild(const Bundle& bundle);
// isDevelopmentBuild of the main bundle.
bool isDevelopmentBuild();

} // namespace qv
