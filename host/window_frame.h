#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

namespace pexal {

// The saved window rectangle as text, "{{x, y}, {w, h}}": the rectangle form
// the desktop platforms print and read back, so a stored value reads the same
// on every platform.
QString windowFrameText(const QRect &frame);
// The rectangle in `text`, or none when it is not in that form.
std::optional<QRect> parseWindowFrameText(const QString &text);

// A saved frame is restored only when it is at least 400 by 300 and lies at
// least partly on the available area of one of `screens`.
bool isUsableWindowFrame(const QRect &frame, const QList<QRect> &screens);

} // namespace pexal
