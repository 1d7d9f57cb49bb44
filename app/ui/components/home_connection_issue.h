#pragma once

#include "app/ui/pages/home/connection_issue_choice.h"
#include "app/ui/theme/app_theme.h"

#include <QWidget>

#include <chrono>
#include <functional>

class QPropertyAnimation;

namespace pexal {

class WebViewErrorPage;
struct WebViewErrorPageContent;

// The overlay of the home page: picks the connection or error page for the
// page's state and slides it in from the bottom edge each time the overlay is
// shown anew. Shows nothing when no page applies.
class HomeConnectionIssue final : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onContinueAfterInternetError;
        std::function<void()> onContinueWithVpn;
        std::function<void()> onRetry;
        // The link to the downloaded lessons under the offline and
        // page-not-loaded pages.
        std::function<void()> onShowLessons;
    };

    HomeConnectionIssue(const AppTheme &theme, std::chrono::milliseconds slideIn, QWidget *parent = nullptr);

    void setActions(Actions actions) { m_actions = std::move(actions); }
    // Shows the page for `inputs`, updating the current one in place.
    void setInputs(const ConnectionIssueInputs &inputs);
    void setTheme(const AppTheme &theme);
    // Whether the store holds a lesson: the offline and page-not-loaded
    // pages then offer the link to the downloaded lessons.
    void setLessonsAvailable(bool available);

    ConnectionIssuePage currentPage() const { return m_page; }
    // The page widget, or null while nothing is shown.
    WebViewErrorPage *issuePage() const;

    // The texts and options of each page; empty content for None.
    static WebViewErrorPageContent contentFor(ConnectionIssuePage page, const ConnectionIssueInputs &inputs,
                                              bool lessonsAvailable = false);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void runAction(ConnectionIssuePage page);
    void announce();
    void slideIn();
    void placePage();
    QRect shadowBand() const;

    Actions m_actions;
    ConnectionIssuePage m_page = ConnectionIssuePage::None;
    ConnectionIssueInputs m_inputs;
    bool m_lessonsAvailable = false;
    WebViewErrorPage *m_view;
    QPropertyAnimation *m_slide;
    bool m_slidePending = true;
    // A page appeared or changed and has not yet been given the focus.
    bool m_announcePending = false;
    QRect m_shadowDrawn;
};

} // namespace pexal
