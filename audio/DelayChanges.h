#pragma once

#include "audio/Autosaver.h"
#include "audio/RestoredDelays.h"
#include "audio/RoutingListener.h"
#include "ndi/RoutingTables.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// Changes the A/V delays of senders: each change runs on a task of its own,
// which first waits for the sender's previous one; and applies the delays a
// loaded file restored once they are due.
class DelayChanges {
public:
    using Started = std::vector<std::pair<std::string, int>>; // sender name, milliseconds

    // `gateOpen`: the blocks receive, route and send.
    DelayChanges(RoutingTables& tables, RestoredDelays& restoredDelays, Autosaver& autosaver, RoutingListener* listener,
                 const std::atomic<bool>& gateOpen);

    // Any thread but the audio thread: looks the sender up (an unknown name is
    // ignored) and starts its change. Delays beyond EngineLimits::kMaxDelayMs
    // either way are refused with a log line.
    void set(const std::string& senderName, int delayMs);
    // Starts a change on `sender`. Caller holds the tables lock (or applies events).
    void start(Sender& sender, int delayMs);
    // Starts the changes of the senders that exist and returns them, to be
    // reported. Caller holds the tables lock (or applies events).
    Started startRestored(const RestoredDelays::Table& delays);
    void report(const Started& started);
    // Start-gate thread, or the engine's worker after a load: applies the
    // waiting restored delays once the gate is open, and reports them.
    void applyWaiting();

private:
    RoutingTables& _tables;
    RestoredDelays& _restoredDelays;
    Autosaver& _autosaver;
    RoutingListener* _listener; // not owned
    const std::atomic<bool>& _gateOpen;
};
