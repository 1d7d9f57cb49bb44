// User tags: the stored list and its push topics through a fake push client,
// the log-in and log-out sequences and the page bridge handlers' argument rules.

#include "app/common/preference_store.h"
#include "app/services/user_tag_service.h"
#include "app/ui/pages/home/user_tags.h"
#include "runtime/platform_services.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;

namespace {

// One step a test takes: "+tag" adds, "-tag" removes, "login:id", "logout".
QCoro::Task<> runStep(QString step) {
    if (step.startsWith(u'+')) {
        auto adding = UserTagService::addUserTag(step.mid(1));
        co_await std::move(adding);
    } else if (step.startsWith(u'-')) {
        auto removing = UserTagService::removeUserTag(step.mid(1));
        co_await std::move(removing);
    } else if (step.startsWith(QLatin1String("login:"))) {
        auto login = UserTagService::handleUserLogin(step.mid(6));
        co_await std::move(login);
    } else if (step == QLatin1String("logout")) {
        auto logout = UserTagService::handleUserLogout();
        co_await std::move(logout);
    }
}

} // namespace

class UserTagsTest final : public QObject {
    Q_OBJECT

    std::shared_ptr<MemoryPreferences> m_preferences;
    std::shared_ptr<FakePushMessaging> m_push;

    QStringList storedTags() const { return m_preferences->values.value("user_tags").toStringList(); }

private Q_SLOTS:
    void init() {
        services().clear();
        services().pushMessaging = m_push = std::make_shared<FakePushMessaging>();
        m_preferences = std::make_shared<MemoryPreferences>();
        SharedPreferencesService::instance().setBackendForTesting(m_preferences);
    }
    void cleanup() { services().clear(); }

    void service_data() {
        QTest::addColumn<QStringList>("initialTags");
        QTest::addColumn<QString>("initialUserId"); // empty: none stored
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expectedTags");
        QTest::addColumn<QStringList>("expectedTopicCalls");

        QTest::newRow("add keeps order and subscribes")
            << QStringList{"course_7"} << "" << QStringList{"+role_teacher"} << QStringList{"course_7", "role_teacher"}
            << QStringList{"+tag_role_teacher"};
        QTest::newRow("adding a stored tag subscribes nothing")
            << QStringList{"course_7"} << "" << QStringList{"+course_7"} << QStringList{"course_7"} << QStringList{};
        QTest::newRow("tags are exact: no trimming, no case folding")
            << QStringList{"Course"} << "" << QStringList{"+course", "+ course"}
            << QStringList{"Course", "course", " course"} << QStringList{"+tag_course", "+tag_ course"};
        QTest::newRow("remove unsubscribes") << QStringList{"a", "b"} << "" << QStringList{"-a"} << QStringList{"b"}
                                             << QStringList{"-tag_a"};
        QTest::newRow("removing an absent tag does nothing")
            << QStringList{"a"} << "" << QStringList{"-z"} << QStringList{"a"} << QStringList{};
        QTest::newRow("log-in twice as the same user")
            << QStringList{} << "" << QStringList{"login:42", "login:42"} << QStringList{"logged_in", "user_42"}
            << QStringList{"+tag_logged_in", "+tag_user_42"};
        QTest::newRow("the log-out example")
            << QStringList{"logged_in", "user_42", "role_teacher", "course_7", "subscription_gold"} << "42"
            << QStringList{"logout"} << QStringList{"course_7"}
            << QStringList{"-tag_logged_in", "-tag_user_42", "-tag_role_teacher", "-tag_subscription_gold"};
        QTest::newRow("another user without log-out: only the last id's tag goes")
            << QStringList{} << "" << QStringList{"login:7", "login:8", "logout"} << QStringList{"user_7"}
            << QStringList{"+tag_logged_in", "+tag_user_7", "+tag_user_8", "-tag_logged_in", "-tag_user_8"};
        QTest::newRow("log-out without a stored id")
            << QStringList{"user_5", "logged_in", "role_a", "subscription_b", "roles"} << "" << QStringList{"logout"}
            << QStringList{"user_5", "roles"} << QStringList{"-tag_logged_in", "-tag_role_a", "-tag_subscription_b"};
    }
    void service() {
        QFETCH(QStringList, initialTags);
        QFETCH(QString, initialUserId);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expectedTags);
        QFETCH(QStringList, expectedTopicCalls);
        if (!initialTags.isEmpty())
            m_preferences->values.insert("user_tags", initialTags);
        if (!initialUserId.isEmpty())
            m_preferences->values.insert("user_id", initialUserId);
        RUN_CORO([](QStringList steps) -> QCoro::Task<CoroResult> {
            for (const QString &step : steps) {
                auto running = runStep(step);
                co_await std::move(running);
            }
            co_return std::nullopt;
        }(steps));
        QCOMPARE(storedTags(), expectedTags);
        QCOMPARE(m_push->calls, expectedTopicCalls);
    }

    void loginAndLogoutKeepTheUserId() {
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            auto login = UserTagService::handleUserLogin(QString("42"));
            co_await std::move(login);
            co_return std::nullopt;
        }());
        QCOMPARE(m_preferences->values.value("user_login_status").toBool(), true);
        QCOMPARE(m_preferences->values.value("user_id").toString(), QString("42"));
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            auto logout = UserTagService::handleUserLogout();
            co_await std::move(logout);
            co_return std::nullopt;
        }());
        QCOMPARE(m_preferences->values.value("user_login_status").toBool(), false);
        QCOMPARE(m_preferences->values.value("user_id").toString(), QString("42"));
    }

    // A refused subscription leaves the tag stored, and adding it again does
    // not retry; a refused unsubscription still drops the tag.
    void refusedTopicsAreSwallowed() {
        m_push->failTopics = true;
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            for (const QString step : {"+with space", "+with space", "+other", "-other"}) {
                auto running = runStep(step);
                co_await std::move(running);
            }
            co_return std::nullopt;
        }());
        QCOMPARE(storedTags(), QStringList{"with space"});
        QCOMPARE(m_push->calls, (QStringList{"+tag_with space", "+tag_other", "-tag_other"}));
    }

    void unreadableStores_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("storeFails");
        QTest::addColumn<QStringList>("afterAdding");
        QTest::newRow("a number") << QVariant(12) << false << QStringList{"new"};
        QTest::newRow("a map") << QVariant(QVariantMap{{"a", 1}}) << false << QStringList{"new"};
        // A store that cannot be read is not written over.
        QTest::newRow("store unreadable") << QVariant(QStringList{"kept"}) << true << QStringList{"kept"};
    }
    void unreadableStores() {
        QFETCH(QVariant, stored);
        QFETCH(bool, storeFails);
        QFETCH(QStringList, afterAdding);
        m_preferences->values.insert("user_tags", stored);
        m_preferences->failReads = storeFails;
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            auto reading = UserTagService::getUserTags();
            const QStringList tags = co_await std::move(reading);
            CO_VERIFY(tags.isEmpty());
            auto asking = handleGetUserTags(QJsonArray());
            const QJsonValue answer = co_await std::move(asking);
            CO_VERIFY(answer.isArray() && answer.toArray().isEmpty());
            auto adding = UserTagService::addUserTag(QString("new"));
            co_await std::move(adding);
            co_return std::nullopt;
        }());
        m_preferences->failReads = false;
        QCOMPARE(storedTags(), afterAdding);
    }

    void loginHandler_data() {
        QTest::addColumn<QJsonArray>("arguments");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("storedId"); // empty: nothing written
        QTest::newRow("object from PexalUserTags.login")
            << QJsonArray{QJsonObject{{"userId", "u-9"}, {"userData", QJsonObject{{"role", "x"}}}}} << true << "u-9";
        QTest::newRow("plain text id") << QJsonArray{"77"} << true << "77";
        QTest::newRow("number id") << QJsonArray{42} << true << "42";
        QTest::newRow("numeric member") << QJsonArray{QJsonObject{{"userId", 1234567}}} << true << "1234567";
        QTest::newRow("no arguments") << QJsonArray{} << false << "";
        QTest::newRow("empty id") << QJsonArray{""} << false << "";
        QTest::newRow("object without userId") << QJsonArray{QJsonObject{{"userData", 1}}} << false << "";
        QTest::newRow("null") << QJsonArray{QJsonValue::Null} << false << "";
    }
    void loginHandler() {
        QFETCH(QJsonArray, arguments);
        QFETCH(bool, answer);
        QFETCH(QString, storedId);
        RUN_CORO([](QJsonArray arguments, bool answer) -> QCoro::Task<CoroResult> {
            auto handling = handleUserLoginEvent(arguments);
            const QJsonValue result = co_await std::move(handling);
            CO_VERIFY(result == QJsonValue(answer));
            co_return std::nullopt;
        }(arguments, answer));
        QCOMPARE(m_preferences->values.value("user_id").toString(), storedId);
        QCOMPARE(storedTags().contains("logged_in"), answer);
    }

    void tagHandlers_data() {
        QTest::addColumn<QJsonArray>("arguments");
        QTest::addColumn<bool>("add");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("storedAfter");
        QTest::newRow("add text") << QJsonArray{"role_a"} << true << true << QStringList{"old", "role_a"};
        QTest::newRow("add stored tag") << QJsonArray{"old"} << true << true << QStringList{"old"};
        QTest::newRow("remove text") << QJsonArray{"old"} << false << true << QStringList{};
        QTest::newRow("remove absent tag") << QJsonArray{"zzz"} << false << true << QStringList{"old"};
        QTest::newRow("add a number") << QJsonArray{5} << true << false << QStringList{"old"};
        QTest::newRow("add empty") << QJsonArray{""} << true << false << QStringList{"old"};
        QTest::newRow("add nothing") << QJsonArray{} << true << false << QStringList{"old"};
        // Not QJsonArray{QJsonArray{...}}: some compilers read that as a copy.
        QJsonArray nested;
        nested.append(QJsonArray{"old"});
        QTest::newRow("remove a list") << nested << false << false << QStringList{"old"};
    }
    void tagHandlers() {
        QFETCH(QJsonArray, arguments);
        QFETCH(bool, add);
        QFETCH(bool, answer);
        QFETCH(QStringList, storedAfter);
        m_preferences->values.insert("user_tags", QStringList{"old"});
        RUN_CORO([](QJsonArray arguments, bool add, bool answer) -> QCoro::Task<CoroResult> {
            auto handling = updateUserTag(arguments, add);
            const QJsonValue result = co_await std::move(handling);
            CO_VERIFY(result == QJsonValue(answer));
            co_return std::nullopt;
        }(arguments, add, answer));
        QCOMPARE(storedTags(), storedAfter);
    }

    void freshInstallationHasNoTags() {
        RUN_CORO([]() -> QCoro::Task<CoroResult> {
            auto asking = handleGetUserTags(QJsonArray());
            const QJsonValue tags = co_await std::move(asking);
            CO_VERIFY(tags.isArray() && tags.toArray().isEmpty());
            auto loggingOut = handleUserLogoutEvent(QJsonArray());
            const QJsonValue logout = co_await std::move(loggingOut);
            CO_VERIFY(logout == QJsonValue(true));
            co_return std::nullopt;
        }());
        QVERIFY(m_push->calls.isEmpty());
    }
};

QTEST_GUILESS_MAIN(UserTagsTest)
#include "user_tags_test.moc"
