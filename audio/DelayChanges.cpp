/*
 * Checks and records a sender's A/V delay, marks the routing for autosave, and chains the video
 * delay change onto the sender's previous task, so changes take effect in order. Delays restored
 * by a load are taken from RestoredDelays under the tables lock and started, then reported to the
 * listener once the lock is released.
 */
#include "audio/DelayChanges.h"

#include "core/EngineLimits.h"
#include "ndi/VideoPassthrough.h"

#include <QDebug>

#include <future>
#include <mutex>
#include <optional>
#include <system_error>

DelayChanges::DelayChanges(RoutingTables& tables, RestoredDelays& restoredDelays, Autosaver& autosaver,
                           RoutingListener* listener, const std::atomic<bool>& gateOpen)
    : _tables(tables), _restoredDelays(restoredDelays), _autosaver(autosaver), _listener(listener),
      _gateOpen(gateOpen) {}

void DelayChanges::set(const std::string& senderName, int delayMs) {
    // The range is symmetric: with a limit of N, both -N and N are accepted; anything outside is
    // refused before any lock is taken.
    if (delayMs < -EngineLimits::kMaxDelayMs || delayMs > EngineLimits::kMaxDelayMs) {
        qWarning() << "Refused A/V delay" << delayMs << "ms for" << senderName.c_str() << ": at most"
                   << EngineLimits::kMaxDelayMs << "ms either way";
        return;
    }
    std::lock_guard tables(_tables.mutex);
    const auto sender = _tables.senders.find(senderName);
    if (sender != _tables.senders.end()) {
        start(sender->second, delayMs);
    }
}

void DelayChanges::start(Sender& sender, int delayMs) {
    sender.delayMs = delayMs;
    _autosaver.markChanged();
    // The old future moves into the new task, which waits on it, so after quick changes to 100 and
    // then 200 ms, 200 is set last; because it is moved out, assigning delayTask never destroys a
    // still-running async future here.
    std::future<void> previous = std::move(sender.delayTask);
    try {
        sender.delayTask =
            std::async(std::launch::async, [target = &sender, previous = std::move(previous), delayMs]() mutable {
                if (previous.valid()) {
                    previous.wait();
                }
                VideoPassthrough::setDelay(*target, delayMs);
            });
    } catch (const std::system_error& error) {
        qCritical() << "Cannot start the delay change of" << sender.name.c_str() << ":" << error.what();
    }
}

DelayChanges::Started DelayChanges::startRestored(const RestoredDelays::Table& delays) {
    Started started;
    for (const auto& [name, delayMs] : delays) {
        // Names the tables do not hold are skipped and left out of the result, so only changes
        // that started are reported.
        const auto sender = _tables.senders.find(name);
        if (sender != _tables.senders.end()) {
            start(sender->second, delayMs);
            started.emplace_back(name, delayMs);
        }
    }
    return started;
}

void DelayChanges::report(const Started& started) {
    // With no listener the reports are dropped.
    if (_listener != nullptr) {
        for (const auto& [name, delayMs] : started) {
            _listener->senderDelayChanged(name, delayMs);
        }
    }
}

void DelayChanges::applyWaiting() {
    Started started;
    {
        // The tables are locked before the waiting delays are taken, so that
        // a save sees each delay either waiting or applied.
        std::lock_guard tables(_tables.mutex);
        std::optional<RestoredDelays::Table> waiting;
        {
            std::lock_guard lock(_restoredDelays.mutex());
            // take() yields nothing while a load's events are still queued or the gate is closed,
            // and the delays keep waiting for a later call.
            waiting = _restoredDelays.take(_gateOpen.load());
        }
        if (waiting) {
            started = startRestored(*waiting);
        }
    }
    // Runs after both locks are released, so listener callbacks never hold the tables lock.
    report(started);
}
