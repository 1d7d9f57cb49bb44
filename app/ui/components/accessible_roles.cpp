/*
 * Tags widgets with a dynamic property that holds a role, and installs once an accessibility
 * factory that gives any tagged widget a QAccessibleWidget with that role.
 */
#include "app/ui/components/accessible_roles.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace pexal {

namespace {

const char rolePropertyName[] = "pexalAccessibleRole";

QAccessibleInterface *roleFactory(const QString &, QObject *object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    const QVariant role = object->property(rolePropertyName);
    // Untagged widgets and non-widgets get nullptr, so Qt falls back to its other factories.
    if (!role.isValid())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget *>(object), static_cast<QAccessible::Role>(role.toInt()));
}

} // namespace

void setAccessibleRole(QWidget *widget, QAccessible::Role role) {
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty(rolePropertyName, static_cast<int>(role));
}

} // namespace pexal
