#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>

class QPainter;
class QWidget;

namespace pexal {

// A picture that only decorates (the text beside it says the same): drawn
// straight onto `host`, centred above `below`, in the space the host's layout
// keeps free for it. It is no widget, so assistive technologies never list
// it. `paint` draws it into the given rectangle for the screen the host is
// on now, so it stays sharp at every scale.
class DecorativeImage final : public QObject {
public:
    using Painter = std::function<void(QPainter &painter, const QRect &area, qreal devicePixelRatio)>;

    DecorativeImage(QWidget *host, QWidget *below, QSize size, int gap, Painter paint);
    // Where it is drawn now, in the host's coordinates.
    QRect area() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> m_host;
    QPointer<QWidget> m_below;
    QSize m_size;
    int m_gap;
    Painter m_paint;
};

} // namespace pexal
