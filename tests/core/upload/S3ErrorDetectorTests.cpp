/*
 * Checks how an S3 reply body is read for an error, by comparing whether an Error element was met
 * and which code it carried. The replies sit in one table that feeds a single parameterized test,
 * so covering another reply takes only another row. The table mixes well-formed errors, bodies
 * that are no XML error at all, and documents that break partway, where what was read before the
 * break still counts.
 */
#include "core/upload/S3ErrorDetector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

// The two expectations are independent: an error may be found while its code is nullopt, as with
// an Error holding only a Message. The name ends up in the test's name, so GoogleTest needs it
// unique and made of letters, digits or underscores.
struct DetectCase {
    const char* name;
    std::string body;
    bool found;
    std::optional<std::string> code;
};

class S3ErrorDetectorTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(S3ErrorDetectorTest, ReportsTheErrorElementAndItsFirstCode) {
    const auto& c = GetParam();
    const auto result = S3ErrorDetector::detect(c.body);
    EXPECT_EQ(result.found, c.found);
    EXPECT_EQ(result.code, c.code);
}

// In entitiesExpanded, &#x41; is 65, the letter A, and &#66; is B, so the code reads A&BAB. In
// mismatchedEndTagStops the wrong end tag ends the reading before the later Code is reached, so
// found stays true without a code.
INSTANTIATE_TEST_SUITE_P(
    Replies, S3ErrorDetectorTest,
    ::testing::Values(
        DetectCase{"expiredTokenWithWhiteSpace",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>\n   ExpiredToken  \n</Code>"
                   "<Message>The provided token has expired.</Message></Error>",
                   true, "ExpiredToken"},
        DetectCase{"accessDenied", "<Error><Code>AccessDenied</Code><RequestId>1</RequestId></Error>", true,
                   "AccessDenied"},
        DetectCase{"letterCaseOfNamesIgnored", "<error><CODE>SlowDown</CODE></error>", true, "SlowDown"},
        DetectCase{"onlyTheFirstCodeCounts", "<Error><Code>First</Code><Code>Second</Code></Error>", true,
                   "First"},
        DetectCase{"codeSplitAcrossTextAndCData", "<Error><Code>Expired<![CDATA[Tok]]>en</Code></Error>",
                   true, "ExpiredToken"},
        DetectCase{"entitiesExpanded", "<Error><Code>A&amp;B&#x41;&#66;</Code></Error>", true, "A&BAB"},
        DetectCase{"codeWithoutError", "<Response><Code>ExpiredToken</Code></Response>", false, std::nullopt},
        DetectCase{"codeBeforeErrorIgnored", "<Root><Code>X</Code><Error><Message>m</Message></Error></Root>",
                   true, std::nullopt},
        DetectCase{"emptyCodeIsAbsent", "<Error><Code>  </Code></Error>", true, std::nullopt},
        DetectCase{"errorWithoutCode", "<Error><Message>boom</Message></Error>", true, std::nullopt},
        DetectCase{"emptyBody", "", false, std::nullopt},
        DetectCase{"jsonBody", "{\"Error\": {\"Code\": \"ExpiredToken\"}}", false, std::nullopt},
        DetectCase{"plainText", "Internal Error <Error>", false, std::nullopt},
        DetectCase{
            "successDocument",
            "<PostResponse><Location>http://x/y</Location><Key>k</Key><ETag>\"e\"</ETag></PostResponse>",
            false, std::nullopt},
        DetectCase{"brokenAfterErrorKeepsWhatWasSeen", "<Error><Message>unterminated", true, std::nullopt},
        DetectCase{"mismatchedEndTagStops", "<Error></Wrong><Code>Late</Code></Error>", true, std::nullopt},
        DetectCase{"unknownEntityStopsWithoutExpansion",
                   "<!DOCTYPE Error [<!ENTITY x \"ExpiredToken\">]><Error><Code>&x;</Code></Error>", true,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qv
