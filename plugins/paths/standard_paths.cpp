/*
 * Looks up writable application-support and documents directories through QStandardPaths, and
 * fails with a readable message when the system has none.
 */
#include "plugins/paths/standard_paths.h"

#include <QStandardPaths>

namespace pexal {

namespace {
// An empty path means Qt found no writable location. It becomes a failure that names the kind of
// directory asked for.
Expected<QString> location(QStandardPaths::StandardLocation which, const char *what) {
    const QString path = QStandardPaths::writableLocation(which);
    if (path.isEmpty())
        return fail(QStringLiteral("No %1 directory on this system").arg(QLatin1String(what)));
    return path;
}
} // namespace

Expected<QString> StandardPaths::supportDirectory() {
    return location(QStandardPaths::AppDataLocation, "application support");
}

Expected<QString> StandardPaths::documentsDirectory() {
    return location(QStandardPaths::DocumentsLocation, "documents");
}

} // namespace pexal
