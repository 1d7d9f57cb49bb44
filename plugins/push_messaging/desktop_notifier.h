#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

namespace pexal::push {

// The desktop's notification service, one implementation per OS.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Whether the desktop offers notifications at all; asked without
    // blocking the caller's thread.
    virtual QCoro::Task<bool> isAvailable() = 0;
    // Shows a notification; `activated` runs when the user opens it.
    virtual void show(const QString &title, const QString &body, std::function<void()> activated) = 0;
};

} // namespace pexal::push
