#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace pexal {

// Small line icons drawn in code, so they stay sharp at any scale and take the
// theme's colours.
QPixmap errorOutlineIcon(int size, const QColor &color, qreal devicePixelRatio = 1.0);
QIcon openInNewIcon(int size, const QColor &color);

// The symbols of the connection and error pages: each crossed out by a slash.
QPixmap wifiOffIcon(int size, const QColor &color, qreal devicePixelRatio = 1.0);
QPixmap desktopAccessDisabledIcon(int size, const QColor &color, qreal devicePixelRatio = 1.0);
QPixmap cloudOffIcon(int size, const QColor &color, qreal devicePixelRatio = 1.0);
QPixmap vpnKeyOffIcon(int size, const QColor &color, qreal devicePixelRatio = 1.0);
// A circular arrow for "try again".
QPixmap refreshIcon(int size, const QColor &color, qreal devicePixelRatio = 1.0);

} // namespace pexal
