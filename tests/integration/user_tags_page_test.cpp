// The user tag page API in the real engine: window.PexalUserTags and its
// aliases reach the stored tags through the page bridge, and the page's own
// log-in and log-out requests (fetch and XMLHttpRequest, to a loopback
// server) are noticed while the page gets exactly the responses it asked for.

#include "app/common/preference_store.h"
#include "app/ui/components/home_web_view.h"
#include "app/ui/pages/home_page.h"
#include "demo/server/loopback_http_server.h"
#include "runtime/platform_services.h"
#include "tests/support/evaluate_now.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/home_page_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;

namespace {

// The page records its console lines.
const QByteArray appPage = R"(<!doctype html><html><head><meta charset=utf-8></head><body><main>app</main>
<script>
window.__logs = [];
const originalLog = console.log;
console.log = function () { window.__logs.push(Array.from(arguments).join(' ')); return originalLog.apply(console, arguments); };
</script></body></html>)";

// The six fixed values the home page is opened with; no slot compares any of them, because the
// test checks only tags, the stored user id and push calls.
HomePageInputs inputs() {
    return {QStringLiteral("dev-1"), QStringLiteral("Lesson Laptop"), QStringLiteral("2.3.4"),
            QStringLiteral("desktop"), QStringLiteral("linux"), QStringLiteral("Debian 12")};
}

} // namespace

// One page and one loopback server serve every slot: initTestCase opens the page once, and init
// empties the stored preferences and push calls before each slot and each data row, so a row
// starts with no tags unless it inserts its own.
class UserTagsPageTest final : public QObject {
    Q_OBJECT

    LoopbackHttpServer m_server;
    // In-memory preference backend; slots read and seed "user_tags" and "user_id" straight through
    // its values map instead of going through the page.
    std::shared_ptr<MemoryPreferences> m_preferences;
    // Records each push tag call as a string, "+tag_x" for an added tag and "-tag_x" for a removed
    // one, in the order the calls arrive.
    std::shared_ptr<FakePushMessaging> m_push;
    // Optional so the temporary directory is made in initTestCase and lives, with the FakePaths
    // that point into it, until the test object is destroyed.
    std::optional<QTemporaryDir> m_support;
    std::unique_ptr<HomePage> m_home;
    // Not owned: taken from openHomePage and usable only while m_home lives.
    QWebEnginePage *m_page = nullptr;

    // Yields an empty list when "user_tags" was never stored, which is how rows that expect no
    // tags compare equal.
    QStringList storedTags() const { return m_preferences->values.value("user_tags").toStringList(); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_server.listen());
        m_server.route("/app", LoopbackResponse::ok(appPage));
        const QByteArray json = "application/json";
        // The log-in routes answer with a userId so the expected "user_<id>" tag can be traced to
        // the body, for example 42 becomes "user_42".
        m_server.route("/api/login", LoopbackResponse::ok(R"({"userId":42,"name":"Sara"})", json));
        m_server.route("/api/v2/signin", LoopbackResponse::ok(R"({"userId":"s-7"})", json));
        // A refused log-in still carries a userId, so only its 401 status can keep it from
        // counting.
        m_server.route("/api/login-refused", LoopbackResponse::status(401, "Unauthorized", R"({"userId":9})"));
        // A 200 answer on a log-in path whose body is not JSON, so no userId can be read from it.
        m_server.route("/api/login-page", LoopbackResponse::ok("<html>not json</html>"));
        m_server.route("/authors/list", LoopbackResponse::ok(R"({"items":[1,2]})", json));
        m_server.route("/authors/me", LoopbackResponse::ok(R"({"userId":"a7"})", json));
        m_server.route("/api/logout", LoopbackResponse::ok(R"({"ok":true})", json));
        m_server.route("/signout", LoopbackResponse::ok("bye"));
        // Returns a userId but is not a log-in or log-out path, so it must leave the tags alone.
        m_server.route("/api/courses", LoopbackResponse::ok(R"({"userId":5})", json));

        // Cleared first so the fakes installed below are the only services the page sees.
        services().clear();
        QVERIFY(m_support.emplace().isValid());
        services().paths = std::make_shared<FakePaths>(m_support->path());
        services().pushMessaging = m_push = std::make_shared<FakePushMessaging>();
        m_preferences = std::make_shared<MemoryPreferences>();
        // The backend must be in place before openHomePage, or the bridge would store tags
        // somewhere the slots cannot read.
        SharedPreferencesService::instance().setBackendForTesting(m_preferences);

        // The lambda tells readiness by whether window.PexalUserTags is an object, so no slot runs
        // before the API has been injected into the page.
        OpenedHomePage opened = openHomePage(inputs(), m_server.url("/app").toString(), [](QWebEnginePage *page) {
            return evaluateNow(page, "typeof window.PexalUserTags").toString() == "object";
        });
        m_home = std::move(opened.home);
        // The assignment sits inside QVERIFY so a missing page fails initTestCase and no slot
        // runs.
        QVERIFY((m_page = opened.page) != nullptr);
    }
    void init() {
        m_preferences->values.clear();
        m_push->calls.clear();
    }
    // The home page goes before the services are cleared, so it never outlives the fakes it was
    // built on.
    void cleanupTestCase() {
        m_home.reset();
        services().clear();
    }

    void apiAndAliases() {
        // Exactly one load line shows the API was injected once, not once per load or frame.
        QCOMPARE(evaluateNow(m_page, "window.__logs.filter(l => l === 'Pexal User Tag Management API loaded').length")
                     .toInt(),
                 1);
        QCOMPARE(evaluateNow(m_page, "[triggerUserLogin === PexalUserTags.login, triggerUserLogout === PexalUserTags.logout,"
                                     " addUserTag === PexalUserTags.addTag, removeUserTag === PexalUserTags.removeTag,"
                                     " getUserTags === PexalUserTags.getTags].every(Boolean)")
                     .toBool(),
                 true);
        // awaitInPage hands back the settled promise as JSON text with the result under "value".
        QCOMPARE(awaitInPage(m_page, "PexalUserTags.getTags()"), QString(R"({"value":[]})"));
        QCOMPARE(awaitInPage(m_page, "addUserTag('role_teacher')"), QString(R"({"value":true})"));
        // A number and an empty string are both refused with false; neither reaches the store or a
        // push call.
        QCOMPARE(awaitInPage(m_page, "PexalUserTags.addTag(5)"), QString(R"({"value":false})"));
        QCOMPARE(awaitInPage(m_page, "PexalUserTags.addTag('')"), QString(R"({"value":false})"));
        // A numeric id is stored as the text "1234" and yields "logged_in" and "user_1234" after
        // the existing "role_teacher".
        QCOMPARE(awaitInPage(m_page, "triggerUserLogin(1234, {plan: 'gold'})"), QString(R"({"value":true})"));
        QCOMPARE(awaitInPage(m_page, "PexalUserTags.login(undefined)"), QString(R"({"value":false})"));
        QCOMPARE(awaitInPage(m_page, "getUserTags()"), QString(R"({"value":["role_teacher","logged_in","user_1234"]})"));
        QCOMPARE(m_preferences->values.value("user_id").toString(), QString("1234"));
        QCOMPARE(awaitInPage(m_page, "PexalUserTags.logout()"), QString(R"({"value":true})"));
        // Removing a tag that is not stored still answers true and makes no push call, as the six
        // recorded calls show.
        QCOMPARE(awaitInPage(m_page, "PexalUserTags.removeTag('not-there')"), QString(R"({"value":true})"));
        QCOMPARE(storedTags(), QStringList{});
        QCOMPARE(m_push->calls, (QStringList{"+tag_role_teacher", "+tag_logged_in", "+tag_user_1234",
                                             "-tag_role_teacher", "-tag_logged_in", "-tag_user_1234"}));
    }

    void requestDetection_data() {
        QTest::addColumn<QString>("how");  // "fetch" or "xhr"
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("body"); // what the page must receive unchanged
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("initialTags");
        QTest::addColumn<QStringList>("tagsAfter");

        const QStringList none;
        // The tags a log-in whose body holds userId 42 is expected to leave.
        const QStringList loggedIn{"logged_in", "user_42"};
        QTest::newRow("fetch log-in") << "fetch" << "/api/login" << R"({"userId":42,"name":"Sara"})" << 200 << none
                                      << loggedIn;
        QTest::newRow("xhr log-in") << "xhr" << "/api/login" << R"({"userId":42,"name":"Sara"})" << 200 << none
                                    << loggedIn;
        QTest::newRow("fetch /signin") << "fetch" << "/api/v2/signin" << R"({"userId":"s-7"})" << 200 << none
                                       << QStringList{"logged_in", "user_s-7"};
        QTest::newRow("/authors counts as log-in, reported with a userId")
            << "fetch" << "/authors/me" << R"({"userId":"a7"})" << 200 << none << QStringList{"logged_in", "user_a7"};
        QTest::newRow("/authors without a userId") << "xhr" << "/authors/list" << R"({"items":[1,2]})" << 200 << none
                                                   << none;
        QTest::newRow("refused log-in") << "fetch" << "/api/login-refused" << R"({"userId":9})" << 401 << none << none;
        QTest::newRow("xhr refused log-in") << "xhr" << "/api/login-refused" << R"({"userId":9})" << 401 << none
                                            << none;
        QTest::newRow("log-in answer not JSON") << "fetch" << "/api/login-page" << "<html>not json</html>" << 200
                                                << none << none;
        QTest::newRow("other request") << "fetch" << "/api/courses" << R"({"userId":5})" << 200 << none << none;
        // Log-out rows seed three tags; afterwards only "course_7" remains.
        QTest::newRow("fetch log-out") << "fetch" << "/api/logout" << R"({"ok":true})" << 200
                                       << QStringList{"logged_in", "course_7", "role_x"} << QStringList{"course_7"};
        QTest::newRow("xhr sign-out") << "xhr" << "/signout" << "bye" << 200
                                      << QStringList{"logged_in", "course_7", "role_x"} << QStringList{"course_7"};
    }
    void requestDetection() {
        QFETCH(QString, how);
        QFETCH(QString, path);
        QFETCH(QString, body);
        QFETCH(int, status);
        QFETCH(QStringList, initialTags);
        QFETCH(QStringList, tagsAfter);
        // The row's starting tags are inserted only if it has any, since init has already emptied
        // the store.
        if (!initialTags.isEmpty())
            m_preferences->values.insert("user_tags", initialTags);
        const QString url = m_server.url(path).toString();
        // The fetch form records bodyUsed before reading the text, proving the response reached
        // the page unread; the XHR form always reports true because it has no such flag.
        const QString request =
            how == "fetch"
                ? QStringLiteral("fetch('%1').then(r => { const unread = !r.bodyUsed;"
                                 " return r.text().then(t => [r.status, t, unread]); })")
                      .arg(url)
                : QStringLiteral("new Promise(resolve => { const x = new XMLHttpRequest(); x.open('GET', '%1');"
                                 " x.onload = () => resolve([x.status, x.responseText, true]); x.send(); })")
                      .arg(url);
        // The answer is [status, text, unread]; a missing element reads as 0, empty or false, so a
        // broken request fails the comparisons below.
        const QJsonArray answer =
            QJsonDocument::fromJson(awaitInPage(m_page, request).toUtf8()).object().value("value").toArray();
        QCOMPARE(answer.at(0).toInt(), status);
        QCOMPARE(answer.at(1).toString(), body);
        QVERIFY(answer.at(2).toBool());
        // A marker added after the request: bridge calls are handled in the
        // order the page makes them, so once it is stored any report the
        // request caused has been handled too.
        evaluateNow(m_page, "setTimeout(() => PexalUserTags.addTag('zz_marker'), 50)");
        // The wait is bounded at ten seconds, and the marker is removed before the comparison so
        // it never counts as an expected tag.
        QTRY_VERIFY_WITH_TIMEOUT(storedTags().contains("zz_marker"), 10000);
        QStringList tags = storedTags();
        tags.removeAll("zz_marker");
        QCOMPARE(tags, tagsAfter);
    }
};

// QTEST_MAIN rather than a GUI-less main, because the web engine page needs a full application
// object.
QTEST_MAIN(UserTagsPageTest)
#include "user_tags_page_test.moc"
