#include "app/common/debug_console.h"
#include "app/common/startup_diagnostics.h"
#include "tests/support/log_capture.h"

#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <optional>
#include <stdexcept>

using namespace pexal;

Q_DECLARE_METATYPE(std::optional<QString>)

class TestStartupDiagnostics final : public QObject {
    Q_OBJECT

private:
    static QDateTime fixedTime() { return QDateTime(QDate(2024, 3, 7), QTime(9, 5, 4, 12)); }

private Q_SLOTS:
    void formatLine_data() {
        QTest::addColumn<int>("micros");
        QTest::addColumn<QString>("message");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<std::optional<QString>>("stack");
        QTest::addColumn<QString>("expected");

        const auto none = std::optional<QString>();
        const QString error500(500, QLatin1Char('e'));
        const QString error501 = error500 + QLatin1Char('X');
        const QString stack1200(1200, QLatin1Char('s'));

        QTest::newRow("message only, no separators")
            << 0 << "Started." << none << none << "2024-03-07T09:05:04.012 Started.";
        QTest::newRow("microseconds shown when non-zero")
            << 7 << "m" << none << none << "2024-03-07T09:05:04.012007 m";
        QTest::newRow("microseconds three digits")
            << 999 << "m" << none << none << "2024-03-07T09:05:04.012999 m";
        QTest::newRow("error only") << 0 << "m" << std::optional<QString>("boom") << none
                                    << "2024-03-07T09:05:04.012 m | boom";
        QTest::newRow("stack only") << 0 << "m" << none << std::optional<QString>("at f()")
                                    << "2024-03-07T09:05:04.012 m | at f()";
        QTest::newRow("empty error still separated")
            << 0 << "m" << std::optional<QString>("") << none << "2024-03-07T09:05:04.012 m | ";
        QTest::newRow("error and stack")
            << 0 << "m" << std::optional<QString>("boom") << std::optional<QString>("at f()")
            << "2024-03-07T09:05:04.012 m | boom | at f()";
        QTest::newRow("CRLF in message")
            << 0 << "first\r\nsecond" << none << none << "2024-03-07T09:05:04.012 first second";
        QTest::newRow("runs of breaks everywhere")
            << 0 << "a\n\n\rb\r" << std::optional<QString>("e1\ne2") << std::optional<QString>("#0 f\n#1 g\n")
            << "2024-03-07T09:05:04.012 a b  | e1 e2 | #0 f #1 g ";
        QTest::newRow("error of 500 kept whole") << 0 << "m" << std::optional<QString>(error500) << none
                                                 << "2024-03-07T09:05:04.012 m | " + error500;
        QTest::newRow("error of 501 cut at 500") << 0 << "m" << std::optional<QString>(error501) << none
                                                 << "2024-03-07T09:05:04.012 m | " + error500 + "...";
        QTest::newRow("stack cut at 1200, not 500")
            << 0 << "m" << none << std::optional<QString>(stack1200 + "tail")
            << "2024-03-07T09:05:04.012 m | " + stack1200 + "...";
    }

    void formatLine() {
        QFETCH(int, micros);
        QFETCH(QString, message);
        QFETCH(std::optional<QString>, error);
        QFETCH(std::optional<QString>, stack);
        QFETCH(QString, expected);
        QCOMPARE(StartupDiagnostics::formatLine(fixedTime(), micros, message, error, stack), expected);
    }

    void formatLinePadsEarlyYearsAndMidnight() {
        const QDateTime t(QDate(987, 1, 2), QTime(0, 0, 0, 0));
        QCOMPARE(StartupDiagnostics::formatLine(t, 0, QStringLiteral("x"), std::nullopt, std::nullopt),
                 QStringLiteral("0987-01-02T00:00:00.000 x"));
    }

    void logWritesOneTimestampedLineNearNow() {
        test::LogCapture capture;
        const QDateTime before = QDateTime::currentDateTime();
        StartupDiagnostics::log(QStringLiteral("line one\nline two"), QStringLiteral("err"));
        const QDateTime after = QDateTime::currentDateTime();
        QCOMPARE(capture.lines().size(), 1);
        const QString line = capture.lines().first();
        static const QRegularExpression layout(
            QStringLiteral(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})(\d{3})? line one line two \| err$)"));
        const auto match = layout.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        if (match.hasCaptured(2))
            QVERIFY(match.captured(2) != QLatin1String("000"));
        const QDateTime stamped =
            QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
        QVERIFY(stamped.isValid());
        QVERIFY(stamped >= before.addMSecs(-1) && stamped <= after);
    }

    void logFallsBackWhenTheConsoleThrows() {
        QStringList written;
        int calls = 0;
        setConsoleSink([&](const QString &line) {
            if (++calls == 1)
                throw std::runtime_error("console closed");
            written.append(line);
        });
        StartupDiagnostics::log(QStringLiteral("hello"));
        setConsoleSink({});
        QCOMPARE(written, QStringList{QStringLiteral("Could not write startup diagnostics: console closed")});
    }

    void logNeverThrowsEvenWhenTheFallbackFails() {
        setConsoleSink([](const QString &) { throw std::runtime_error("always"); });
        StartupDiagnostics::log(QStringLiteral("hello"));
        setConsoleSink({});
    }

    void limitedMessage_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<QString>("expected");
        QTest::newRow("shorter") << "abc" << 5 << "abc";
        QTest::newRow("exactly the limit") << "abcde" << 5 << "abcde";
        QTest::newRow("one over") << "abcdef" << 5 << "abcde...";
        QTest::newRow("empty") << "" << 0 << "";
        // UTF-16 code units: an emoji is two, so the cut may split it.
        QTest::newRow("counts code units")
            << QString::fromUtf8("\xF0\x9F\x98\x80x") << 2 << QString::fromUtf8("\xF0\x9F\x98\x80...");
    }

    void limitedMessage() {
        QFETCH(QString, value);
        QFETCH(int, maximum);
        QFETCH(QString, expected);
        QCOMPARE(StartupDiagnostics::limitedMessage(value, maximum), expected);
    }

    void limitedMessageDefaultsTo500() {
        const QString text(600, QLatin1Char('a'));
        QCOMPARE(StartupDiagnostics::limitedMessage(text).size(), 503);
    }

    void limitedMessageOfVariants_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("null") << QVariant() << "null";
        QTest::newRow("int") << QVariant(42) << "42";
        QTest::newRow("bool") << QVariant(true) << "true";
        QTest::newRow("string") << QVariant(QStringLiteral("text")) << "text";
        QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("a")}) << R"([1,"a"])";
        QTest::newRow("long string is cut")
            << QVariant(QString(501, QLatin1Char('z'))) << QString(500, QLatin1Char('z')) + "...";
    }

    void limitedMessageOfVariants() {
        QFETCH(QVariant, value);
        QFETCH(QString, expected);
        QCOMPARE(StartupDiagnostics::limitedMessage(value), expected);
    }

    void safeUrl_data() {
        QTest::addColumn<QVariant>("url");
        QTest::addColumn<QString>("expected");
        const QString invalid = QStringLiteral("<invalid URL>");
        QTest::newRow("absent") << QVariant() << invalid;
        QTest::newRow("empty text") << QVariant(QString()) << invalid;
        QTest::newRow("no scheme") << QVariant(QStringLiteral("example.com/path?x=1")) << invalid;
        QTest::newRow("scheme-relative") << QVariant(QStringLiteral("//example.com/path")) << invalid;
        QTest::newRow("leading space") << QVariant(QStringLiteral(" https://example.com/")) << invalid;
        QTest::newRow("port out of range")
            << QVariant(QStringLiteral("http://example.com:99999/")) << invalid;
        QTest::newRow("space in host") << QVariant(QStringLiteral("http://exa mple.com/")) << invalid;
        QTest::newRow("query and fragment dropped")
            << QVariant(QStringLiteral("https://example.com/a/b?token=secret#frag"))
            << "https://example.com/a/b";
        QTest::newRow("user info dropped")
            << QVariant(QStringLiteral("https://user:pw@example.com/x")) << "https://example.com/x";
        QTest::newRow("non-default port kept")
            << QVariant(QStringLiteral("http://127.0.0.1:8917/p?q")) << "http://127.0.0.1:8917/p";
        QTest::newRow("https 443 dropped")
            << QVariant(QStringLiteral("https://example.com:443/x")) << "https://example.com/x";
        QTest::newRow("http 80 dropped")
            << QVariant(QStringLiteral("http://example.com:80")) << "http://example.com";
        QTest::newRow("http on 443 kept")
            << QVariant(QStringLiteral("http://example.com:443/")) << "http://example.com:443/";
        QTest::newRow("https on 80 kept")
            << QVariant(QStringLiteral("https://example.com:80/")) << "https://example.com:80/";
        QTest::newRow("IPv6 host") << QVariant(QStringLiteral("http://[::1]:8080/x?y"))
                                   << "http://[::1]:8080/x";
        QTest::newRow("no path") << QVariant(QStringLiteral("https://example.com?x=1"))
                                 << "https://example.com";
        QTest::newRow("scheme without authority")
            << QVariant(QStringLiteral("mailto:someone@example.com?subject=x"))
            << "mailto:someone@example.com";
        QTest::newRow("QUrl value") << QVariant(
                                           QUrl(QStringLiteral("https://example.com:8443/p?id_token=abc#f")))
                                    << "https://example.com:8443/p";
        QTest::newRow("invalid QUrl") << QVariant(QUrl(QStringLiteral("http://h:abc/"))) << invalid;
        QTest::newRow("non-ASCII path encoded")
            << QVariant(QString::fromUtf8("https://example.com/\xD9\xBE a"))
            << "https://example.com/%D9%BE%20a";
    }

    void safeUrl() {
        QFETCH(QVariant, url);
        QFETCH(QString, expected);
        QCOMPARE(StartupDiagnostics::safeUrl(url), expected);
    }

    // A page's own text keeps its words and loses what would let someone in.
    void safeText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain words") << "Login button clicked, 3 items" << "Login button clicked, 3 items";
        QTest::newRow("question without values") << "Are you sure? #1 done" << "Are you sure? #1 done";
        QTest::newRow("URL with query and user info")
            << "callback https://u:pw@app.test:8443/auth/google/callback?code=4/0Ab&state=s3 loaded"
            << "callback https://app.test:8443/auth/google/callback loaded";
        QTest::newRow("two URLs in JSON")
            << R"({"from":"http://a.test/x?sid=1","to":"https://b.test/y#access_token=t"})"
            << R"({"from":"http://a.test/x","to":"https://b.test/y"})";
        QTest::newRow("URL inside a blob address") << "blob:https://app.test/p?k=v" << "blob:https://app.test/p";
        QTest::newRow("relative reference with a query")
            << "GET /auth/google/callback?code=abc&scope=email failed"
            << "GET /auth/google/callback failed";
        QTest::newRow("implicit grant fragment") << "hash #access_token=ya29.x&expires_in=3599"
                                                 << "hash ";
        QTest::newRow("name=value credentials")
            << "id_token=abc.def refresh-token: r1 password=hunter2 api_key=K9 code=4/xyz"
            << "id_token=<redacted> refresh-token: <redacted> password=<redacted> api_key=<redacted> code=<redacted>";
        QTest::newRow("JSON credentials") << R"({"access_token": "ya29.a0", "expires_in": 3599})"
                                          << R"({"access_token": "<redacted>", "expires_in": 3599})";
        QTest::newRow("names that only contain a credential's word")
            << "keyboard: on, errorcode=5, tokens left: 3" << "keyboard: on, errorcode=5, tokens left: 3";
        QTest::newRow("JSON Web Token")
            << "user eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl signed in"
            << "user <redacted> signed in";
        QTest::newRow("bearer credential") << "Authorization: Bearer ya29.a0AfH6SM sent"
                                           << "Authorization: Bearer <redacted> sent";
        QTest::newRow("bearer behind a credential name") << "token: Bearer abc123" << "token: <redacted> <redacted>";
        QTest::newRow("Persian text kept") << QString::fromUtf8("ورود انجام شد") << QString::fromUtf8("ورود انجام شد");
    }
    void safeText() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(StartupDiagnostics::safeText(text), expected);
    }

    void logLocationIsTheDebugConsole() {
        QCOMPARE(QString::fromLatin1(StartupDiagnostics::logLocation), "debug console");
    }

    void graphicsFailureFlagNotifiesListenersOfChanges() {
        ObservableFlag &flag = StartupDiagnostics::windowsWebViewGraphicsFailure();
        QCOMPARE(flag.value(), false);
        QList<bool> seen;
        QObject context;
        const auto connection = flag.addListener(&context, [&seen](bool value) { seen.append(value); });
        flag.setValue(true);
        flag.setValue(true); // no change, no notification
        flag.setValue(false);
        flag.removeListener(connection);
        flag.setValue(true);
        QCOMPARE(seen, (QList<bool>{true, false}));
        QCOMPARE(flag.value(), true);
        flag.setValue(false);
    }
};

QTEST_GUILESS_MAIN(TestStartupDiagnostics)
#include "startup_diagnostics_test.moc"
