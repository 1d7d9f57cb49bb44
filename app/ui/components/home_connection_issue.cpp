/*
 * Hosts one error page widget over the home page and slides it up from the bottom edge, painting a
 * fading shadow band above it while it moves. setInputs picks the page with
 * chooseConnectionIssuePage, fills the widget through contentFor, and sends its button and Escape
 * to runAction. A new or changed page is given keyboard focus through announce. m_slidePending and
 * m_announcePending keep a slide or focus request while the overlay is not visible, showEvent
 * carries them out, and hideEvent arms the slide again.
 */
#include "app/ui/components/home_connection_issue.h"

#include "app/ui/components/webview_error_page.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>

namespace pexal {

namespace {

const QString continueLabel = QStringLiteral("ادامه");
const QString retryLabel = QStringLiteral("تلاش دوباره");
// How far the panel's shadow reaches above its top edge.
constexpr int shadowReach = 36;

} // namespace

HomeConnectionIssue::HomeConnectionIssue(const AppTheme &theme, std::chrono::milliseconds slideIn, QWidget *parent)
    : QWidget(parent), m_view(new WebViewErrorPage(theme, this)), m_slide(new QPropertyAnimation(m_view, "pos", this)) {
    setObjectName(QStringLiteral("homeConnectionIssue"));
    setAttribute(Qt::WA_TranslucentBackground);
    m_view->hide();
    // The lambda reads m_page when it is clicked, not when it is made, so the button always runs
    // the action of the page shown now.
    m_view->setOnAction([this] { runAction(m_page); });
    m_view->setOnLessonsLink([this] {
        if (m_actions.onShowLessons)
            m_actions.onShowLessons();
    });
    // A duration of zero or less makes slideIn only place the page, with no animation.
    m_slide->setDuration(static_cast<int>(slideIn.count()));
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    // The shadow above the sliding panel is drawn here, as a gradient: a
    // blur effect on the panel would blur the whole panel again for every
    // frame of the slide, holding the UI thread (and the web view's
    // requests, which pass through it) while the page starts.
    connect(m_slide, &QPropertyAnimation::valueChanged, this, [this] {
        const QRect band = shadowBand();
        // The previous band is repainted with the new one so the shadow at the old position is
        // erased; m_shadowDrawn holds the band last asked to paint.
        update(m_shadowDrawn.united(band));
        m_shadowDrawn = band;
    });
}

QRect HomeConnectionIssue::shadowBand() const {
    // An empty rect, which paintEvent skips, when the panel is hidden, casts no shadow, or has
    // reached the top. Example: a panel at y 300 gives the band from y 264 to 299 across the full
    // width.
    if (m_view->isHidden() || !m_view->castsShadow() || m_view->y() <= 0)
        return {};
    return QRect(0, m_view->y() - shadowReach, width(), shadowReach);
}

void HomeConnectionIssue::paintEvent(QPaintEvent *) {
    const QRect band = shadowBand();
    if (band.isEmpty())
        return;
    const QColor color = m_view->shadowColor();
    const auto faded = [&color](qreal share) {
        QColor c = color;
        c.setAlphaF(color.alphaF() * share);
        return c;
    };
    // Runs upward from just below the band to its top, so the shadow is darkest against the panel.
    // With a shadow alpha of 0.4 the stops give 0.22 at the panel edge, 0.088 at 35 percent, and 0
    // at the top.
    QLinearGradient fade(0, band.bottom() + 1, 0, band.top());
    fade.setColorAt(0.0, faded(0.55));
    fade.setColorAt(0.35, faded(0.22));
    fade.setColorAt(1.0, faded(0.0));
    QPainter(this).fillRect(band, fade);
}

WebViewErrorPageContent HomeConnectionIssue::contentFor(ConnectionIssuePage page, const ConnectionIssueInputs &inputs,
                                                        bool lessonsAvailable) {
    WebViewErrorPageContent c;
    c.showLessonsLink =
        lessonsAvailable && (page == ConnectionIssuePage::Offline || page == ConnectionIssuePage::PageNotLoaded);
    switch (page) {
    // Nothing is set for None.
    case ConnectionIssuePage::None:
        break;
    case ConnectionIssuePage::Offline:
        c.icon = ErrorPageIcon::WifiOff;
        c.title = QStringLiteral("اتصال اینترنت برقرار نیست");
        c.message = QStringLiteral("ارتباط شما با اینترنت قطع است و دسترسی به برخی امکانات پکسال محدود شده. لطفاً اتصال خود را بررسی کنید.") +
                    QStringLiteral("\n\n  ") +
                    QStringLiteral("همچنین یادآور میشویم که پخش درسهای دانلودشده، همواره بدون مصرف اینترنت انجام میشود.");
        c.actionLabel = continueLabel;
        c.showDetails = false;
        c.showAction = true;
        c.fillsPage = false;
        break;
    case ConnectionIssuePage::GraphicsUnsupported:
        c.icon = ErrorPageIcon::DesktopAccessDisabled;
        c.title = QStringLiteral("این دستگاه از اجرای پکسال پشتیبانی نمیکند");
        c.message = QStringLiteral("محیط گرافیکی موردنیاز WebView2 در این دستگاه یا محیط فعلی ویندوز قابل ایجاد نیست؛ بنابراین امکان استفاده از پکسال وجود ندارد. لطفاً ویندوز و درایور کارت گرافیک را بهروزرسانی کنید یا از دستگاه دیگری استفاده کنید.");
        // The label is filled even though the button is hidden, and runAction has no action for
        // this page.
        c.actionLabel = retryLabel;
        c.showDetails = false;
        c.showAction = false;
        c.fillsPage = true;
        break;
    case ConnectionIssuePage::PageNotLoaded:
        c.icon = ErrorPageIcon::CloudOff;
        c.title = QStringLiteral("صفحه بارگذاری نشد");
        c.message = QStringLiteral("در ارتباط با سرور مشکلی پیش آمده است. اتصال اینترنت یا VPN خود را بررسی کنید و دوباره تلاش کنید.");
        c.actionLabel = retryLabel;
        // An absent error description becomes empty details.
        c.details = inputs.errorDescription.value_or(QString());
        c.showDetails = true;
        c.showAction = true;
        c.fillsPage = true;
        break;
    case ConnectionIssuePage::Vpn:
        c.icon = ErrorPageIcon::VpnKeyOff;
        c.title = QStringLiteral("VPN روشن است");
        c.message = QStringLiteral("ممکن است به دلیل استفاده از VPN، سرعت کاهش یابد یا بعضی بخشها درست کار نکنند. برای تجربه بهتر میتوانید آن را خاموش کنید، یا در صورت تمایل همینطور ادامه دهید.");
        c.actionLabel = continueLabel;
        c.showDetails = false;
        c.showAction = true;
        c.fillsPage = true;
        break;
    }
    return c;
}

WebViewErrorPage *HomeConnectionIssue::issuePage() const {
    // The widget itself stays alive; null only tells the caller that no page is current.
    return m_page == ConnectionIssuePage::None ? nullptr : m_view;
}

void HomeConnectionIssue::setInputs(const ConnectionIssueInputs &inputs) {
    const ConnectionIssuePage page = chooseConnectionIssuePage(inputs);
    // Compared before m_page is overwritten, so an update with the same page is not counted as a
    // change.
    const bool changed = page != m_page;
    m_page = page;
    m_inputs = inputs;
    // The slide is armed for the next page, and the pending focus is dropped; any later page
    // differs from None, so it is announced anyway.
    if (page == ConnectionIssuePage::None) {
        m_slide->stop();
        m_view->hide();
        m_slidePending = true;
        m_announcePending = false;
        return;
    }
    m_view->setContent(contentFor(page, inputs, m_lessonsAvailable));
    // The notices that only inform can be put away with Escape, as with
    // their "continue" button; a failed load cannot.
    if (page == ConnectionIssuePage::Offline || page == ConnectionIssuePage::Vpn)
        m_view->setOnDismiss([this, page] { runAction(page); });
    else
        m_view->setOnDismiss({});
    // A pending announcement survives updates that leave the page unchanged, so it is still made
    // once the overlay becomes visible.
    m_announcePending = m_announcePending || changed;
    // Only the page-not-loaded page has a retry that can be running.
    m_view->setBusy(page == ConnectionIssuePage::PageNotLoaded && inputs.isRetrying);
    // A hidden widget means this page follows None, so it has to slide in.
    if (m_view->isHidden()) {
        m_view->show();
        m_slidePending = true;
    }
    // While the overlay is not visible, both requests wait for showEvent.
    if (m_slidePending && isVisible())
        slideIn();
    if (m_announcePending && isVisible())
        announce();
}

bool HomeConnectionIssue::focusNextPrevChild(bool next) {
    // The page covers the web view: Tab goes round its own controls and never
    // to what lies beneath it.
    if (m_page == ConnectionIssuePage::None)
        return QWidget::focusNextPrevChild(next);
    // The chain is the page widget followed by its visible, enabled descendants that accept Tab,
    // in focus-chain order. Example: with a link and a button, Tab from the button wraps to the
    // page, and Backtab from the page picks index (0 + 3 - 1) % 3 = 2, the button.
    QList<QWidget *> chain{m_view};
    for (QWidget *w = m_view->nextInFocusChain(); w && w != m_view; w = w->nextInFocusChain())
        if (m_view->isAncestorOf(w) && w->isVisibleTo(m_view) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            chain.append(w);
    // Focus outside the chain sends either direction to the page widget itself.
    const qsizetype at = chain.indexOf(QApplication::focusWidget());
    const qsizetype size = chain.size();
    QWidget *target = at < 0 ? chain.first() : chain.at((at + (next ? 1 : size - 1)) % size);
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Returning true stops Qt from moving focus on its own.
    return true;
}

void HomeConnectionIssue::announce() {
    m_announcePending = false;
    // The page takes the focus, so a screen reader reads its title and
    // message at once and the keyboard is on it; a page that replaced
    // another while focused is focused anew to be read again.
    if (m_view->hasFocus())
        m_view->clearFocus();
    m_view->setFocus(Qt::OtherFocusReason);
}

void HomeConnectionIssue::setTheme(const AppTheme &theme) { m_view->setTheme(theme); }

void HomeConnectionIssue::setLessonsAvailable(bool available) {
    // An unchanged value rebuilds nothing. Otherwise only the content is rebuilt from the stored
    // inputs, with no slide or announcement.
    if (available == m_lessonsAvailable)
        return;
    m_lessonsAvailable = available;
    if (m_page != ConnectionIssuePage::None)
        m_view->setContent(contentFor(m_page, m_inputs, m_lessonsAvailable));
}

void HomeConnectionIssue::runAction(ConnectionIssuePage page) {
    // A handler left unset in m_actions is skipped, so nothing runs before setActions.
    std::function<void()> action;
    switch (page) {
    case ConnectionIssuePage::Offline: action = m_actions.onContinueAfterInternetError; break;
    case ConnectionIssuePage::Vpn: action = m_actions.onContinueWithVpn; break;
    case ConnectionIssuePage::PageNotLoaded: action = m_actions.onRetry; break;
    case ConnectionIssuePage::GraphicsUnsupported: // has no button
    case ConnectionIssuePage::None: break;
    }
    if (action)
        action();
}

void HomeConnectionIssue::slideIn() {
    // Cleared first, so a later setInputs or showEvent does not repeat the slide until hideEvent
    // or a return to None arms it again.
    m_slidePending = false;
    placePage();
    if (m_slide->duration() <= 0)
        return;
    m_slide->stop();
    // The panel starts one overlay height down, just out of view at the bottom edge. Example: with
    // a height of 600 it moves from y 600 to 0.
    m_slide->setStartValue(QPoint(0, height()));
    m_slide->setEndValue(QPoint(0, 0));
    m_view->move(0, height());
    m_slide->start();
}

void HomeConnectionIssue::placePage() {
    m_view->resize(size());
    // The panel always takes the overlay's full size. During a slide its position belongs to the
    // animation, and only the start point follows the new height; otherwise the panel is pinned to
    // the top.
    if (m_slide->state() != QAbstractAnimation::Running)
        m_view->move(0, 0);
    else
        m_slide->setStartValue(QPoint(0, height()));
}

void HomeConnectionIssue::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    placePage();
}

void HomeConnectionIssue::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Both requests are checked only while a page is current; with None they stay pending.
    if (m_page != ConnectionIssuePage::None && m_slidePending)
        slideIn();
    if (m_page != ConnectionIssuePage::None && m_announcePending)
        announce();
}

void HomeConnectionIssue::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    // Shown again later, the overlay slides in again.
    m_slide->stop();
    m_slidePending = true;
}

} // namespace pexal
