#pragma once

// What the web view reports to the home page, engine-neutral, so the page's
// state is driven the same way by Qt WebEngine and by the tests' fake view.

#include "runtime/expected.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <type_traits>
#include <optional>
#include <utility>

namespace pexal {

// A navigation the view is about to perform, main frame or sub-frame.
struct NavigationAction {
    std::optional<QUrl> url;
    bool isMainFrame = true;
    QByteArray method = "GET";
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
};

// What the page decided about a navigation. `Redirect` lets the same request
// (method, body and headers) go on to `url` instead.
struct NavigationPlan {
    enum class Kind { Allow, Redirect, Cancel };
    Kind kind = Kind::Allow;
    QUrl url;                   // Redirect target
    bool startSignIn = false;   // Cancel: the native sign-in takes over
    QUrl openExternally;        // Cancel: hand this URL to the system browser

    static NavigationPlan allow() { return {}; }
    static NavigationPlan redirect(QUrl target) { return {Kind::Redirect, std::move(target), false, {}}; }
    static NavigationPlan cancel() { return {Kind::Cancel, {}, false, {}}; }
    static NavigationPlan cancelForSignIn() { return {Kind::Cancel, {}, true, {}}; }
    static NavigationPlan cancelAndOpen(QUrl url) { return {Kind::Cancel, {}, false, std::move(url)}; }
};

// What a document may ask to use.
enum class DeviceResource {
    Notifications,
    Microphone,
    Camera,
    CameraAndMicrophone,
    ScreenCapture,          // the screen or a window, picture only
    ScreenCaptureWithAudio, // the screen or a window with its sound
    Geolocation,
    PointerLock,
    Other,                  // anything this build does not know by name
};

// True when using `resource` records the microphone.
inline bool includesMicrophone(DeviceResource resource) {
    return resource == DeviceResource::Microphone || resource == DeviceResource::CameraAndMicrophone;
}

// A document asking for a device or a capability (camera, microphone,
// location, notifications, screen capture, pointer lock).
struct PermissionRequest {
    QUrl origin;     // the asking document's origin
    QString feature; // the engine's name of what it asks for, for the log
    DeviceResource resource = DeviceResource::Other;
};

struct WebResourceRequest {
    QUrl url;
    bool isMainFrame = true;
};

struct WebResourceResponse {
    int statusCode = 0;
    // Qt WebEngine exposes no reason phrase; other engines may.
    std::optional<QString> reasonPhrase;
};

struct WebResourceError {
    QString type;        // e.g. "ConnectionErrorDomain(-102)"
    QString description; // the engine's text
};

struct ConsoleMessage {
    enum class Level { Tip, Log, Warning, Error, Debug };
    QString message;
    Level level = Level::Log;
};

inline QString levelName(ConsoleMessage::Level level) {
    switch (level) {
    case ConsoleMessage::Level::Tip: return QStringLiteral("TIP");
    case ConsoleMessage::Level::Log: return QStringLiteral("LOG");
    case ConsoleMessage::Level::Warning: return QStringLiteral("WARNING");
    case ConsoleMessage::Level::Error: return QStringLiteral("ERROR");
    case ConsoleMessage::Level::Debug: return QStringLiteral("DEBUG");
    }
    return QStringLiteral("LOG");
}


// An answer given as its JSON text, produced piece by piece, for answers too
// large to build as one QJsonValue (a stored lesson is a JSON text of hundreds
// of megabytes). The pieces joined in order are the JSON text of one value.
struct RawJsonAnswer {
    // The next piece of UTF-8 text; an empty piece ends the text. A failure
    // rejects the page's promise.
    std::function<Expected<QByteArray>()> nextPiece;
};

// A page bridge handler: the page's arguments in, an Expected answer out. A
// failure rejects the page's promise with its text. A handler that cannot
// fail (it answers a neutral value instead) may answer the plain value.
// Whatever a handler still throws is caught by the bridge as its last guard
// and rejects the promise too.
template<typename Answer>
class BridgeCallable final {
public:
    using Result = Expected<Answer>;

    BridgeCallable() = default;
    template<typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, BridgeCallable> &&
                 std::is_invocable_r_v<QCoro::Task<Result>, F &, QJsonArray>)
    BridgeCallable(F function) : m_function(std::move(function)) {}
    template<typename F>
        requires(!std::is_invocable_r_v<QCoro::Task<Result>, F &, QJsonArray> &&
                 std::is_invocable_r_v<QCoro::Task<Answer>, F &, QJsonArray>)
    BridgeCallable(F function)
        : m_function([function = std::move(function)](QJsonArray arguments) {
              return answerOf(function, std::move(arguments));
          }) {}

    QCoro::Task<Result> operator()(QJsonArray arguments) const { return m_function(std::move(arguments)); }
    explicit operator bool() const { return bool(m_function); }

private:
    template<typename F>
    static QCoro::Task<Result> answerOf(F function, QJsonArray arguments) {
        auto task = function(std::move(arguments));
        Answer answer = co_await std::move(task);
        co_return answer;
    }

    std::function<QCoro::Task<Result>(QJsonArray)> m_function;
};

// Answers with one JSON value.
using BridgeHandler = BridgeCallable<QJsonValue>;
// Answers with JSON text in pieces.
using RawJsonBridgeHandler = BridgeCallable<RawJsonAnswer>;

// The arguments of a page's bridge call, sent as the JSON text of one array.
// Anything else fails with a text naming the handler.
inline Expected<QJsonArray> decodeBridgeArguments(const QString &name, const QString &argumentsJson) {
    QJsonParseError parseError{};
    const QJsonDocument arguments = QJsonDocument::fromJson(argumentsJson.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !arguments.isArray())
        return fail(QStringLiteral("The arguments of \"%1\" are not a JSON array.").arg(name));
    return arguments.array();
}

} // namespace pexal
