// The sign-in screen as a real window on a private X server: its texts, its look against references, the
// button at the place an automated run clicks, and the browser's name from the desktop's entries.

#include "authentication/AuthenticationView.h"
#include "authentication/DefaultBrowser.h"
#include "coreui/AsyncButton.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QWindow>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace qv {
namespace {

using namespace std::chrono_literals;

/// Points the XDG variables at a private desktop for the test, and puts back what was there.
class ScopedXdgFolders {
public:
    explicit ScopedXdgFolders(const TempDir& home) {
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::filesystem::create_directories(home / "data" / "applications");
        std::filesystem::create_directories(home / "config");
        std::filesystem::create_directories(home / "system");
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // No system folders: the machine's own browsers stay out of the answer.
        setenv("XDG_DATA_DIRS", (home / "system").c_str(), 1);
        // A desktop without its own settings store: xdg-mime reads and writes the XDG files above, and skips
        // the probing of the session for a known desktop (seconds of child processes per run).
        setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);
    }
    ~ScopedXdgFolders() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// Installs a desktop entry for https links in the private data folder and makes it the default.
void installBrowser(const TempDir& home, const std::string& file, const std::string& nameLines) {
    std::ofstream(home / "data" / "applications" / file)
        << "[Desktop Entry]\nType=Application\n"
        << nameLines << "Exec=/bin/true %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    ASSERT_EQ(test::runWithEnvironment({}, {"xdg-mime", "default", file, "x-scheme-handler/https"}), 0);
}

void clickAt(const QWidget& window, QPoint point) {
    ASSERT_TRUE(clickOnPrivateX(window, point));
}

struct Shown {
    std::atomic<int> opened{0};
    AuthenticationView view;

    explicit Shown(std::function<std::string()> browserName)
        : view(AuthenticationView::Actions{[this] { ++opened; }, std::move(browserName)}) {
        view.move(100, 100);
        view.show();
        EXPECT_TRUE(runUntil([&] { return view.isVisible() && view.windowHandle()->isExposed(); }));
        settleEvents();
    }
};

TEST(AuthenticationViewOnX, ReadsLogInThenOpeningTheBrowserAndOpensThePageOnEveryPress) {
    pinFonts();
    Shown shown([] { return std::string("Stand-in browser"); });
    AuthenticationView& view = shown.view;

    EXPECT_EQ(view.size(), AuthenticationView::kSize);
    EXPECT_EQ(view.labelText(), QString::fromUtf8("Log in to \u30C4Quorvia"));
    EXPECT_FALSE(view.loginClicked());
    // The place tools/headless-run clicks is the middle of the button's plate.
    const QWidget* plate = view.signInButton()->label();
    const QPointF plateCentre =
        QPointF(plate->mapTo(&view, QPoint(0, 0))) + QPointF(plate->width() / 2.0, plate->height() / 2.0);
    EXPECT_LE((plateCentre - QPointF(AuthenticationView::kSignInButtonCentre)).manhattanLength(), 1.0)
        << plateCentre.x() << "," << plateCentre.y();
    EXPECT_EQ(view.signInButton()->width(), 358);
    EXPECT_TRUE(matchesReference(view.grab().toImage(), "authentication", "sign-in"));

    clickAt(view, AuthenticationView::kSignInButtonCentre);
    ASSERT_TRUE(runUntil([&] { return view.loginClicked(); }));
    EXPECT_EQ(shown.opened.load(), 1);
    EXPECT_EQ(view.labelText(), QStringLiteral("Opening Stand-in browser window..."));
    ASSERT_TRUE(runUntil([&] { return view.signInButton()->state() == AsyncButton::State::idle; }));
    settleEvents();
    EXPECT_TRUE(matchesReference(view.grab().toImage(), "authentication", "sign-in-opening"));

    // Again: the page opens again and the text stays.
    clickAt(view, AuthenticationView::kSignInButtonCentre);
    ASSERT_TRUE(runUntil([&] { return shown.opened.load() == 2; }));
    ASSERT_TRUE(runUntil([&] { return view.signInButton()->state() == AsyncButton::State::idle; }));
    EXPECT_EQ(view.labelText(), QStringLiteral("Opening Stand-in browser window..."));
}

TEST(AuthenticationViewOnX, TheLabelNamesTheDesktopsBrowserFromItsEntryOrStaysNeutral) {
    struct Case {
        const char* name;
        const char* file;      // the entry installed as the handler of https links; none when null
        const char* nameLines; // its name keys
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"entry with a name", "org.example.Browser.desktop", "Name=Example Browser\nName[de]=Beispiel\n",
         "Example Browser"},
        {"entry without a name", "webby.desktop", "", "webby"},
        {"no handler", nullptr, "", "default browser"},
    };
    pinFonts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qv-browser");
        ScopedXdgFolders folders(home);
        if (c.file) {
            installBrowser(home, c.file, c.nameLines);
        }
        EXPECT_EQ(defaultBrowserName(), c.expected);

        // The screen asks the desktop itself when it is given no lookup.
        Shown shown(nullptr);
        clickAt(shown.view, AuthenticationView::kSignInButtonCentre);
        // The lookup runs xdg-mime, a shell script of many steps: allow for a busy machine.
        ASSERT_TRUE(runUntil([&] { return shown.view.loginClicked(); }, 60s));
        EXPECT_EQ(shown.view.labelText(),
                  QStringLiteral("Opening %1 window...").arg(QString::fromUtf8(c.expected)));
    }
}

TEST(DefaultBrowser, AnEntryIdThatIsNotOneDesktopFileNameIsNeverRead) {
    TempDir home("qv-browser-entry");
    std::filesystem::create_directories(home / "applications");
    std::ofstream(home / "secret.desktop") << "[Desktop Entry]\nName=outside\n";
    std::ofstream(home / "applications" / "inside.desktop")
        << "[Other]\nName=wrong group\n[Desktop Entry]\nName=inside\n";
    const std::vector<std::filesystem::path> folders{home.path()};
    EXPECT_EQ(desktopEntryName("inside.desktop", folders), "inside");
    EXPECT_EQ(desktopEntryName("../secret.desktop", folders), std::nullopt);
    EXPECT_EQ(desktopEntryName("inside", folders), std::nullopt);
    EXPECT_EQ(desktopEntryName("missing.desktop", folders), std::nullopt);
}

} // namespace
} // namespace qv
