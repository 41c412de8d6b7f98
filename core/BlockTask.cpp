/*
 * Runs each launched job on one worker thread that lives as long as the handle. launch stores the
 * job and its range under the worker's mutex and sets busy; the worker wakes on that, runs the job
 * with the mutex released, then clears busy and signals done. launch, wait, waitFor and stop all
 * wait on done until busy is false, so at most one job is queued or running and a job's arguments
 * are never overwritten while it runs. stop sets ending only once the worker is idle, so the last
 * job always finishes before the thread exits.
 */
#include "core/BlockTask.h"

#include <pthread.h>
#include <sched.h>

#include <utility>

struct BlockTask::Worker {
    std::mutex mutex;
    std::condition_variable wake; // a job arrived, or the worker must end
    std::condition_variable done; // the job finished
    bool busy = false;            // a job is queued or running
    bool ending = false;
    bool realTime = false; // set once, before the first job
    Job job = nullptr;
    void* context = nullptr;
    std::size_t from = 0;
    std::size_t to = 0;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // The predicate absorbs spurious wakeups; with ending set and no job, the loop returns
            // and the thread ends.
            wake.wait(lock, [this] { return busy || ending; });
            if (!busy) {
                return;
            }
            // The job and range are copied under the lock so that the job runs unlocked, letting
            // wait and waitFor callers take the mutex meanwhile.
            const Job run = job;
            void* const target = context;
            const std::size_t first = from;
            const std::size_t end = to;
            lock.unlock();
            run(target, first, end);
            lock.lock();
            busy = false;
            // notify_all, because launch, wait, waitFor and stop may all be waiting on done at the
            // same time.
            done.notify_all();
        }
    }
};

BlockTask::BlockTask(Priority priority) : _worker(std::make_unique<Worker>()) {
    // The lambda keeps a raw Worker pointer; it stays valid across moves of the handle because
    // only the unique_ptr moves, never the Worker.
    _worker->thread = std::thread([worker = _worker.get()] { worker->run(); });
    if (priority == Priority::RealTime) {
        // The lowest real-time priority: above every normal thread, which a
        // loaded machine would otherwise run first while the audio thread
        // waits, and below the audio thread and the sound system's own.
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
        // When the call fails, for example without permission for SCHED_FIFO, the thread keeps its
        // default scheduling and realTime() reports false.
        _worker->realTime = pthread_setschedparam(_worker->thread.native_handle(), SCHED_FIFO, &param) == 0;
    }
}

bool BlockTask::realTime() const {
    return _worker != nullptr && _worker->realTime;
}

BlockTask::~BlockTask() {
    stop();
}

BlockTask::BlockTask(BlockTask&& other) noexcept : _worker(std::move(other._worker)) {}

BlockTask& BlockTask::operator=(BlockTask&& other) noexcept {
    if (this != &other) {
        // This handle's own worker is joined before taking the other's, so its thread is not left
        // running unowned.
        stop();
        _worker = std::move(other._worker);
    }
    return *this;
}

void BlockTask::stop() {
    if (_worker == nullptr) {
        return;
    }
    {
        std::unique_lock lock(_worker->mutex);
        // Waiting for the running job first means stop never abandons a job mid-way.
        _worker->done.wait(lock, [this] { return !_worker->busy; });
        _worker->ending = true;
    }
    _worker->wake.notify_one();
    _worker->thread.join();
    // After reset the handle behaves like a moved-from one: wait and waitFor return at once and a
    // second stop does nothing.
    _worker.reset();
}

void BlockTask::launch(Job job, void* context, std::size_t from, std::size_t to) {
    {
        std::unique_lock lock(_worker->mutex);
        // The caller blocks here while the previous job still runs.
        _worker->done.wait(lock, [this] { return !_worker->busy; });
        _worker->job = job;
        _worker->context = context;
        _worker->from = from;
        _worker->to = to;
        _worker->busy = true;
    }
    _worker->wake.notify_one();
}

void BlockTask::wait() const {
    if (_worker == nullptr) {
        return;
    }
    std::unique_lock lock(_worker->mutex);
    _worker->done.wait(lock, [this] { return !_worker->busy; });
}

std::future_status BlockTask::waitFor(std::chrono::nanoseconds timeout) const {
    if (_worker == nullptr) {
        return std::future_status::ready;
    }
    std::unique_lock lock(_worker->mutex);
    return _worker->done.wait_for(lock, timeout, [this] { return !_worker->busy; }) ? std::future_status::ready
                                                                                    : std::future_status::timeout;
}
