#pragma once

// Helpers shared by the files of SQLiteService (not part of its interface).

#include "core/foundation/QuorviaLogger.h"
#include "platform/sqlite/DatabaseWriter.h"

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace qv::queue_detail {

/// What a caught failure was, in the forms the queue's log lines use.
struct Failure {
    bool cancelled = false;
    bool uniqueViolation = false;
    std::string localized; // the user-facing description
    std::string printed;   // the full diagnostic description

    static Failure of(std::exception_ptr error);
};

/// How an operation reports a failed database function.
enum class FailureLog {
    errorLocalized, // error level + localized description
    errorPrinted,   // error level + printed description
    logPrinted,     // log level + printed description
};

void logFailure(const QuorviaLogger& logger, FailureLog style, const std::string& message,
                const Failure& failure);

/// Runs fn in a read; on failure logs it in `style` and returns `fallback`. Never throws.
template <class F, class R = std::invoke_result_t<F&, db::Connection&>>
Task<R> readOr(db::DatabaseWriter* db, F fn, R fallback, QuorviaLogger logger, FailureLog style,
               std::string message) {
    std::exception_ptr error;
    try {
        co_return co_await db->readAsync(std::move(fn));
    } catch (...) {
        error = std::current_exception();
    }
    logFailure(logger, style, message, Failure::of(error));
    co_return fallback;
}

/// A LIKE pattern matching `text` literally (with ESCAPE '\').
std::string likeLiteral(const std::string& text);

} // namespace qv::queue_detail
