#include "app/common/webview_query_parameters.h"

#include <QTest>

using namespace pexal;

namespace {

WebViewQueryParameters sampleParameters() {
    WebViewQueryParameters p;
    p.deviceId = QStringLiteral("abc123");
    p.deviceName = QStringLiteral("my-pc");
    p.appVersion = QStringLiteral("1.0.0");
    p.deviceType = QStringLiteral("desktop");
    p.platform = QStringLiteral("linux");
    p.osVersion = QStringLiteral("Debian 12");
    return p;
}

const QString seven =
    QStringLiteral("app_version=1.0.0&device_id=abc123&device_name=my-pc&device_type=desktop"
                   "&platform=linux&os_name=linux&os_version=Debian+12");

QString text(const QUrl &url) {
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

class TestWebViewQueryParameters final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void valuesInTableOrder() {
        const auto values = sampleParameters().values();
        QStringList keys;
        for (const auto &[key, value] : values)
            keys.append(key + QLatin1Char('=') + value);
        QCOMPARE(keys, (QStringList{"app_version=1.0.0", "device_id=abc123", "device_name=my-pc",
                                    "device_type=desktop", "platform=linux", "os_name=linux",
                                    "os_version=Debian 12"}));
    }

    void addTo_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("application URL without query") << "http://127.0.0.1:8917"
                                                       << "http://127.0.0.1:8917?" + seven;
        QTest::newRow("empty query") << "https://example.com/?"
                                     << "https://example.com/?" + seven;
        QTest::newRow("existing key keeps its place")
            << "https://example.com/p?platform=old&x=1"
            << "https://example.com/p?platform=linux&x=1&app_version=1.0.0&device_id=abc123&device_name=my-pc"
               "&device_type=desktop&os_name=linux&os_version=Debian+12";
        QTest::newRow("repeated key grouped at first place") << "https://example.com/?a=1&b=2&a=3"
                                                             << "https://example.com/?a=1&a=3&b=2&" + seven;
        QTest::newRow("stale device parameters replaced")
            << "https://example.com/?device_id=old&device_id=older&z=9"
            << "https://example.com/?device_id=abc123&z=9&app_version=1.0.0&device_name=my-pc"
               "&device_type=desktop&platform=linux&os_name=linux&os_version=Debian+12";
        QTest::newRow("fragment after the query") << "https://example.com/p#section"
                                                  << "https://example.com/p?" + seven + "#section";
        QTest::newRow("user info, port and path kept") << "http://user:pw@example.com:8080/a/b?x=1"
                                                       << "http://user:pw@example.com:8080/a/b?x=1&" + seven;
        QTest::newRow("plus and escapes decoded then re-encoded")
            << "https://example.com/?q=a+b%2Bc%20d&name=%d9%be&t=%7E%21%27"
            << "https://example.com/?q=a+b%2Bc+d&name=%D9%BE&t=~!'&" + seven;
        QTest::newRow("keys without values written alone") << "https://example.com/?flag&empty=&x=1"
                                                           << "https://example.com/?flag&empty&x=1&" + seven;
        QTest::newRow("malformed pieces") << "https://example.com/?x=%zz&=&&=v&y"
                                          << "https://example.com/?x=%25zz&=v&y&" + seven;
    }

    void addTo() {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        const auto params = sampleParameters();
        const QUrl once = params.addTo(QUrl(url));
        QCOMPARE(text(once), expected);
        QVERIFY(once.isValid());
        // What the web view receives parses back to the same text, and a
        // second pass changes nothing.
        QCOMPARE(text(QUrl(text(once))), expected);
        QCOMPARE(text(params.addTo(once)), expected);
        QCOMPARE(text(params.addTo(QUrl(text(once)))), expected);
    }

    void valueEncoding_data() {
        QTest::addColumn<QString>("deviceName");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("Persian name with a space")
            << QString::fromUtf8("رایانه من") << "=%D8%B1%D8%A7%DB%8C%D8%A7%D9%86%D9%87+%D9%85%D9%86";
        QTest::newRow("unreserved characters stay") << "aZ09-_.!~*'()"
                                                    << "=aZ09-_.!~*'()";
        QTest::newRow("reserved characters escaped") << "a&b=c+d/e?f#g%h:i@j,k;l$m"
                                                     << "=a%26b%3Dc%2Bd%2Fe%3Ff%23g%25h%3Ai%40j%2Ck%3Bl%24m";
        QTest::newRow("other ASCII escaped") << "[]{}|\\^`\"<>"
                                             << "=%5B%5D%7B%7D%7C%5C%5E%60%22%3C%3E";
        QTest::newRow("control characters and emoji")
            << QString::fromUtf8("\t\n\xF0\x9F\x98\x80") << "=%09%0A%F0%9F%98%80";
        QTest::newRow("empty value: key alone") << ""
                                                << "";
    }

    void valueEncoding() {
        QFETCH(QString, deviceName);
        QFETCH(QString, encoded);
        auto params = sampleParameters();
        params.deviceName = deviceName;
        const QUrl once = params.addTo(QUrl(QStringLiteral("https://example.com/")));
        const QString expected = "https://example.com/?app_version=1.0.0&device_id=abc123&device_name" +
                                 encoded +
                                 "&device_type=desktop&platform=linux&os_name=linux&os_version=Debian+12";
        QCOMPARE(text(once), expected);
        QCOMPARE(text(params.addTo(once)), expected);
        QCOMPARE(text(QUrl(expected)), expected);
    }

    void isAppUrl_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("appUrl");
        QTest::addColumn<bool>("expected");
        const QString app = QStringLiteral("http://127.0.0.1:8917");
        QTest::newRow("itself") << app << app << true;
        QTest::newRow("path") << app + "/courses/1" << app << true;
        QTest::newRow("query") << app + "?x=1" << app << true;
        QTest::newRow("fragment") << app + "#top" << app << true;
        QTest::newRow("other site") << "https://example.com/" << app << false;
        QTest::newRow("other scheme") << "https://127.0.0.1:8917/" << app << false;
        QTest::newRow("letter case") << "HTTP://127.0.0.1:8917/" << app << false;
        QTest::newRow("longer port") << app + "0/" << app << false;
        QTest::newRow("user info trick") << app + "@example.com/" << app << false;
        QTest::newRow("host suffix") << "https://pexal.ir.example.com/"
                                     << "https://pexal.ir" << false;
        QTest::newRow("app URL ending in slash") << "https://pexal.ir/courses"
                                                 << "https://pexal.ir/" << true;
        QTest::newRow("app URL with path, subpath") << "https://pexal.ir/app/x"
                                                    << "https://pexal.ir/app" << true;
        QTest::newRow("app URL with path, longer segment") << "https://pexal.ir/application"
                                                           << "https://pexal.ir/app" << false;
        QTest::newRow("empty app URL") << "https://example.com/"
                                       << "" << false;
        // Decided on the address the engine loads once dot segments are resolved.
        const QString under = QStringLiteral("https://pexal.ir/app");
        QTest::newRow("dot segments out of the app") << under + "/../elsewhere?x=1" << under << false;
        QTest::newRow("encoded dot segments") << under + "/%2e%2E/elsewhere" << under << false;
        QTest::newRow("half-encoded dot segments") << under + "/.%2e/elsewhere" << under << false;
        QTest::newRow("backslash before dot segments") << under + "/..\\elsewhere" << under << false;
        // A browser ends the authority at a backslash, Qt reads on to the "@":
        // an address the two read differently belongs to nobody.
        QTest::newRow("backslash, then user info") << "http://127.0.0.1:8917\\@evil.example/x"
                                                   << "http://127.0.0.1:8917" << false;
        QTest::newRow("backslash ending the authority") << "http://127.0.0.1:8917\\d\\?x"
                                                        << "http://127.0.0.1:8917" << false;
        QTest::newRow("tab inside a dot segment") << under + "/.\t./elsewhere" << under << false;
        QTest::newRow("dot segments then an empty authority") << under + "/..//evil.example/x" << under << false;
        QTest::newRow("dot segments staying inside") << under + "/x/../y/./z" << under << true;
        QTest::newRow("dot segments in the query only") << under + "/y?next=/../x" << under << true;
        QTest::newRow("climbing above the root of an app at the root") << app + "/auth/../../x" << app << true;
    }

    void isAppUrl() {
        QFETCH(QString, url);
        QFETCH(QString, appUrl);
        QFETCH(bool, expected);
        QCOMPARE(pexal::isAppUrl(url, appUrl), expected);
    }

    void withParametersOnlyForApplicationUrls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("appUrl");
        QTest::addColumn<QString>("expected");
        const QString app = QStringLiteral("http://127.0.0.1:8917");
        QTest::newRow("application URL") << app + "/page?x=1#f" << app << app + "/page?x=1&" + seven + "#f";
        QTest::newRow("application URL under a path")
            << app + "/courses/1" << app + "/courses" << app + "/courses/1?" + seven;
        QTest::newRow("other site") << "https://example.com/?device_id=1" << app
                                    << "https://example.com/?device_id=1";
        QTest::newRow("other scheme") << "https://127.0.0.1:8917/" << app << "https://127.0.0.1:8917/";
        QTest::newRow("letter case") << app + "/Courses" << app + "/courses" << app + "/Courses";
        QTest::newRow("dot segments out of the app")
            << app + "/courses/../admin?x=1" << app + "/courses" << app + "/courses/../admin?x=1";
    }

    void withParametersOnlyForApplicationUrls() {
        QFETCH(QString, url);
        QFETCH(QString, appUrl);
        QFETCH(QString, expected);
        const auto params = sampleParameters();
        const QUrl result = withWebViewQueryParameters(QUrl(url), appUrl, params);
        QCOMPARE(text(result), expected);
        QCOMPARE(text(withWebViewQueryParameters(result, appUrl, params)), expected);
    }
};

QTEST_GUILESS_MAIN(TestWebViewQueryParameters)
#include "webview_query_parameters_test.moc"
