#include "platform/async/ManualExecutor.h"
#include "platform/async/Report.h"
#include "platform/async/Spawn.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qv {
namespace {

// An exception text can carry what came from outside (a reply, a file name). On standard error it stays one
// line with no terminal controls, escaped as the log escapes it, whichever way the exception was lost.
TEST(ReportTest, ALostExceptionsTextIsReportedAsOneEscapedLine) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain failure", "plain failure"},
        {"bad reply\nqv: exception escaped a job on main: forged",
         "bad reply\\nqv: exception escaped a job on "
         "main: forged"},
        {"name \x1b[2Jcleared\r", "name \\x1b[2Jcleared\\r"},
        {"next line\xc2\x85here", "next line\\u0085here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        testing::internal::CaptureStderr();
        detail::reportEscapedException("a cancellation handler",
                                       std::make_exception_ptr(std::runtime_error(c.text)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "qv: exception escaped a cancellation handler: " + c.shown + "\n");

        // A task nobody waits for reports its failure the same way.
        ManualExecutor executor;
        testing::internal::CaptureStderr();
        detach(executor, [text = c.text]() -> Task<void> {
            throw std::runtime_error(text);
            co_return;
        });
        executor.runUntilIdle();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "qv: exception escaped a task nobody waits for: " + c.shown + "\n");
    }
}

} // namespace
} // namespace qv
