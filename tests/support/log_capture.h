#pragma once

#include <QString>
#include <QStringList>

namespace pexal::test {

// Collects every console line (diagnostics log and plain console lines) for
// the lifetime of the object, instead of printing them.
class LogCapture final {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QStringList &lines() const { return m_lines; }
    // Lines with the diagnostics time stamp removed, for comparing messages.
    QStringList messages() const;
    bool contains(const QString &fragment) const;
    int count(const QString &fragment) const;
    // Index of the first line containing `fragment` at or after `from`, or -1.
    int indexOf(const QString &fragment, int from = 0) const;
    void clear() { m_lines.clear(); }

private:
    QStringList m_lines;
};

} // namespace pexal::test
