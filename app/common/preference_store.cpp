/*
 * Backs the process-wide preference service with QSettings and turns stored QVariants into the
 * typed values getValue() returns. init() picks the backend once: the test override if one is set,
 * otherwise a QSettings backend. setValue() and removeValue() await it before touching the store,
 * while readRaw() and writeRaw() assume it has already run. Conversion is strict: the text that
 * INI files return for numbers and booleans is parsed, and anything that fails to parse or has the
 * wrong shape throws PreferenceTypeError rather than yielding a default.
 */
#include "app/common/preference_store.h"

#include <QSettings>

namespace pexal {

namespace {

// Each operation first refuses a store whose file could not be parsed, so a corrupt file surfaces
// as an exception instead of as reads that look like absent keys.
class SettingsPreferenceBackend final : public PreferenceBackend {
public:
    std::optional<QVariant> read(const QString &key) override {
        throwIfUnusable();
        if (!m_settings.contains(key))
            return std::nullopt;
        return m_settings.value(key);
    }
    bool write(const QString &key, const QVariant &value) override {
        throwIfUnusable();
        m_settings.setValue(key, value);
        // sync() flushes at once so that status() reflects this write; the result is false when
        // QSettings reports an access or format error.
        m_settings.sync();
        return m_settings.status() == QSettings::NoError;
    }
    bool remove(const QString &key) override {
        throwIfUnusable();
        m_settings.remove(key);
        m_settings.sync();
        return m_settings.status() == QSettings::NoError;
    }

private:
    void throwIfUnusable() const {
        if (m_settings.status() == QSettings::FormatError)
            throw std::runtime_error("The preference file cannot be parsed: " +
                                     m_settings.fileName().toStdString());
    }
    QSettings m_settings;
};

} // namespace

std::shared_ptr<PreferenceBackend> makeSettingsPreferenceBackend() {
    return std::make_shared<SettingsPreferenceBackend>();
}

SharedPreferencesService &SharedPreferencesService::instance() {
    static SharedPreferencesService service;
    return service;
}

// Nothing is awaited, so the task completes on its first resume. The override pointer is shared,
// so a test keeps hold of the very backend the service uses.
QCoro::Task<> SharedPreferencesService::init() {
    if (!m_preferences)
        m_preferences = m_backendOverride ? m_backendOverride : makeSettingsPreferenceBackend();
    co_return;
}

QCoro::Task<bool> SharedPreferencesService::removeValue(QString key) {
    co_await init();
    co_return m_preferences->remove(key);
}

void SharedPreferencesService::setBackendForTesting(std::shared_ptr<PreferenceBackend> backend) {
    m_backendOverride = std::move(backend);
    // Dropping the handle makes the next init() pick up the new backend; getValue() reads absent
    // until that init() has run.
    m_preferences.reset();
}

// No null check here: callers must have completed init(). getValue() checks m_preferences itself
// before calling.
std::optional<QVariant> SharedPreferencesService::readRaw(const QString &key) const {
    return m_preferences->read(key);
}

bool SharedPreferencesService::writeRaw(const QString &key, const QVariant &value) {
    return m_preferences->write(key, value);
}

namespace {
// Every conversion failure ends here with a message naming the stored type, e.g. "Stored value of
// type QString is not a whole number".
[[noreturn]] void wrongKind(const QVariant &value, const char *wanted) {
    // typeName() is null for an invalid value and for types without a name.
    const char *name = value.isValid() ? value.typeName() : nullptr;
    throw PreferenceTypeError(std::string("Stored value of type ") + (name ? name : "unknown") + " is not a " +
                              wanted);
}

// QSettings' INI files give every scalar back as text, so numbers and booleans
// are read from their text form; anything that does not parse is an error,
// never a silent 0 or false.
template<typename Number>
Number parseNumber(const QVariant &value, const char *wanted) {
    // Text is trimmed before parsing, so " 42 " reads as 42, while "4x" fails to parse and throws.
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        bool ok = false;
        Number n{};
        if constexpr (std::is_same_v<Number, double>)
            n = value.toString().trimmed().toDouble(&ok);
        else
            n = static_cast<Number>(value.toString().trimmed().toLongLong(&ok));
        if (!ok)
            wrongKind(value, wanted);
        return n;
    }
    bool ok = false;
    Number n{};
    if constexpr (std::is_same_v<Number, double>)
        n = value.toDouble(&ok);
    else
        n = static_cast<Number>(value.toLongLong(&ok));
    // Non-text values convert through QVariant; lists are refused outright.
    if (!ok || value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList)
        wrongKind(value, wanted);
    return n;
}
} // namespace

template<>
std::optional<int> convertPreference<int>(const QVariant &value) {
    if (!value.isValid())
        return std::nullopt;
    const qint64 n = parseNumber<qint64>(value, "whole number");
    // The range is checked on the 64-bit value, so "3000000000" throws instead of wrapping to a
    // negative int.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        wrongKind(value, "32-bit whole number");
    return static_cast<int>(n);
}

template<>
std::optional<qint64> convertPreference<qint64>(const QVariant &value) {
    if (!value.isValid())
        return std::nullopt;
    return parseNumber<qint64>(value, "whole number");
}

template<>
std::optional<double> convertPreference<double>(const QVariant &value) {
    if (!value.isValid())
        return std::nullopt;
    return parseNumber<double>(value, "real number");
}

template<>
std::optional<bool> convertPreference<bool>(const QVariant &value) {
    if (!value.isValid())
        return std::nullopt;
    // A Bool variant is taken as it is. Text is trimmed and matched case-insensitively, so "TRUE"
    // reads true, while "1" or "yes" throws.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    wrongKind(value, "boolean");
}

template<>
std::optional<QString> convertPreference<QString>(const QVariant &value) {
    if (!value.isValid())
        return std::nullopt;
    // A list is refused as text.
    if (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList)
        wrongKind(value, "text");
    return value.toString();
}

template<>
std::optional<QStringList> convertPreference<QStringList>(const QVariant &value) {
    // QSettings writes an empty list as "@Invalid()", which reads back as an
    // invalid value: for a list that is the empty list, for the other kinds
    // (a hand-edited file) the key counts as absent.
    if (!value.isValid())
        return QStringList{};
    // A list of one entry is written by QSettings as a plain text.
    if (value.typeId() == QMetaType::QString)
        return QStringList{value.toString()};
    // Anything else, such as a number, is refused rather than turned into a one-entry list.
    if (value.typeId() != QMetaType::QStringList && value.typeId() != QMetaType::QVariantList)
        wrongKind(value, "list of texts");
    return value.toStringList();
}

} // namespace pexal
