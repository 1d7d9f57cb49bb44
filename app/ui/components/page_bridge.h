#pragma once

#include "app/ui/pages/home/web_view_events.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QWebChannel;
class QWebEnginePage;

namespace pexal {

// The application end of window.pexalBridge. The page calls call() over
// QWebChannel; answers go back as JSON text ("[value]"), because QJsonValue
// signal arguments arrive broken in the page. Answers larger than the chunk
// size are sent in parts, one per event-loop turn, so a large answer never
// freezes the window.
class PageBridge final : public QObject {
    Q_OBJECT
public:
    // The name under which the page finds this object on the channel.
    static QString channelObjectName();

    explicit PageBridge(QObject *parent = nullptr);
    ~PageBridge() override;

    // Publishes the bridge on `page` and installs the page script (document
    // creation, main world, main frame only). Once per page.
    void attach(QWebEnginePage *page);

    // Handlers act only while the main frame shows a document this test accepts.
    void setAppUrlTest(std::function<bool(const QUrl &)> isAppUrl);
    void registerHandler(const QString &name, BridgeHandler handler);
    // A handler whose answer comes as JSON text in pieces: the pieces go on
    // to the page in parts as they come, so the whole text is never held here.
    // A name has one handler of either kind; the later registration wins.
    void registerRawJsonHandler(const QString &name, RawJsonBridgeHandler handler);

    // Answers whose JSON text is longer than this many UTF-16 units go in parts.
    void setChunkSize(qsizetype units);
    qsizetype chunkSize() const { return m_chunkSize; }

    // The page script: qwebchannel.js and the bridge script in one scope.
    QString pageScript() const;

public Q_SLOTS:
    // Called by the page script. `token` proves the caller is the bridge script
    // of the main frame; `callId` names the promise to settle.
    void call(const QString &token, const QString &callId, const QString &name, const QString &argumentsJson);

Q_SIGNALS:
    void answerPart(const QString &callId, const QString &part);
    void resolved(const QString &callId, const QString &lastPart);
    void rejected(const QString &callId, const QString &message);

private:
    QCoro::Task<> runHandler(QString callId, QString name, BridgeHandler handler, QJsonArray arguments);
    QCoro::Task<> deliver(QString callId, QString json);
    QCoro::Task<> runRawHandler(QString callId, QString name, RawJsonBridgeHandler handler, QJsonArray arguments);

    QPointer<QWebEnginePage> m_page;
    QWebChannel *m_channel = nullptr;
    QString m_token;
    std::function<bool(const QUrl &)> m_isAppUrl;
    QHash<QString, BridgeHandler> m_handlers;
    QHash<QString, RawJsonBridgeHandler> m_rawHandlers;
    qsizetype m_chunkSize = 1024 * 1024;
};

} // namespace pexal
