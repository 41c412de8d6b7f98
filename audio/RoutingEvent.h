#pragma once

#include "audio/RecvCreation.h"
#include "ndi/RoutingTables.h"
#include "ndi/SenderCreation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One queued routing change, applied by the audio thread at the end of a block.
// Applying a sender's event allocates and frees nothing: the queuing thread
// makes the table entries it adds, and what it takes out of the tables stays
// in the event, which is freed off the audio thread.
struct RoutingEvent {
    enum Kind : uint32_t {
        SOURCE_REMOVED = 0,
        SOURCE_ADDED = 1,
        SENDER_REMOVED = 2,
        SENDER_ADDED = 3,
        SOURCE_CHANNELS_CHANGED = 4,
        CONNECTION_SET = 5,
        VIDEO_SOURCE_SET = 6,
        SENDERS_CLEARED = 7,
        MAPPINGS_APPLIED = 8,
        // Removes a sender's video source; queued so that it keeps its place
        // among the same thread's other changes.
        VIDEO_SOURCE_CLEARED = 9,
    };

    bool isSourceEvent() const;
    // The one sender the event changes; null for source events and for the
    // events of a load, which change every sender.
    const std::string* changedSender() const;
    bool changesEverySender() const;

    uint32_t kind = SOURCE_REMOVED;
    std::string name;
    std::unique_ptr<RecvCreation> recvCreation;     // SOURCE_ADDED only
    std::unique_ptr<SenderCreation> senderCreation; // SENDER_ADDED only
    uint32_t count = 0;                             // SOURCE_CHANNELS_CHANGED
    std::string sourceName;
    std::string senderName;
    uint32_t sourceChannel = 0;
    uint32_t senderChannel = 0;

    // Before the event is applied: the entries it adds (a sender's three for
    // SENDER_ADDED, made from its senderCreation; the video source for
    // VIDEO_SOURCE_SET). Once applied: the entries it took out of the tables.
    SenderTable::node_type senderNode;
    SenderChannelMappings::node_type mappingsNode;
    SenderVideoSources::node_type videoNode;
    // Connection counts of the sources the event connects, for those the
    // tables do not hold yet; what is not needed stays here.
    std::vector<SourceConnectionCounts::node_type> countNodes;
    // SENDERS_CLEARED, once applied: the tables it emptied.
    SenderTable clearedSenders;
    SenderChannelMappings clearedMappings;
    SenderVideoSources clearedVideoSources;
};
