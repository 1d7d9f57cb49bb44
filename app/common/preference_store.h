#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <stdexcept>

namespace pexal {

// The platform's persistent per-user key/value store. The real one is
// QSettings; tests install one that fails on demand.
class PreferenceBackend {
public:
    virtual ~PreferenceBackend() = default;
    // Absent when the key has no value. Throws when the store cannot be read.
    virtual std::optional<QVariant> read(const QString &key) = 0;
    virtual bool write(const QString &key, const QVariant &value) = 0;
    virtual bool remove(const QString &key) = 0;
};

std::shared_ptr<PreferenceBackend> makeSettingsPreferenceBackend();

class UnsupportedValueType final : public std::runtime_error {
public:
    UnsupportedValueType() : std::runtime_error("Unsupported value type") {}
};

// Raised when a stored value cannot be read as the requested kind.
class PreferenceTypeError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process-wide typed preference store.
class SharedPreferencesService final {
public:
    static SharedPreferencesService &instance();

    // Opens the store once; later calls do nothing.
    QCoro::Task<> init();
    bool isInitialized() const { return m_preferences != nullptr; }

    // Typed read. Absent before init() has completed and for keys without a
    // value. Kinds: int, double, bool, QString, QStringList; any other kind
    // throws UnsupportedValueType, checked before the handle.
    template<typename T>
    std::optional<T> getValue(const QString &key) const;

    // Writes a whole number, a real, a boolean, a text or a list of texts.
    template<typename T>
    QCoro::Task<bool> setValue(QString key, T value);
    QCoro::Task<bool> removeValue(QString key);

    // Replaces the backend used by the next init() (tests), and forgets the
    // open handle so init() opens it again.
    void setBackendForTesting(std::shared_ptr<PreferenceBackend> backend);

private:
    SharedPreferencesService() = default;
    std::optional<QVariant> readRaw(const QString &key) const;
    bool writeRaw(const QString &key, const QVariant &value);

    std::shared_ptr<PreferenceBackend> m_preferences;
    std::shared_ptr<PreferenceBackend> m_backendOverride;
};

namespace detail {
template<typename T>
inline constexpr bool isPreferenceKind = std::is_same_v<T, int> || std::is_same_v<T, qint64> ||
                                         std::is_same_v<T, double> || std::is_same_v<T, bool> ||
                                         std::is_same_v<T, QString> || std::is_same_v<T, QStringList>;
} // namespace detail

// Reads a stored value as the kind `T` (one of the kinds above), as getValue()
// does: absent stays absent (a list reads as empty), another kind throws
// PreferenceTypeError.
template<typename T>
std::optional<T> convertPreference(const QVariant &value);

template<typename T>
std::optional<T> SharedPreferencesService::getValue(const QString &key) const {
    if constexpr (!detail::isPreferenceKind<T>) {
        throw UnsupportedValueType();
    } else {
        if (!m_preferences)
            return std::nullopt;
        const auto raw = readRaw(key);
        if (!raw)
            return std::nullopt;
        return convertPreference<T>(*raw);
    }
}

template<typename T>
QCoro::Task<bool> SharedPreferencesService::setValue(QString key, T value) {
    if constexpr (!detail::isPreferenceKind<T>) {
        throw UnsupportedValueType();
    } else {
        co_await init();
        co_return writeRaw(key, QVariant::fromValue(value));
    }
}

} // namespace pexal
