// Closing the window: App disposes its home page and finishes the downloads'
// database writes that were still queued before the process ends.

#include "app/downloads/download_store.h"
#include "app/main/app_main.h"
#include "app/ui/pages/home/downloads.h"
#include "app/ui/pages/home/home_page_state.h"
#include "runtime/async.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/test_root_view.h"
#include "tests/unit/download_fixtures.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace pexal;
using namespace std::chrono_literals;
using pexal::test::CoroResult;

// Each test gets fresh services pointing at a temporary directory, so the download database is
// written there and read back from there.
class AppShutdownTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        services().clear();
        // FakePaths roots every path the app asks for in the temporary directory, so
        // `downloadsDbPath` points inside it.
        services().paths = std::make_shared<test::FakePaths>(m_dir.path());
        services().rootView = m_view = std::make_shared<test::TestRootView>();
    }
    void cleanup() { services().clear(); }

    void disposesThePageAndFinishesQueuedWrites() {
        auto *state = new HomePageState({}, QStringLiteral("https://app.pexal.test"), Timing(), m_view->window());
        // initState must run before `downloads()` is used, because it sets up the downloads and
        // their store.
        state->initState();
        DownloadStore *store = state->downloads()->store();
        // Two records queued and not yet written when the window closes.
        for (const QString &url : {QStringLiteral("https://cdn.test/a.mp4"), QStringLiteral("https://cdn.test/b.mp4")}) {
            const QString path = test::storeFile(m_dir.path(), url, "lesson");
            const auto record = DownloadRecord::forDownload(url, path, 1700000000000);
            QVERIFY(record);
            // Detached and never awaited, so both writes are still pending when shutdown begins.
            runDetached(store->addOrUpdateDownload(record->hashedUrl, *record));
        }
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            // appShutdown is expected to dispose the page and wait for the queued writes before it
            // completes.
            co_await appShutdown();
            co_return std::nullopt;
        }());
        QVERIFY(state->isDisposed());
        const QJsonDocument database = QJsonDocument::fromJson(test::readFile(*store->downloadsDbPath()));
        // Each record is one key in the database's JSON object, so a size of 2 means both queued
        // writes landed.
        QCOMPARE(database.object().size(), 2);
    }

private:
    // One directory serves every test in the class; init re-points the services at it each time.
    QTemporaryDir m_dir;
    std::shared_ptr<test::TestRootView> m_view;
};

QTEST_MAIN(AppShutdownTest)
#include "app_shutdown_test.moc"
