/*
 * Reference-counts directories through movable pins. Each live Pin adds one to its first-level key
 * and, when it has a second level, to a "first/second" key in a hash it shares with DirectoryPins.
 * It takes both counts off again when it is released, assigned over or destroyed. The queries on
 * DirectoryPins only test whether a key is present, because adjust drops any key whose count
 * reaches zero.
 */
#include "app/downloads/directory_pins.h"

#include <utility>

namespace pexal {

namespace {
QString secondLevelKey(const QString &firstLevel, const QString &secondLevel) {
    return firstLevel + QLatin1Char('/') + secondLevel;
}

void adjust(QHash<QString, int> &counts, const QString &key, int delta) {
    // operator[] inserts a zero count for a new key, so the first pin brings it to 1.
    int &count = counts[key];
    count += delta;
    if (count <= 0)
        counts.remove(key);
}
} // namespace

DirectoryPins::Pin::Pin(std::shared_ptr<QHash<QString, int>> registry, QString firstLevel,
                        QString secondLevel)
    : m_registry(std::move(registry)), m_firstLevel(std::move(firstLevel)),
      m_secondLevel(std::move(secondLevel)) {
    adjust(*m_registry, m_firstLevel, 1);
    if (!m_secondLevel.isEmpty())
        adjust(*m_registry, secondLevelKey(m_firstLevel, m_secondLevel), 1);
}

DirectoryPins::Pin::Pin(Pin &&other) noexcept
    : m_registry(std::move(other.m_registry)), m_firstLevel(std::move(other.m_firstLevel)),
      m_secondLevel(std::move(other.m_secondLevel)) {
    // A moved-from pin has no registry, so its destructor and release() leave the counts alone.
    other.m_registry.reset();
}

DirectoryPins::Pin &DirectoryPins::Pin::operator=(Pin &&other) noexcept {
    if (this != &other) {
        // Drops this pin's own counts first; the moved-in pin's counts are already registered and
        // carry over unchanged.
        release();
        m_registry = std::move(other.m_registry);
        other.m_registry.reset();
        m_firstLevel = std::move(other.m_firstLevel);
        m_secondLevel = std::move(other.m_secondLevel);
    }
    return *this;
}

DirectoryPins::Pin::~Pin() {
    release();
}

void DirectoryPins::Pin::release() {
    if (!m_registry)
        return;
    adjust(*m_registry, m_firstLevel, -1);
    if (!m_secondLevel.isEmpty())
        adjust(*m_registry, secondLevelKey(m_firstLevel, m_secondLevel), -1);
    // Resetting the registry makes release idempotent: a second call, or the destructor
    // afterwards, returns early.
    m_registry.reset();
}

DirectoryPins::Pin DirectoryPins::pin(const QString &firstLevel, const QString &secondLevel) {
    // Returns an inactive pin that never touches the counts.
    if (firstLevel.isEmpty())
        return Pin();
    return Pin(m_counts, firstLevel, secondLevel);
}

bool DirectoryPins::isFirstLevelPinned(const QString &firstLevel) const {
    return m_counts->contains(firstLevel);
}

bool DirectoryPins::isSecondLevelPinned(const QString &firstLevel, const QString &secondLevel) const {
    return m_counts->contains(secondLevelKey(firstLevel, secondLevel));
}

} // namespace pexal
