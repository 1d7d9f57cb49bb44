#include "app/ui/components/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace pexal {

namespace {
QPixmap canvas(int size, qreal dpr) {
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    return pixmap;
}
} // namespace

QPixmap errorOutlineIcon(int size, const QColor &color, qreal devicePixelRatio) {
    QPixmap pixmap = canvas(size, devicePixelRatio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 24.0;
    QPen pen(color, 2 * unit, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawEllipse(QRectF(3 * unit, 3 * unit, 18 * unit, 18 * unit));
    p.drawLine(QPointF(12 * unit, 7.5 * unit), QPointF(12 * unit, 13 * unit));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(12 * unit, 16.5 * unit), 1.25 * unit, 1.25 * unit);
    return pixmap;
}

QIcon openInNewIcon(int size, const QColor &color) {
    QIcon icon;
    for (qreal dpr : {1.0, 2.0}) {
        QPixmap pixmap = canvas(size, dpr);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal u = size / 24.0;
        QPen pen(color, 2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        QPainterPath box;
        box.moveTo(11 * u, 4 * u);
        box.lineTo(5 * u, 4 * u);
        box.quadTo(4 * u, 4 * u, 4 * u, 5 * u);
        box.lineTo(4 * u, 19 * u);
        box.quadTo(4 * u, 20 * u, 5 * u, 20 * u);
        box.lineTo(19 * u, 20 * u);
        box.quadTo(20 * u, 20 * u, 20 * u, 19 * u);
        box.lineTo(20 * u, 13 * u);
        p.drawPath(box);
        p.drawLine(QPointF(14 * u, 4 * u), QPointF(20 * u, 4 * u));
        p.drawLine(QPointF(20 * u, 4 * u), QPointF(20 * u, 10 * u));
        p.drawLine(QPointF(20 * u, 4 * u), QPointF(11 * u, 13 * u));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace pexal
