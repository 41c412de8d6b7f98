#pragma once

#include "audio/Autosaver.h"
#include "audio/DelayChanges.h"
#include "audio/EngineWorker.h"
#include "audio/EventQueue.h"
#include "audio/RestoredDelays.h"
#include "audio/RoutingListener.h"
#include "audio/SourceTracker.h"
#include "ndi/NDIRx.h"
#include "ndi/NDISourceFinder.h"
#include "ndi/NDITx.h"
#include "ndi/RoutingTables.h"
#include "ndi/VideoPassthrough.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Applies the queued routing events to the routing tables, in order, and
// keeps what follows from them: sender outputs, the delays and reports of a
// load, the autosave mark. Also answers what the tables hold.
//
// Threads: event application runs on the audio thread (or on the thread that
// starts the device while no block runs, or at shutdown); the lookups on any
// other thread, under the tables lock (see RoutingTables).
class RoutingModel {
public:
    // How processEvents() spends the pause of a load, between the old senders
    // leaving the network and the new ones taking their place.
    enum class LoadPause {
        Hold,  // the blocks: they go on routing, "Monitor" goes on playing, and the load waits
        Sleep, // the device start: the starting thread sleeps it
        Skip,  // shutdown: nobody is left to see the senders go
    };

    // One sender as the tables hold it, for saving and inspection.
    struct SenderState {
        std::string name;
        std::vector<ChannelMapping> mappings;
        std::string videoSource; // empty when none
        int delayMs = 0;         // a delay restored from a file and not yet applied counts
        bool hasOutput = false;  // an NDI output exists
        bool operator==(const SenderState&) const = default;
    };

    struct Parts {
        RoutingTables& tables;
        EventQueue& events;
        RestoredDelays& restoredDelays;
        DelayChanges& delays;
        SourceTracker& sources;
        NDITx& tx;
        NDIRx& rx;
        VideoPassthrough& video;
        NDISourceFinder& finder;
        EngineWorker& worker;
        Autosaver& autosaver; // only marked once events are applied
        RoutingListener* listener;
        const std::atomic<bool>& gateOpen; // the blocks receive, route and send
    };
    explicit RoutingModel(Parts parts) : _parts(parts) {}

    // Applies the events queued before the call, in order, and returns how
    // many. An event for a sender that is still busy waits for the next block,
    // with that sender's later events behind it; other senders' events and
    // source events go on (a load's events wait behind any waiting event).
    // With LoadPause::Hold it never waits for a lock: when another thread
    // holds one, nothing is applied and eventsDeferred() says so.
    size_t processEvents(LoadPause pause);
    bool eventsDeferred() const { return _eventsDeferred; }

    // The engine's worker: reports the routing to the listener.
    void reportRouting();

    // The routing as the tables hold it, by sender name. Any thread but the
    // audio thread (takes the tables lock).
    std::vector<SenderState> routingSnapshot() const;

    // How long a load waits between the old senders and the new ones; before
    // loading (tests shorten it).
    void setLoadPause(std::chrono::milliseconds pause) { _loadPause = pause; }

private:
    // Applies one event; false when it must wait for the next block.
    bool applyEvent(RoutingEvent& event, LoadPause pause);
    bool applyConnection(RoutingEvent& event);
    bool applyMappingsApplied(LoadPause pause);
    bool applySenderAdded(RoutingEvent& event, LoadPause pause);
    bool applySenderRemoved(RoutingEvent& event, LoadPause pause);
    // A load replaces the senders in two steps: every NDI output closes and
    // the pause begins (the tables still hold the routing, so "Monitor" plays
    // on and a save in the pause writes the routing before the load); then
    // the tables are emptied for the load's senders. False while it waits.
    bool applySendersCleared(RoutingEvent& event, LoadPause pause);
    // Sets (`set`) or clears the sender's video source.
    bool applyVideoSource(RoutingEvent& event, bool set);
    // Takes the sender's NDI output off the network: the blocks hand it to the
    // worker to destroy, anyone else destroys it at once.
    void closeOutput(Sender& sender, LoadPause pause);
    // True when neither the video task nor a delay change is on the sender.
    // Never waits: a busy sender's event waits for a later block.
    bool senderIdle(const std::string& name, const Sender& sender);
    // Keeps the connection counts equal to the number of sender channels fed
    // from each source.
    void countMapping(const ChannelMapping& mapping, int delta);
    void countMappings(const std::vector<ChannelMapping>& mappings, int delta);
    // Gives the sources the event connects a count, where the tables hold none.
    void insertCountNodes(RoutingEvent& event);
    // Locks `lock`; for the blocks (LoadPause::Hold) only tries it.
    static bool take(std::unique_lock<std::mutex>& lock, LoadPause pause);

    Parts _parts;
    // The load being applied: its senders' outputs are closed and its pause
    // ends then. Event application's.
    bool _loadOutputsClosed = false;
    std::chrono::steady_clock::time_point _loadPauseEnd{};
    // Long enough for receivers to see the old senders go before the new ones appear.
    std::chrono::milliseconds _loadPause{std::chrono::seconds(1)};
    // The last processEvents() left its events because another thread held a
    // lock (the audio thread's; tests run such a block again).
    bool _eventsDeferred = false;
};
