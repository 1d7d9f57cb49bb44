#pragma once

#include "app/ui/pages/home/web_view_events.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

namespace pexal {

class CompletionNotifier;

// The user's say over what the page may use. The camera, screen and window
// capture, the location and pointer lock are never given to a page without
// asking the user: on this desktop nothing else asks (there is no system
// prompt in front of the camera or the screen). The question names the
// resource and the site; the answer, yes or no, holds for that site and
// resource until the client closes.
//
// One question at a time: a request that arrives while one is open waits for
// it, and then takes its answer when it asked for the same.
class HomeDevicePermissions final : public QObject {
    Q_OBJECT
public:
    // Asks the user whether `site` may use `resource`; true when allowed.
    // Closing the question without answering is a no.
    using Prompt = std::function<QCoro::Task<bool>(DeviceResource resource, QString site)>;

    explicit HomeDevicePermissions(QObject *parent = nullptr);
    ~HomeDevicePermissions() override;

    // The window's question; without one nobody can be asked, and the answer is no.
    void setPrompt(Prompt prompt) { m_prompt = std::move(prompt); }

    // True for the resources the user is asked about.
    static bool asksUser(DeviceResource resource);
    // The site as the question names it: the host, with the port when it
    // is not the scheme's default.
    static QString siteName(const QUrl &origin);

    // The user's answer for `request`: the one given before, else asked now.
    QCoro::Task<bool> ask(PermissionRequest request);

    // The answer given for `origin` and `resource`, if any.
    std::optional<bool> rememberedAnswer(const QUrl &origin, DeviceResource resource) const;

private:
    Prompt m_prompt;
    QHash<QString, bool> m_answers;
    bool m_questionOpen = false;
    // Told when a question ends. Requests waiting on it resume from the event
    // loop, after the emission, so it lives as long as this object.
    CompletionNotifier *m_questionEnded;
};

} // namespace pexal
