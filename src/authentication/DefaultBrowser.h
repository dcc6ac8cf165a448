#pragma once

// The name of the browser that opens web links on this desktop, for the sign-in screen's label.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// What the sign-in screen calls the browser when the desktop names none.
inline constexpr std::string_view kNeutralBrowserName = "default browser";

/// The desktop entry id of the handler of "https" links ("firefox.desktop"), as xdg-mime reports it from the
/// environment's XDG folders; nothing when there is none, when the answer is not a single ".desktop" file
/// name, or when xdg-mime cannot run (it is given 20 s). Blocking: a child process.
std::optional<std::string> defaultWebBrowserEntry();

/// The "Name" of the desktop entry `entryId` in the first of `dataFolders` (each searched in its
/// "applications" folder) that has it; nothing when no folder has it or it has no name.
std::optional<std::string> desktopEntryName(std::string_view entryId,
                                            const std::vector<std::filesystem::path>& dataFolders);

/// $XDG_DATA_HOME (or ~/.local/share), then each folder of $XDG_DATA_DIRS (or /usr/local/share and
/// /usr/share): where desktop entries are looked up.
std::vector<std::filesystem::path> desktopDataFolders();

/// The browser's name: its entry's "Name", else its entry id without ".desktop", else kNeutralBrowserName.
/// Blocking; run it off the main thread.
std::string defaultBrowserName();

} // namespace qv
