// The splash's start-up values: limits, fallbacks and their log lines.

#include "app/ui/pages/splash_startup_data.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"
#include "tests/support/fakes/manual_scheduler.h"
#include "tests/support/log_capture.h"

#include <QTimer>
#include <QtTest>

#include <stdexcept>

using namespace pexal;
using namespace pexal::test;
using namespace std::chrono_literals;

namespace {
constexpr auto shortLimit = 80ms;

TextLoader answer(QString text) {
    return [text]() -> QCoro::Task<QString> { co_return QString(text); };
}
TextLoader failing(const char *why) {
    return [why]() -> QCoro::Task<QString> {
        throw std::runtime_error(why);
        co_return QString();
    };
}
TextLoader never(Gate *gate) {
    return [gate]() -> QCoro::Task<QString> {
        co_await gate->wait();
        co_return QStringLiteral("too late");
    };
}
} // namespace

class SplashStartupDataTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { services().clear(); }

    void valueOrFallback_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("logsFallback");
        QTest::newRow("answer kept untrimmed") << "answer" << " Sara's PC " << false;
        QTest::newRow("blank answer") << "blank" << "fallback" << false;
        QTest::newRow("loader fails") << "fails" << "fallback" << true;
        QTest::newRow("loader too slow") << "slow" << "fallback" << true;
    }
    void valueOrFallback() {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QFETCH(bool, logsFallback);
        Gate gate;
        TextLoader loader = kind == QLatin1String("answer") ? answer(QStringLiteral(" Sara's PC "))
                            : kind == QLatin1String("blank") ? answer(QStringLiteral("  \n"))
                            : kind == QLatin1String("fails") ? failing("device service crashed")
                                                             : never(&gate);
        LogCapture log;
        ManualScheduler clock;
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            auto loading = loadStartupValue(QStringLiteral("fallback"), loader, QStringLiteral("device name"),
                                            shortLimit, clock);
            // Only a loader still running at the limit is cut off by it.
            clock.advance(shortLimit - 1ms);
            CO_COMPARE(loading.isReady(), kind != QLatin1String("slow"));
            clock.advance(1ms);
            const QString value = co_await std::move(loading);
            CO_COMPARE(value, expected);
            co_return std::nullopt;
        }());
        QCOMPARE(log.count(QStringLiteral("Splash device name unavailable; using fallback.")), logsFallback ? 1 : 0);
        if (kind == QLatin1String("fails"))
            QVERIFY(log.contains(QStringLiteral("| device service crashed")));
        if (kind == QLatin1String("slow"))
            QVERIFY(log.contains(QStringLiteral("| Timed out after 80 ms")));
        // A late answer after the limit changes nothing and does not crash.
        gate.open();
        QCoreApplication::processEvents();
    }

    // The three values load side by side: all three loaders start before any
    // of them is answered.
    void loadersRunConcurrently() {
        Gate gate;
        QStringList started;
        auto recording = [&](QString label, QString value) -> TextLoader {
            return [&started, &gate, label, value]() -> QCoro::Task<QString> {
                started.append(label);
                co_await gate.wait();
                co_return QString(value);
            };
        };
        QStringList startedBeforeAnyAnswer;
        QTimer::singleShot(0, [&] {
            startedBeforeAnyAnswer = started;
            gate.open();
        });
        ManualScheduler clock; // never moves: no limit ends a loader here
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            auto loading = loadSplashStartupData(QStringLiteral("fallback-id"), QStringLiteral("fallback-name"),
                                                 recording("version", "3.1.0"), 5s, recording("id", "v2_abc"),
                                                 recording("name", "Lesson Laptop"), clock);
            const auto data = co_await std::move(loading);
            CO_COMPARE(data.deviceId, QStringLiteral("v2_abc"));
            CO_COMPARE(data.deviceName, QStringLiteral("Lesson Laptop"));
            CO_COMPARE(data.appVersion, QStringLiteral("3.1.0"));
            co_return std::nullopt;
        }());
        QCOMPARE(startedBeforeAnyAnswer, (QStringList{"id", "name", "version"}));
    }

    void versionComesFromPackageInformation() {
        // The clock never moves: the answers alone decide.
        ManualScheduler clock;
        auto package = std::make_shared<FakePackageInfo>();
        services().packageInfo = package;
        LogCapture log;
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            auto loading = loadSplashStartupData(QStringLiteral("id"), QStringLiteral("name"), loadInstalledVersion,
                                                 shortLimit, answer("i"), answer("n"), clock);
            const auto data = co_await std::move(loading);
            CO_COMPARE(data.appVersion, QStringLiteral("2.3.4"));
            co_return std::nullopt;
        }());
        QVERIFY(log.contains(QStringLiteral("Installed package version is 2.3.4+56.")));

        package->info.reset();
        log.clear();
        RUN_CORO([&]() -> QCoro::Task<CoroResult> {
            auto loading = loadSplashStartupData(QStringLiteral("id"), QStringLiteral("name"), loadInstalledVersion,
                                                 shortLimit, answer("i"), answer("n"), clock);
            const auto data = co_await std::move(loading);
            CO_COMPARE(data.appVersion, QStringLiteral("0.0.0"));
            co_return std::nullopt;
        }());
        QVERIFY(!log.contains(QStringLiteral("Installed package version is")));
        QVERIFY(log.contains(QStringLiteral("Splash app version unavailable; using fallback. | package manager unavailable")));
    }

    void fallbackDeviceNameUsesHostName_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("expected");
        QTest::newRow("host name") << "lesson-laptop" << "lesson-laptop";
        QTest::newRow("untrimmed host kept") << " pc " << " pc ";
        QTest::newRow("empty host") << "" << "Unknown device";
        QTest::newRow("blank host") << "  " << "Unknown device";
    }
    void fallbackDeviceNameUsesHostName() {
        QFETCH(QString, host);
        QFETCH(QString, expected);
        auto device = std::make_shared<FakeDeviceInfo>();
        device->host = host;
        services().deviceInfo = device;
        QCOMPARE(fallbackDeviceName(), expected);
    }
};

QTEST_GUILESS_MAIN(SplashStartupDataTest)
#include "splash_startup_data_test.moc"
