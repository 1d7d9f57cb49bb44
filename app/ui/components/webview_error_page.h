#pragma once

#include "app/ui/theme/app_theme.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;

namespace pexal {

class DecorativeImage;

enum class ErrorPageIcon { WifiOff, DesktopAccessDisabled, CloudOff, VpnKeyOff };

// What one connection or error page says and offers.
struct WebViewErrorPageContent {
    QString title;
    QString message;
    QString actionLabel;
    QString details; // technical error text, shown in a box under the message
    ErrorPageIcon icon = ErrorPageIcon::CloudOff;
    bool showDetails = false;
    bool showAction = true;
    // The text link under the button that opens the downloaded lessons.
    bool showLessonsLink = false;
    // Full-page form (square corners, no shadow); otherwise a panel with
    // rounded top corners that casts a shadow upwards.
    bool fillsPage = true;
};

// A page over the web view explaining, in Persian, what went wrong: an icon in
// a round badge, a title, a message, optionally the technical details and one
// button. Centred, at most 420 pixels wide, scrollable in a small window.
// Assistive technologies meet it as an alert named by its title and described
// by its message; it takes the keyboard focus to be announced when it
// appears, and Enter or Space on it runs its button.
class WebViewErrorPage final : public QWidget {
    Q_OBJECT
public:
    explicit WebViewErrorPage(const AppTheme &theme, QWidget *parent = nullptr);

    void setContent(const WebViewErrorPageContent &content);
    const WebViewErrorPageContent &content() const { return m_content; }
    // The panel form casts a shadow upwards, past its rounded top edge, while
    // it slides in; the overlay that moves it draws that shadow.
    bool castsShadow() const { return !m_content.fillsPage; }
    QColor shadowColor() const { return QColor(0, 0, 0, m_theme.dark ? 140 : 60); }
    // While busy the button shows a progress ring with "در حال بررسی..." and
    // cannot be pressed.
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }
    void setOnAction(std::function<void()> onAction) { m_onAction = std::move(onAction); }
    void setOnLessonsLink(std::function<void()> onLessonsLink) { m_onLessonsLink = std::move(onLessonsLink); }
    // What Escape does; none: the page cannot be dismissed.
    void setOnDismiss(std::function<void()> onDismiss) { m_onDismiss = std::move(onDismiss); }
    void setTheme(const AppTheme &theme);

    static constexpr int maximumContentWidth = 420;
    static constexpr int panelCornerRadius = 24;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyContent();
    void updateButton();
    void runAction();
    QPixmap iconPixmap(qreal devicePixelRatio) const;
    void paintFocusRing();

    AppTheme m_theme;
    WebViewErrorPageContent m_content;
    bool m_busy = false;
    std::function<void()> m_onAction;
    std::function<void()> m_onLessonsLink;
    std::function<void()> m_onDismiss;

    QScrollArea *m_scroll;
    // Holds the texts and the button and draws the icon's badge above them.
    QWidget *m_column;
    DecorativeImage *m_badge = nullptr;
    QLabel *m_title;
    QLabel *m_message;
    QWidget *m_detailsBox;
    QLabel *m_details;
    QPushButton *m_action;
    QPushButton *m_lessonsLink;
    QTimer *m_spinner;
    qint64 m_spinStartMs = 0;
};

} // namespace pexal
