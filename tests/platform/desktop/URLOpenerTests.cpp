/*
 * Pins down which URLs the opener accepts, what it logs when it declines, how a desktop entry's
 * command line becomes a word list, and how paths become file URLs. Nothing here starts a real
 * browser: the verdict table goes through check(), and the open() calls either are turned down or
 * name a handler that does not exist. The command line and file URL tests call static functions
 * and need no opener.
 */
#include "platform/desktop/URLOpener.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using Verdict = URLOpener::Verdict;

TEST(URLOpenerCheck, AllowsWebPagesFoldersAndOwnLinksOnly) {
    const URLOpener opener("/bin/true");
    const std::vector<std::pair<std::string, Verdict>> cases{
        {"https://quorvia.example/share/abc", Verdict::open},
        {"http://127.0.0.1:8080/new-upload/7?status=up&duration_ms=4200", Verdict::open},
        {"HTTPS://Quorvia.example/account", Verdict::open},
        {"https://user@quorvia.example:8443/a", Verdict::open},
        {"http://[::1]:8080/", Verdict::open},
        {"https://quorvia.example/a(b)$c;d'e", Verdict::open}, // legal URL characters, passed as one argument
        {"file:///home/user/Videos/Quorvia", Verdict::open},
        {"file://localhost/home/user/Videos", Verdict::open},
        {"quorvia://open?workspace_id=4", Verdict::open},
        {"quorviadev://uploads", Verdict::open},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
         Verdict::unavailable},
        // Not an absolute URL.
        {"relative/page.html", Verdict::refused},
        {"/home/user/Videos", Verdict::refused},
        {"../etc/passwd", Verdict::refused},
        {"-https://quorvia.example", Verdict::refused},
        {"", Verdict::refused},
        // Unknown schemes and malformed web or file URLs.
        {"javascript:alert(1)", Verdict::refused},
        {"ftp://quorvia.example/file", Verdict::refused},
        {"smb://server/share", Verdict::refused},
        {"https:///no-host", Verdict::refused},
        // Text that starts like a web URL but has no usable host.
        {"http://:80/", Verdict::refused},
        {"https://?x", Verdict::refused},
        {"http://#frag", Verdict::refused},
        {"https://@/", Verdict::refused},
        {"https://[::1/", Verdict::refused},
        {"https:relative", Verdict::refused},
        {"file://server/share", Verdict::refused},
        // Characters outside the URL grammar, shell metacharacters among them.
        {"https://quorvia.example/`id`", Verdict::refused},
        {"https://quorvia.example/a|b", Verdict::refused},
        {"https://quorvia.example/a b", Verdict::refused},
        {"https://quorvia.example/<x>", Verdict::refused},
        {"https://quorvia.example/\"x\"", Verdict::refused},
        {"https://quorvia.example/a\\b", Verdict::refused},
        {"https://quorvia.example/\nrm", Verdict::refused},
        {"https://quorvia.example/%zz", Verdict::refused},
        {"https://quorvia.example/%2", Verdict::refused},
        {"https://qu\xc3\xb6rvia.example/", Verdict::refused},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(opener.check(url), expected) << url;
    }
}

TEST(URLOpenerCheck, RefusalsAndSettingsPanesStartNothingAndSayWhy) {
    LogCapture logs;
    // With a handler that cannot start, open() returns false whatever the reason, so the log lines
    // below are what tell a refusal from a failed start.
    const URLOpener opener("/nonexistent/handler");
    EXPECT_FALSE(opener.open("https://quorvia.example/`reboot`"));
    EXPECT_FALSE(opener.open("x-apple.systempreferences:com.apple.preference.notifications"));
    EXPECT_FALSE(opener.reveal("relative/file.mp4"));
    // The refusal is expected to name the scheme, not the whole URL.
    EXPECT_TRUE(logs.contains("[URLOpener] Refused to open a URL (scheme: https)"));
    EXPECT_TRUE(logs.contains("[URLOpener] System settings panes are not available on this desktop: "
                              "x-apple.systempreferences:com.apple.preference.notifications"));
    EXPECT_TRUE(logs.contains("[URLOpener] Refused to reveal a relative path"));
    // A handler that cannot start is reported, not thrown.
    EXPECT_FALSE(opener.open("https://quorvia.example/"));
    EXPECT_TRUE(logs.containsSubstring("[URLOpener] Cannot start the URL handler"));
}

// A registered browser's entry runs its command line itself when all its start takes is the URL; anything
// else the desktop's launcher expands is left to the launcher.
TEST(URLOpenerCommandLine, AnEntryRunsDirectlyOnlyWhenItsCommandLineTakesNothingButTheURL) {
    // The ampersand and question mark would matter to a shell; here the URL has to come out as one
    // unchanged word.
    const std::string url = "https://quorvia.example/new-upload/a?status=up&duration_ms=16000";
    using Words = std::vector<std::string>;
    // Expected words follow the desktop entry quoting rules: "--zoom=50%%" yields "--zoom=50%",
    // and PROFILE='a b' becomes the single word "PROFILE=a b". No value is given when another
    // field code such as %i, %c or %f appears, when the URL code is missing, repeated or part of a
    // longer word, when a quote is left open, or when the URL would stand in the program's place.
    const std::vector<std::pair<std::string, std::optional<Words>>> cases{
        {"firefox-esr %u", Words{"firefox-esr", url}},
        {"/usr/bin/chromium --new-window %U", Words{"/usr/bin/chromium", "--new-window", url}},
        {"\"/opt/My Browser/browser\" --zoom=50%% %u", Words{"/opt/My Browser/browser", "--zoom=50%", url}},
        {"env PROFILE='a b' browser %u", Words{"env", "PROFILE=a b", "browser", url}},
        {"browser --icon %i %u", std::nullopt},
        {"browser --name=%c %u", std::nullopt},
        {"browser %f", std::nullopt},
        {"browser --url=%u", std::nullopt},
        {"browser %u %U", std::nullopt},
        {"browser", std::nullopt},
        {"browser \"%u", std::nullopt},
        {"%u", std::nullopt},
        {"%U --new-window", std::nullopt},
        {"\"%u\" browser", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [exec, expected] : cases) {
        // The command text is printed on failure, since the cases carry no names of their own.
        EXPECT_EQ(URLOpener::commandLineFor(exec, url), expected) << exec;
    }
}

TEST(URLOpenerCheck, FileURLsAreEscaped) {
    // Slashes stay as separators while the space, percent and hash become %20, %25 and %23. Left
    // as it is, the hash would start a fragment and cut the path to "a%b".
    EXPECT_EQ(URLOpener::fileURL("/home/u/My Videos/a%b#c"), "file:///home/u/My%20Videos/a%25b%23c");
}

} // namespace
} // namespace qv
