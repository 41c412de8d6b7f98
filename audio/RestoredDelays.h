#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

// The delays a loaded file restores, waiting to be applied: they are taken by
// exactly one of the start gate and the load's MAPPINGS_APPLIED, and applied
// once. They belong to the last load, so they wait while a load's events are
// still queued: applied earlier, they would set the delays of senders that the
// load then replaces.
//
// Access: every member function but mutex() expects the caller to hold
// mutex(); the audio thread only tries it.
class RestoredDelays {
public:
    using Table = std::map<std::string, int>; // sender name -> milliseconds

    std::mutex& mutex() const { return _mutex; }

    // A load was queued; `delays` (when not empty) replace the waiting ones.
    void loadQueued(Table delays) {
        if (!delays.empty()) {
            _waiting = std::move(delays);
        }
        ++_loadsQueued;
    }
    // A load's MAPPINGS_APPLIED was applied.
    void loadApplied() { --_loadsQueued; }
    // The waiting delays, taken, when no load is queued and the blocks run
    // (`gateOpen`); else nothing.
    std::optional<Table> take(bool gateOpen) {
        std::optional<Table> taken;
        if (_loadsQueued == 0 && gateOpen) {
            taken.swap(_waiting);
        }
        return taken;
    }
    // What waits (empty when nothing does).
    Table waiting() const { return _waiting.value_or(Table{}); }

private:
    mutable std::mutex _mutex;
    std::optional<Table> _waiting;
    int _loadsQueued = 0; // loads whose MAPPINGS_APPLIED is not applied yet
};
