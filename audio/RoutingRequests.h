#pragma once

#include "audio/EventQueue.h"
#include "audio/RestoredDelays.h"
#include "ndi/RoutingTables.h"
#include "persistence/ChannelMappingDocument.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// Turns the routing changes asked for by the page and by files into routing
// events, after checking them against the engine's limits: a refused request
// is logged and queues nothing. Any thread but the audio thread; each call
// returns at once, and event application carries the change out later.
class RoutingRequests {
public:
    // `sampleRate` and `blockSize` are the running device's, read when a
    // sender is prepared.
    RoutingRequests(EventQueue& events, RoutingTables& tables, RestoredDelays& restoredDelays,
                    const std::atomic<int32_t>& sampleRate, const std::atomic<int32_t>& blockSize, bool videoEnabled);

    // Refuses (log line, false) names longer than EngineLimits::kMaxNameBytes,
    // empty names, more than EngineLimits::kMaxSenderChannels channels and a
    // sender beyond EngineLimits::kMaxSenders, queued ones counted.
    bool addSender(const std::string& name, uint32_t numChannels);
    void removeSender(const std::string& name);
    void addConnection(const std::string& sourceName, uint32_t sourceChannel, const std::string& senderName,
                       uint32_t senderChannel);
    // The sender channel becomes unfed.
    void removeConnection(const std::string& senderName, uint32_t senderChannel);
    void setVideoSource(const std::string& videoSourceName, const std::string& senderName);
    void clearVideoSource(const std::string& senderName);
    // Queues the routing of a parsed file, replacing all senders; false (and
    // nothing queued) when a sender of it is refused.
    bool queueDocument(const ChannelMappingDocument& document);

private:
    // Prepares a sender as addSender does; nothing when refused (logged).
    std::optional<RoutingEvent> makeSenderAdded(const std::string& name, uint32_t numChannels);
    // Moves the sender, its mappings and its video source, once final, into
    // the table entries that applying the event inserts.
    static void prepareSenderNodes(RoutingEvent& event);
    // Gives the event a connection count for `sourceName`, in case the tables
    // hold none when it is applied.
    static void addCountNode(RoutingEvent& event, const std::string& sourceName);

    EventQueue& _events;
    RoutingTables& _tables;
    RestoredDelays& _restoredDelays;
    const std::atomic<int32_t>& _sampleRate;
    const std::atomic<int32_t>& _blockSize;
    const bool _videoEnabled;
};
