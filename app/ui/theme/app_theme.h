#pragma once

#include <QColor>
#include <QFont>
#include <QMetaType>
#include <QPalette>
#include <QString>

namespace pexal {

// The colours of the native screens (splash, connection and error pages,
// dialogs). The web application brings its own styling.
struct AppTheme {
    bool dark = false;
    QColor seed;
    QColor accent;           // brand colour: progress indicators, focus
    QColor accentText;       // the brand colour for text and line icons on the surface
    QColor surface;          // page background
    QColor onSurface;        // text on the page
    QColor onSurfaceVariant; // secondary text
    QColor raisedButton;     // raised buttons' background
    QColor onRaisedButton;
    QColor error;
    QColor outline;
    QColor appBarBackground; // empty when the frame adds no app bar style
    QColor appBarForeground;
    int buttonRadius = 50;
};

AppTheme lightTheme();
AppTheme darkTheme();
// The app bar style the root application adds to each theme before use.
AppTheme withAppBarStyle(AppTheme theme);
// A theme part-way between two others, for the animated switch.
AppTheme interpolate(const AppTheme &from, const AppTheme &to, double t);

// The keyboard focus ring of the native screens' controls.
QColor focusRingColor(const AppTheme &theme);
// The round badge behind the connection and error pages' icon (translucent).
QColor errorPageBadgeColor(const AppTheme &theme);
// The background of a selected row in the native screens' lists.
QColor selectedRowColor(const AppTheme &theme);

QPalette paletteFor(const AppTheme &theme);
QString styleSheetFor(const AppTheme &theme);

// The Persian UI typeface: Vazirmatn from the resources, else Noto Sans Arabic.
QFont appFont();

} // namespace pexal

Q_DECLARE_METATYPE(pexal::AppTheme)
