/*
 * Turns a window rectangle into the "{{x, y}, {w, h}}" text stored between runs and back again,
 * and decides whether a restored rectangle is still worth using on the current screens.
 */
#include "host/window_frame.h"

#include <QRegularExpression>

#include <cmath>

namespace pexal {

namespace {
constexpr int minimumWidth = 400;
constexpr int minimumHeight = 300;
} // namespace

QString windowFrameText(const QRect &frame) {
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
}

// Position may be negative and fractional, size only non-negative; each number is rounded, so
// "{{10.6, -5}, {800, 600}}" gives x 11, y -5, 800 by 600.
std::optional<QRect> parseWindowFrameText(const QString &text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^\s*\{\s*\{\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*\}\s*,\s*\{\s*(\d+(?:\.\d+)?)\s*,\s*(\d+(?:\.\d+)?)\s*\}\s*\}\s*$)"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const double value = match.captured(i + 1).toDouble(&ok);
        // Far beyond any screen: refuse rather than overflow.
        if (!ok || std::abs(value) > 1e6)
            return std::nullopt;
        values[i] = int(std::lround(value));
    }
    return QRect(values[0], values[1], values[2], values[3]);
}

bool isUsableWindowFrame(const QRect &frame, const QList<QRect> &screens) {
    if (frame.width() < minimumWidth || frame.height() < minimumHeight)
        return false;
    // With no screens listed nothing can intersect, so every frame is refused.
    for (const QRect &screen : screens)
        if (screen.intersects(frame))
            return true;
    return false;
}

} // namespace pexal
