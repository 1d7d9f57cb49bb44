#include "app/ui/components/page_bridge.h"

#include "app/common/debug_console.h"
#include "app/common/json_text.h"
#include "runtime/async.h"

#include <QFile>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUuid>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <QCoroFuture>
#include <QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace pexal {

namespace {

QString readResource(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        writeConsoleLine(QStringLiteral("Page bridge: cannot read %1.").arg(path));
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

QString refusedText() { return QStringLiteral("The page bridge answers application pages only."); }

} // namespace

QString PageBridge::channelObjectName() { return QStringLiteral("pexalBridgeHost"); }

PageBridge::PageBridge(QObject *parent)
    : QObject(parent), m_token(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      m_navigationSettled(new CompletionNotifier(this)) {}

PageBridge::~PageBridge() = default;

void PageBridge::attach(QWebEnginePage *page) {
    if (m_page || !page)
        return;
    m_page = page;
    m_channel = new QWebChannel(this);
    m_channel->registerObject(channelObjectName(), this);
    page->setWebChannel(m_channel, QWebEngineScript::MainWorld);
    connect(page, &QWebEnginePage::loadingChanged, this, &PageBridge::handleLoadingChanged);
    connect(page, &QWebEnginePage::urlChanged, this, [this] {
        if (m_navigating)
            m_urlChangedWhileNavigating = true;
    });

    QWebEngineScript script;
    script.setName(QStringLiteral("pexal-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    // Sub-frames get no bridge; a same-origin frame of the application can
    // still reach it through its parent.
    script.setRunsOnSubFrames(false);
    script.setSourceCode(pageScript());
    page->scripts().insert(script);
}

// Loads of the main frame only. A load that ends with a page (or an error
// page) has replaced the document; a stopped one (cancelled, taken over by a
// download) left it in place unless the address changed meanwhile.
void PageBridge::handleLoadingChanged(const QWebEngineLoadingInfo &info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
        if (!m_navigating)
            m_documentAtNavigation = m_document;
        m_navigating = true;
        m_urlChangedWhileNavigating = false;
        return;
    }
    const bool replaced = info.status() != QWebEngineLoadingInfo::LoadStoppedStatus || m_urlChangedWhileNavigating;
    // A new document that has called in already is known by its key.
    if (replaced && m_document == m_documentAtNavigation)
        m_document.clear();
    m_navigating = false;
    m_urlChangedWhileNavigating = false;
    Q_EMIT m_navigationSettled->done();
}

QString PageBridge::documentOf(const QString &callId) {
    const qsizetype mark = callId.lastIndexOf(u':');
    return mark < 0 ? QString() : callId.left(mark);
}

QCoro::Task<bool> PageBridge::documentStillThere(QString document) {
    QPointer<PageBridge> self(this);
    while (self && self->m_navigating && self->m_document == document &&
           document == self->m_documentAtNavigation) {
        CompletionNotifier *settled = self->m_navigationSettled;
        co_await qCoro(settled, &CompletionNotifier::done);
    }
    co_return self && self->m_document == document;
}

void PageBridge::setAppUrlTest(std::function<bool(const QUrl &)> isAppUrl) { m_isAppUrl = std::move(isAppUrl); }

void PageBridge::registerHandler(const QString &name, BridgeHandler handler) {
    m_rawHandlers.remove(name);
    m_handlers.emplace(name, std::move(handler));
}

void PageBridge::registerRawJsonHandler(const QString &name, RawJsonBridgeHandler handler) {
    m_handlers.remove(name);
    m_rawHandlers.emplace(name, std::move(handler));
}

void PageBridge::setChunkSize(qsizetype units) { m_chunkSize = qMax<qsizetype>(2, units); }

QString PageBridge::pageScript() const {
    const QJsonObject config{{QStringLiteral("token"), m_token}, {QStringLiteral("object"), channelObjectName()}};
    QString bridge = readResource(QStringLiteral(":/assets/js/pexal_bridge.js"));
    bridge.replace(QStringLiteral("__PEXAL_BRIDGE_CONFIG__"), jsonText(config));
    return QStringLiteral("(function () {\n%1\n%2\n})();\n")
        .arg(readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")), bridge);
}

void PageBridge::call(const QString &token, const QString &callId, const QString &name,
                      const QString &argumentsJson) {
    // The channel transport is not tied to our script, so anything that can
    // reach it could call in: only our main-frame script knows the token.
    if (token != m_token) {
        writeConsoleLine(QStringLiteral("Page bridge: call of \"%1\" without the bridge's token ignored.").arg(name));
        return;
    }
    // Handlers reach downloads, files and the account: a foreign document in
    // the main frame must not drive them.
    const QUrl documentUrl = m_page ? m_page->url() : QUrl();
    if (!m_isAppUrl || !m_isAppUrl(documentUrl)) {
        Q_EMIT rejected(callId, refusedText());
        return;
    }
    // Only the main frame's current document can call in: its key names it.
    m_document = documentOf(callId);
    const Expected<QJsonArray> arguments = decodeBridgeArguments(name, argumentsJson);
    if (!arguments) {
        Q_EMIT rejected(callId, arguments.error());
        return;
    }
    if (const auto raw = m_rawHandlers.constFind(name); raw != m_rawHandlers.constEnd()) {
        runRawHandler(callId, name, raw.value(), *arguments);
        return;
    }
    const auto found = m_handlers.constFind(name);
    if (found == m_handlers.constEnd()) {
        Q_EMIT resolved(callId, QStringLiteral("[null]"));
        return;
    }
    // The task settles the promise itself and catches everything it runs.
    runHandler(callId, name, found.value(), *arguments);
}

QCoro::Task<> PageBridge::runHandler(QString callId, QString name, BridgeHandler handler, QJsonArray arguments) {
    // `handler` is a copy held by this frame: a handler replaced meanwhile
    // keeps its captures alive until this call is answered.
    QPointer<PageBridge> self(this);
    const QString document = documentOf(callId);
    QJsonValue value;
    QString failure;
    bool failed = false;
    try {
        auto task = handler(std::move(arguments));
        const Expected<QJsonValue> answer = co_await std::move(task);
        if (answer) {
            value = *answer;
        } else {
            failed = true;
            failure = answer.error();
        }
    } catch (...) {
        // The last guard: a fault no handler foresaw still settles the promise.
        failed = true;
        failure = describeException(std::current_exception());
    }
    if (!self)
        co_return;
    if (failed)
        writeConsoleLine(QStringLiteral("Page bridge: handler \"%1\" failed: %2").arg(name, failure));
    auto check = self->documentStillThere(document);
    const bool stillThere = co_await std::move(check);
    if (!self || !stillThere)
        co_return;
    if (failed) {
        Q_EMIT self->rejected(callId, failure);
        co_return;
    }
    auto delivery = self->deliver(std::move(callId), std::move(value), document);
    co_await std::move(delivery);
}

QCoro::Task<> PageBridge::runRawHandler(QString callId, QString name, RawJsonBridgeHandler handler,
                                        QJsonArray arguments) {
    QPointer<PageBridge> self(this);
    const QString document = documentOf(callId);
    std::optional<QString> failure;
    try {
        auto task = handler(std::move(arguments));
        Expected<RawJsonAnswer> answered = co_await std::move(task);
        if (!self)
            co_return;
        if (!answered)
            failure = answered.error();
        if (answered) {
            RawJsonAnswer answer = std::move(answered).value();
            // Pieces may end inside a UTF-8 sequence: the decoder keeps the
            // unfinished bytes for the next piece.
            QStringDecoder decoder(QStringDecoder::Utf8);
            QString part(1, u'[');
            while (answer.nextPiece) {
                const Expected<QByteArray> piece = answer.nextPiece();
                if (!piece) {
                    failure = piece.error();
                    break;
                }
                if (piece->isEmpty())
                    break;
                part += decoder.decode(*piece);
                if (part.size() < m_chunkSize)
                    continue;
                auto check = self->documentStillThere(document);
                const bool stillThere = co_await std::move(check);
                if (!self || !stillThere)
                    co_return;
                Q_EMIT answerPart(callId, part);
                part.clear();
                // One event-loop turn between parts keeps input and painting going.
                auto turn = QCoro::sleepFor(std::chrono::milliseconds(0));
                co_await std::move(turn);
                if (!self)
                    co_return;
            }
            if (!failure) {
                part += u']';
                auto check = self->documentStillThere(document);
                const bool stillThere = co_await std::move(check);
                if (!self || !stillThere)
                    co_return;
                Q_EMIT resolved(callId, part);
                co_return;
            }
        }
    } catch (...) {
        // The last guard: a fault no handler foresaw still settles the promise.
        failure = describeException(std::current_exception());
    }
    if (!self)
        co_return;
    // The page drops the parts it has received with the rejection.
    writeConsoleLine(QStringLiteral("Page bridge: handler \"%1\" failed: %2").arg(name, *failure));
    auto check = self->documentStillThere(document);
    const bool stillThere = co_await std::move(check);
    if (!self || !stillThere)
        co_return;
    Q_EMIT self->rejected(callId, *failure);
}

namespace {

// One part of an answer's text, and whether it ends the text.
struct WrittenPart {
    QString text;
    bool last = false;
};

} // namespace

QCoro::Task<> PageBridge::deliver(QString callId, QJsonValue value, QString document) {
    QPointer<PageBridge> self(this);
    // The answer goes as [value], so that any JSON value survives.
    if (!value.isString() && !value.isArray() && !value.isObject()) {
        const QString whole = QLatin1Char('[') + jsonText(value) + QLatin1Char(']');
        auto check = self->documentStillThere(document);
        const bool stillThere = co_await std::move(check);
        if (!self || !stillThere)
            co_return;
        Q_EMIT resolved(callId, whole);
        co_return;
    }
    // A string, array or object can be megabytes, and a JSON value gives its
    // strings out only as whole copies: copying ten megabytes alone holds the
    // thread for a frame or two. So the text is written on Qt's shared thread
    // pool, a part at a time, the next part while this thread hands the last
    // one to the channel; this thread hands over one part per event-loop turn.
    // The writer is reached by one thread at a time: a part is asked for only
    // once the one before it has arrived.
    const auto writer = std::make_shared<JsonTextWriter>(std::move(value));
    const qsizetype chunkSize = m_chunkSize;
    const auto writePart = [writer, chunkSize](QString text) {
        const bool last = writer->writeSome(text, chunkSize - text.size());
        return WrittenPart{std::move(text), last};
    };
    QFuture<WrittenPart> next = QtConcurrent::run(writePart, QString(1, u'['));
    for (;;) {
        WrittenPart part = co_await next;
        if (!self)
            co_return;
        if (part.last)
            part.text += u']';
        else
            next = QtConcurrent::run(writePart, QString());
        auto check = self->documentStillThere(document);
        const bool stillThere = co_await std::move(check);
        if (!self || !stillThere)
            co_return;
        if (part.last) {
            Q_EMIT self->resolved(callId, part.text);
            co_return;
        }
        Q_EMIT self->answerPart(callId, part.text);
        // One event-loop turn between parts keeps input and painting going,
        // also when the next part is written already.
        auto turn = QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await std::move(turn);
        if (!self)
            co_return;
    }
}

} // namespace pexal
