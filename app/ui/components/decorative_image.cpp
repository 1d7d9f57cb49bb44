/*
 * Paints onto a host widget from outside it, through an event filter. On every paint event of the
 * host it opens a painter on the host and calls the stored painter with the current area and the
 * host's device pixel ratio. Returning the base result lets the host go on to handle the event.
 */
#include "app/ui/components/decorative_image.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>

namespace pexal {

DecorativeImage::DecorativeImage(QWidget *host, QWidget *below, QSize size, int gap, Painter paint)
    : QObject(host), m_host(host), m_below(below), m_size(size), m_gap(gap), m_paint(std::move(paint)) {
    host->installEventFilter(this);
}

QRect DecorativeImage::area() const {
    if (!m_host || !m_below)
        return {};
    const QPoint belowTop = m_below->mapTo(m_host, QPoint(0, 0));
    // For a host 300 wide and an 88 by 88 image, x is 150 − 44 = 106, and the bottom edge sits gap
    // pixels above the top of below.
    return QRect(m_host->width() / 2 - m_size.width() / 2, belowTop.y() - m_gap - m_size.height(), m_size.width(),
                 m_size.height());
}

bool DecorativeImage::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_host && event->type() == QEvent::Paint && m_paint) {
        QPainter painter(m_host);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        m_paint(painter, area(), m_host->devicePixelRatioF());
    }
    return QObject::eventFilter(watched, event);
}

} // namespace pexal
