#include "app/downloads/serial_job_queue.h"

#include "runtime/async.h"

#include <QMetaObject>
#include <QPointer>

namespace pexal {

SerialJobQueue::SerialJobQueue(QObject *parent) : QObject(parent) {}

void SerialJobQueue::post(Job job) {
    m_jobs.push_back(std::move(job));
    scheduleNext();
}

void SerialJobQueue::scheduleNext() {
    if (m_running || m_scheduled || m_jobs.empty())
        return;
    // Starting from the event loop keeps a job from running inside the frame
    // of whoever posted it (or of the job that just finished).
    m_scheduled = true;
    QMetaObject::invokeMethod(
        this, [this] { startNext(); }, Qt::QueuedConnection);
}

void SerialJobQueue::startNext() {
    m_scheduled = false;
    if (m_running || m_jobs.empty())
        return;
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_running = true;
    // The job lives in execute()'s frame until it has finished, which keeps
    // the captures of a coroutine lambda alive across its waits.
    execute(std::move(job));
}

QCoro::Task<> SerialJobQueue::execute(Job job) {
    QPointer<SerialJobQueue> self(this);
    try {
        co_await job();
    } catch (...) {
        reportAsyncError(std::current_exception());
    }
    if (!self)
        co_return;
    m_running = false;
    scheduleNext();
}

} // namespace pexal
