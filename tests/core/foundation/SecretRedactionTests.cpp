#include "core/foundation/SecretRedaction.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

const std::string kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VySWQiOiJ1c2VyLTQyIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6y";

TEST(SecretRedaction, RemovesTokenShapedValues) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Whole tokens, also when they end in their second dot or close a sentence.
        {"token " + kToken + " stored", "token <redacted> stored"},
        {"decoded " + kToken + ".", "decoded <redacted>."},
        {"unsigned eyJhbGciOiJub25lIn0.eyJ1c2VySWQiOiJ1In0.", "unsigned <redacted>"},
        {"a.b: aGVsbG8td29ybGQtaGVsbG8.d29ybGQtaGVsbG8td29y.bGQtaGVsbG8td29ybGQ end", "a.b: <redacted> end"},
        // Bearer credentials, any case.
        {"Authorization: Bearer abc.def+ghi/jkl==", "Authorization: Bearer <redacted>"},
        {"header bearer\tsecret-value, next", "header bearer\t<redacted>, next"},
        // Presigned query values and form fields.
        {"PUT "
         "https://s3.local/b/o?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F2025%2Fus&X-Amz-Signature=ff00ab",
         "PUT "
         "https://s3.local/b/o?X-Amz-Algorithm=AWS4&X-Amz-Credential=<redacted>&X-Amz-Signature=<redacted>"},
        {"GET https://h/o?AWSAccessKeyId=AK&Signature=abc%2Bdef&Expires=1",
         "GET https://h/o?AWSAccessKeyId=AK&Signature=<redacted>&Expires=1"},
        {"x-amz-security-token=FQoGZX; next", "x-amz-security-token=<redacted>; next"},
        // Sign-in links and JSON bodies.
        {"open quorvia://auth?user_id=u1&token=abc123", "open quorvia://auth?user_id=u1&token=<redacted>"},
        {R"(body {"token": "abc", "refreshToken":"def", "name":"x"})",
         R"(body {"token": "<redacted>", "refreshToken":"<redacted>", "name":"x"})"},
        {R"({"access_token":"a b c"})", R"({"access_token":"<redacted>"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redactSecrets(c.input), c.expected) << c.input;
    }
}

TEST(SecretRedaction, LeavesOrdinaryDiagnosticsAlone) {
    const std::vector<std::string> unchanged = {
        "",
        "[SQLiteService] Failed to fetch upload parts: disk I/O error",
        "[APIService] Failed to refresh token: HTTP 401",
        "subsystem build.tarsel.quorvia.dev version 1.2.3",
        "wrote /home/u/Videos/Quorvia/2025-03-04_153012.quorvia/screen-12.mp4",
        "part E621E1F8-C36C-495A-93FC-0C247A3E6E5F.final-screen.json",
        "https://api.example.com/api/v1/recordings/42/part?partNumber=3",
        "tokenCount=3 mytoken=1", // other names that merely contain "token"
        "already <redacted> and Bearer <redacted>",
    };
    for (const auto& text : unchanged) {
        EXPECT_EQ(redactSecrets(text), text);
    }
}

TEST(SecretRedaction, EveryCredentialNameIsRecognisedInEveryFormAndLetterCase) {
    // Each name on its own: a misspelt entry in the list would let exactly that name through.
    const char* const names[] = {"token",           "access_token",     "refresh_token",
                                 "id_token",        "accessToken",      "refreshToken",
                                 "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token",
                                 "Signature"};
    for (const std::string name : names) {
        std::string upper = name;
        for (auto& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        for (const std::string& key : {name, upper}) {
            EXPECT_EQ(redactSecrets("https://h/p?a=1&" + key + "=s3cr3t&b=2"),
                      "https://h/p?a=1&" + key + "=<redacted>&b=2");
            EXPECT_EQ(redactSecrets("{\"" + key + "\": \"s3cr3t\"}"), "{\"" + key + "\": \"<redacted>\"}");
        }
    }
}

TEST(SecretRedaction, IsIdempotent) {
    const std::string once = redactSecrets("Bearer " + kToken + " token=" + kToken);
    EXPECT_EQ(once, "Bearer <redacted> token=<redacted>");
    EXPECT_EQ(redactSecrets(once), once);
}

} // namespace
} // namespace qv
