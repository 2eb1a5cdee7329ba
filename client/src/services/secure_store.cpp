/*
 * Runs QtKeychain jobs as coroutines. Each operation builds a job for the service name and key,
 * starts it, waits for its finished signal and turns the job's error code into a result, nullopt
 * or a SecureStoreError. The job is owned by a unique_ptr in the coroutine frame, so it lives
 * until the coroutine ends.
 */
#include "services/secure_store.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace tolvane {

namespace {

template <typename JobT> std::unique_ptr<JobT> makeJob(const QString& service, const QString& key) {
    auto job = std::make_unique<JobT>(service);
    // The unique_ptr is the job's only owner, and its error and text are read after finished has
    // been emitted, so the job must not delete itself.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

QCoro::Task<> run(QKeychain::Job* job) {
    // Listen before starting: a job may finish without going back to the event loop first.
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
}

[[noreturn]] void fail(const QKeychain::Job& job) {
    throw SecureStoreError(job.errorString().toStdString());
}

} // namespace

SecureStore::SecureStore(QString serviceName)
    : _serviceName(std::move(serviceName)) {}

QCoro::Task<std::optional<QString>> SecureStore::read(QString key) const {
    auto job = makeJob<QKeychain::ReadPasswordJob>(_serviceName, key);
    co_await run(job.get());
    switch (job->error()) {
    // For a read, only NoError and EntryNotFound produce a value; any other code throws.
    case QKeychain::NoError:
        co_return job->textData();
    case QKeychain::EntryNotFound:
        co_return std::nullopt;
    default:
        // fail never returns, so the switch needs no co_return after it.
        fail(*job);
    }
}

QCoro::Task<> SecureStore::write(QString key, QString value) const {
    auto job = makeJob<QKeychain::WritePasswordJob>(_serviceName, key);
    job->setTextData(value);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError) {
        fail(*job);
    }
}

QCoro::Task<> SecureStore::remove(QString key) const {
    auto job = makeJob<QKeychain::DeletePasswordJob>(_serviceName, key);
    co_await run(job.get());
    // For a remove, EntryNotFound counts as success, so removing a key twice does not throw.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        fail(*job);
    }
}

} // namespace tolvane
