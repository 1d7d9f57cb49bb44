#include "plugins/appearance/linux_appearance.h"

#include "runtime/async.h"

#include <QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

namespace pexal {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants depending on its version.
uint unwrapScheme(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.toUInt();
}
} // namespace

LinuxAppearance::LinuxAppearance(QObject *parent) : AppearanceService(parent), m_dark(fallbackIsDark()) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The slot's argument types must be known to the meta-type system before
    // connect() matches them; QDBusVariant is not registered until Qt D-Bus
    // first demarshals one, and without it connect() fails and every change
    // of the desktop's scheme goes unheard.
    qRegisterMetaType<QDBusVariant>();
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    runDetached(readColorScheme(bus));
}

QCoro::Task<> LinuxAppearance::readColorScheme(QDBusConnection bus) {
    QPointer<LinuxAppearance> self(this);
    auto message = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    message << appearanceNamespace << colorSchemeKey;
    QDBusPendingCall call = bus.asyncCall(message, 2000);
    auto waiting = qCoro(call).waitForFinished();
    const QDBusReply<QVariant> reply = co_await std::move(waiting);
    // Without a portal (or with an old one) the fallback's answer stays. A
    // change signal heard while the call was out is newer than this answer,
    // which the portal read before it: the answer must not undo the change.
    if (!self || !reply.isValid() || self->m_changeHeard)
        co_return;
    apply(unwrapScheme(reply.value()) == 1);
}

void LinuxAppearance::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value) {
    if (ns != appearanceNamespace || key != colorSchemeKey)
        return;
    m_changeHeard = true;
    apply(unwrapScheme(value.variant()) == 1);
}

void LinuxAppearance::apply(bool dark) {
    if (dark == m_dark)
        return;
    m_dark = dark;
    Q_EMIT changed(dark);
}

bool LinuxAppearance::fallbackIsDark() {
    const QByteArray gtkTheme = qgetenv("GTK_THEME");
    if (!gtkTheme.isEmpty())
        return gtkTheme.toLower().endsWith(":dark");
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128;
}

} // namespace pexal
