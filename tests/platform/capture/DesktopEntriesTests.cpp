/*
 * Writes a small tree of desktop files into a temporary folder, builds one index over a user and a
 * system folder, and looks entries up by window class and executable name. The files overlap on
 * purpose, so that the result shows which folder and which key won.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/capture/DesktopEntries.h"
#include "support/TempDir.h"

namespace qv {
namespace {

// The stream is a temporary, closed at the end of the statement, so the text is on disk before the
// index is built.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(DesktopEntriesTests, FindsAnEntryByWindowClassThenByExecutable) {
    TempDir home;
    const auto user = home / "user";
    const auto system = home / "system";
    write(user / "org.example.Editor.desktop",
          "[Desktop Entry]\nName=Editor (mine)\nExec=/opt/editor/bin/editor %F\nStartupWMClass=EditorMain\n");
    write(system / "org.example.Editor.desktop", "[Desktop Entry]\nName=Editor\nExec=editor\n");
    // The subfolder becomes part of the id, vendor-viewer, and the Name in the action group must
    // not replace Viewer.
    write(system / "vendor/viewer.desktop", "[Desktop Entry]\nName=Viewer\nExec=\"/usr/bin/viewer\" "
                                            "--new\n[Desktop Action New]\nName=New window\n");
    write(system / "gone.desktop", "[Desktop Entry]\nName=Gone\nExec=gone\nHidden=true\n");
    DesktopEntries entries({user, system});

    struct Case {
        std::string windowClass, executable;
        std::optional<std::string> id, name;
    };
    const Case cases[] = {
        {"editormain", "", "org.example.Editor",
         "Editor (mine)"},                                     // StartupWMClass, any case; first folder wins
        {"", "editor", "org.example.Editor", "Editor (mine)"}, // Exec's file name
        {"Unknown", "viewer", "vendor-viewer", "Viewer"},      // class unknown: falls back to the executable
        {"vendor-viewer", "", "vendor-viewer", "Viewer"},      // the entry id as class
        {"", "gone", std::nullopt, std::nullopt},              // hidden entries do not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowClass + "/" + c.executable);
        const auto entry = entries.find(c.windowClass, c.executable);
        // Fatal, because the checks below dereference c.id whenever an entry was found.
        ASSERT_EQ(entry.has_value(), c.id.has_value());
        if (entry) {
            EXPECT_EQ(entry->id, *c.id);
            EXPECT_EQ(entry->name, *c.name);
        }
    }
}

} // namespace
} // namespace qv
