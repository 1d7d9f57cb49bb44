// One table of secure store behaviour, run against the tests' fake store and
// against the real one (QtKeychain on the Secret Service of the test's D-Bus
// session), so the fake that other tests lean on answers as the keyring does.

#include "pexal/build_config.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "tests/support/coro_test.h"
#include "tests/support/fakes/fake_platform_services.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QtTest>

#include <memory>

using namespace pexal;
using pexal::test::CoroResult;
using pexal::test::FakeSecureStore;

namespace {

using Status = SecureStore::Status;

// One call on the store and what it must answer; `value` is what a write
// stores and what a successful read must give back.
struct Step {
    // Selects which of the store's three calls a step makes.
    enum class Op { Read, Write, Remove };
    Op op = Op::Read;
    QString key;
    QString value;
    Status expected = Status::Ok;
};

// The value defaults to empty because it is compared only when the read is expected to succeed, so
// NotFound reads need none.
Step readStep(const QString &key, Status expected, const QString &value = {}) {
    return {Step::Op::Read, key, value, expected};
}
Step writeStep(const QString &key, const QString &value) { return {Step::Op::Write, key, value, Status::Ok}; }
// Removal is expected to answer Ok even for a key that was never written, as the "removing an
// unknown key" row requires of both stores.
Step removeStep(const QString &key) { return {Step::Op::Remove, key, {}, Status::Ok}; }

// Names statuses for failure messages; "?" covers a value outside the three handled here.
QString statusName(Status status) {
    switch (status) {
    case Status::Ok: return QStringLiteral("Ok");
    case Status::NotFound: return QStringLiteral("NotFound");
    case Status::Failed: return QStringLiteral("Failed");
    }
    return QStringLiteral("?");
}

// Runs `steps` in order; the first answer that differs is the failure.
QCoro::Task<CoroResult> runSteps(std::shared_ptr<SecureStore> store, QList<Step> steps, QString prefix) {
    for (int i = 0; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        // The row prefix goes only into the key sent to the store; messages show the step's bare
        // key.
        const QString key = prefix + step.key;
        // The call is only chosen inside the switch and awaited once after it, so every operation
        // goes through the same status and value checks.
        QCoro::Task<SecureStore::Result> call;
        switch (step.op) {
        case Step::Op::Read: call = store->read(key); break;
        case Step::Op::Write: call = store->write(key, step.value); break;
        case Step::Op::Remove: call = store->remove(key); break;
        }
        const SecureStore::Result result = co_await std::move(call);
        // The message carries the store's own error text, so a keyring failure shows its cause.
        if (result.status != step.expected)
            co_return QStringLiteral("step %1 on \"%2\": %3, expected %4 (%5)")
                .arg(i)
                .arg(step.key, statusName(result.status), statusName(step.expected), result.error);
        // Catches a store that answers Ok with stale data: after writes of "first" then "second",
        // a store still holding "first" fails at step 2 with read "first" instead of "second".
        if (step.op == Step::Op::Read && step.expected == Status::Ok && result.value != step.value)
            co_return QStringLiteral("step %1 read \"%2\" instead of \"%3\"").arg(i).arg(result.value, step.value);
    }
    // An empty result means every step answered as expected.
    co_return std::nullopt;
}

} // namespace

// Registers the step list as a meta type so a test data column can carry it and QFETCH can read it
// back.
Q_DECLARE_METATYPE(QList<Step>)

class SecureStoreContractTest final : public QObject {
    Q_OBJECT

    // Each run uses its own service name so nothing collides with a real entry.
    const QString m_service = QStringLiteral("%1.contract.%2")
                                  .arg(QString::fromUtf8(build::applicationId))
                                  .arg(QCoreApplication::applicationPid());
    // Set once in initTestCase; keyring rows skip while it is false.
    bool m_keyringAvailable = false;
    // Incremented before each use and never reset, so the first row's prefix is row1_ and no two
    // rows in one run share keys.
    int m_row = 0;

private Q_SLOTS:
    void initTestCase() {
        auto bus = QDBusConnection::sessionBus();
        m_keyringAvailable = bus.isConnected() && bus.interface() &&
                             bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
        // Any nonzero integer in the variable turns a missing service from skipped keyring rows
        // into a failure of the whole run.
        if (!m_keyringAvailable && qEnvironmentVariableIntValue("PEXAL_REQUIRE_KEYRING"))
            QFAIL("No Secret Service on the session bus, but the test run requires one");
    }

    void contract_data() {
        QTest::addColumn<QString>("implementation");
        QTest::addColumn<QList<Step>>("steps");

        const QString spoken = QStringLiteral("مقدار ۱ with spaces");
        const QString multiline = QStringLiteral("line one\nline two\t\"quoted\" \\ end");
        // 8192 ASCII characters plus one emoji, which takes two UTF-16 units.
        const QString longValue = QString(8192, u'x') + QStringLiteral("🙂");
        const QList<std::pair<const char *, QList<Step>>> cases{
            {"an unknown key is not found", {readStep("absent", Status::NotFound)}},
            {"removing an unknown key", {removeStep("absent"), readStep("absent", Status::NotFound)}},
            {"a written value reads back", {writeStep("k", spoken), readStep("k", Status::Ok, spoken)}},
            {"control characters and quotes survive",
             {writeStep("k", multiline), readStep("k", Status::Ok, multiline)}},
            {"a long value with a character outside the BMP survives",
             {writeStep("k", longValue), readStep("k", Status::Ok, longValue)}},
            {"a second write replaces the first",
             {writeStep("k", "first"), writeStep("k", "second"), readStep("k", Status::Ok, "second")}},
            {"a removed key is not found",
             {writeStep("k", "v"), removeStep("k"), readStep("k", Status::NotFound)}},
            {"keys are separate",
             {writeStep("a", "1"), writeStep("b", "2"), removeStep("b"), readStep("a", Status::Ok, "1"),
              readStep("b", Status::NotFound)}},
            {"a removed key can be written again",
             {writeStep("k", "old"), removeStep("k"), writeStep("k", "new"), readStep("k", Status::Ok, "new")}},
        };
        // Each case is added once per implementation, so the nine cases give eighteen rows named
        // "fake: …" and "keyring: …".
        for (const char *implementation : {"fake", "keyring"}) {
            for (const auto &[name, steps] : cases)
                QTest::addRow("%s: %s", implementation, name) << QString::fromLatin1(implementation) << steps;
        }
    }
    void contract() {
        QFETCH(QString, implementation);
        QFETCH(QList<Step>, steps);
        std::shared_ptr<SecureStore> store;
        if (implementation == QLatin1String("fake")) {
            store = std::make_shared<FakeSecureStore>();
        } else {
            if (!m_keyringAvailable)
                QSKIP("No Secret Service on the session bus (scripts/test starts one)");
            // The per-process service name keeps these entries apart from any entry the
            // application itself stored.
            store = std::make_shared<KeychainSecureStore>(m_service);
        }
        // Keys of one row never meet those of another in the shared keyring.
        const QString prefix = QStringLiteral("row%1_").arg(++m_row);
        // The failure is held rather than reported at once because QFAIL returns from the
        // function, which would skip the cleanup below.
        const CoroResult failure = pexal::test::runCoroutine(runSteps(store, steps, prefix));
        // Whatever the row left behind goes, passed or not.
        QStringList keys;
        for (const Step &step : steps)
            keys.append(prefix + step.key);
        // A row such as "a second write replaces the first" names k three times; it is removed
        // once.
        keys.removeDuplicates();
        RUN_CORO([](std::shared_ptr<SecureStore> store, QStringList keys) -> QCoro::Task<CoroResult> {
            for (const QString &key : keys) {
                // Removal results are ignored: keys already removed by the row, or never written,
                // need no check here.
                auto removing = store->remove(key);
                co_await std::move(removing);
            }
            co_return std::nullopt;
        }(store, keys));
        // Reported only after cleanup, so a failing row still leaves nothing in the keyring.
        if (failure)
            QFAIL(qPrintable(*failure));
    }
};

QTEST_GUILESS_MAIN(SecureStoreContractTest)
#include "secure_store_contract_test.moc"
