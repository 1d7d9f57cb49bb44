// Desktop notifications on the session bus, against a notification service
// that records what it is asked to show: the sender's title and body arrive
// as plain text, whatever markup they hold, on a service that reads markup in
// bodies and on one that does not.

#include "plugins/push_messaging/linux_desktop_notifier.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_notification_service.h"

#include <QDBusConnection>
#include <QtTest>

using namespace pexal;
using namespace pexal::push;
using namespace pexal::test;

class DesktopNotifierTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("No session bus (scripts/test starts one)");
    }

    void titleAndBodyArePlainText_data() {
        QTest::addColumn<bool>("bodyMarkup");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("shownBody");
        const QString injected = QStringLiteral("<img src=\"file:///etc/passwd\"/> <a href=\"https://x.example\">بزن</a> & <b>");
        const QString escaped = QStringLiteral("&lt;img src=&quot;file:///etc/passwd&quot;/&gt; &lt;a "
                                               "href=&quot;https://x.example&quot;&gt;بزن&lt;/a&gt; &amp; &lt;b&gt;");
        const QString title = QStringLiteral("<b>درس</b> & تمرین");
        const QString persian = QStringLiteral("درس تازه‌ای آماده است");
        QTest::newRow("service reads body markup") << true << title << injected << escaped;
        QTest::newRow("service shows bodies as they are") << false << title << injected << injected;
        QTest::newRow("plain Persian text") << true << QStringLiteral("پکسال") << persian << persian;
    }
    void titleAndBodyArePlainText() {
        QFETCH(bool, bodyMarkup);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, shownBody);
        FakeNotificationService service;
        if (bodyMarkup)
            service.capabilities.append(QStringLiteral("body-markup"));
        QVERIFY2(service.start(), "the fake notification service could not take its name");
        {
            LinuxDesktopNotifier notifier(QStringLiteral("Pexal"));
            RUN_CORO([](LinuxDesktopNotifier *notifier) -> QCoro::Task<CoroResult> {
                auto asking = notifier->isAvailable();
                CO_VERIFY(co_await std::move(asking));
                co_return std::nullopt;
            }(&notifier));
            notifier.show(title, body, [] {});
            QTRY_COMPARE(service.shown.size(), 1);
        }
        service.stop();
        // The title is plain text to every service: it goes as it is.
        QCOMPARE(service.shown.first().summary, title);
        QCOMPARE(service.shown.first().body, shownBody);
    }
};

QTEST_GUILESS_MAIN(DesktopNotifierTest)
#include "desktop_notifier_test.moc"
