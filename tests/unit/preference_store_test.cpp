// The typed preference store over a real QSettings file.

#include "app/common/preference_store.h"
#include "tests/support/coro_test.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace pexal;
using namespace pexal::test;

class PreferenceStoreTest final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    SharedPreferencesService &prefs() { return SharedPreferencesService::instance(); }

    // A fresh handle on the same file, as after a restart.
    void reopen() { prefs().setBackendForTesting(makeSettingsPreferenceBackend()); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        QCoreApplication::setOrganizationName(QStringLiteral("PexalTest"));
        QCoreApplication::setApplicationName(QStringLiteral("Preferences"));
    }
    void init() {
        QSettings().clear();
        reopen();
    }

    void readsBeforeInitAreAbsent() {
        QSettings().setValue(QStringLiteral("web_build_number"), 7);
        QVERIFY(!prefs().isInitialized());
        QVERIFY(!prefs().getValue<int>(QStringLiteral("web_build_number")).has_value());
    }

    void unsupportedKindFailsWithOrWithoutInit() {
        for (bool initialised : {false, true}) {
            if (initialised)
                RUN_CORO([this]() -> QCoro::Task<CoroResult> {
                    co_await prefs().init();
                    co_return std::nullopt;
                }());
            try {
                prefs().getValue<QVariantMap>(QStringLiteral("anything"));
                QFAIL("a map is not a preference kind");
            } catch (const UnsupportedValueType &e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Unsupported value type"));
            }
        }
    }

    // Each kind survives a restart of the store with its type; a key never
    // written is absent, not a zero or an empty text.
    void kindsRoundTripThroughTheFile() {
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            // Keys and values live in named locals: g++ 12 cannot keep
            // QStringLiteral temporaries alive across a co_await.
            const QString number = QStringLiteral("web_build_number"), ratio = QStringLiteral("ratio"),
                          flag = QStringLiteral("flag"), text = QStringLiteral("device_id"),
                          list = QStringLiteral("user_tags"), single = QStringLiteral("one_tag");
            const QString persian = QStringLiteral("v2_شناسه");
            const QStringList tags = {QStringLiteral("a b"), QStringLiteral("ج")};
            const QStringList solo = {QStringLiteral("solo")};
            co_await prefs().init();
            CO_VERIFY(!prefs().getValue<int>(number).has_value());
            CO_VERIFY(co_await prefs().setValue(number, 42));
            CO_VERIFY(co_await prefs().setValue(ratio, 0.25));
            CO_VERIFY(co_await prefs().setValue(flag, true));
            CO_VERIFY(co_await prefs().setValue(text, persian));
            CO_VERIFY(co_await prefs().setValue(list, tags));
            CO_VERIFY(co_await prefs().setValue(single, solo));
            reopen();
            co_await prefs().init();
            CO_COMPARE(prefs().getValue<int>(number), std::optional<int>(42));
            CO_COMPARE(prefs().getValue<double>(ratio), std::optional<double>(0.25));
            CO_COMPARE(prefs().getValue<bool>(flag), std::optional<bool>(true));
            CO_COMPARE(prefs().getValue<QString>(text), std::optional<QString>(persian));
            CO_COMPARE(prefs().getValue<QStringList>(list), std::optional<QStringList>(tags));
            CO_COMPARE(prefs().getValue<QStringList>(single), std::optional<QStringList>(solo));
            CO_VERIFY(co_await prefs().removeValue(text));
            CO_VERIFY(!prefs().getValue<QString>(text).has_value());
            co_return std::nullopt;
        }());
    }

    // A value of another kind is an error for the caller, never a silent 0.
    void storedValueOfAnotherKindFails() {
        QSettings().setValue(QStringLiteral("web_build_number"), QStringLiteral("not a number"));
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            co_await prefs().init();
            bool failed = false;
            try {
                prefs().getValue<int>(QStringLiteral("web_build_number"));
            } catch (const PreferenceTypeError &) {
                failed = true;
            }
            CO_VERIFY(failed);
            co_return std::nullopt;
        }());
    }

    // Values as they stand in the file before the store opens, read back by
    // kind: what QSettings writes for an empty list, a hand-edited invalid
    // value, text where a number belongs. Written as raw text, because a
    // round trip inside one process can be answered from QSettings' cache.
    void rawFileValuesReadSafely_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("kind");
        // "absent", "error", or the expected value as text (lists joined by '|').
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty list as list") << QByteArray("@Invalid()") << "list" << "";
        QTest::newRow("invalid as number") << QByteArray("@Invalid()") << "int" << "absent";
        QTest::newRow("invalid as text") << QByteArray("@Invalid()") << "text" << "absent";
        QTest::newRow("invalid as boolean") << QByteArray("@Invalid()") << "bool" << "absent";
        QTest::newRow("invalid as real") << QByteArray("@Invalid()") << "double" << "absent";
        QTest::newRow("text as number") << QByteArray("abc") << "int" << "error";
        QTest::newRow("text as boolean") << QByteArray("maybe") << "bool" << "error";
        QTest::newRow("list as text") << QByteArray("a, b") << "text" << "error";
        QTest::newRow("list as number") << QByteArray("1, 2") << "int" << "error";
        QTest::newRow("list of one") << QByteArray("solo") << "list" << "solo";
        QTest::newRow("list of two") << QByteArray("a, b") << "list" << "a|b";
        QTest::newRow("number") << QByteArray("42") << "int" << "42";
    }
    void rawFileValuesReadSafely() {
        QFETCH(QByteArray, raw);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        const QString path = QSettings().fileName();
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("[General]\nvalue=" + raw + "\n");
        }
        // Nothing of this process may stand between the file and the store.
        QSettings().sync();
        reopen();
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            co_await prefs().init();
            const QString key = QStringLiteral("value");
            std::optional<QString> got;
            bool failed = false;
            try {
                if (kind == QLatin1String("list")) {
                    const auto v = prefs().getValue<QStringList>(key);
                    if (v)
                        got = v->join(u'|');
                } else if (kind == QLatin1String("int")) {
                    const auto v = prefs().getValue<int>(key);
                    if (v)
                        got = QString::number(*v);
                } else if (kind == QLatin1String("double")) {
                    const auto v = prefs().getValue<double>(key);
                    if (v)
                        got = QString::number(*v);
                } else if (kind == QLatin1String("bool")) {
                    const auto v = prefs().getValue<bool>(key);
                    if (v)
                        got = *v ? QStringLiteral("true") : QStringLiteral("false");
                } else {
                    got = prefs().getValue<QString>(key);
                }
            } catch (const PreferenceTypeError &e) {
                failed = true;
                CO_VERIFY(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Stored value of type ")));
            }
            if (expected == QLatin1String("error")) {
                CO_VERIFY(failed);
            } else if (expected == QLatin1String("absent")) {
                CO_VERIFY(!failed);
                CO_VERIFY(!got.has_value());
            } else {
                CO_VERIFY(!failed);
                CO_COMPARE(got, std::optional<QString>(expected));
            }
            co_return std::nullopt;
        }());
    }

    // An empty list written through the store is an empty list for the next
    // process, not an absent key and not a crash.
    void emptyListSurvivesARestart() {
        RUN_CORO([this]() -> QCoro::Task<CoroResult> {
            const QString key = QStringLiteral("user_tags");
            const QStringList none;
            co_await prefs().init();
            CO_VERIFY(co_await prefs().setValue(key, none));
            co_return std::nullopt;
        }());
        QFile file(QSettings().fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY2(text.contains("user_tags="), text.constData());
        file.close();
        // A new QSettings object re-reads the file written above.
        QFile::copy(file.fileName(), file.fileName() + QStringLiteral(".copy"));
        QSettings copy(file.fileName() + QStringLiteral(".copy"), QSettings::IniFormat);
        QVERIFY(copy.contains(QStringLiteral("user_tags")));
        QCOMPARE(convertPreference<QStringList>(copy.value(QStringLiteral("user_tags"))),
                 std::optional<QStringList>(QStringList{}));
    }
};

QTEST_GUILESS_MAIN(PreferenceStoreTest)
#include "preference_store_test.moc"
