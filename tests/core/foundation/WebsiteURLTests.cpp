#include "core/foundation/WebsiteURL.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

TEST(WebsiteURLTests, EachSegmentStaysOneSegmentOnTheBaseHost) {
    struct Case {
        const char* name;
        std::string base;
        std::vector<std::string> segments;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"plain id", "https://site.example/share/", {"abc-123"}, "https://site.example/share/abc-123"},
        {"base without slash", "https://site.example", {"workspaces"}, "https://site.example/workspaces"},
        {"two segments",
         "http://127.0.0.1:8080",
         {"workspace", "team a"},
         "http://127.0.0.1:8080/workspace/team%20a"},
        {"slash, query and fragment encoded",
         "https://site.example/share/",
         {"a/b?c=d#e"},
         "https://site.example/share/a%2Fb%3Fc%3Dd%23e"},
        {"percent encoded again",
         "https://site.example/share/",
         {"%2e%2E"},
         "https://site.example/share/%252e%252E"},
        {"authority text stays in the path",
         "https://site.example/share/",
         {"@evil.example"},
         "https://site.example/share/%40evil.example"},
        {"non-ASCII bytes",
         "https://site.example/share/",
         {"caf\xC3\xA9"},
         "https://site.example/share/caf%C3%A9"},
        {"dot segment", "https://site.example/share/", {".."}, std::nullopt},
        {"single dot", "https://site.example/share/", {"."}, std::nullopt},
        {"empty segment", "https://site.example/share/", {""}, std::nullopt},
        {"base of another scheme", "javascript:alert(1)", {"x"}, std::nullopt},
        {"file base", "file:///tmp/", {"x"}, std::nullopt},
        {"relative base", "/share/", {"x"}, std::nullopt},
        {"base with a query", "https://site.example/?a=b", {"x"}, std::nullopt},
        {"base with a fragment", "https://site.example/#top", {"x"}, std::nullopt},
        {"base with blanks", "https://site example/", {"x"}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebsiteURL::page(c.base, c.segments), c.expected) << c.name;
    }
}

TEST(WebsiteURLTests, QueryItemsAreEncoded) {
    EXPECT_EQ(
        WebsiteURL::page("https://site.example", {"new-upload", "r 1"}, {{"status", "up"}, {"a&b", "1=2"}}),
        "https://site.example/new-upload/r%201?status=up&a%26b=1%3D2");
}

TEST(WebsiteURLTests, PercentEncodeComponentKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percentEncodeComponent("rec-1_a.b~Z9"), "rec-1_a.b~Z9");
    EXPECT_EQ(percentEncodeComponent("../a/b?c#d e"), "..%2Fa%2Fb%3Fc%23d%20e");
    EXPECT_EQ(percentEncodeComponent(std::string("\x00\xFF", 2)), "%00%FF");
}

} // namespace
} // namespace qv
