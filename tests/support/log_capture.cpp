/*
 * Installs a console sink on construction that appends each line to a list, and clears it on
 * destruction; the queries then search that list, raw or with the leading time stamp stripped.
 */
#include "tests/support/log_capture.h"

#include "app/common/debug_console.h"

#include <QRegularExpression>

namespace pexal::test {

LogCapture::LogCapture() {
    setConsoleSink([this](const QString &line) { m_lines.append(line); });
}

LogCapture::~LogCapture() { setConsoleSink({}); }

QStringList LogCapture::messages() const {
    // Matches a leading date and time with three or six fractional digits plus its trailing space;
    // lines without one come back unchanged.
    static const QRegularExpression stamp(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? )"));
    QStringList out;
    for (const QString &line : m_lines)
        out.append(QString(line).remove(stamp));
    return out;
}

bool LogCapture::contains(const QString &fragment) const { return indexOf(fragment) >= 0; }

int LogCapture::count(const QString &fragment) const {
    int n = 0;
    for (const QString &line : m_lines)
        n += line.contains(fragment) ? 1 : 0;
    return n;
}

int LogCapture::indexOf(const QString &fragment, int from) const {
    for (int i = std::max(0, from); i < m_lines.size(); ++i)
        if (m_lines.at(i).contains(fragment))
            return i;
    return -1;
}

} // namespace pexal::test
