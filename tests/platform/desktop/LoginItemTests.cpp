/*
 * Follows a login item, kept as a desktop entry in an autostart folder, from unregistered to
 * enabled and back, then checks how the program's path is written into the entry's Exec line.
 */
#include "platform/desktop/LoginItem.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/Error.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

std::string contents(const std::filesystem::path& file) {
    const Bytes bytes = readFile(file);
    return std::string(bytes.begin(), bytes.end());
}

TEST(LoginItemAutostart, RegisterWritesTheEntryAndUnregisterRemovesIt) {
    TempDir dir;
    // The test does not create the autostart folder itself, so registering has to work without it.
    const LoginItem item(dir / "autostart", "build.tarsel.quorvia", "/opt/Quorvia/bin/quorvia");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.unregisterItem(); // nothing to remove
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_EQ(item.file(), dir / "autostart" / "build.tarsel.quorvia.desktop");
    const std::string entry = contents(item.file());
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=\"/opt/Quorvia/bin/quorvia\"\n"), std::string::npos);
    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

TEST(LoginItemAutostart, ExecLineQuotesEveryPathSafely) {
    // Two layers of escaping add up: quoting puts a backslash before the character, then the
    // entry's string format doubles each backslash. So $ ends up behind two backslashes, and a
    // single backslash becomes four. A percent sign is doubled because Exec uses it for field
    // codes.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/a b/quorvia", "Exec=\"/home/a b/quorvia\""},
        {"/home/$USER/`x`/q", "Exec=\"/home/\\\\$USER/\\\\`x\\\\`/q\""},
        {"/home/q\"uote/100%", "Exec=\"/home/q\\\\\"uote/100%%\""},
        {"/home/back\\slash", "Exec=\"/home/back\\\\\\\\slash\""},
    };
    for (const auto& [path, exec] : cases) {
        const LoginItem item("/tmp/none", "id", path);
        EXPECT_NE(item.desktopEntry().find("\n" + exec + "\n"), std::string::npos) << item.desktopEntry();
    }
    // A newline would split the Exec line and a relative path has no fixed meaning at login, so
    // registering throws and leaves no entry behind.
    for (const std::string bad : {"/home/new\nline/q", "relative/quorvia"}) {
        TempDir dir;
        const LoginItem item(dir.path(), "id", bad);
        EXPECT_THROW(item.registerItem(), Error) << bad;
        EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    }
}

} // namespace
} // namespace qv
