#include "app/ui/components/home_web_view.h"

#include "app/ui/components/web_engine_profile.h"
#include "runtime/async.h"

#include <QCoroSignal>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>

namespace pexal {

HomeWebView::HomeWebView(QUrl initialUrl, QWidget *parent) : QWidget(parent), m_initialUrl(std::move(initialUrl)) {
    setObjectName(QStringLiteral("homeWebView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

HomeWebView::~HomeWebView() = default;

void HomeWebView::createSettings(QWebEngineSettings *s) {
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::ShowScrollBars, true);
    s->setAttribute(QWebEngineSettings::AutoLoadImages, true);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
}

void HomeWebView::initialize() {
    if (m_view)
        return;
    m_view = new QWebEngineView(this);
    m_view->setObjectName(QStringLiteral("homeWebEngineView"));
    QWebEnginePage *page = takePrewarmedPage();
    if (!page)
        page = new QWebEnginePage(webEngineProfile(), m_view);
    else
        page->setParent(m_view);
    m_view->setPage(page);
    createSettings(page->settings());
    // The application injects its own menu into the page.
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_view->setFocusPolicy(Qt::StrongFocus);
    layout()->addWidget(m_view);

    connect(page, &QWebEnginePage::loadStarted, this, [this] { Q_EMIT loadStarted(m_view->url()); });
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) { Q_EMIT loadStopped(m_view->url(), ok); });

    page->load(m_initialUrl);
    Q_EMIT created(this);
}

void HomeWebView::loadUrl(const QUrl &url) {
    if (m_view)
        m_view->load(url);
}

void HomeWebView::reload() {
    if (m_view)
        m_view->reload();
}

void HomeWebView::goBack() {
    if (m_view)
        m_view->back();
}

bool HomeWebView::canGoBack() const { return m_view && m_view->history()->canGoBack(); }

QUrl HomeWebView::currentUrl() const { return m_view ? m_view->url() : QUrl(); }

QCoro::Task<QVariant> HomeWebView::evaluate(QString script) {
    if (!m_view)
        co_return QVariant();
    // The callback may come after this frame is gone or never come when the
    // page is destroyed first; the shared slot and the page's destroyed signal
    // cover both.
    auto notifier = std::make_unique<detail::LimitNotifier>();
    auto result = std::make_shared<std::optional<QVariant>>();
    QPointer<detail::LimitNotifier> weak(notifier.get());
    QWebEnginePage *page = m_view->page();
    connect(page, &QObject::destroyed, notifier.get(), &detail::LimitNotifier::done);
    page->runJavaScript(script, [result, weak](const QVariant &value) {
        *result = value;
        if (weak)
            Q_EMIT weak->done();
    });
    if (!result->has_value())
        co_await qCoro(notifier.get(), &detail::LimitNotifier::done);
    co_return result->value_or(QVariant());
}

void HomeWebView::evaluateWithoutWaiting(const QString &script) {
    if (m_view)
        m_view->page()->runJavaScript(script);
}

void HomeWebView::clearCaches() { webEngineProfile()->clearHttpCache(); }

void HomeWebView::registerBridgeHandler(const QString &name, BridgeHandler handler) {
    // The page bridge arrives with the home page's handlers; until then the
    // handlers are kept so nothing registered early is lost.
    m_pendingHandlers.append({name, std::move(handler)});
}

void HomeWebView::focus() {
    if (m_view)
        m_view->setFocus(Qt::OtherFocusReason);
}

} // namespace pexal
