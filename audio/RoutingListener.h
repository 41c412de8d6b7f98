#pragma once

#include "ndi/RoutingTables.h"

#include <string>

// What the engine reports; implemented by the bridge. Each call says on which
// thread it arrives.
struct RoutingListener {
    // The whole routing after a mapping file was applied. The engine's worker
    // thread (or the thread that starts the device, or shutdown), with the
    // tables locked: do not call back into the engine from here.
    virtual void sendersChanged(const SenderChannelMappings& senderChannelMappings,
                                SenderVideoSources& senderVideoSources) = 0;
    // A source appeared (channelCount -1 while unknown). Discovery thread.
    virtual void sourceAdded(const std::string& name, int channelCount) = 0;
    // A source is no longer listed. Discovery thread.
    virtual void sourceRemoved(const std::string& name) = 0;
    // A source's channel count changed (-1 none, 0 video only). Discovery thread.
    virtual void sourceChannelsChanged(const std::string& name, int channelCount) = 0;
    // A delay restored from a file was applied to a sender. Start-gate thread,
    // the engine's worker thread or the device-start thread.
    virtual void senderDelayChanged(const std::string& senderName, int delayMs) = 0;

protected:
    ~RoutingListener() = default;
};
