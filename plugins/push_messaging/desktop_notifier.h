#pragma once

#include <QString>

#include <functional>

namespace pexal::push {

// The desktop's notification service, one implementation per OS.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Whether the desktop offers notifications at all.
    virtual bool isAvailable() = 0;
    // Shows a notification; `activated` runs when the user opens it.
    virtual void show(const QString &title, const QString &body, std::function<void()> activated) = 0;
};

} // namespace pexal::push
