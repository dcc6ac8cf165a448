/*
 * Checks the error type that joins a domain and code with a description and an optional reason,
 * cause and JSON details, and the texts derived from them.
 */
#include "platform/base/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace qv {
namespace {

TEST(ErrorTest, CarriesDomainCodeReasonAndUnderlyingError) {
    Error cause("NSURLErrorDomain", -1001, "The request timed out.");
    Error error("ProjectService", 1, "Could not save the project", "Disk full", cause.shared(),
                {{"statusCode", 507}});

    EXPECT_EQ(error.domain(), "ProjectService");
    EXPECT_EQ(error.code(), 1);
    EXPECT_STREQ(error.what(), "Could not save the project");
    EXPECT_EQ(error.failureReason(), "Disk full");
    // ASSERT, since the next line dereferences the cause.
    ASSERT_TRUE(error.underlying());
    EXPECT_TRUE(error.underlying()->is("NSURLErrorDomain", -1001));
    EXPECT_EQ(error.userInfo()["statusCode"], 507);
    EXPECT_EQ(error.domainAndCode(), "ProjectService 1");

    try {
        throw error;
    } catch (const std::exception& e) {
        // The error is caught by its base type, and the text is the description alone, without the
        // reason "Disk full".
        EXPECT_EQ(describeError(e), "Could not save the project");
    }
}

TEST(ErrorTest, DefaultsTheDescriptionToThePlatformText) {
    Error error("M3U8ServiceMetaError", 500);
    // With no description given, one is built from the domain and code.
    EXPECT_EQ(error.description(),
              "The operation couldn\u2019t be completed. (M3U8ServiceMetaError error 500.)");
    EXPECT_TRUE(error.userInfo().is_object());
    EXPECT_EQ(describeError(std::runtime_error("plain")), "plain");
}

TEST(ErrorTest, PosixErrorsCarryErrno) {
    auto error = posixError(ENOENT, "Cannot open /x");
    EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), ENOENT);
    // The system's text for the errno value is appended to the given context after a colon.
    EXPECT_EQ(error.description(), "Cannot open /x: No such file or directory");
}

} // namespace
} // namespace qv
