/*
 * Receives the updater's callbacks and turns them into log lines, observable flags and, for a
 * critical update, a task posted to the manager. The channel is read from the defaults at
 * construction, changed through setUpdateChannel(), and consulted in allowedChannels(). Version
 * strings and error texts from the callbacks pass through escapedFeedText() before they are
 * logged, while the manager receives the version unescaped.
 */
#include "update/UpdaterDelegate.h"

#include "update/UpdateManager.h"

#include <fmt/format.h>

namespace qv {

std::string escapedFeedText(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    for (const char ch : text) {
        // Where char is signed, the bytes of a multi-byte character are negative and would pass
        // the `< 0x20` test below, so the comparisons use the unsigned value.
        const auto c = static_cast<unsigned char>(ch);
        const bool continuation = (c & 0xc0) == 0x80;
        // Count characters, not bytes, and never cut one in half.
        if (!continuation) {
            // The test runs when a further character begins. With a limit of 64, a text of 64
            // characters stays whole, and the 65th is replaced by the ellipsis. An escape counts
            // as the one character it stands for, so the output can be longer than the limit.
            if (kept == limit) {
                out += "…";
                break;
            }
            ++kept;
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            // Doubling the backslash keeps a literal backslash followed by "n" in the feed
            // distinct from an escaped line break.
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            // Byte 27, for example, becomes \x1b.
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

// The stored channel goes straight into the member, so construction neither writes the defaults
// nor logs a change. With nothing stored the channel is "release".
UpdaterDelegate::UpdaterDelegate(UserDefaults& defaults, Executor& mainExecutor)
    : defaults_(defaults), mainExecutor_(mainExecutor),
      updateChannel_(defaults.stringValue(kUpdateChannelKey).value_or("release")) {}

UpdaterDelegate::~UpdaterDelegate() {
    logger_.info("UpdaterDelegate deinit");
}

void UpdaterDelegate::setUpdateChannel(std::string channel) {
    updateChannel_ = std::move(channel);
    defaults_.set(kUpdateChannelKey, updateChannel_);
    logger_.info("Update channel changed to: " + updateChannel_);
}

// "beta" adds to the release channel instead of replacing it. Any other stored value, even an
// unknown one, allows "release" alone.
std::set<std::string> UpdaterDelegate::allowedChannels() {
    if (updateChannel_ == "beta") {
        return {"beta", "release"};
    }
    return {"release"};
}

void UpdaterDelegate::didFinishLoadingAppcast(const Appcast& appcast) {
    logger_.info("[UpdateManager] === APPCAST LOADED ===");
    logger_.info("[UpdateManager] Current channel setting: " + escapedFeedText(updateChannel_));
    std::string allowed;
    for (const auto& channel : allowedChannels()) {
        allowed += (allowed.empty() ? "\"" : ", \"") + channel + "\"";
    }
    logger_.info("[UpdateManager] Allowed channels: [" + allowed + "]");
    logger_.info("[UpdateManager] Items in appcast: " + std::to_string(appcast.items.size()));
    // At most ten items are listed, whatever the feed's size: 13 items give ten lines and "... and
    // 3 more items".
    for (std::size_t i = 0; i < appcast.items.size() && i < 10; ++i) {
        const auto& item = appcast.items[i];
        logger_.info("- " + escapedFeedText(item.displayVersionString) + " (build " +
                     escapedFeedText(item.versionString) +
                     ") - channel: " + (item.channel ? escapedFeedText(*item.channel) : "none") +
                     " - critical: " + (item.isCriticalUpdate ? "true" : "false"));
    }
    if (appcast.items.size() > 10) {
        logger_.info("... and " + std::to_string(appcast.items.size() - 10) + " more items");
    }
}

void UpdaterDelegate::didFindValidUpdate(const AppcastItem& item) {
    isUpdateAvailable_.set(true);
    // Assigned for non-critical items too, so a later ordinary update lowers a flag raised by an
    // earlier critical one.
    isCriticalUpdate_.set(item.isCriticalUpdate);
    const std::string version = escapedFeedText(item.displayVersionString);
    if (!item.isCriticalUpdate) {
        logger_.info("[UpdateManager] Found valid update: " + version);
        return;
    }
    logger_.info("[UpdateManager] 🚨 CRITICAL UPDATE DETECTED: " + version);
    // After this callback returns, like every hand-off to the manager.
    mainExecutor_.post([manager = updateManager_, version = item.displayVersionString] {
        if (auto m = manager.lock()) {
            m->handleCriticalUpdate(version);
        }
    });
}

void UpdaterDelegate::didNotFindUpdate() {
    isUpdateAvailable_.set(false);
    logger_.info("[UpdateManager] Did not find update");
}

void UpdaterDelegate::willDownloadUpdate(const AppcastItem& item) {
    logger_.info("[UpdateManager] 📥 Will download update: " + escapedFeedText(item.displayVersionString));
}

void UpdaterDelegate::didDownloadUpdate(const AppcastItem& item) {
    logger_.info("[UpdateManager] ✅ Did download update: " + escapedFeedText(item.displayVersionString));
}

void UpdaterDelegate::failedToDownloadUpdate(const AppcastItem& item, const Error& error) {
    // Error descriptions get a limit of 200 characters instead of the default 64.
    logger_.error(
        "[UpdateManager] ❌ Failed to download update: " + escapedFeedText(item.displayVersionString) + " - " +
        escapedFeedText(error.description(), 200));
}

void UpdaterDelegate::willInstallUpdate(const AppcastItem& item) {
    logger_.info("[UpdateManager] Will install update: " + escapedFeedText(item.displayVersionString));
}

// The install callback is left unnamed and unused, and the answer is false for any item. The
// manager's own route at quit is the silent driver's installOnQuit().
bool UpdaterDelegate::willInstallUpdateOnQuit(const AppcastItem& item, std::function<void()>) {
    logger_.info("[UpdateManager] 🔄 Will install update on quit: " +
                 escapedFeedText(item.displayVersionString));
    return false;
}

void UpdaterDelegate::willRelaunchApplication() {
    logger_.info("[UpdateManager] Will relaunch application");
}

} // namespace qv
