// FirebaseService and NotificationHandler over a fake push client: the guarded
// set-up sequence, the token retry rules, and what each kind of message does.

#include "app/services/firebase_service.h"
#include "app/services/notification_handler.h"
#include "app/services/notification_url_hook.h"
#include "runtime/async.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"

#include <QtTest>

using namespace pexal;
using namespace pexal::test;

namespace {

PushMessage messageWith(const QVariantMap &data) {
    PushMessage message;
    message.data = data;
    return message;
}

} // namespace

class FirebaseServiceTest final : public QObject {
    Q_OBJECT

    std::shared_ptr<FakePushMessaging> m_push;
    QStringList m_opened;
    QStringList m_asyncErrors;

    void initialize() {
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            co_await FirebaseService::initialize();
            co_return std::nullopt;
        }());
    }

private Q_SLOTS:
    void init() {
        FirebaseService::resetForTesting();
        services().clear();
        services().pushMessaging = m_push = std::make_shared<FakePushMessaging>();
        m_opened.clear();
        m_asyncErrors.clear();
        notificationUrlHook() = [this](const QString &url) { m_opened.append(url); };
        setAsyncErrorHook([this](const QString &error, const QString &) {
            m_asyncErrors.append(error);
            return true;
        });
    }
    void cleanup() {
        notificationUrlHook() = {};
        setAsyncErrorHook({});
        services().clear();
        FirebaseService::resetForTesting();
    }

    // Each step of set-up runs only when the one before it succeeded; a
    // refused permission is not a failure, and a failed token fetch still
    // leaves the listeners attached.
    void setUpStopsAtTheFirstFailure_data() {
        QTest::addColumn<bool>("messagingFails");
        QTest::addColumn<bool>("permissionFails");
        QTest::addColumn<bool>("permissionGranted");
        QTest::addColumn<bool>("tokenFails");
        QTest::addColumn<int>("tokenRequests");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("tokenHeld");
        QTest::newRow("all succeed") << false << false << true << false << 1 << true << true;
        QTest::newRow("permission refused") << false << false << false << false << 1 << true << true;
        QTest::newRow("permission request fails") << false << true << true << false << 0 << false << false;
        QTest::newRow("token fetch fails") << false << false << true << true << 1 << true << false;
        QTest::newRow("instance does not come up") << true << false << true << false << 0 << false << false;
    }
    void setUpStopsAtTheFirstFailure() {
        QFETCH(bool, messagingFails);
        QFETCH(bool, permissionFails);
        QFETCH(bool, permissionGranted);
        QFETCH(bool, tokenFails);
        QFETCH(int, tokenRequests);
        QFETCH(bool, listening);
        QFETCH(bool, tokenHeld);
        m_push->failMessaging = messagingFails;
        m_push->failPermission = permissionFails;
        m_push->permissionGranted = permissionGranted;
        m_push->failToken = tokenFails;
        m_push->registrationToken = QStringLiteral("REG-TOKEN");
        m_push->launchMessage = messageWith({{QStringLiteral("url"), QStringLiteral("http://app.test/launch")}});

        initialize();

        QCOMPARE(m_push->messagingCalls, 1);
        QCOMPARE(m_push->tokenRequests, tokenRequests);
        QCOMPARE(FirebaseService::fcmToken().has_value(), tokenHeld);
        QCOMPARE(m_push->initialMessageRequests, listening ? 1 : 0);
        m_push->receiveInForeground(messageWith({{QStringLiteral("url"), QStringLiteral("http://app.test/a")}}));
        m_push->openNotification(messageWith({{QStringLiteral("url"), QStringLiteral("http://app.test/b")}}));
        const QStringList expected = listening ? QStringList{QStringLiteral("http://app.test/launch"),
                                                             QStringLiteral("http://app.test/a"),
                                                             QStringLiteral("http://app.test/b")}
                                               : QStringList{};
        QCOMPARE(m_opened, expected);
    }

    // While no token is held each call asks once more; once one is held the
    // client is not asked again. An absent answer counts as no token.
    void getFCMTokenRetriesOncePerCallWhileAbsent() {
        m_push->failToken = true;
        initialize();
        QCOMPARE(m_push->tokenRequests, 1);

        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            auto first = FirebaseService::getFCMToken();
            CO_VERIFY(!(co_await std::move(first)));
            CO_COMPARE(m_push->tokenRequests, 2);
            // The service answers, but has no token yet.
            m_push->failToken = false;
            auto second = FirebaseService::getFCMToken();
            CO_VERIFY(!(co_await std::move(second)));
            CO_COMPARE(m_push->tokenRequests, 3);
            m_push->registrationToken = QStringLiteral("LATE-TOKEN");
            auto third = FirebaseService::getFCMToken();
            const std::optional<QString> token = co_await std::move(third);
            CO_COMPARE(token.value_or(QString()), QStringLiteral("LATE-TOKEN"));
            CO_COMPARE(m_push->tokenRequests, 4);
            // Held now: a failing service is no longer asked.
            m_push->failToken = true;
            auto fourth = FirebaseService::getFCMToken();
            const std::optional<QString> kept = co_await std::move(fourth);
            CO_COMPARE(kept.value_or(QString()), QStringLiteral("LATE-TOKEN"));
            CO_COMPARE(m_push->tokenRequests, 4);
            co_return std::nullopt;
        }());
    }

    // A token fetched at set-up is kept: a later failure does not clear it.
    void heldTokenSurvivesLaterFailures() {
        m_push->registrationToken = QStringLiteral("FIRST");
        initialize();
        m_push->failToken = true;
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            auto asking = FirebaseService::getFCMToken();
            const std::optional<QString> token = co_await std::move(asking);
            CO_COMPARE(token.value_or(QString()), QStringLiteral("FIRST"));
            CO_COMPARE(m_push->tokenRequests, 1);
            co_return std::nullopt;
        }());
    }

    // Foreground messages and opened notifications open their link unchanged;
    // no link, an empty one or a null one does nothing.
    void messagesOpenTheirLink_data() {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QStringList>("opened");
        QTest::newRow("app link") << QVariantMap{{QStringLiteral("url"), QStringLiteral("http://app.test/news?x=1")}}
                                  << QStringList{QStringLiteral("http://app.test/news?x=1")};
        QTest::newRow("outside link") << QVariantMap{{QStringLiteral("url"), QStringLiteral("https://else.example/")}}
                                      << QStringList{QStringLiteral("https://else.example/")};
        QTest::newRow("no url") << QVariantMap{{QStringLiteral("title"), QStringLiteral("hi")}} << QStringList{};
        QTest::newRow("empty url") << QVariantMap{{QStringLiteral("url"), QString()}} << QStringList{};
        QTest::newRow("null url") << QVariantMap{{QStringLiteral("url"), QVariant()}} << QStringList{};
    }
    void messagesOpenTheirLink() {
        QFETCH(QVariantMap, data);
        QFETCH(QStringList, opened);
        initialize();
        m_push->receiveInForeground(messageWith(data));
        QCOMPARE(m_opened, opened);
        m_opened.clear();
        m_push->openNotification(messageWith(data));
        QCOMPARE(m_opened, opened);
        QVERIFY(m_asyncErrors.isEmpty());
    }

    // A link that is not text fails the listener; the error reaches the
    // application-wide hook, nothing is opened, and later messages still work.
    void nonTextLinkReachesTheErrorHook() {
        initialize();
        m_push->receiveInForeground(messageWith({{QStringLiteral("url"), 42}}));
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(m_asyncErrors.size(), 1);
        QVERIFY2(m_asyncErrors.first().contains(QStringLiteral("\"url\" is not text")), qPrintable(m_asyncErrors.first()));
        m_push->receiveInForeground(messageWith({{QStringLiteral("url"), QStringLiteral("http://app.test/next")}}));
        QCOMPARE(m_opened, QStringList{QStringLiteral("http://app.test/next")});
    }

    // Before the home page installs its hook, links are dropped, not queued.
    void messagesBeforeTheHomePageAreDropped() {
        notificationUrlHook() = {};
        initialize();
        m_push->receiveInForeground(messageWith({{QStringLiteral("url"), QStringLiteral("http://app.test/early")}}));
        notificationUrlHook() = [this](const QString &url) { m_opened.append(url); };
        QCoreApplication::processEvents();
        QVERIFY(m_opened.isEmpty());
        QVERIFY(m_asyncErrors.isEmpty());
    }

    // The initial message takes the tap path when present; an absent or failed
    // answer does nothing.
    void initialMessage_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("fails");
        QTest::newRow("present") << true << false;
        QTest::newRow("absent") << false << false;
        QTest::newRow("failed") << true << true;
    }
    void initialMessage() {
        QFETCH(bool, present);
        QFETCH(bool, fails);
        if (present)
            m_push->launchMessage = messageWith({{QStringLiteral("url"), QStringLiteral("http://app.test/launch")}});
        m_push->failInitialMessage = fails;
        initialize();
        QCoreApplication::processEvents();
        QCOMPARE(m_opened, present && !fails ? QStringList{QStringLiteral("http://app.test/launch")} : QStringList{});
    }

    // The background handler only brings the instance up; it opens nothing.
    void backgroundHandlerOnlyInitializes() {
        initialize();
        const int before = m_push->messagingCalls;
        m_push->receiveInBackground(messageWith({{QStringLiteral("url"), QStringLiteral("http://app.test/bg")}}));
        QCoreApplication::processEvents();
        QCOMPARE(m_push->messagingCalls, before + 1);
        QVERIFY(m_opened.isEmpty());
    }
};

QTEST_GUILESS_MAIN(FirebaseServiceTest)
#include "firebase_service_test.moc"
