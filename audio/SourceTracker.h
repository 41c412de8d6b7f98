#pragma once

#include "audio/EngineWorker.h"
#include "audio/EventQueue.h"
#include "audio/RoutingListener.h"
#include "ndi/NDIRx.h"
#include "ndi/NDISourceFinder.h"
#include "ndi/NDITx.h"
#include "ndi/RoutingTables.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Follows the sources on the network: turns what discovery finds into source
// events and reports, gives each source a receiver slot and a container when
// its event is applied, and releases the slots of sources gone for good.
// Works on the routing tables (see RoutingTables for how they are accessed).
class SourceTracker {
public:
    SourceTracker(RoutingTables& tables, EventQueue& events, NDIRx& rx, NDITx& tx, NDISourceFinder& finder,
                  EngineWorker& worker, RoutingListener* listener, bool videoEnabled);

    // Discovery thread: queues an event for each source that came or went,
    // then reports them. New names beyond EngineLimits::kMaxSources (queued
    // ones counted) are left out, logged, and offered at a later change of
    // the list once slots are free.
    void sourcesChanged(const std::set<std::string>& sources);
    // Discovery thread: reports the count of a listed source, then queues it
    // for the tables.
    void channelCountChanged(const std::string& name, int32_t count);

    // Discovery thread: notes the rate the source's latest probe heard.
    void sampleRateSeen(const std::string& name, int32_t rate);

    struct Health {
        enum class State { Receiving, Waiting, Resampling, Gone };
        std::string name;
        State state = State::Waiting;
        int32_t sampleRate = 0; // the source's own; 0 unknown
        int32_t channels = -1;  // -1 unknown, 0 video only
        bool operator==(const Health&) const = default;
    };
    // Each source followed: gone when no longer listed; receiving when its
    // latest probe heard audio (or pictures only); resampling when that audio
    // is at another rate than the engine's `engineRate`; else waiting. Any
    // thread but the audio thread (takes the tables lock).
    std::vector<Health> health(int32_t engineRate) const;

    // Event application (tables locked). On the audio thread
    // (!mayStartThreads), a new source whose slot needs a capture task that
    // the worker has not made yet waits (false).
    bool applySourceAdded(RoutingEvent& event, bool mayStartThreads);
    void applySourceRemoved(const std::string& name);
    void applyChannelsChanged(const RoutingEvent& event);
    // Audio thread, after event application and before the captures start:
    // the slots of sources gone for NDIRx's grace time are left vacant and
    // their table entries removed; a source that comes back later starts
    // afresh. Only tries the event and table locks; busy, it tries again at the
    // next block.
    void releaseGoneSources();

    // The engine's worker: tops the spare capture tasks up (their threads
    // start here).
    void makeSpareCaptureTasks();
    // The engine's worker: frees the table entries of released sources.
    void freeReleased();
    // Audio thread, capture tasks or a thread holding the tables lock.
    bool isSourceUsedForVideo(const std::string& sourceName) const;

    // Capture tasks kept ready for new sources, for 32 of them: the worker
    // tops them up, and the sources of a larger burst wait for it.
    static constexpr size_t kSpareCaptureTasks = 4;

private:
    // A released source's table entries, on their way to the worker.
    struct Released {
        SourceFrames::node_type frames;
        SourceAudioReady::node_type audioReady;
        SourceIndex::node_type index;
        SourceConnectionCounts::node_type connections;
    };
    // Sources released between two rounds of the worker, at most.
    static constexpr size_t kReleasedCapacity = 64;

    // applySourceAdded() without the count of queued new sources.
    bool addSource(RoutingEvent& event, bool mayStartThreads);
    // Gives the capture tasks one per 8 receiver slots, from the spare ones
    // (and new ones where threads may start), and asks the worker for more.
    void growCaptureTasks(bool mayStartThreads);
    // Makes a new source's slot and table entries; the queuing thread.
    void prepareNewSource(RecvCreation& creation) const;
    // Puts `node` into `table`, or its value in place of the entry there;
    // what is replaced is left in `node`.
    template <class Table> static void install(Table& table, typename Table::node_type& node);

    RoutingTables& _tables;
    EventQueue& _events;
    NDIRx& _rx;
    NDITx& _tx;
    NDISourceFinder& _finder;
    EngineWorker& _worker;
    RoutingListener* _listener; // not owned
    const bool _videoEnabled;
    // Entries of released sources, not yet freed: the audio thread adds to it
    // and the worker empties it, both holding the tables lock.
    std::vector<Released> _released;
    // New sources queued and not yet applied (tables lock).
    size_t _newSourcesQueued = 0;
    // Names the last list change left out; the discovery thread's.
    size_t _sourcesNotOffered = 0;
};
