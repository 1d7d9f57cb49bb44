/*
 * Checks the environment-file parser and the process-wide EnvironmentVariables store that is
 * loaded from it. The parse rows feed text to parseEnvFile and compare the result, flattened by
 * asLines into "key=value" lines, so order, trimming, quoting, comments and $ references are all
 * checked at once. The verify slots load text, the packaged resource, missing or empty files and a
 * real file, then read appUrl or its error through appUrlError. The store is static and shared by
 * all slots, and there is no init or cleanup to reset it. QtTest runs the slots in declaration
 * order, so appUrlThrowsBeforeLoading has to stay first to see the store before anything is
 * loaded.
 */
#include "app/common/environment_variables.h"
#include "pexal/build_config.h"
#include "tests/support/coro_test.h"
#include "tests/support/log_capture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <stdexcept>

using namespace pexal;

namespace {

// Flattens entries into "key=value" lines, so a failed QCOMPARE prints readable lines. Order and
// duplicates stay visible, and an empty value shows as "A=".
QStringList asLines(const QList<EnvEntry> &entries) {
    QStringList lines;
    for (const EnvEntry &e : entries)
        lines.append(e.key + QLatin1Char('=') + e.value);
    return lines;
}

// The text of the error that reading appUrl throws, or an empty text.
QString appUrlError() {
    // The returned URL is thrown away; only the exception text matters here. When nothing is
    // thrown the empty result means "no error".
    try {
        EnvironmentVariables::appUrl();
    } catch (const std::runtime_error &e) {
        // what() is read as UTF-8 so the test can search the message for a substring.
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

// The slots share EnvironmentVariables' static state and run in declaration order. Each verify
// slot loads its own text before checking.
class TestEnvironmentVariables final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // This only holds while no earlier slot has loaded anything, so this slot must stay first in
    // the class.
    void appUrlThrowsBeforeLoading() {
        QVERIFY(!EnvironmentVariables::isInitialized());
        QVERIFY(appUrlError().contains(QLatin1String("not initialized")));
    }

    // Each row pairs file text with the expected entries, in order of first occurrence, as
    // "key=value" lines.
    void parse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("entries");

        // Values and keys
        QTest::newRow("absolute address kept exactly")
            << "API_SERVICE_URL=https://example.com:8443/app/?a=1&b=2"
            << QStringList{"API_SERVICE_URL=https://example.com:8443/app/?a=1&b=2"};
        // The key and value are trimmed separately, so "  A =  spaced value  " gives key "A" and
        // value "spaced value".
        QTest::newRow("spaces around key and value")
            << "  A =  spaced value  " << QStringList{"A=spaced value"};
        // The line splits at its first '=' only; any later '=' stays part of the value.
        QTest::newRow("value keeps later equals signs") << "A=b=c" << QStringList{"A=b=c"};
        QTest::newRow("empty value") << "A=" << QStringList{"A="};
        // Blank lines, whitespace-only lines and lines with no '=' give no entry and no error.
        QTest::newRow("blank lines and lines without equals skipped") << "\n   \nJUST_TEXT\nA=1\n"
                                                                      << QStringList{"A=1"};
        // A key that is empty after trimming drops the whole line, including "  = x".
        QTest::newRow("empty key skipped") << "=value\n  = x\nA=1" << QStringList{"A=1"};
        // The trailing CR is removed before quotes are read, so "two" loses its quotes like on LF
        // lines.
        QTest::newRow("CRLF line endings") << "A=1\r\nB=\"two\"\r\n" << QStringList{"A=1", "B=two"};
        // A repeated key keeps its first value and its first position, so B=3 and A=4 vanish.
        QTest::newRow("order of first occurrence, first wins")
            << "B=1\nA=2\nB=3\nA=4" << QStringList{"B=1", "A=2"};

        // export
        QTest::newRow("export prefix") << "export A=1\n  export   B = 2" << QStringList{"A=1", "B=2"};
        // "export" is removed only as a separate word followed by whitespace; keys that merely
        // begin with those letters stay whole.
        QTest::newRow("key that merely starts with export")
            << "exporter=1\nexport_dir=2" << QStringList{"exporter=1", "export_dir=2"};

        // Comments
        QTest::newRow("comment lines") << "# settings\nA=1 # trailing\n#B=2" << QStringList{"A=1"};
        // Inside quotes '#' is plain text; after the closing quote the rest of the line, comment
        // included, is dropped.
        QTest::newRow("hash inside quotes survives")
            << "A='a#b'\nB=\"c#d\" # note" << QStringList{"A=a#b", "B=c#d"};
        QTest::newRow("double-quoted address with trailing comment")
            << "API_SERVICE_URL=\"https://example.com/app\" # production"
            << QStringList{"API_SERVICE_URL=https://example.com/app"};
        // An unquoted value ends at its first '#', even when a quote follows: "abc#x'y'" gives
        // "abc".
        QTest::newRow("unquoted hash before a quote is cut at the hash")
            << "A=abc#x'y'" << QStringList{"A=abc"};

        // Quotes
        QTest::newRow("empty quotes") << "A=\"\"\nB=''" << QStringList{"A=", "B="};
        // After the closing quote, anything left on the line is discarded.
        QTest::newRow("text after the closing quote ignored") << "A=\"abc\" def" << QStringList{"A=abc"};
        QTest::newRow("spaces inside quotes kept") << "A=\"  x  \"" << QStringList{"A=  x  "};
        // With no closing quote the value is read unquoted, so the opening quote stays in it.
        QTest::newRow("unterminated quote is an unquoted value") << "A=\"abc" << QStringList{"A=\"abc"};
        // In A="a\" the backslash escapes the only closing quote, so the quote never closes and
        // the whole text is kept as an unquoted value, backslash included.
        QTest::newRow("escaped closing quote does not close") << "A=\"a\\\"" << QStringList{"A=\"a\\\""};
        // Inside double quotes, \" becomes a quote and \n becomes a real newline.
        QTest::newRow("double-quoted escapes")
            << "A=\"say \\\"hi\\\"\\nbye\"" << QStringList{"A=say \"hi\"\nbye"};
        // In single quotes only \' is an escape; \n and $HOME stay as written.
        QTest::newRow("single-quoted escapes only the quote")
            << "A='it\\'s \\n $HOME'" << QStringList{"A=it's \\n $HOME"};
        // Single quotes stop expansion, so $A stays literal even though A is defined on an earlier
        // line.
        QTest::newRow("single-quoted address keeps dollar")
            << "A=1\nAPI_SERVICE_URL='https://example.com/p$A?x=$1'"
            << QStringList{"A=1", "API_SERVICE_URL=https://example.com/p$A?x=$1"};

        // References
        QTest::newRow("with and without braces")
            << "A=1\nB=$A-${A}-$A_x-${A}x" << QStringList{"A=1", "B=1-1--1x"};
        // References expand inside double quotes too, and the space in the quoted value survives.
        QTest::newRow("in double quotes")
            << "HOST=h\nURL=\"http://$HOST/a b\"" << QStringList{"HOST=h", "URL=http://h/a b"};
        // A reference sees only lines above it: C is unknown on B's line and becomes empty, but is
        // 3 by D's line.
        QTest::newRow("only earlier lines") << "B=[$C]\nC=3\nD=$C" << QStringList{"B=[]", "C=3", "D=3"};
        // A key is not yet defined while its own line is read, so $A adds nothing.
        QTest::newRow("self reference is empty") << "A=x$A" << QStringList{"A=x"};
        // Unknown names expand to empty even when the process has them, so the value here is "".
        QTest::newRow("process environment is not consulted") << "A=$HOME$PATH" << QStringList{"A="};
        // Later lines see the kept first value, which matches the first-wins rule.
        QTest::newRow("first occurrence is what later lines see")
            << "A=1\nA=2\nB=$A" << QStringList{"A=1", "B=1"};
        // A backslash keeps the $ literal, and any braces after it stay too.
        QTest::newRow("escaped dollar")
            << "A=1\nB=\\$A and \\${A} cost \\$5" << QStringList{"A=1", "B=$A and ${A} cost $5"};
        // $ before a digit, an unclosed ${, a lone $ and $- are not references and stay as
        // written.
        QTest::newRow("not a name") << "A=1\nB=$1 ${A $ $-x" << QStringList{"A=1", "B=$1 ${A $ $-x"};
        QTest::newRow("underscore and digits in names") << "_a9=v\nB=$_a9" << QStringList{"_a9=v", "B=v"};
        // A holds the literal "$B", and C=$A gives "$B", not 2: expansion runs once.
        QTest::newRow("expanded text is not expanded again")
            << "A=\\$B\nB=2\nC=$A" << QStringList{"A=$B", "B=2", "C=$B"};
    }

    // Each row goes through the real parser and is compared as flattened lines.
    void parse() {
        QFETCH(QString, text);
        QFETCH(QStringList, entries);
        QCOMPARE(asLines(parseEnvFile(text)), entries);
    }

    // Columns: the input text, whether the key counts as defined (which sets the log level), the
    // expected appUrl, and a substring of appUrl's error, empty when appUrl should return.
    void verifyLoadsAndChecksKeys_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("defined");
        QTest::addColumn<QString>("appUrl");
        QTest::addColumn<QString>("appUrlError");
        QTest::newRow("defined") << "API_SERVICE_URL=http://127.0.0.1:8917" << true << "http://127.0.0.1:8917"
                                 << "";
        // An empty value makes appUrl return "" without throwing, yet it is logged as not defined.
        QTest::newRow("empty value counts as not defined") << "API_SERVICE_URL=" << false << ""
                                                           << "";
        // With the key absent, appUrl throws and the message names the key.
        QTest::newRow("missing key") << "OTHER=1" << false << ""
                                     << "API_SERVICE_URL";
        // Whitespace-only text yields no entries and behaves like a missing key.
        QTest::newRow("whitespace only") << "  \n"
                                         << false << ""
                                         << "API_SERVICE_URL";
    }

    void verifyLoadsAndChecksKeys() {
        QFETCH(QString, text);
        QFETCH(bool, defined);
        QFETCH(QString, appUrl);
        QFETCH(QString, appUrlError);

        // Collects the log lines written while this slot runs.
        test::LogCapture capture;
        EnvironmentVariables::verifyText(text); // a missing key does not throw
        // Loading succeeds, and marks the store initialized, even when the key is missing or
        // empty.
        QVERIFY(EnvironmentVariables::isInitialized());
        if (appUrlError.isEmpty())
            QCOMPARE(EnvironmentVariables::appUrl(), appUrl);
        else
            QVERIFY(::appUrlError().contains(appUrlError));

        // Development builds log exactly one line, [INFO] when the key has a value and [ERROR]
        // otherwise; other builds log nothing.
        if (build::developmentBuild) {
            QCOMPARE(capture.lines().size(), 1);
            QVERIFY2(capture.lines().first().startsWith(defined ? QLatin1String("[INFO] ")
                                                                : QLatin1String("[ERROR] ")),
                     qPrintable(capture.lines().first()));
        } else {
            QVERIFY(capture.lines().isEmpty());
        }
    }

    // verify() reads the resource built into the test binary; the expected URL is whatever that
    // resource holds.
    void verifyReadsThePackagedResource() {
        // RUN_CORO runs the coroutine to completion here; the CO_ macros stand in for QVERIFY and
        // QCOMPARE inside it.
        RUN_CORO([]() -> QCoro::Task<test::CoroResult> {
            co_await EnvironmentVariables::verify();
            CO_VERIFY(EnvironmentVariables::isInitialized());
            CO_COMPARE(EnvironmentVariables::appUrl(), QStringLiteral("http://127.0.0.1:8917/app"));
            co_return std::nullopt;
        }());
    }

    // Paths starting with ":/" are Qt resource paths; the last row is an ordinary file path in a
    // directory that does not exist.
    void verifyFailsForMissingOrEmptyFiles_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("missing resource") << ":/missing.env"
                                          << "not found";
        QTest::newRow("empty resource") << ":/empty.env"
                                        << "Empty environment file";
        QTest::newRow("missing file") << "/nonexistent/dir/.env"
                                      << "not found";
    }

    void verifyFailsForMissingOrEmptyFiles() {
        QFETCH(QString, path);
        QFETCH(QString, error);
        // A valid load first, so the slot can show that the failed load clears it.
        EnvironmentVariables::verifyText(QStringLiteral("API_SERVICE_URL=http://earlier"));
        // path and expected are coroutine parameters, so they are copied into the coroutine frame
        // rather than held as lambda captures.
        RUN_CORO([](QString path, QString expected) -> QCoro::Task<test::CoroResult> {
            QString thrown;
            try {
                co_await EnvironmentVariables::verifyFrom(path);
            } catch (const std::runtime_error &e) {
                thrown = QString::fromUtf8(e.what());
            }
            // If nothing is thrown, thrown stays empty and cannot contain the non-empty expected
            // text, so the row fails.
            CO_VERIFY(thrown.contains(expected));
            co_return std::nullopt;
        }(path, error));
        // A failed load leaves nothing of the earlier one behind.
        QVERIFY(!EnvironmentVariables::isInitialized());
        // After the failure the store reports the same error as before any load.
        QVERIFY(appUrlError().contains(QLatin1String("not initialized")));
    }

    void verifyReadsARealFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The file lives in a fresh temporary directory that is deleted when dir goes out of
        // scope.
        const QString path = dir.filePath(QStringLiteral(".env"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A byte order mark and Windows line endings, as editors leave them.
        file.write("\xEF\xBB\xBF"
                   "API_SERVICE_URL=https://example.com/\xD9\xBE?x=1\r\nOTHER=2\r\n");
        // Closing flushes the bytes to disk before verifyFile reads the path.
        file.close();
        // Unlike verify and verifyFrom, verifyFile is not awaited and loads synchronously.
        EnvironmentVariables::verifyFile(path);
        // The byte order mark and CRs are gone, the non-ASCII bytes are read as UTF-8, and OTHER
        // does not affect the URL.
        QCOMPARE(EnvironmentVariables::appUrl(), QString::fromUtf8("https://example.com/\xD9\xBE?x=1"));
    }
};

// QTEST_GUILESS_MAIN runs the tests under QCoreApplication; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestEnvironmentVariables)
#include "environment_variables_test.moc"
