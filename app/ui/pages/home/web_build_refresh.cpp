#include "app/ui/pages/home/web_build_refresh.h"

#include "app/common/preference_store.h"
#include "app/common/json_text.h"
#include "app/common/startup_diagnostics.h"
#include "app/ui/pages/home/home_page_state.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"

#include <QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include <memory>

namespace pexal {

namespace {

const QString buildNumberKey = QStringLiteral("web_build_number");

// A whole number written in decimal, with an optional sign and surrounding
// white space ("42", " -7 "); nothing else ("42.5", "4e1", "abc", "").
std::optional<qint64> wholeNumber(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    qsizetype i = trimmed.startsWith(u'+') || trimmed.startsWith(u'-') ? 1 : 0;
    if (i == trimmed.size())
        return std::nullopt;
    for (; i < trimmed.size(); ++i) {
        if (trimmed.at(i) < u'0' || trimmed.at(i) > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The build number a member holds: a JSON number with a whole value (the
// reader gives those as integers, however they were written) or a text
// holding a whole number.
std::optional<qint64> buildNumberOf(const QJsonValue &value) {
    if (value.isString())
        return wholeNumber(value.toString());
    if (value.isDouble()) {
        const QVariant number = value.toVariant();
        if (number.typeId() == QMetaType::LongLong)
            return number.toLongLong();
    }
    return std::nullopt;
}

struct Fetched {
    int statusCode = 0;
    QByteArray body;
};

// One GET whose connection, response and body each have `limit` to happen.
// The engine of QNetworkAccessManager has no per-stage limits of its own: a
// server that accepts and never answers would hold the request forever.
QCoro::Task<Expected<Fetched>> fetchWithStageLimits(QNetworkAccessManager &client, QNetworkRequest request,
                                          std::chrono::milliseconds limit, Scheduler &scheduler) {
    struct LaterDeleter {
        void operator()(QObject *object) const { object->deleteLater(); }
    };
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(client.get(request));
    // The reply finishes from inside its own calls (abort() among them) and
    // touches itself afterwards: the check resumes from the event loop
    // instead, so nothing it then ends or deletes is still in use.
    CompletionNotifier finishedLater;
    QObject::connect(reply.get(), &QNetworkReply::finished, &finishedLater, &CompletionNotifier::done,
                     Qt::QueuedConnection);
    // The reply's handlers live as long as this object; the stage limit is
    // withdrawn when the frame ends.
    QObject stageContext;
    ScheduledTask stageTimer;
    QString stage = QStringLiteral("connecting");
    std::optional<QString> failure;
    QByteArray body;
    bool headersSeen = false;

    QNetworkReply *r = reply.get();
    auto enter = [&](const QString &next) {
        stage = next;
        stageTimer = scheduler.callAfter(limit, &stageContext, [&] {
            failure = QStringLiteral("No progress within %1 ms while %2.").arg(limit.count()).arg(stage);
            r->abort();
        });
    };
    QObject::connect(r, &QNetworkReply::redirected, &stageContext, [&] { enter(QStringLiteral("connecting")); });
    QObject::connect(r, &QNetworkReply::requestSent, &stageContext, [&] {
        if (!headersSeen)
            enter(QStringLiteral("waiting for the response"));
    });
    QObject::connect(r, &QNetworkReply::metaDataChanged, &stageContext, [&] {
        if (headersSeen)
            return;
        headersSeen = true;
        enter(QStringLiteral("reading the body"));
    });
    QObject::connect(r, &QNetworkReply::readyRead, &stageContext, [&] {
        if (failure)
            return;
        body += r->readAll();
        if (body.size() > largestWebVersionBody) {
            failure = QStringLiteral("The response is larger than %1 bytes.").arg(largestWebVersionBody);
            r->abort();
        }
    });
    enter(stage);
    co_await qCoro(&finishedLater, &CompletionNotifier::done);
    stageTimer.cancel();
    QObject::disconnect(r, nullptr, &stageContext, nullptr);
    if (failure) {
        Failure stalled = fail(*failure);
        co_return stalled;
    }

    Fetched out;
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        out.statusCode = status.toInt();
    if (out.statusCode != 0 && out.statusCode != 200)
        co_return out; // the body of an error answer is not read
    if (r->error() != QNetworkReply::NoError) {
        Failure broken = fail(r->errorString());
        co_return broken;
    }
    body += r->readAll();
    if (body.size() > largestWebVersionBody) {
        Failure tooLarge = fail(QStringLiteral("The response is larger than %1 bytes.").arg(largestWebVersionBody));
        co_return tooLarge;
    }
    out.body = std::move(body);
    co_return out;
}

} // namespace

Expected<QUrl> webVersionUrl(const QString &appUrl) {
    const QUrl base(appUrl, QUrl::StrictMode);
    if (!base.isValid() || base.scheme().isEmpty() || base.host().isEmpty())
        return fail(QStringLiteral("The application URL is not an absolute URL."));
    return base.resolved(QUrl(QStringLiteral("/version.json")));
}

Expected<WebVersionReading> readWebVersion(const QByteArray &body) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(body);
    if (utf8.hasError())
        return fail(QStringLiteral("The response is not UTF-8 text."));

    // A lone number or text is JSON too, just not an object.
    const Expected<QJsonValue> document = parseJsonValue(text.toUtf8());
    if (!document)
        return fail(QStringLiteral("The response is not JSON: ") + document.error());
    WebVersionReading reading;
    if (!document->isObject())
        return reading;
    const std::optional<qint64> number = buildNumberOf(document->toObject().value(QStringLiteral("buildNumber")));
    if (!number) {
        reading.kind = WebVersionReading::Kind::NoValidBuildNumber;
        return reading;
    }
    reading.kind = WebVersionReading::Kind::BuildNumber;
    reading.buildNumber = *number;
    return reading;
}

namespace {

// The stored build number. The preference store throws when it cannot be read
// or holds another kind of value there; this turns that into a result.
QCoro::Task<Expected<std::optional<qint64>>> readStoredBuildNumber() {
    SharedPreferencesService &preferences = SharedPreferencesService::instance();
    std::optional<qint64> stored;
    try {
        auto opening = preferences.init();
        co_await std::move(opening);
        stored = preferences.getValue<qint64>(buildNumberKey);
    } catch (...) {
        Failure unreadable = fail(describeException(std::current_exception()));
        co_return unreadable;
    }
    co_return stored;
}

QCoro::Task<Expected<void>> storeBuildNumber(qint64 received) {
    bool written = false;
    try {
        auto writing = SharedPreferencesService::instance().setValue<qint64>(buildNumberKey, received);
        written = co_await std::move(writing);
    } catch (...) {
        Failure unwritable = fail(describeException(std::current_exception()));
        co_return unwritable;
    }
    if (!written) {
        Failure notKept = fail(QStringLiteral("The preference store did not keep the build number."));
        co_return notKept;
    }
    co_return Expected<void>();
}

// The web view's own cache clearing throws when it cannot finish.
QCoro::Task<Expected<void>> clearCaches(WebViewController *controller, std::chrono::milliseconds limit) {
    try {
        auto clearing = controller->clearCachesAndWait(limit);
        co_await std::move(clearing);
    } catch (...) {
        Failure notCleared = fail(describeException(std::current_exception()));
        co_return notCleared;
    }
    co_return Expected<void>();
}

// The check itself; a page that goes away ends it without a failure.
QCoro::Task<Expected<void>> runWebVersionCheck(QPointer<HomePageState> page, Timing timing,
                                               QNetworkAccessManager *client) {
    if (!page || page->isDisposed())
        co_return Expected<void>();
    const Expected<QUrl> url = webVersionUrl(page->appUrl());
    if (!url) {
        Failure noUrl = fail(url.error());
        co_return noUrl;
    }
    StartupDiagnostics::log(QStringLiteral("Starting background web version check at ") +
                            StartupDiagnostics::safeUrl(*url) + u'.');
    QNetworkRequest request(*url);
    request.setRawHeader("cache-control", "no-cache");
    request.setRawHeader("pragma", "no-cache");
    auto fetch = fetchWithStageLimits(*client, request, timing.webBuildStageLimit, page->scheduler());
    const Expected<Fetched> fetched = co_await std::move(fetch);
    if (!page || page->isDisposed())
        co_return Expected<void>();
    if (!fetched) {
        Failure notFetched = fail(fetched.error());
        co_return notFetched;
    }
    if (fetched->statusCode != 200) {
        StartupDiagnostics::log(QStringLiteral("Background web version check returned HTTP ") +
                                QString::number(fetched->statusCode) + u'.');
        co_return Expected<void>();
    }
    const Expected<WebVersionReading> reading = readWebVersion(fetched->body);
    if (!reading) {
        Failure unreadable = fail(reading.error());
        co_return unreadable;
    }
    if (reading->kind == WebVersionReading::Kind::NotAnObject)
        co_return Expected<void>();
    if (reading->kind == WebVersionReading::Kind::NoValidBuildNumber) {
        StartupDiagnostics::log(QStringLiteral("Background web version response has no valid build number."));
        co_return Expected<void>();
    }
    const qint64 received = reading->buildNumber;
    StartupDiagnostics::log(QStringLiteral("Background web version check received build ") +
                            QString::number(received) + u'.');

    auto readingStored = readStoredBuildNumber();
    const Expected<std::optional<qint64>> storedNumber = co_await std::move(readingStored);
    if (!page || page->isDisposed())
        co_return Expected<void>();
    if (!storedNumber) {
        Failure unreadable = fail(storedNumber.error());
        co_return unreadable;
    }
    const std::optional<qint64> stored = *storedNumber;
    if (stored && *stored < received) {
        StartupDiagnostics::log(
            QStringLiteral("New web build detected; clearing WebView cache before one reload."));
        // A load the engine has under way while it clears its cache never
        // finishes on this engine: clear once the page is idle (a load that
        // hangs ends in the loading watchdog's error, which is idle too).
        // A check that ends before the first load has even been reported
        // waits for that load too.
        CompletionNotifier wake;
        QObject::connect(page, &HomePageState::changed, &wake, &CompletionNotifier::done, Qt::QueuedConnection);
        QObject::connect(page, &QObject::destroyed, &wake, &CompletionNotifier::done, Qt::QueuedConnection);
        while (page && !page->isDisposed() && !page->isLoadIdle()) {
            auto signal = qCoro(&wake, &CompletionNotifier::done);
            co_await std::move(signal);
        }
        if (!page || page->isDisposed())
            co_return Expected<void>();
        WebViewController *controller = page->webViewController();
        if (!controller) {
            Failure noView = fail(QStringLiteral("The web view does not exist yet."));
            co_return noView;
        }
        auto clearing = clearCaches(controller, timing.webBuildStageLimit);
        const Expected<void> cleared = co_await std::move(clearing);
        if (!page || page->isDisposed())
            co_return Expected<void>();
        if (!cleared) {
            Failure notCleared = fail(cleared.error());
            co_return notCleared;
        }
        page->markWebBuildRefreshPending();
    }
    if (!stored || *stored < received) {
        auto writing = storeBuildNumber(received);
        const Expected<void> written = co_await std::move(writing);
        if (!written) {
            Failure notWritten = fail(written.error());
            co_return notWritten;
        }
        if (!page || page->isDisposed())
            co_return Expected<void>();
    }
    auto reloading = page->reloadAfterWebBuildRefreshWhenReady();
    co_await std::move(reloading);
    co_return Expected<void>();
}

} // namespace

QCoro::Task<> checkWebVersionInBackground(HomePageState *pagePointer, Timing timing) {
    QPointer<HomePageState> page(pagePointer);
    // One client per check, closed with every connection it holds when the
    // check ends, however it ends.
    auto client = std::make_unique<QNetworkAccessManager>();
    QString failure;
    try {
        auto checking = runWebVersionCheck(page, timing, client.get());
        const Expected<void> checked = co_await std::move(checking);
        if (checked)
            co_return;
        failure = checked.error();
    } catch (...) {
        // The last guard: a fault nobody foresaw is one line too.
        failure = describeException(std::current_exception());
    }
    // A page that has gone away hears nothing more from its check.
    if (!page || page->isDisposed())
        co_return;
    StartupDiagnostics::log(QStringLiteral("Background web version check failed; WebView startup continues."),
                            failure);
}

} // namespace pexal
