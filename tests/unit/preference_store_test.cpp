// The typed preference store over a real QSettings file.

#include "app/common/preference_store.h"
#include "tests/support/coro_test.h"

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
};

QTEST_GUILESS_MAIN(PreferenceStoreTest)
#include "preference_store_test.moc"
