/*
 * Shows why the web view cannot show its content. A decorative badge, a title, a rich-text
 * message, an optional box of selectable details, one pill button and an optional lessons link sit
 * in a centred column inside a scroll area. setContent stores a WebViewErrorPageContent, and
 * applyContent pushes it into the labels, accessible names and visibility; setTheme restyles the
 * page and reapplies the content. Both the button and the page's own keys go through runAction,
 * which does nothing while busy. setBusy swaps the button to a spinner redrawn by a 16 ms timer,
 * and when the page itself holds focus, an event filter on the column rings its content.
 */
#include "app/ui/components/webview_error_page.h"

#include "app/ui/components/accessible_roles.h"
#include "app/ui/components/decorative_image.h"
#include "app/ui/components/icons.h"

#include <QDateTime>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace pexal {

namespace {

// updateButton compares against this so the busy text is set once, not on every spinner frame.
const QString busyLabel = QStringLiteral("در حال بررسی...");
constexpr int iconSize = 44;
constexpr int badgeSize = 88;
constexpr int buttonHeight = 48;
constexpr int badgeGap = 24; // between the badge and the title
// Used both as the column's side margins and in paintFocusRing, so the ring (12 px outside the
// content) stays inside those margins.
constexpr int focusRingRoom = 14;

// HexArgb puts the alpha first (#AARRGGBB), so translucent colours such as the details background
// keep their alpha in the style sheet text.
QString hex(const QColor &c) { return c.name(QColor::HexArgb); }

QColor withAlpha(QColor c, qreal alpha) {
    c.setAlphaF(alpha);
    return c;
}

// The message as rich text so its lines are 1.6 times the font size apart (a
// percentage would scale the font's own, already generous, line spacing);
// line breaks and leading spaces of the text are kept.
QString messageHtml(const QString &message, const QFont &font) {
    // Escaping first makes any markup in the message show as text; the <br> and &nbsp; inserted
    // afterwards are then the only tags.
    QString body = message.toHtmlEscaped();
    body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // HTML collapses runs of spaces, so each pair becomes two non-breaking spaces to keep
    // indentation.
    body.replace(QStringLiteral("  "), QStringLiteral("&nbsp;&nbsp;"));
    // For example, a 14 px font gives qRound(22.4) = 22 px between lines.
    const int lineHeight = qRound(QFontInfo(font).pixelSize() * 1.6);
    return QStringLiteral("<p dir=\"rtl\" align=\"center\" style=\"line-height:%1px;\">").arg(lineHeight) + body +
           QStringLiteral("</p>");
}

// One frame of the small indeterminate ring on the busy button.
QPixmap spinnerFrame(int size, const QColor &color, qreal dpr, qreal seconds) {
    // The pixmap is sized in device pixels but tagged with dpr, so it paints at `size` logical
    // pixels: 20 at dpr 2 gives a 40×40 pixmap.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = 2.5;
    const QRectF ring = QRectF(0, 0, size, size).adjusted(stroke, stroke, -stroke, -stroke);
    // The same motion as ProgressRing, on a thinner stroke.
    const qreal phase = std::fmod(seconds / 1.333, 1.0);
    const qreal sweep = 20 + 250 * (0.5 - 0.5 * std::cos(phase * 2 * M_PI));
    const qreal start = -std::fmod(seconds * 300.0, 360.0) - phase * 360;
    p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(ring, static_cast<int>(start * 16), static_cast<int>(-sweep * 16));
    return pixmap;
}

// The page's one button: a filled pill in the accent colour with a white
// symbol and label, drawn here so the screen's button style cannot reshape it.
class PillButton final : public QPushButton {
public:
    using QPushButton::QPushButton;
    // Gap between the pill and the widget edge where the focus ring is drawn; the page adds it
    // twice to the button's minimum height.
    static constexpr int focusMargin = 4;
    void setColors(const QColor &fill, const QColor &focusRing) {
        m_fill = fill;
        m_focusRing = focusRing;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = m_fill;
        // Disabled (as while busy) dims the pill to 75% alpha; pressed darkens and hover lightens
        // it by 10%.
        if (!isEnabled())
            fill.setAlphaF(0.75);
        else if (isDown())
            fill = fill.darker(110);
        else if (underMouse())
            fill = fill.lighter(110);
        // The focus ring goes around the pill, apart from it, so it shows
        // against the page and not only against the pill's own colour.
        const QRectF pill = QRectF(rect()).adjusted(focusMargin, focusMargin, -focusMargin, -focusMargin);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        // A radius of half the height gives fully round ends.
        p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        if (hasFocus()) {
            // Inset by 1 px so the 2 px pen is not clipped at the widget edge.
            const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(m_focusRing, 2));
            p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
        }

        QFont label = font();
        label.setWeight(QFont::DemiBold);
        p.setFont(label);
        const QFontMetrics metrics(label);
        const QSize symbol = icon().isNull() ? QSize() : iconSize();
        const int gap = symbol.isEmpty() ? 0 : 8;
        const int textWidth = metrics.horizontalAdvance(text());
        const int total = symbol.width() + gap + textWidth;
        // Symbol, gap and text are centred as one block: with width 200, a 20 px symbol, an 8 px
        // gap and 100 px of text, the total is 128 and x = 36. In right-to-left, the text spans
        // 36–136 and the symbol sits at 144.
        int x = (width() - total) / 2;
        // The symbol leads: on the right in a right-to-left screen.
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const QRect symbolRect(rtl ? x + textWidth + gap : x, (height() - symbol.height()) / 2, symbol.width(),
                               symbol.height());
        const QRect textRect(rtl ? x : x + symbol.width() + gap, 0, textWidth, height());
        if (!symbol.isEmpty())
            icon().paint(&p, symbolRect, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        // The label stays white even when disabled; only the fill dims.
        p.setPen(Qt::white);
        p.drawText(textRect, Qt::AlignCenter, text());
    }

private:
    QColor m_fill;
    QColor m_focusRing;
};

} // namespace

// The column, labels and buttons start without a parent; the layouts and setWidget below reparent
// them under the scroll area.
WebViewErrorPage::WebViewErrorPage(const AppTheme &theme, QWidget *parent)
    : QWidget(parent), m_theme(theme), m_scroll(new QScrollArea(this)), m_column(new QWidget),
      m_title(new QLabel), m_message(new QLabel), m_detailsBox(new QWidget), m_details(new QLabel(m_detailsBox)),
      m_action(new PillButton), m_lessonsLink(new QPushButton(QStringLiteral("درس‌های دانلودشده"))),
      m_spinner(new QTimer(this)) {
    setObjectName(QStringLiteral("webview-error-page"));
    setAccessibleRole(this, QAccessible::AlertMessage);
    // The page itself can hold focus, so keyPressEvent and the focus ring work even when the
    // button is hidden.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground, false);
    setAutoFillBackground(false);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll->setObjectName(QStringLiteral("webview-error-scroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // With the widget resizable and no horizontal scrolling, text wraps to the width and only
    // vertical scrolling remains.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes from the page to its button, not to the frame around them.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(m_scroll);

    auto *canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("webview-error-canvas"));
    canvas->setAutoFillBackground(false);
    auto *centring = new QHBoxLayout(canvas);
    centring->setContentsMargins(24, 32, 24, 32);
    m_column->setObjectName(QStringLiteral("webview-error-content"));
    m_column->setMaximumWidth(maximumContentWidth);
    // Draws the focus ring of the page itself.
    m_column->installEventFilter(this);
    centring->addStretch();
    // Stretch factor 1 lets the column grow up to maximumContentWidth, while the stretches on both
    // sides share what is left, keeping it centred.
    centring->addWidget(m_column, 1);
    centring->addStretch();

    auto *content = new QVBoxLayout(m_column);
    // Room at the sides for the focus ring around the content.
    content->setContentsMargins(focusRingRoom, 0, focusRingRoom, 0);
    content->setSpacing(0);
    // Top and bottom stretches centre the content vertically when it is shorter than the view.
    content->addStretch();
    // Space above the title for the badge; the same size and gap go to the DecorativeImage made
    // below with the title.
    content->addSpacing(badgeSize + badgeGap);

    m_title->setObjectName(QStringLiteral("webview-error-title"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    QFont titleFont = font();
    titleFont.setPointSizeF(15);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    content->addWidget(m_title);
    content->addSpacing(12);

    m_message->setObjectName(QStringLiteral("webview-error-body"));
    m_message->setTextFormat(Qt::RichText);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    m_message->setProperty("secondary", true);
    content->addWidget(m_message);

    m_detailsBox->setObjectName(QStringLiteral("webview-error-details"));
    auto *detailsLayout = new QVBoxLayout(m_detailsBox);
    detailsLayout->setContentsMargins(14, 10, 14, 10);
    m_details->setObjectName(QStringLiteral("webview-error-message"));
    // Plain text, so technical messages with angle brackets show literally.
    m_details->setTextFormat(Qt::PlainText);
    m_details->setWordWrap(true);
    m_details->setAlignment(Qt::AlignCenter);
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont small = font();
    small.setPointSizeF(font().pointSizeF() * 0.85);
    m_details->setFont(small);
    detailsLayout->addWidget(m_details);
    content->addSpacing(16);
    content->addWidget(m_detailsBox);

    m_action->setObjectName(QStringLiteral("webview-error-action"));
    // Enter presses it, as Space does.
    m_action->setAutoDefault(true);
    // 48 + 2 × 4 = 56 px, so the visible pill stays 48 px high inside the focus margin.
    m_action->setMinimumHeight(buttonHeight + 2 * PillButton::focusMargin);
    m_action->setCursor(Qt::PointingHandCursor);
    m_action->setAttribute(Qt::WA_Hover);
    m_action->setIconSize(QSize(20, 20));
    content->addSpacing(24);
    content->addWidget(m_action);

    // A secondary way out, a text link rather than a second button.
    m_lessonsLink->setObjectName(QStringLiteral("webview-lessons-link"));
    m_lessonsLink->setFlat(true);
    m_lessonsLink->setAutoDefault(true);
    m_lessonsLink->setCursor(Qt::PointingHandCursor);
    m_lessonsLink->setAccessibleName(QStringLiteral("درس‌های دانلودشده"));
    m_lessonsLink->setAccessibleDescription(QStringLiteral("درس‌هایی را که دانلود کرده‌اید بدون اینترنت ببینید"));
    content->addSpacing(12);
    content->addWidget(m_lessonsLink, 0, Qt::AlignHCenter);
    content->addStretch();

    // Set after the content is built, so the scroll area gets the finished canvas.
    m_scroll->setWidget(canvas);
    // The badge is only decoration (the title says what it shows).
    m_badge = new DecorativeImage(m_column, m_title, QSize(badgeSize, badgeSize), badgeGap,
                        [this](QPainter &p, const QRect &badge, qreal dpr) {
                            p.setPen(Qt::NoPen);
                            p.setBrush(errorPageBadgeColor(m_theme));
                            p.drawEllipse(badge);
                            const QPixmap icon = iconPixmap(dpr);
                            // Dividing by the pixmap's own ratio gives its logical size, so
                            // centring works at any ratio: a 44 px icon at dpr 2 is 88 device
                            // pixels but 44 on screen, so its corner sits at centre − 22 + 1.
                            const QSizeF onScreen = QSizeF(icon.size()) / icon.devicePixelRatio();
                            p.drawPixmap(QPointF(badge.center().x() + 1 - onScreen.width() / 2,
                                                 badge.center().y() + 1 - onScreen.height() / 2),
                                         icon);
                        });

    // Clicks go through runAction so they share its busy and visibility checks with the keyboard.
    connect(m_action, &QPushButton::clicked, this, &WebViewErrorPage::runAction);
    connect(m_lessonsLink, &QPushButton::clicked, this, [this] {
        if (m_onLessonsLink)
            m_onLessonsLink();
    });
    m_spinner->setInterval(16);
    // Each tick redraws the spinner frame while busy.
    connect(m_spinner, &QTimer::timeout, this, &WebViewErrorPage::updateButton);

    setTheme(theme);
}

void WebViewErrorPage::setContent(const WebViewErrorPageContent &content) {
    m_content = content;
    applyContent();
}

void WebViewErrorPage::setBusy(bool busy) {
    // Returning on an unchanged state keeps a repeated setBusy(true) from restarting the spin
    // clock.
    if (busy == m_busy)
        return;
    m_busy = busy;
    m_spinStartMs = QDateTime::currentMSecsSinceEpoch();
    if (busy)
        m_spinner->start();
    else
        m_spinner->stop();
    updateButton();
}

void WebViewErrorPage::setTheme(const AppTheme &theme) {
    m_theme = theme;
    // A faint white wash on dark themes and a faint black one on light themes.
    const QColor detailsBackground = theme.dark ? QColor(255, 255, 255, 18) : QColor(0, 0, 0, 10);
    setStyleSheet(QStringLiteral(
                      "QLabel#webview-error-title { color: %3; }"
                      "QLabel#webview-error-body { color: %4; }"
                      "QWidget#webview-error-details { background: %5; border: 1px solid %6; border-radius: 12px; }"
                      "QLabel#webview-error-message { color: %4; background: transparent; border: none; }"
                      "QPushButton#webview-lessons-link { color: %7; background: transparent; border: none;"
                      "  padding: 6px 12px; font-weight: 600; }"
                      "QPushButton#webview-lessons-link:hover { text-decoration: underline; }"
                      "QPushButton#webview-lessons-link:focus { border: 2px solid %8; border-radius: 8px; }"
                      "QScrollArea, QWidget#webview-error-canvas { background: transparent; }"
                      "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
                      "QScrollBar::handle:vertical { background: %6; border-radius: 2px; min-height: 32px; }"
                      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                      .arg(hex(theme.onSurface), hex(theme.onSurfaceVariant), hex(detailsBackground),
                           hex(withAlpha(theme.outline, 0.35)), hex(theme.accentText), hex(focusRingColor(theme))));
    // This cast holds because the constructor created m_action as a PillButton.
    static_cast<PillButton *>(m_action)->setColors(theme.accent, focusRingColor(theme));
    // Content is reapplied because the button icons are redrawn in updateButton, and the badge and
    // ring colours depend on the theme.
    applyContent();
    update();
}

void WebViewErrorPage::applyContent() {
    m_title->setText(m_content.title);
    // The line height is derived from the label's current font, so the message is rebuilt whenever
    // the content or theme changes.
    m_message->setText(messageHtml(m_content.message, m_message->font()));
    // Read as one announcement: the alert's name is its title, its
    // description the message (without the layout's line breaks).
    const QString plainMessage = m_content.message.simplified();
    setAccessibleName(m_content.title);
    setAccessibleDescription(plainMessage);
    m_message->setAccessibleName(plainMessage);
    m_details->setAccessibleName(QStringLiteral("جزئیات خطا: ") + m_content.details);
    m_details->setText(m_content.details);
    // Technical texts are often English: read them in their own direction.
    m_details->setLayoutDirection(m_content.details.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    m_detailsBox->setVisible(m_content.showDetails);
    m_action->setVisible(m_content.showAction);
    m_lessonsLink->setVisible(m_content.showLessonsLink);

    updateButton();
    m_column->update();
    update();
}

void WebViewErrorPage::runAction() {
    // Does nothing while busy, while the button is hidden, or when no handler is set.
    if (!m_busy && m_content.showAction && m_onAction)
        m_onAction();
}

void WebViewErrorPage::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    // Space is included so the page acts like a button when it holds focus itself.
    case Qt::Key_Space:
        // On the page itself (the button handles its own keys).
        runAction();
        return;
    case Qt::Key_Escape:
        // Escape is consumed only when a dismiss handler exists; otherwise it passes to the base
        // class and on to the parents.
        if (m_onDismiss) {
            m_onDismiss();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void WebViewErrorPage::focusInEvent(QFocusEvent *event) {
    QWidget::focusInEvent(event);
    // The ring is drawn during the column's paint, so the column must repaint when the page gains
    // or loses focus.
    m_column->update();
}

void WebViewErrorPage::focusOutEvent(QFocusEvent *event) {
    QWidget::focusOutEvent(event);
    m_column->update();
}

bool WebViewErrorPage::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_column && event->type() == QEvent::Paint)
        paintFocusRing();
    return QWidget::eventFilter(watched, event);
}

void WebViewErrorPage::paintFocusRing() {
    if (!hasFocus())
        return;
    // The page itself holds the focus: ring what it shows, badge to button.
    QRect shown = m_badge->area();
    // Only visible children are united in, so hidden details or a hidden link shrink the ring.
    for (QWidget *child : m_column->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (child->isVisible())
            shown |= child->geometry();
    // The ring sits 12 px outside the content and is clipped to the column inset by 1 px: content
    // at x = 14, 300 wide, gives a ring from x = 2, 324 wide.
    const QRect ring = shown.adjusted(-focusRingRoom + 2, -focusRingRoom + 2, focusRingRoom - 2, focusRingRoom - 2) &
                       m_column->rect().adjusted(1, 1, -1, -1);
    QPainter p(m_column);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(focusRingColor(m_theme), 2));
    p.drawRoundedRect(QRectF(ring), 16, 16);
}

void WebViewErrorPage::updateButton() {
    if (m_busy) {
        // Seconds since setBusy last changed drive the frame, so each busy period starts with a
        // short arc.
        const qreal seconds = (QDateTime::currentMSecsSinceEpoch() - m_spinStartMs) / 1000.0;
        const QPixmap frame = spinnerFrame(20, Qt::white, devicePixelRatioF(), seconds);
        QIcon icon;
        icon.addPixmap(frame, QIcon::Normal);
        icon.addPixmap(frame, QIcon::Disabled);
        m_action->setIcon(icon);
        if (m_action->text() != busyLabel)
            m_action->setText(busyLabel);
        // The Disabled pixmap is the same white frame, so the spinner stays visible on the dimmed
        // pill.
        m_action->setEnabled(false);
        return;
    }
    // When not busy, the button shows the refresh arrow with the content's label and accepts
    // clicks again.
    const QPixmap arrow = refreshIcon(20, Qt::white, devicePixelRatioF());
    QIcon icon;
    icon.addPixmap(arrow, QIcon::Normal);
    icon.addPixmap(arrow, QIcon::Disabled);
    m_action->setIcon(icon);
    m_action->setText(m_content.actionLabel);
    m_action->setEnabled(true);
}

QPixmap WebViewErrorPage::iconPixmap(qreal dpr) const {
    const QColor color = m_theme.accentText; // the brand red is too dark to read on a dark badge
    switch (m_content.icon) {
    case ErrorPageIcon::WifiOff: return wifiOffIcon(iconSize, color, dpr);
    case ErrorPageIcon::DesktopAccessDisabled: return desktopAccessDisabledIcon(iconSize, color, dpr);
    case ErrorPageIcon::CloudOff: return cloudOffIcon(iconSize, color, dpr);
    case ErrorPageIcon::VpnKeyOff: return vpnKeyOffIcon(iconSize, color, dpr);
    }
    // Reached only for a value outside the listed icons; the badge then has no symbol.
    return {};
}

void WebViewErrorPage::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_theme.surface);
    // A page that fills its area is a plain rectangle; otherwise it is a panel with rounded top
    // corners and square bottom corners.
    if (m_content.fillsPage) {
        p.drawRect(rect());
        return;
    }
    const qreal r = panelCornerRadius;
    const QRectF area = rect();
    QPainterPath panel;
    // The path starts at the bottom left, rises to the first arc, crosses the top, arcs down the
    // right side and closes along the bottom.
    panel.moveTo(area.left(), area.bottom() + 1);
    panel.lineTo(area.left(), area.top() + r);
    panel.arcTo(QRectF(area.left(), area.top(), 2 * r, 2 * r), 180, -90);
    panel.lineTo(area.right() + 1 - r, area.top());
    panel.arcTo(QRectF(area.right() + 1 - 2 * r, area.top(), 2 * r, 2 * r), 90, -90);
    panel.lineTo(area.right() + 1, area.bottom() + 1);
    panel.closeSubpath();
    p.drawPath(panel);
}

} // namespace pexal
