/*
 * Arms a thread that waits up to the limit for the destructor to set `_done` under the mutex. If
 * the flag is still unset at the deadline, it logs and ends the process with `_Exit`.
 */
#include "app/ShutdownWatchdog.h"

#include <QDebug>

#include <cstdlib>

ShutdownWatchdog::ShutdownWatchdog(std::chrono::milliseconds limit) : _limit(limit) {}

ShutdownWatchdog::~ShutdownWatchdog() {
    {
        std::lock_guard lock(_mutex);
        // Set under the lock so the watcher cannot check the flag and then miss the notify.
        _done = true;
    }
    _finished.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void ShutdownWatchdog::arm() {
    if (!_thread.joinable()) {
        _thread = std::thread([this] { watch(); });
    }
}

void ShutdownWatchdog::watch() {
    std::unique_lock lock(_mutex);
    // The predicate ignores spurious wake-ups; true means `_done` was set before the limit ran
    // out.
    if (_finished.wait_for(lock, _limit, [this] { return _done; })) {
        return;
    }
    qCritical() << "Shutdown did not finish within" << _limit.count() << "ms; ending now";
    // Destructors and exit handlers could wait on the very step that hangs.
    std::_Exit(EXIT_FAILURE);
}
