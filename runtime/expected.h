#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace pexal {

// A failure carried as a value: one readable text, as it should appear in a log line.
struct Failure final {
    QString message;
};

// Either a value or a Failure. Operations that can fail return this instead of
// throwing across module boundaries.
template<typename T>
class Expected final {
public:
    Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Expected(Failure failure) : m_state(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T &value() const & { return std::get<0>(m_state); }
    T &value() & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    const T *operator->() const { return &value(); }
    const T &operator*() const & { return value(); }

    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }
    QString error() const { return ok() ? QString() : std::get<1>(m_state).message; }

private:
    std::variant<T, Failure> m_state;
};

template<>
class Expected<void> final {
public:
    Expected() = default;
    Expected(Failure failure) : m_failure(std::move(failure)) {}

    bool ok() const { return !m_failure.has_value(); }
    explicit operator bool() const { return ok(); }
    QString error() const { return m_failure ? m_failure->message : QString(); }

private:
    std::optional<Failure> m_failure;
};

inline Failure fail(QString message) { return Failure{std::move(message)}; }

} // namespace pexal
