/*
 * Connects the page's media player script with the process-wide player handler. The page calls the
 * "onMediaEvent" bridge handler; handleMediaEvent checks the arguments and runAction turns "init"
 * into a MediaItem parsed from JSON and handed to the handler, and "play", "pause", "stop" and
 * "seek" into the handler's controls. The handler reports back through pageEventCallback, whose
 * dispatch builds a script with mediaEventScript that fires a browser event in the page. The web
 * view is always looked up through the controller function at the moment of use, so a page without
 * one simply gets nothing.
 */
#include "app/ui/pages/home/media_bridge.h"

#include "app/common/debug_console.h"
#include "app/common/json_text.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>

#include <cmath>
#include <optional>
#include <limits>

namespace pexal {

namespace {

// A missing key reads as undefined and fails like any non-string value.
Expected<QString> requiredString(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return fail(QStringLiteral("\"%1\" must be a string").arg(key));
    return value.toString();
}

// Missing and null both give an empty optional; any other non-string value is an error.
Expected<std::optional<QString>> optionalString(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::optional<QString>();
    if (!value.isString())
        return fail(QStringLiteral("\"%1\" must be a string or null").arg(key));
    return std::optional<QString>(value.toString());
}

// The artwork address as the page's own URL parser reads it: spaces and the
// other characters a browser percent-encodes are encoded, and a relative
// address is resolved against the page. None when it is still no URL.
std::optional<QUrl> artworkAddress(const QString &text, const QUrl &pageUrl) {
    const QUrl parsed(text.trimmed(), QUrl::TolerantMode);
    if (!parsed.isValid() || text.trimmed().isEmpty())
        return std::nullopt;
    const QUrl resolved = parsed.isRelative() && pageUrl.isValid() ? pageUrl.resolved(parsed) : parsed;
    if (!resolved.isValid() || resolved.isRelative())
        return std::nullopt;
    return resolved;
}

Expected<MediaItem> mediaItemFromJson(const QString &text, const QUrl &pageUrl) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return fail(QStringLiteral("the media item is not JSON: ") + error.errorString());
    if (!document.isObject())
        return fail(QStringLiteral("the media item is not a JSON object"));
    const QJsonObject object = document.object();
    // Members are checked in this order; the first one wrong is reported.
    const Expected<QString> id = requiredString(object, QStringLiteral("url"));
    if (!id)
        return fail(id.error());
    const Expected<QString> title = requiredString(object, QStringLiteral("title"));
    if (!title)
        return fail(title.error());
    const Expected<std::optional<QString>> artist = optionalString(object, QStringLiteral("artist"));
    if (!artist)
        return fail(artist.error());
    const Expected<std::optional<QString>> album = optionalString(object, QStringLiteral("album"));
    if (!album)
        return fail(album.error());
    // "artwork" must be a string even though an unusable address only drops the picture below.
    const Expected<QString> artwork = requiredString(object, QStringLiteral("artwork"));
    if (!artwork)
        return fail(artwork.error());
    MediaItem item;
    item.id = *id;
    item.title = *title;
    item.artist = *artist;
    item.album = *album;
    // Artwork is a decoration: an address that leads nowhere costs the
    // picture, not the whole item.
    if (const std::optional<QUrl> address = artworkAddress(*artwork, pageUrl))
        item.artUri = *address;
    else
        writeConsoleLine(QStringLiteral("Media artwork skipped: \"artwork\" is not a usable URL."));
    // Every item that got this far is marked playable.
    item.playable = true;
    return item;
}

// The process-wide player handler; it throws while the media session has not
// been set up, and this is where that becomes a result.
Expected<std::shared_ptr<PlayerHandler>> currentPlayerHandler() {
    try {
        return playerHandler();
    } catch (...) {
        return fail(describeException(std::current_exception()));
    }
}

// The text form of a JSON value, as the page would write it.
QString textForm(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Double: return shortestNumberText(value.toDouble());
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Undefined: break;
    }
    // Undefined gives empty text, which seekPosition reads as 0.
    return {};
}

// Seconds as text to whole milliseconds; 0 when the text is no finite number.
std::chrono::milliseconds seekPosition(const QString &text) {
    bool ok = false;
    // Example: "12.3456" gives 12345.6, rounded to 12346 ms; "abc" gives 0. Text such as "inf" may
    // parse, which the finiteness test catches.
    const double seconds = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds))
        return std::chrono::milliseconds(0);
    const double ms = std::round(seconds * 1000.0);
    // The clamp keeps the conversion to qint64 in range for huge values; negative positions pass
    // through.
    constexpr double limit = double(std::numeric_limits<qint64>::max()) / 2;
    return std::chrono::milliseconds(qint64(std::clamp(ms, -limit, limit)));
}

} // namespace

QString mediaEventScript(const QString &action, const QList<double> &values) {
    QString eventName;
    QString detail;
    // A seek is reported as progress with only the first value as the current time, or null when
    // there are none.
    if (action == QLatin1String("seek")) {
        eventName = QStringLiteral("flutterAudioProgress");
        const QString first = values.isEmpty() ? QStringLiteral("null") : shortestNumberText(values.first());
        detail = QStringLiteral("{currentTime: ") + first + u'}';
    } else {
        eventName = QStringLiteral("flutterAudioEvent");
        QStringList numbers;
        for (double value : values)
            numbers << shortestNumberText(value);
        // The action is written like every value a script carries, so no
        // text of it can end the literal.
        detail = QStringLiteral("{type: ") + jsonStringLiteral(action) + QStringLiteral(", data: [") +
                 numbers.join(QStringLiteral(", ")) + QStringLiteral("]}");
    }
    // For action "play" with two values the detail is {type: "play", data: [a, b]}, each value in
    // shortestNumberText form, wrapped in the dispatchEvent call.
    return QStringLiteral("window.dispatchEvent(new CustomEvent('") + eventName + QStringLiteral("', { detail: ") +
           detail + QStringLiteral(" }))");
}

HomeMediaBridge::HomeMediaBridge(std::function<WebViewController *()> controller, QObject *parent)
    : QObject(parent), m_controller(std::move(controller)) {}

void HomeMediaBridge::registerHandlers(WebViewController *controller) {
    // Without a web view there is nowhere to register, and no error is reported.
    if (!controller)
        return;
    const QPointer<HomeMediaBridge> self(this);
    controller->registerBridgeHandler(QStringLiteral("onMediaEvent"), [self](QJsonArray arguments) {
        // The bridge pointer and arguments are passed as coroutine parameters so they live in the
        // coroutine's frame; a capturing lambda's captures would not outlive the lambda. A bridge
        // already destroyed answers null.
        return [](QPointer<HomeMediaBridge> bridge, QJsonArray args) -> QCoro::Task<Expected<QJsonValue>> {
            if (!bridge)
                co_return QJsonValue();
            auto handling = bridge->handleMediaEvent(std::move(args));
            co_return co_await std::move(handling);
        }(self, std::move(arguments));
    });
}

QCoro::Task<Expected<QJsonValue>> HomeMediaBridge::handleMediaEvent(QJsonArray arguments) {
    // No arguments means nothing to do: the page gets null, not an error.
    if (arguments.isEmpty())
        co_return QJsonValue();
    const QJsonValue first = arguments.at(0);
    if (!first.isString()) {
        Failure notAnAction{QStringLiteral("onMediaEvent: the action must be a string")};
        co_return notAnAction;
    }
    const QString action = first.toString();
    // Both "init" and "seek" read the second argument, so it is checked here before runAction
    // indexes it.
    if ((action == QLatin1String("init") || action == QLatin1String("seek")) && arguments.size() < 2) {
        Failure missing{QStringLiteral("onMediaEvent: \"") + action + QStringLiteral("\" needs a second argument")};
        co_return missing;
    }
    auto running = runAction(action, std::move(arguments));
    const Expected<void> ran = co_await std::move(running);
    // A failed action is only written to the console; the page still gets null.
    if (!ran)
        writeConsoleLine(QStringLiteral("Error: ") + ran.error());
    co_return QJsonValue();
}

QCoro::Task<Expected<void>> HomeMediaBridge::runAction(QString action, QJsonArray arguments) {
    if (action == QLatin1String("init")) {
        const QJsonValue payload = arguments.at(1);
        // An empty item text is accepted and does nothing, without looking up the handler.
        if (payload.isString() && payload.toString().isEmpty())
            co_return Expected<void>();
        if (!payload.isString()) {
            Failure notText = fail(QStringLiteral("the media item must be JSON text"));
            co_return notText;
        }
        WebViewController *page = m_controller ? m_controller() : nullptr;
        // With no web view the page URL is empty, so a relative artwork address is dropped.
        Expected<MediaItem> item = mediaItemFromJson(payload.toString(), page ? page->currentUrl() : QUrl());
        if (!item) {
            Failure badItem = fail(item.error());
            co_return badItem;
        }
        const Expected<std::shared_ptr<PlayerHandler>> handler = currentPlayerHandler();
        if (!handler) {
            Failure noHandler = fail(handler.error());
            co_return noHandler;
        }
        // The player publishes to the media session, whose calls may throw.
        try {
            (*handler)->setAudioPlayer(std::move(item).value(), pageEventCallback());
        } catch (...) {
            Failure notPublished = fail(describeException(std::current_exception()));
            co_return notPublished;
        }
        co_return Expected<void>();
    }
    // Any other action succeeds without touching the player handler.
    if (action != QLatin1String("play") && action != QLatin1String("pause") && action != QLatin1String("stop") &&
        action != QLatin1String("seek"))
        co_return Expected<void>();
    const Expected<std::shared_ptr<PlayerHandler>> found = currentPlayerHandler();
    if (!found) {
        Failure noHandler = fail(found.error());
        co_return noHandler;
    }
    const std::shared_ptr<PlayerHandler> &handler = *found;
    QCoro::Task<> operation;
    if (action == QLatin1String("play"))
        operation = handler->play();
    else if (action == QLatin1String("pause"))
        operation = handler->pause();
    else if (action == QLatin1String("stop"))
        operation = handler->stop();
    else
        operation = handler->seek(seekPosition(textForm(arguments.at(1))));
    // Likewise for the controls.
    try {
        co_await std::move(operation);
    } catch (...) {
        Failure failed = fail(describeException(std::current_exception()));
        co_return failed;
    }
    co_return Expected<void>();
}

PageEventCallback HomeMediaBridge::pageEventCallback() {
    const QPointer<HomeMediaBridge> self(this);
    // The handler may keep this callback past the bridge's life; the guarded pointer makes late
    // events do nothing.
    return [self](const QString &action, const QList<double> &values) {
        if (self)
            self->dispatch(action, values);
    };
}

void HomeMediaBridge::dispatch(const QString &action, const QList<double> &values) {
    WebViewController *controller = m_controller ? m_controller() : nullptr;
    if (!controller)
        return;
    const QString script = mediaEventScript(action, values);
    // Every script sent to the page is also written to the console.
    writeConsoleLine(script);
    try {
        controller->evaluateWithoutWaiting(script);
    } catch (...) {
        // A dispatch the page cannot take changes nothing here.
    }
}

void HomeMediaBridge::stopMediaSession() {
    const Expected<std::shared_ptr<PlayerHandler>> handler = currentPlayerHandler();
    if (!handler)
        return; // no handler yet: nothing plays, nothing to stop
    // The stop is started but not awaited, so this returns before the player has stopped.
    runDetached((*handler)->stop());
}

} // namespace pexal
