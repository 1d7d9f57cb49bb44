#include "app/ui/pages/home/page_script.h"

#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"

#include <QFile>
#include <QVariant>

namespace pexal {

QString pageScriptResource(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

namespace {

// What an installer's answer says went wrong; empty when it installed itself.
QString installerFailure(const QVariant &result) {
    if (!result.isValid())
        return QStringLiteral("the script did not run");
    if (result.toString() != QLatin1String("ok"))
        return result.toString();
    return {};
}

} // namespace

QCoro::Task<Expected<void>> injectPageScript(WebViewController *controller, QString script, QString what) {
    // Failures are built as named values: g++ 12 may destroy temporaries in a
    // coroutine's return expression twice.
    QString failure;
    if (!controller) {
        failure = QStringLiteral("there is no web view for the ") + what + QStringLiteral(" script");
    } else if (script.isEmpty()) {
        failure = QStringLiteral("the ") + what + QStringLiteral(" script is missing from the resources");
    } else {
        try {
            auto evaluation = controller->evaluate(std::move(script));
            const QVariant result = co_await std::move(evaluation);
            failure = installerFailure(result);
        } catch (...) {
            // The last guard around the web view: an evaluation it could not make.
            failure = describeException(std::current_exception());
        }
    }
    if (failure.isEmpty())
        co_return Expected<void>();
    Failure failed{std::move(failure)};
    co_return failed;
}

} // namespace pexal
