// The desktop's light or dark choice through a settings portal on a private
// session bus: the first answer, later changes, and an appearance object that
// goes away before the portal answers.

#include "plugins/appearance/linux_appearance.h"
#include "tests/support/private_session_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <optional>

using namespace pexal;

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal's answer: the scheme, wrapped once (current portals) or twice
// (older ones) in a variant.
QDBusVariant schemeValue(uint scheme, bool doublyWrapped) {
    const QVariant inner = QVariant::fromValue(scheme);
    return doublyWrapped ? QDBusVariant(QVariant::fromValue(QDBusVariant(inner))) : QDBusVariant(inner);
}

} // namespace

// The settings portal's Read call and SettingChanged signal; a held Read is
// answered when the test says.
class FakeSettingsPortal final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakeSettingsPortal(QDBusConnection bus) : m_bus(std::move(bus)) {}

    uint scheme = 0;
    bool doublyWrapped = true;
    bool hold = false;
    int reads = 0;

    void answerHeld() {
        if (!m_held)
            return;
        m_bus.send(m_held->createReply(QVariant::fromValue(schemeValue(scheme, doublyWrapped))));
        m_held.reset();
    }
    bool holding() const { return m_held.has_value(); }

public Q_SLOTS:
    QDBusVariant Read(const QString &ns, const QString &key, const QDBusMessage &message) {
        ++reads;
        if (ns != appearanceNamespace || key != colorSchemeKey) {
            message.setDelayedReply(true);
            m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                QStringLiteral("no such setting")));
            return {};
        }
        if (hold) {
            message.setDelayedReply(true);
            m_held = message;
            return {};
        }
        return schemeValue(scheme, doublyWrapped);
    }

Q_SIGNALS:
    void SettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    QDBusConnection m_bus;
    std::optional<QDBusMessage> m_held;
};

class AppearancePortalTest final : public QObject {
    Q_OBJECT

    pexal::test::PrivateSessionBus *m_sessionBus = nullptr;
    std::unique_ptr<FakeSettingsPortal> m_portal;
    // The portal is another client of the bus than the application.
    const QString m_portalConnection = QStringLiteral("fake-portal");

    QDBusConnection portalBus() const { return QDBusConnection(m_portalConnection); }

    void startPortal() {
        m_portal = std::make_unique<FakeSettingsPortal>(portalBus());
        QVERIFY(portalBus().registerObject(portalPath, m_portal.get(),
                                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(portalBus().registerService(portalService));
    }
    // The fallback without a portal's answer: a light or dark GTK theme.
    static void useFallback(bool dark) { qputenv("GTK_THEME", dark ? "Adwaita:dark" : "Adwaita"); }
    void stopPortal() {
        if (!m_portal)
            return;
        portalBus().unregisterService(portalService);
        portalBus().unregisterObject(portalPath);
        m_portal.reset();
    }

public:
    explicit AppearancePortalTest(pexal::test::PrivateSessionBus *bus) : m_sessionBus(bus) {}

private Q_SLOTS:
    void initTestCase() {
        if (m_sessionBus->address().isEmpty())
            QSKIP("dbus-daemon could not start a private session bus");
        QVERIFY(QDBusConnection::connectToBus(m_sessionBus->address(), m_portalConnection).isConnected());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        useFallback(false);
    }
    void cleanupTestCase() {
        stopPortal();
        QDBusConnection::disconnectFromBus(m_portalConnection);
    }
    void cleanup() {
        stopPortal();
        useFallback(false);
    }

    void followsThePortal_data() {
        QTest::addColumn<uint>("scheme");
        QTest::addColumn<bool>("doublyWrapped");
        QTest::addColumn<bool>("fallbackDark");
        QTest::addColumn<bool>("dark");
        // Each answer differs from the fallback, so the test sees it arrive.
        QTest::newRow("prefers dark") << 1u << false << false << true;
        QTest::newRow("prefers dark, older portal") << 1u << true << false << true;
        QTest::newRow("prefers light") << 2u << true << true << false;
        QTest::newRow("no preference") << 0u << false << true << false;
    }
    void followsThePortal() {
        QFETCH(uint, scheme);
        QFETCH(bool, doublyWrapped);
        QFETCH(bool, fallbackDark);
        QFETCH(bool, dark);
        useFallback(fallbackDark);
        startPortal();
        m_portal->scheme = scheme;
        m_portal->doublyWrapped = doublyWrapped;
        LinuxAppearance appearance;
        QCOMPARE(appearance.isDark(), fallbackDark); // until the portal answers
        QTRY_COMPARE(m_portal->reads, 1);
        QTRY_COMPARE(appearance.isDark(), dark);

        // A change on the desktop arrives as a signal. The portal sends it
        // after its answer to Read, so it is heard after that answer.
        QSignalSpy changes(&appearance, &AppearanceService::changed);
        Q_EMIT m_portal->SettingChanged(appearanceNamespace, colorSchemeKey, schemeValue(dark ? 2u : 1u, false));
        QTRY_COMPARE(changes.count(), 1);
        QCOMPARE(appearance.isDark(), !dark);
    }

    // The desktop changes its scheme while the first Read is still out: the
    // answer, read before the change, must not undo it.
    void changeBeforeTheFirstAnswerWins() {
        startPortal();
        m_portal->scheme = 2;
        m_portal->hold = true;
        LinuxAppearance appearance;
        QTRY_VERIFY(m_portal->holding());
        Q_EMIT m_portal->SettingChanged(appearanceNamespace, colorSchemeKey, schemeValue(1u, false));
        QTRY_VERIFY(appearance.isDark());
        m_portal->answerHeld(); // "prefers light", from before the change
        // A second object's answer comes after the first one's on the same
        // bus: once it has arrived, so has the stale one.
        m_portal->scheme = 1;
        m_portal->hold = false;
        LinuxAppearance second;
        QTRY_VERIFY(second.isDark());
        QVERIFY(appearance.isDark());
    }

    // The application may drop its appearance object before the portal has
    // answered; the late answer then reaches nothing.
    void answerAfterTheObjectIsGoneTouchesNothing() {
        startPortal();
        m_portal->scheme = 1;
        m_portal->hold = true;
        auto appearance = std::make_unique<LinuxAppearance>();
        QTRY_VERIFY(m_portal->holding());
        appearance.reset();
        m_portal->answerHeld();
        // A second object still gets its answer, after the first one's.
        m_portal->hold = false;
        LinuxAppearance second;
        QTRY_VERIFY(second.isDark());
    }
};

int main(int argc, char **argv) {
    // The portal is all this test talks to: no display is needed, and the
    // offscreen platform keeps X's keyboard library (which reads past a
    // reply's end, as AddressSanitizer reports) out of the sanitizer build.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The private bus exists before QGuiApplication, so every connection of
    // this process uses it.
    pexal::test::PrivateSessionBus bus;
    bus.start(); // without it the test skips
    QGuiApplication application(argc, argv);
    AppearancePortalTest test(&bus);
    return QTest::qExec(&test, argc, argv);
}

#include "appearance_portal_test.moc"
