#pragma once

#include "core/BlockTask.h"
#include "core/ChannelMapping.h"
#include "ndi/FramesContainer.h"
#include "ndi/NDIRecvData.h"
#include "ndi/Sender.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The routing tables that the controller owns and the engines point into.
// Per-sender tables are ordered by name so that files and reports list senders
// in a stable order.
using SenderTable = std::map<std::string, Sender>;
using SenderChannelMappings = std::map<std::string, std::vector<ChannelMapping>>;
using SenderVideoSources = std::map<std::string, std::string>;

struct SourceIndexEntry {
    bool present = false;
    int64_t index = -1;     // slot in the receiver list
    int32_t sampleRate = 0; // the source's own, as last probed; 0 unknown
};
using SourceIndex = std::unordered_map<std::string, SourceIndexEntry>;
using SourceConnectionCounts = std::unordered_map<std::string, int32_t>;
using RecvDataList = std::vector<NDIRecvData>; // one slot per source ever seen, never shrinks
using SourceFrames = std::unordered_map<std::string, std::unique_ptr<FramesContainer>>;
using SourceAudioReady = std::unordered_map<std::string, bool>;
// One handle per group of 8 receiver slots; the workers persist between blocks.
using CaptureTasks = std::vector<BlockTask>;

// Every routing table, with the one lock that guards them.
//
// Access: only event application (the audio thread) changes a table's
// structure, holding `mutex`; the audio thread and the capture tasks read
// without it. Every other thread holds `mutex` while it looks anything up,
// briefly, and never changes a table's structure.
struct RoutingTables {
    SenderTable senders;
    SenderChannelMappings senderChannelMappings;
    SenderVideoSources senderVideoSources;
    SourceConnectionCounts sourceConnectionCounts;
    SourceIndex sourceIndex;
    RecvDataList ndiRecvDataList;
    SourceFrames sourceFrames;
    SourceAudioReady sourceAudioReady;
    CaptureTasks captureTasks;
    CaptureTasks spareCaptureTasks; // made by the engine's worker, taken by event application
    mutable std::mutex mutex;
};
