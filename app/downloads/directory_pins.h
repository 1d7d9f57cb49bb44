#pragma once

#include <QHash>
#include <QString>
#include <memory>

namespace pexal {

// Hash directories that maintenance must not delete right now: the
// directories of a download that is being written, or whose record is
// waiting to be saved. Maintenance decides from the database which
// directories to keep, and such a download is not in the database yet.
class DirectoryPins final {
public:
    // Keeps root/firstLevel/secondLevel (and so root/firstLevel) while a pin
    // for it is alive. Pins of the same directories add up.
    class Pin final {
    public:
        Pin() = default;
        Pin(Pin &&other) noexcept;
        Pin &operator=(Pin &&other) noexcept;
        Pin(const Pin &) = delete;
        Pin &operator=(const Pin &) = delete;
        ~Pin();

        bool isActive() const { return m_registry != nullptr; }
        void release();

    private:
        friend class DirectoryPins;
        Pin(std::shared_ptr<QHash<QString, int>> registry, QString firstLevel, QString secondLevel);

        std::shared_ptr<QHash<QString, int>> m_registry;
        QString m_firstLevel;
        QString m_secondLevel;
    };

    // An empty firstLevel pins nothing; an empty secondLevel pins only the
    // first level.
    Pin pin(const QString &firstLevel, const QString &secondLevel);

    bool isFirstLevelPinned(const QString &firstLevel) const;
    bool isSecondLevelPinned(const QString &firstLevel, const QString &secondLevel) const;

private:
    // Counts per "first" and per "first/second"; shared with the pins so a
    // pin that outlives the registry releases harmlessly.
    std::shared_ptr<QHash<QString, int>> m_counts = std::make_shared<QHash<QString, int>>();
};

// A pin handed to code outside the store (the transfer that fills a file).
using DirectoryPin = DirectoryPins::Pin;

} // namespace pexal
