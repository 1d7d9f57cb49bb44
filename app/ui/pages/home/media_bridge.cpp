#include "app/ui/pages/home/media_bridge.h"

#include "app/common/debug_console.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/web_view_controller.h"
#include "runtime/async.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace pexal {

namespace {

[[noreturn]] void invalid(const QString &message) { throw std::invalid_argument(message.toStdString()); }

QString requiredString(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    if (!value.isString())
        invalid(QStringLiteral("\"%1\" must be a string").arg(key));
    return value.toString();
}

std::optional<QString> optionalString(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        invalid(QStringLiteral("\"%1\" must be a string or null").arg(key));
    return value.toString();
}

MediaItem mediaItemFromJson(const QString &text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        invalid(QStringLiteral("the media item is not JSON: ") + error.errorString());
    if (!document.isObject())
        invalid(QStringLiteral("the media item is not a JSON object"));
    const QJsonObject object = document.object();
    MediaItem item;
    item.id = requiredString(object, QStringLiteral("url"));
    item.title = requiredString(object, QStringLiteral("title"));
    item.artist = optionalString(object, QStringLiteral("artist"));
    item.album = optionalString(object, QStringLiteral("album"));
    const QString artwork = requiredString(object, QStringLiteral("artwork"));
    item.artUri = QUrl(artwork, QUrl::StrictMode);
    if (!item.artUri.isValid())
        invalid(QStringLiteral("\"artwork\" is not a URL: ") + item.artUri.errorString());
    item.playable = true;
    return item;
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
    return {};
}

// Seconds as text to whole milliseconds; 0 when the text is no finite number.
std::chrono::milliseconds seekPosition(const QString &text) {
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds))
        return std::chrono::milliseconds(0);
    const double ms = std::round(seconds * 1000.0);
    constexpr double limit = double(std::numeric_limits<qint64>::max() / 2);
    return std::chrono::milliseconds(qint64(std::clamp(ms, -limit, limit)));
}

} // namespace

QString mediaEventScript(const QString &action, const QList<double> &values) {
    QString eventName;
    QString detail;
    if (action == QLatin1String("seek")) {
        eventName = QStringLiteral("flutterAudioProgress");
        const QString first = values.isEmpty() ? QStringLiteral("null") : shortestNumberText(values.first());
        detail = QStringLiteral("{currentTime: ") + first + u'}';
    } else {
        eventName = QStringLiteral("flutterAudioEvent");
        QStringList numbers;
        for (double value : values)
            numbers << shortestNumberText(value);
        detail = QStringLiteral("{type: '") + action + QStringLiteral("', data: [") + numbers.join(QStringLiteral(", ")) +
                 QStringLiteral("]}");
    }
    return QStringLiteral("window.dispatchEvent(new CustomEvent('") + eventName + QStringLiteral("', { detail: ") +
           detail + QStringLiteral(" }))");
}

HomeMediaBridge::HomeMediaBridge(std::function<WebViewController *()> controller, QObject *parent)
    : QObject(parent), m_controller(std::move(controller)) {}

void HomeMediaBridge::registerHandlers(WebViewController *controller) {
    if (!controller)
        return;
    const QPointer<HomeMediaBridge> self(this);
    controller->registerBridgeHandler(QStringLiteral("onMediaEvent"), [self](QJsonArray arguments) {
        return [](QPointer<HomeMediaBridge> bridge, QJsonArray args) -> QCoro::Task<Expected<QJsonValue>> {
            if (!bridge)
                co_return QJsonValue();
            auto handling = bridge->handleMediaEvent(std::move(args));
            co_return co_await std::move(handling);
        }(self, std::move(arguments));
    });
}

QCoro::Task<Expected<QJsonValue>> HomeMediaBridge::handleMediaEvent(QJsonArray arguments) {
    if (arguments.isEmpty())
        co_return QJsonValue();
    const QJsonValue first = arguments.at(0);
    if (!first.isString()) {
        Failure notAnAction{QStringLiteral("onMediaEvent: the action must be a string")};
        co_return notAnAction;
    }
    const QString action = first.toString();
    if ((action == QLatin1String("init") || action == QLatin1String("seek")) && arguments.size() < 2) {
        Failure missing{QStringLiteral("onMediaEvent: \"") + action + QStringLiteral("\" needs a second argument")};
        co_return missing;
    }
    try {
        auto running = runAction(action, std::move(arguments));
        co_await std::move(running);
    } catch (...) {
        writeConsoleLine(QStringLiteral("Error: ") + describeException(std::current_exception()));
    }
    co_return QJsonValue();
}

QCoro::Task<> HomeMediaBridge::runAction(QString action, QJsonArray arguments) {
    if (action == QLatin1String("init")) {
        const QJsonValue payload = arguments.at(1);
        if (payload.isString() && payload.toString().isEmpty())
            co_return;
        if (!payload.isString())
            invalid(QStringLiteral("the media item must be JSON text"));
        MediaItem item = mediaItemFromJson(payload.toString());
        playerHandler()->setAudioPlayer(std::move(item), pageEventCallback());
        co_return;
    }
    std::shared_ptr<PlayerHandler> handler;
    if (action == QLatin1String("play") || action == QLatin1String("pause") || action == QLatin1String("stop") ||
        action == QLatin1String("seek"))
        handler = playerHandler();
    else
        co_return;
    QCoro::Task<> operation;
    if (action == QLatin1String("play"))
        operation = handler->play();
    else if (action == QLatin1String("pause"))
        operation = handler->pause();
    else if (action == QLatin1String("stop"))
        operation = handler->stop();
    else
        operation = handler->seek(seekPosition(textForm(arguments.at(1))));
    co_await std::move(operation);
}

PageEventCallback HomeMediaBridge::pageEventCallback() {
    const QPointer<HomeMediaBridge> self(this);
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
    writeConsoleLine(script);
    try {
        controller->evaluateWithoutWaiting(script);
    } catch (...) {
        // A dispatch the page cannot take changes nothing here.
    }
}

void HomeMediaBridge::stopMediaSession() {
    std::shared_ptr<PlayerHandler> handler;
    try {
        handler = playerHandler();
    } catch (...) {
        return; // no handler yet: nothing plays, nothing to stop
    }
    runDetached(handler->stop());
}

} // namespace pexal
