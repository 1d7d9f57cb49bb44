/*
 * Draws an indeterminate busy ring. A 16 ms timer repaints the widget only while it is shown. Each
 * paint works out the arc's start and length from the milliseconds since the last show, so nothing
 * about the animation is stored between frames.
 */
#include "app/ui/components/progress_ring.h"

#include "app/ui/components/accessible_roles.h"

#include <QDateTime>
#include <QPainter>

#include <cmath>

namespace pexal {

ProgressRing::ProgressRing(QWidget *parent) : QWidget(parent), m_color(0xC7, 0x00, 0x38) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TranslucentBackground);
    // A busy indicator: a progress bar without a value.
    setAccessibleRole(this, QAccessible::ProgressBar);
    setAccessibleName(QStringLiteral("در حال آماده‌سازی پکسال"));
    // About 60 repaints a second; the timer itself only triggers update(), and all motion comes
    // from the clock.
    m_ticker.setInterval(16);
    connect(&m_ticker, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void ProgressRing::setColor(const QColor &color) {
    m_color = color;
    update();
}

void ProgressRing::showEvent(QShowEvent *) {
    // Restarting the clock on each show makes the animation begin at phase 0, with the shortest
    // arc.
    m_startMs = QDateTime::currentMSecsSinceEpoch();
    m_ticker.start();
}

// Stopping here means a hidden ring costs no repaints.
void ProgressRing::hideEvent(QHideEvent *) { m_ticker.stop(); }

void ProgressRing::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = 4.0;
    const QRectF ring = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    const qreal t = (QDateTime::currentMSecsSinceEpoch() - m_startMs) / 1000.0;
    // The arc sweeps between 20 and 270 degrees while the whole ring turns.
    const qreal phase = std::fmod(t / 1.333, 1.0);
    // One cycle of length takes 1.333 s: at phase 0 the sweep is 20°, and at phase 0.5 it is 20 +
    // 250 = 270°.
    const qreal sweep = 20 + 250 * (0.5 - 0.5 * std::cos(phase * 2 * M_PI));
    const qreal start = -std::fmod(t * 300.0, 360.0) - phase * 360;
    p.setPen(QPen(m_color, stroke, Qt::SolidLine, Qt::RoundCap));
    // drawArc takes sixteenths of a degree; the negative span draws clockwise from the start
    // angle.
    p.drawArc(ring, static_cast<int>(start * 16), static_cast<int>(-sweep * 16));
}

} // namespace pexal
