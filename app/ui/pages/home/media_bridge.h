#pragma once

#include "app/player_handler/player_handler.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace pexal {

class WebViewController;

// The script that tells the page about a system control: a DOM custom event
// on window, "flutterAudioProgress" for "seek", "flutterAudioEvent" otherwise.
QString mediaEventScript(const QString &action, const QList<double> &values);

// The page side of the media session: the "onMediaEvent" bridge handler and
// the callback through which the process-wide handler reaches this page.
class HomeMediaBridge final : public QObject {
    Q_OBJECT
public:
    // `controller` gives the web view while the page can be told, and null
    // before the web view exists and once the page is disposed.
    explicit HomeMediaBridge(std::function<WebViewController *()> controller, QObject *parent = nullptr);

    void registerHandlers(WebViewController *controller);

    // "onMediaEvent": answers null. Bad input before an action is chosen is
    // a failure (the page's promise is rejected); a failure inside an action
    // is one console line.
    QCoro::Task<Expected<QJsonValue>> handleMediaEvent(QJsonArray arguments);

    // What setAudioPlayer keeps: dispatches to this page while it is alive.
    PageEventCallback pageEventCallback();

    // The page goes away: the player stops without waiting, the page is no
    // longer told.
    void stopMediaSession();

private:
    QCoro::Task<Expected<void>> runAction(QString action, QJsonArray arguments);
    void dispatch(const QString &action, const QList<double> &values);

    std::function<WebViewController *()> m_controller;
};

} // namespace pexal
