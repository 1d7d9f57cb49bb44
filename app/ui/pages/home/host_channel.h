#pragma once

#include "runtime/expected.h"
#include "runtime/method_channel.h"
#include "runtime/platform_services.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace pexal {

class HomePageState;

// The channel between the host program and App: the application identifier
// followed by "/deep_link".
QString hostChannelName();

// Where a deep link leads: an application URL, or none when the link is not
// ours. A link with scheme "pexal" and host "app" always leads somewhere in the
// application, at worst to its start page. Fails when the link's path holds a
// malformed percent encoding.
Expected<std::optional<QString>> extractDeepLinkTargetUrl(const QString &link, const QString &appUrl);

// Decodes a percent-encoded URI component: every "%" must start two hex
// digits and the bytes must be UTF-8. "+" stays "+".
Expected<QString> decodeUriComponent(const QString &encoded);

// The version line of the about dialog: "1.2.3 (45)", or "1.2.3" without a build number.
QString aboutVersionText(const PackageInfo &info);

// The home page's end of the host channel: the host's method calls (deep
// links, reload, home, about, window notifications), the initial link, links
// from notifications and the about dialog.
class HomeHostChannel final : public QObject {
    Q_OBJECT
public:
    // Shows the about dialog with `version` and the action of its website
    // link, and completes once the dialog has been closed. The page's widget
    // supplies it; without one the dialog is not shown.
    using AboutDialogPresenter = std::function<QCoro::Task<>(QString version, std::function<void()> openWebsite)>;

    HomeHostChannel(HomePageState *page, QObject *parent = nullptr);
    ~HomeHostChannel() override;

    void setAboutDialogPresenter(AboutDialogPresenter presenter) { m_presenter = std::move(presenter); }

    // Installs the call handler on the host channel (replacing any earlier
    // one), then asks the host for the link that started the program and
    // follows it. Failures are swallowed.
    QCoro::Task<> initializeDeepLinkHandling();
    // Later host calls get the channel's not-implemented answer.
    void removeHandler();

    // Answers one call from the host. Failures come back as error results.
    QCoro::Task<MethodResult> handleMethodCall(MethodCall call);

    // Opens the link's target, if it has one. Fails on a malformed link.
    QCoro::Task<Expected<void>> handleDeepLink(QString link);
    // A link from a notification: opened when the web view exists, dropped otherwise.
    void handleNotificationUrl(const QString &url);
    // Shows the about dialog unless one is already open, and completes when it
    // has closed. Fails when the version cannot be read.
    QCoro::Task<Expected<void>> showAboutDialog();

private:
    // The dialog itself, while the page's guard against a second one is set.
    QCoro::Task<Expected<void>> showAboutDialogWhileGuarded(QPointer<HomePageState> page,
                                                            QPointer<HomeHostChannel> self);

    QPointer<HomePageState> m_page;
    std::unique_ptr<MethodChannel> m_channel;
    AboutDialogPresenter m_presenter;
};

} // namespace pexal
