#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace pexal {

// An indeterminate circular progress indicator: a rotating arc that grows and
// shrinks, in the theme's accent colour.
class ProgressRing final : public QWidget {
    Q_OBJECT
public:
    explicit ProgressRing(QWidget *parent = nullptr);
    void setColor(const QColor &color);
    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    QColor m_color;
    QTimer m_ticker;
    qint64 m_startMs = 0;
};

} // namespace pexal
