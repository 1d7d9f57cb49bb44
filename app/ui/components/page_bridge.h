#pragma once

#include "app/ui/pages/home/web_view_events.h"
#include "runtime/async.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QWebChannel;
class QWebEngineLoadingInfo;
class QWebEnginePage;

namespace pexal {

// The application end of window.pexalBridge. The page calls call() over
// QWebChannel; answers go back as JSON text ("[value]"), because QJsonValue
// signal arguments arrive broken in the page. Answers larger than the chunk
// size are sent in parts, one per event-loop turn, and their text is written
// off this thread, so a large answer never freezes the window.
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
    // Answers belong to the document that asked (the key its call ids start
    // with). While the main frame navigates away from it, its parts wait; once
    // another document has replaced it, the answer is dropped: the new
    // document gets none of it.
    void handleLoadingChanged(const QWebEngineLoadingInfo &info);
    QCoro::Task<bool> documentStillThere(QString document);
    static QString documentOf(const QString &callId);

    QCoro::Task<> runHandler(QString callId, QString name, BridgeHandler handler, QJsonArray arguments);
    QCoro::Task<> deliver(QString callId, QJsonValue value, QString document);
    QCoro::Task<> runRawHandler(QString callId, QString name, RawJsonBridgeHandler handler, QJsonArray arguments);

    QPointer<QWebEnginePage> m_page;
    QWebChannel *m_channel = nullptr;
    QString m_token;
    std::function<bool(const QUrl &)> m_isAppUrl;
    QHash<QString, BridgeHandler> m_handlers;
    QHash<QString, RawJsonBridgeHandler> m_rawHandlers;
    // Handing a part to the channel costs about 15 ms per million units: a
    // part stays well within one frame.
    qsizetype m_chunkSize = qsizetype{256} * 1024;
    QString m_document;               // key of the main frame's document, empty when unknown
    QString m_documentAtNavigation;   // key of the document the unfinished navigation leaves
    bool m_navigating = false;        // a main-frame navigation is unfinished
    bool m_urlChangedWhileNavigating = false;
    CompletionNotifier *m_navigationSettled; // done() when a main-frame navigation has ended
};

} // namespace pexal
