#pragma once

// Opens a home page as the window shows it (900×700, shown) on the web
// application at an address, and waits, bounded, until its web view has a
// page for which a condition holds: what the tests that drive the real home
// page do before anything else.

#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home_page.h"

#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <memory>

namespace pexal::test {

struct OpenedHomePage {
    std::unique_ptr<HomePage> home;
    QWebEnginePage *page = nullptr; // null when the condition did not hold within 30 s
};

inline OpenedHomePage openHomePage(HomePageInputs inputs, const QString &appUrl,
                                   const std::function<bool(QWebEnginePage *)> &ready) {
    OpenedHomePage opened{std::make_unique<HomePage>(std::move(inputs), appUrl)};
    opened.home->resize(900, 700);
    opened.home->show();
    const auto viewPage = [&opened]() -> QWebEnginePage * {
        QWebEngineView *view = opened.home->webView()->view();
        return view ? view->page() : nullptr;
    };
    if (QTest::qWaitFor([&] { QWebEnginePage *page = viewPage(); return page && ready(page); }, 30000))
        opened.page = viewPage();
    return opened;
}

// The view shows the application's own first page.
inline bool showsAppPage(QWebEnginePage *page) { return page->url().path() == QLatin1String("/app"); }

} // namespace pexal::test
