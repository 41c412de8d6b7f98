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

// Follows the sources on the network: turns what discovery finds into source
// events and reports, gives each source a receiver slot and a container when
// its event is applied, and releases the slots of sources gone for good.
// Works on the routing tables (see RoutingTables for how they are accessed).
class SourceTracker {
public:
    SourceTracker(RoutingTables& tables, EventQueue& events, NDIRx& rx, NDITx& tx, NDISourceFinder& finder,
                  EngineWorker& worker, RoutingListener* listener, bool videoEnabled);

    // Discovery thread: queues an event for each source that came or went,
    // then reports them.
    void sourcesChanged(const std::set<std::string>& sources);
    // Discovery thread: reports the count of a listed source, then queues it
    // for the tables.
    void channelCountChanged(const std::string& name, int32_t count);

    // Event application (audio thread, tables locked).
    void applySourceAdded(RoutingEvent& event);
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
    // Audio thread, capture tasks or a thread holding the tables lock.
    bool isSourceUsedForVideo(const std::string& sourceName) const;

    // Capture tasks kept ready for new sources: a burst's first 32 new sources
    // start no thread on the audio thread, and the worker tops them up.
    static constexpr size_t kSpareCaptureTasks = 4;

private:
    // Gives the capture tasks one per 8 receiver slots; taken from the spare
    // ones while there are, so that a block starts no thread.
    void growCaptureTasks();

    RoutingTables& _tables;
    EventQueue& _events;
    NDIRx& _rx;
    NDITx& _tx;
    NDISourceFinder& _finder;
    EngineWorker& _worker;
    RoutingListener* _listener; // not owned
    const bool _videoEnabled;
};
