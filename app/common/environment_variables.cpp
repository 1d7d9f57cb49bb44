#include "app/common/environment_variables.h"

#include "app/common/app_log.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <stdexcept>

namespace pexal {

namespace {

bool isQuote(QChar c) {
    return c == QLatin1Char('\'') || c == QLatin1Char('"');
}

// A "#" starts a comment only when no quote follows it on the line, so a "#"
// inside a quoted value survives.
QString withoutTrailingComment(const QString &line) {
    int lastQuote = -1;
    for (int i = line.size() - 1; i >= 0; --i) {
        if (isQuote(line.at(i))) {
            lastQuote = i;
            break;
        }
    }
    const int hash = line.indexOf(QLatin1Char('#'), lastQuote + 1);
    return hash < 0 ? line : line.left(hash);
}

// "export" is dropped only as a word of its own ("export KEY=..."), so keys
// such as "exporter" keep their names.
QString keyOf(const QString &beforeEquals) {
    static const QRegularExpression exportWord(QStringLiteral(R"(^\s*export\s+)"));
    return QString(beforeEquals).remove(exportWord).trimmed();
}

// Index of the quote that closes the run opened at 0, or -1. A quote preceded
// by a backslash is escaped and does not close.
int closingQuote(const QString &value) {
    const QChar quote = value.at(0);
    for (int i = 1; i < value.size(); ++i) {
        if (value.at(i) == quote && value.at(i - 1) != QLatin1Char('\\'))
            return i;
    }
    return -1;
}

QString expandReferences(const QString &value, const QHash<QString, QString> &earlier) {
    // A "$" right after a backslash is escaped and never starts a reference.
    static const QRegularExpression reference(
        QStringLiteral(R"((?<!\\)\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*)))"));
    QString out;
    int from = 0;
    auto it = reference.globalMatch(value);
    while (it.hasNext()) {
        const auto match = it.next();
        out += value.mid(from, match.capturedStart() - from);
        const QString name = match.hasCaptured(1) ? match.captured(1) : match.captured(2);
        out += earlier.value(name);
        from = match.capturedEnd();
    }
    out += value.mid(from);
    return out.replace(QStringLiteral("\\$"), QStringLiteral("$"));
}

QString valueOf(const QString &afterEquals, const QHash<QString, QString> &earlier) {
    const QString raw = afterEquals.trimmed();
    if (!raw.isEmpty() && isQuote(raw.at(0))) {
        const int end = closingQuote(raw);
        if (end > 0) {
            QString inner = raw.mid(1, end - 1);
            if (raw.at(0) == QLatin1Char('\'')) {
                // Single quotes are literal apart from the escaped quote itself.
                return inner.replace(QStringLiteral("\\'"), QStringLiteral("'"));
            }
            inner.replace(QStringLiteral("\\\""), QStringLiteral("\""));
            inner.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            return expandReferences(inner, earlier);
        }
    }
    const int hash = raw.indexOf(QLatin1Char('#'));
    return expandReferences((hash < 0 ? raw : raw.left(hash)).trimmed(), earlier);
}

struct Holder {
    QHash<QString, QString> entries;
    bool initialized = false;
};

Holder &holder() {
    static Holder instance;
    return instance;
}

[[noreturn]] void raise(const QString &text) {
    throw std::runtime_error(text.toStdString());
}

void load(const QString &text, const QString &source) {
    if (text.isEmpty())
        raise(QStringLiteral("Empty environment file: %1").arg(source));
    Holder &h = holder();
    for (const EnvEntry &entry : parseEnvFile(text))
        h.entries.insert(entry.key, entry.value);
    h.initialized = true;

    QStringList missing;
    for (const QString &key : EnvironmentVariables::requiredKeys) {
        if (h.entries.value(key).isEmpty())
            missing.append(key);
    }
    if (missing.isEmpty())
        appLogger().info(QStringLiteral("Environment variables verified: every required key is defined."));
    else
        appLogger().error(
            QStringLiteral("Environment variables missing: %1").arg(missing.join(QStringLiteral(", "))));
}

void clear() {
    holder().entries.clear();
    holder().initialized = false;
}

} // namespace

QList<EnvEntry> parseEnvFile(const QString &text) {
    QList<EnvEntry> entries;
    QHash<QString, QString> earlier;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &rawLine : lines) {
        const QString line = withoutTrailingComment(rawLine).trimmed();
        const int equals = line.indexOf(QLatin1Char('='));
        if (line.isEmpty() || equals < 0)
            continue;
        const QString key = keyOf(line.left(equals));
        if (key.isEmpty() || earlier.contains(key))
            continue;
        const QString value = valueOf(line.mid(equals + 1), earlier);
        earlier.insert(key, value);
        entries.append({key, value});
    }
    return entries;
}

QCoro::Task<> EnvironmentVariables::verify() {
    return verifyFrom(resourcePath);
}

QCoro::Task<> EnvironmentVariables::verifyFrom(QString path) {
    // Reading a resource or a small local file does not wait on anything; the
    // coroutine form is what start-up awaits under its time limit.
    verifyFile(path);
    co_return;
}

void EnvironmentVariables::verifyFile(const QString &path) {
    clear();
    QFile file(path);
    if (!file.exists())
        raise(QStringLiteral("Environment file not found: %1").arg(path));
    if (!file.open(QIODevice::ReadOnly))
        raise(QStringLiteral("Environment file could not be read: %1 (%2)").arg(path, file.errorString()));
    // The decoder drops a leading byte order mark, which would otherwise become
    // part of the first key.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(file.readAll());
    load(text, path);
}

void EnvironmentVariables::verifyText(const QString &text) {
    clear();
    load(text, QStringLiteral("<text>"));
}

bool EnvironmentVariables::isInitialized() {
    return holder().initialized;
}

QString EnvironmentVariables::appUrl() {
    const Holder &h = holder();
    if (!h.initialized)
        raise(QStringLiteral("Environment variables are not initialized."));
    const auto it = h.entries.constFind(QStringLiteral("API_SERVICE_URL"));
    if (it == h.entries.constEnd())
        raise(QStringLiteral("API_SERVICE_URL is not defined in the environment file."));
    return *it;
}

} // namespace pexal
