/*
 * Checks how PathConverter turns stored text and values of other types into file system paths.
 * Text with the file scheme is parsed as a URL and decoded, while other text comes back exactly as
 * given. Values that are neither text nor a path give an empty string.
 */
#include "core/model/PathConverter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace qv {
namespace {

TEST(PathConverterTests, NormalizedPathTable) {
    struct Row {
        std::string stored;
        std::string expected;
    };
    for (const Row& row : std::vector<Row>{
             {"/Users/me/Movies/Quorvia/2025-03-04_153012.quorvia/screen-0001.mp4",
              "/Users/me/Movies/Quorvia/2025-03-04_153012.quorvia/screen-0001.mp4"},
             // Plain paths are real file names: escapes in them are never decoded.
             {"/home/me/My%20Videos/screen-1.mp4", "/home/me/My%20Videos/screen-1.mp4"},
             {"/home/me/Vid%41eos/screen-1.mp4", "/home/me/Vid%41eos/screen-1.mp4"},
             {"/home/me/100%/screen-1.mp4", "/home/me/100%/screen-1.mp4"},
             {"file:///home/me/%C3%A9t%C3%A9/a.mp4", "/home/me/\xC3\xA9t\xC3\xA9/a.mp4"},
             {"file:///home/me/%FF/a.mp4",
              "file:///home/me/%FF/a.mp4"}, // no UTF-8: not a URL, kept as it was
             {"file:///home/me/Videos/a.mp4", "/home/me/Videos/a.mp4"},
             {"FILE:///home/me/Videos/a.mp4", "/home/me/Videos/a.mp4"},
             {"File://localhost/home/me/a.mp4", "/home/me/a.mp4"},
             {"file:///home/me/My%20Videos/a.mp4", "/home/me/My Videos/a.mp4"},
             {"file:/home/me/a.mp4", "/home/me/a.mp4"},
             {"file:///home/me/a.mp4?query#fragment", "/home/me/a.mp4"},
             {"relative/path.mp4", "relative/path.mp4"},
             {"", ""},
         }) {
        // The stored text is added to the message so that a failing row can be found.
        EXPECT_EQ(PathConverter::normalizedPath(row.stored), row.expected) << row.stored;
    }
}

TEST(PathConverterTests, FileSystemPathOfValuesOfAnyType) {
    EXPECT_EQ(PathConverter::fileSystemPath(std::string("file:///tmp/a%20b")), "/tmp/a b");
    EXPECT_EQ(PathConverter::fileSystemPath("/tmp/a%20b"), "/tmp/a%20b"); // plain text is not decoded here
    // A path object is taken as it is, with its space kept.
    EXPECT_EQ(PathConverter::fileSystemPath(std::filesystem::path("/tmp/x y/z.mp4")), "/tmp/x y/z.mp4");
    // Numbers and containers give an empty string, not their printed form such as "42".
    EXPECT_EQ(PathConverter::fileSystemPath(42), "");
    EXPECT_EQ(PathConverter::fileSystemPath(3.5), "");
    EXPECT_EQ(PathConverter::fileSystemPath(std::vector<int>{1}), "");
    // Text the URL parser refuses (a control character) comes back unchanged.
    EXPECT_EQ(PathConverter::fileSystemPath("file:///tmp/a\tb"), "file:///tmp/a\tb");
}

} // namespace
} // namespace qv
