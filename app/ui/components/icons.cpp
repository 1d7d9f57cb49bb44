/*
 * Draws small line icons into transparent pixmaps, each laid out on a 24-unit grid whose unit is
 * size/24, so every coordinate scales with the asked size. The crossed-out symbols build a Glyph,
 * which owns the pixmap and a painter with a round two-unit pen, draw their shape, then call
 * slashed(), which adds the slash, ends the painter and returns the pixmap. refreshIcon ends the
 * painter itself, and openInNewIcon paints at ratios 1 and 2 into one QIcon.
 */
#include "app/ui/components/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace pexal {

namespace {
// The pixmap has size*dpr device pixels but keeps a logical size of `size`; for example size 24 at
// dpr 2 gives 48x48 pixels drawn in 24 logical units.
QPixmap canvas(int size, qreal dpr) {
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// Painting on a 24-unit grid scaled to the pixmap, with round line ends.
struct Glyph {
    // The painter opens on the `pixmap` member, which works because members initialise in
    // declaration order and `pixmap` is declared before `painter`. For example, size 18 gives a
    // unit of 0.75 and a 1.5-wide pen.
    Glyph(int size, const QColor &color, qreal dpr) : pixmap(canvas(size, dpr)), painter(&pixmap), unit(size / 24.0) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(color, 2 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        this->color = color;
    }
    QPointF at(qreal x, qreal y) const { return {x * unit, y * unit}; }
    QRectF box(qreal x, qreal y, qreal w, qreal h) const { return {x * unit, y * unit, w * unit, h * unit}; }
    // The slash from the top left to the bottom right, cut clear of the
    // drawing beneath so it reads on any background.
    QPixmap slashed() {
        painter.save();
        // Clear mode erases a band 5 units wide; the 2-unit line drawn after restore() sits inside
        // it, leaving 1.5 units of transparency on each side.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.setPen(QPen(Qt::transparent, 5 * unit, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(at(3, 3), at(21, 21));
        painter.restore();
        painter.drawLine(at(3, 3), at(21, 21));
        // Ending here finishes each glyph; a Glyph must get exactly one slashed() or an explicit
        // end().
        painter.end();
        return pixmap;
    }

    QPixmap pixmap;
    QPainter painter;
    qreal unit;
    QColor color;
};
} // namespace

QPixmap errorOutlineIcon(int size, const QColor &color, qreal devicePixelRatio) {
    QPixmap pixmap = canvas(size, devicePixelRatio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 24.0;
    QPen pen(color, 2 * unit, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // A ring of radius 9 around (12, 12), a stroke from 7.5 to 13 below its centre, and a filled
    // dot at 16.5.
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
        // An open box with rounded corners of one unit, left open at the top right where the arrow
        // comes out.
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

QPixmap wifiOffIcon(int size, const QColor &color, qreal devicePixelRatio) {
    Glyph g(size, color, devicePixelRatio);
    for (qreal r : {4.5, 9.0, 13.5})
        g.painter.drawArc(g.box(12 - r, 19.5 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
    g.painter.setPen(Qt::NoPen);
    g.painter.setBrush(color);
    g.painter.drawEllipse(g.at(12, 19.5), 1.6 * g.unit, 1.6 * g.unit);
    // The dot was drawn with no pen, and slashed() draws its visible line with the current pen.
    g.painter.setPen(QPen(color, 2 * g.unit, Qt::SolidLine, Qt::RoundCap));
    return g.slashed();
}

QPixmap desktopAccessDisabledIcon(int size, const QColor &color, qreal devicePixelRatio) {
    Glyph g(size, color, devicePixelRatio);
    g.painter.drawRoundedRect(g.box(2.5, 4, 19, 12.5), 1.5 * g.unit, 1.5 * g.unit);
    g.painter.drawLine(g.at(12, 16.5), g.at(12, 20));
    g.painter.drawLine(g.at(8, 20.5), g.at(16, 20.5));
    return g.slashed();
}

QPixmap cloudOffIcon(int size, const QColor &color, qreal devicePixelRatio) {
    Glyph g(size, color, devicePixelRatio);
    QPainterPath cloud;
    cloud.addEllipse(g.at(7.5, 14.5), 4.5 * g.unit, 4.5 * g.unit);
    QPainterPath top;
    top.addEllipse(g.at(12.5, 11), 6 * g.unit, 6 * g.unit);
    QPainterPath right;
    right.addEllipse(g.at(17.5, 15), 4 * g.unit, 4 * g.unit);
    QPainterPath base;
    base.addRect(g.box(7.5, 14, 10, 5));
    // Uniting and simplifying merges the four shapes into one outline, so their overlaps leave no
    // inner strokes.
    g.painter.drawPath(cloud.united(top).united(right).united(base).simplified());
    return g.slashed();
}

QPixmap vpnKeyOffIcon(int size, const QColor &color, qreal devicePixelRatio) {
    Glyph g(size, color, devicePixelRatio);
    g.painter.drawEllipse(g.at(7, 12), 4.5 * g.unit, 4.5 * g.unit);
    g.painter.drawLine(g.at(11.5, 12), g.at(22, 12));
    g.painter.drawLine(g.at(18, 12), g.at(18, 16));
    g.painter.drawLine(g.at(21.5, 12), g.at(21.5, 15));
    return g.slashed();
}

QPixmap refreshIcon(int size, const QColor &color, qreal devicePixelRatio) {
    Glyph g(size, color, devicePixelRatio);
    // Three quarters and a bit of a circle, with the arrowhead at its open end.
    g.painter.drawArc(g.box(5, 5, 14, 14), 45 * 16, 300 * 16);
    QPainterPath head;
    head.moveTo(g.at(20, 4));
    head.lineTo(g.at(20, 11));
    head.lineTo(g.at(13, 11));
    head.closeSubpath();
    g.painter.setBrush(color);
    g.painter.drawPath(head);
    g.painter.end();
    return g.pixmap;
}

} // namespace pexal
