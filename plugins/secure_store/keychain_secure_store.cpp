/*
 * Each operation makes a QtKeychain job for the service and key, then checks that a credential
 * daemon is reachable before starting it. It waits for the job's finished signal and maps the
 * job's error to a store status. Jobs are owned through `unique_ptr`, so they outlive `finish`
 * until the caller has read the result.
 */
#include "plugins/secure_store/keychain_secure_store.h"

#include "plugins/secure_store/credential_daemon.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace pexal {

namespace {

// Defers the free to the event loop, so a job whose own finished signal resumed the coroutine is
// not deleted during that emission.
struct JobDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

template<typename JobType>
std::unique_ptr<JobType, JobDeleter> makeJob(const QString &service, const QString &key) {
    std::unique_ptr<JobType, JobDeleter> job(new JobType(service));
    // QtKeychain jobs delete themselves after finishing by default. Turning this off keeps the job
    // alive, so `read` can still take `textData()` afterwards.
    job->setAutoDelete(false);
    job->setKey(key);
    return job;
}

QCoro::Task<SecureStore::Result> finish(QKeychain::Job *job) {
    // When no daemon is reachable, the job is never started and the result is Failed at once.
    if (!co_await credentialDaemonReachable())
        co_return SecureStore::Result{SecureStore::Status::Failed, {},
                                      QStringLiteral("No credential store is running on the session bus")};
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    SecureStore::Result result;
    switch (job->error()) {
    case QKeychain::NoError:
        result.status = SecureStore::Status::Ok;
        break;
    case QKeychain::EntryNotFound:
        result.status = SecureStore::Status::NotFound;
        break;
    default:
        result.status = SecureStore::Status::Failed;
        break;
    }
    // The error text is copied for every status, including Ok and NotFound.
    result.error = job->errorString();
    co_return result;
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<SecureStore::Result> KeychainSecureStore::read(QString key) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    auto result = co_await finish(job.get());
    // Only an Ok read carries a value; NotFound and Failed leave it empty.
    if (result.status == Status::Ok)
        result.value = job->textData();
    co_return result;
}

QCoro::Task<SecureStore::Result> KeychainSecureStore::write(QString key, QString value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_return co_await finish(job.get());
}

QCoro::Task<SecureStore::Result> KeychainSecureStore::remove(QString key) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_return co_await finish(job.get());
}

} // namespace pexal
