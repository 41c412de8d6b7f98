/*
 * A worker thread sleeps on an atomic ask counter. ask() raises a job flag and bumps the counter,
 * and retire() pushes an NDI sender into a one-producer ring without a lock. Each round runs the
 * flagged jobs in order, destroys the retired senders and stores in _done the count it woke on,
 * which waitIdle() polls.
 */
#include "audio/EngineWorker.h"

#include "ndi/NDIRuntime.h"

#include <chrono>
#include <utility>

EngineWorker::EngineWorker(Jobs jobs) : _jobs(std::move(jobs)), _thread([this] { run(); }) {}

EngineWorker::~EngineWorker() {
    stop();
}

void EngineWorker::ask(Job job) {
    _asked[job].store(true, std::memory_order_release);
    wake();
}

bool EngineWorker::retire(NDIlib_send_instance_t output) {
    const std::size_t tail = _retiredTail.load(std::memory_order_relaxed);
    if (_stopping.load(std::memory_order_acquire) ||
        tail - _retiredHead.load(std::memory_order_acquire) == kRetiredCapacity) {
        return false;
    }
    _retired[tail % kRetiredCapacity] = output;
    // The release store publishes the slot before the worker can read it.
    _retiredTail.store(tail + 1, std::memory_order_release);
    wake();
    return true;
}

void EngineWorker::wake() {
    _asks.fetch_add(1, std::memory_order_acq_rel);
    _asks.notify_one();
}

void EngineWorker::waitIdle() {
    const uint32_t asked = _asks.load(std::memory_order_acquire);
    // Counts wrap: a round that saw `asked` or later has run every earlier ask.
    while (_thread.joinable() && static_cast<int32_t>(_done.load(std::memory_order_acquire) - asked) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void EngineWorker::stop() {
    if (!_thread.joinable()) {
        return;
    }
    _stopping.store(true, std::memory_order_release);
    wake();
    _thread.join();
    closeRetired();
}

void EngineWorker::run() {
    uint32_t seen = 0;
    while (true) {
        // Blocks only while the count still equals the one last seen, so an ask made between
        // rounds is not missed.
        _asks.wait(seen, std::memory_order_acquire);
        seen = _asks.load(std::memory_order_acquire);
        if (_stopping.load(std::memory_order_acquire)) {
            return;
        }
        for (std::size_t job = 0; job < kJobCount; ++job) {
            // The flag is cleared before the job runs, so an ask during the job sets it again for
            // the next round.
            if (_asked[job].exchange(false, std::memory_order_acq_rel)) {
                _jobs[job]();
            }
        }
        closeRetired();
        _done.store(seen, std::memory_order_release);
    }
}

void EngineWorker::closeRetired() {
    std::size_t head = _retiredHead.load(std::memory_order_relaxed);
    const std::size_t tail = _retiredTail.load(std::memory_order_acquire);
    for (; head != tail; ++head) {
        NDIRuntime::active().calls().send_destroy(_retired[head % kRetiredCapacity]);
    }
    _retiredHead.store(head, std::memory_order_release);
}
