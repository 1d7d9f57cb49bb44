#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

// The error model, in one place.
//
// - An operation that can fail returns Expected<T> (or Expected<void>): the
//   value, or a Failure whose text reads well in one log line. Callers test it
//   and decide; nothing that can fail in the ordinary way throws.
// - Exceptions are for what no caller can handle where it happens: they come
//   from Qt, QCoro or the standard library. A function that calls such code
//   catches at that call, turns what it caught into a Failure (see
//   describeException() in runtime/async.h) and returns it; it never throws
//   and catches again inside itself.
// - At a boundary the Failure becomes what that boundary speaks: the page
//   bridge rejects the page's promise with its text, a host-channel call
//   answers with an error, a background task writes one line and returns the
//   neutral value. Each boundary keeps a single catch (...) only as its last
//   guard, for a fault nobody foresaw.
// - Nothing secret goes into a Failure's text: it is logged and may reach the page.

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
