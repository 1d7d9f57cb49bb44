#pragma once

#include "app/ui/pages/home/web_view_events.h"

#include <QDialog>

class QLabel;

namespace pexal {

struct AppTheme;

// Asks the user whether a site may use a device: what it asks for and who
// asks, with "allow" and "don't allow". Refusing is the safe default: Enter,
// Escape and closing the window all answer no; allowing takes a deliberate
// choice of its button. Accepted means allowed.
class PermissionDialog final : public QDialog {
    Q_OBJECT
public:
    PermissionDialog(DeviceResource resource, const QString &site, const AppTheme &theme, QWidget *parent = nullptr);

    // The question as shown and read out.
    QString question() const;

    // What the resource is called in the question: "دوربین", "موقعیت مکانی", ...
    static QString resourceTitle(DeviceResource resource);

private:
    QString m_question;
};

} // namespace pexal
