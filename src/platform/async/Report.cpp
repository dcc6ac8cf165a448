/*
 * Last stop for exceptions with no caller left to catch them: jobs and detached tasks both end in
 * reportEscapedException(), which prints one line on stderr.
 */
#include "platform/async/Report.h"

#include <cstdio>
#include <string>

#include "platform/async/Cancellation.h"
#include "platform/async/EscapedText.h"

namespace qv::detail {

void reportEscapedException(const char* where, std::exception_ptr error) noexcept {
    try {
        // Rethrowing is how the type held by an exception_ptr is found, so that what() can be read
        // where there is one.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The text may carry what came from outside (a reply, a file name): one line, as the log writes it.
        std::fprintf(stderr, "qv: exception escaped %s: %s\n", where,
                     escapeControlCharacters(e.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "qv: unknown exception escaped %s\n", where);
    }
}

void runJobReportingErrors(const std::function<void()>& job, const char* label) noexcept {
    try {
        // Catching here keeps a throwing job from unwinding into the code that runs it.
        job();
    } catch (...) {
        const std::string where = std::string("a job on ") + label;
        reportEscapedException(where.c_str(), std::current_exception());
    }
}

void reportDetachedFailure(std::exception_ptr error) noexcept {
    try {
        // Cancellation is swallowed here; other errors fall through to the report.
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
    } catch (...) {
        reportEscapedException("a task nobody waits for", std::current_exception());
    }
}

} // namespace qv::detail
