#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

namespace pexal {

struct EnvEntry {
    QString key;
    QString value;
    bool operator==(const EnvEntry &) const = default;
};

// Parses the text of an environment file into its entries, in the order of
// their first occurrence (a key's first occurrence wins). Never fails: lines
// that are not entries are skipped.
QList<EnvEntry> parseEnvFile(const QString &text);

// The packaged configuration, loaded once at start-up and read-only afterwards.
// Loading and reading throw std::runtime_error; start-up catches them and shows
// the failure screen.
class EnvironmentVariables final {
public:
    EnvironmentVariables() = delete;

    static inline const QString resourcePath = QStringLiteral(":/.env");
    static inline const QStringList requiredKeys = {QStringLiteral("API_SERVICE_URL")};

    // Loads the packaged file (see verifyFile).
    static QCoro::Task<> verify();
    // The same for any file or resource path.
    static QCoro::Task<> verifyFrom(QString path);

    // Clears the holder, then loads `path`; throws when the file is missing,
    // unreadable or empty. Afterwards writes an info entry to appLogger when
    // every required key has a non-empty value and an error entry otherwise (a
    // missing key does not throw here; reading it does).
    static void verifyFile(const QString &path);
    // The same with the file's text given directly.
    static void verifyText(const QString &text);

    static bool isInitialized();
    // The value of "API_SERVICE_URL" exactly as loaded (may be empty). Throws
    // when the holder is not initialised or the key is absent.
    static QString appUrl();
};

} // namespace pexal
