/*
 * Keeps the process-wide hook for asynchronous errors. Exceptions and failures from detached work
 * become text for that hook, and the text is logged when no hook claims it.
 */
#include "runtime/async.h"

#include "runtime/log_categories.h"

#include <exception>

namespace pexal {

namespace {
// The function-local static exists from its first use, whatever the order of static
// initialisation.
AsyncErrorHook &asyncErrorHook() {
    static AsyncErrorHook hook;
    return hook;
}
} // namespace

QString describeException(const std::exception_ptr &error) {
    if (!error)
        return QStringLiteral("unknown error");
    // Rethrowing recovers the type: `std::exception` and `QString` give their text, and anything
    // else gives "unknown error".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (const QString &text) {
        return text;
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void setAsyncErrorHook(AsyncErrorHook hook) { asyncErrorHook() = std::move(hook); }

void reportAsyncError(const std::exception_ptr &error) { reportAsyncFailure(describeException(error)); }

void reportAsyncFailure(const QString &text) {
    // A hook that returns true has handled the error. A hook that returns false, or no hook, leads
    // to the warning. The stack trace is always passed empty.
    if (const auto &hook = asyncErrorHook(); hook && hook(text, QString()))
        return;
    qCWarning(lcRuntime).noquote() << "Unhandled asynchronous error:" << text;
}

} // namespace pexal
