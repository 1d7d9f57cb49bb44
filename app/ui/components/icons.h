#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace pexal {

// Small line icons drawn in code, so they stay sharp at any scale and take the
// theme's colours.
QPixmap errorOutlineIcon(int size, const QColor &color, qreal devicePixelRatio = 1.0);
QIcon openInNewIcon(int size, const QColor &color);

} // namespace pexal
