#pragma once

#include "runtime/scheduler.h"

#include <QPointer>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace pexal::test {

// A scheduler whose clock moves only when the test advances it. Calls due by
// the new time run in due order (ties in the order they were scheduled), each
// with the clock set to its due time, including calls scheduled by calls.
class ManualScheduler final : public Scheduler {
public:
    Clock::time_point now() const override { return m_now; }

    ScheduledTask callAfter(std::chrono::milliseconds delay, QObject *context,
                            std::function<void()> task) override {
        auto entry = std::make_shared<Entry>();
        entry->due = m_now + std::max(delay, std::chrono::milliseconds::zero());
        entry->sequence = m_nextSequence++;
        entry->hasContext = context != nullptr;
        entry->context = context;
        entry->task = std::move(task);
        m_entries.push_back(entry);
        std::weak_ptr<Entry> weak = entry;
        return ScheduledTask(
            [weak] {
                if (auto e = weak.lock())
                    e->withdrawn = true;
            },
            [weak] {
                auto e = weak.lock();
                return e && !e->withdrawn && !e->ran;
            });
    }

    // Moves the clock forward by `step`, running every call that falls due.
    void advance(std::chrono::milliseconds step) {
        const auto target = m_now + step;
        while (auto entry = nextDue(target)) {
            m_now = std::max(m_now, entry->due);
            entry->ran = true;
            auto task = std::move(entry->task);
            task();
        }
        m_now = target;
    }

    // Calls still waiting to run.
    int pending() const {
        return int(std::count_if(m_entries.begin(), m_entries.end(),
                                 [](const auto &e) { return isLive(*e); }));
    }

    // Time until the next waiting call, if there is one.
    std::optional<std::chrono::milliseconds> nextDelay() const {
        std::optional<std::chrono::milliseconds> next;
        for (const auto &e : m_entries) {
            if (!isLive(*e))
                continue;
            const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(e->due - m_now);
            if (!next || d < *next)
                next = d;
        }
        return next;
    }

private:
    struct Entry {
        Clock::time_point due;
        quint64 sequence = 0;
        bool hasContext = false;
        QPointer<QObject> context;
        std::function<void()> task;
        bool withdrawn = false;
        bool ran = false;
    };

    static bool isLive(const Entry &e) { return !e.withdrawn && !e.ran && (!e.hasContext || e.context); }

    std::shared_ptr<Entry> nextDue(Clock::time_point target) {
        std::erase_if(m_entries, [](const auto &e) { return !isLive(*e); });
        std::shared_ptr<Entry> best;
        for (const auto &e : m_entries) {
            if (e->due > target)
                continue;
            if (!best || e->due < best->due || (e->due == best->due && e->sequence < best->sequence))
                best = e;
        }
        return best;
    }

    Clock::time_point m_now{};
    quint64 m_nextSequence = 0;
    std::vector<std::shared_ptr<Entry>> m_entries;
};

} // namespace pexal::test
