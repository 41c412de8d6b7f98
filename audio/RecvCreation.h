#pragma once

#include "ndi/FramesContainer.h"
#include "ndi/NDIRecvData.h"
#include "ndi/RoutingTables.h"

#include <memory>
#include <string>

// A source being added: the slot and the table entries that SOURCE_ADDED
// installs, made on the queuing thread (a new source's only), so that
// applying it allocates nothing. What it replaces stays here, to be freed with
// the event off the audio thread.
struct RecvCreation {
    std::string name;
    bool reuse = false; // the source returns to its existing slot
    const bool* videoEnabled = nullptr;
    NDIRecvData recvData;
    SourceFrames::node_type frames; // holds the source's container
    SourceAudioReady::node_type audioReady;
    SourceIndex::node_type index;
    SourceConnectionCounts::node_type connections;
};
