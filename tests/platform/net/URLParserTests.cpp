/*
 * Pins down how a URL is split into scheme, host and port, and which redirects may be followed.
 * Parsing yields an optional, empty for text that isn't accepted, and takes a second argument that
 * widens the accepted schemes. The redirect check works on two URL texts and a flag for
 * credentials, and gives a plain yes or no.
 */
#include "platform/net/URLParser.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(URLParserTest, PartsAreLowerCasedAndThePortDefaultsToTheSchemes) {
    const auto parts = parseURL("HTTPS://Storage.Example.COM/Bucket?X=Y");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "storage.example.com");
    EXPECT_EQ(parts->port, "443");
    // The port is text, not a number, and an explicit one wins over the scheme's default, which
    // for http would be 80.
    EXPECT_EQ(parseURL("http://127.0.0.1:9000/b")->port, "9000");
}

TEST(URLParserTest, OnlyAbsoluteUrlsParseAndForeignSchemesOnlyWhenAsked) {
    // These texts lack a scheme, lack a host or have a space in the host, so accepting any scheme
    // must not rescue them.
    for (const char* text : {"", "not a url", "/relative/path", "http://", "http://exa mple.com/"}) {
        EXPECT_FALSE(parseURL(text).has_value()) << text;
        EXPECT_FALSE(parseURL(text, URLSchemes::any).has_value()) << text;
    }
    EXPECT_FALSE(parseURL("quorvia://auth?token=t").has_value());
    const auto link = parseURL("quorvia://auth?token=t", URLSchemes::any);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->scheme, "quorvia");
    EXPECT_EQ(link->host, "auth");
}

TEST(URLParserTest, RedirectRules) {
    struct Case {
        const char* from;
        const char* to;
        bool credentials;
        bool allowed;
    };
    const Case cases[] = {
        {"http://a.test/x", "http://b.test/y", false, true},
        {"http://a.test/x", "https://a.test/y", false, true},
        {"https://a.test/x", "https://b.test/y", false, true},
        // Never from https down to http, with or without credentials, even on the same host.
        {"https://a.test/x", "http://a.test/x", false, false},
        {"https://a.test/x", "http://a.test/x", true, false},
        {"HTTPS://a.test/x", "HTTP://b.test/x", false, false},
        // Credentials stay on their scheme, host and port.
        {"https://a.test/x", "https://A.TEST:443/y", true, true},
        {"https://a.test/x", "https://a.test:8443/y", true, false},
        {"https://a.test/x", "https://b.test/x", true, false},
        {"http://a.test/x", "https://a.test/x", true, false},
        // Only to http(s).
        {"http://a.test/x", "ftp://a.test/x", false, false},
        {"http://a.test/x", "file:///etc/passwd", false, false},
        {"http://a.test/x", "not a url", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isRedirectAllowed(c.from, c.to, c.credentials), c.allowed)
            << c.from << " -> " << c.to << " credentials " << c.credentials;
    }
}

} // namespace
} // namespace qv
