/*
 * A thread started by the constructor wakes each interval and calls the save callback only when a
 * change was marked since the last tick; stop() sets the flag under the mutex, notifies, then
 * joins.
 */
#include "audio/Autosaver.h"

#include <utility>

Autosaver::Autosaver(std::function<void()> save, std::chrono::milliseconds interval)
    : _save(std::move(save)), _interval(interval), _thread([this] { run(); }) {}

Autosaver::~Autosaver() {
    stop();
}

void Autosaver::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void Autosaver::run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_wake.wait_for(lock, _interval, [this] { return _stopping; })) {
            return;
        }
        if (!_changed.exchange(false)) {
            continue;
        }
        // Unlocked during the save, so stop() never waits on the mutex behind a write.
        lock.unlock();
        _save();
        lock.lock();
    }
}
