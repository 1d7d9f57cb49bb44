#pragma once

#include <QAccessible>

class QWidget;

namespace pexal {

// Gives a plain widget the accessible role assistive technologies should
// announce for it (a window, an alert, a progress indicator) where Qt would
// expose it as an anonymous filler. Call it before the widget is first shown.
void setAccessibleRole(QWidget *widget, QAccessible::Role role);

} // namespace pexal
