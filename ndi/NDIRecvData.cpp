/*
 * Receiver slots keep their create settings pointing at the slot's own name string. Every
 * constructor and assignment ends by re-pointing them, because a copied settings struct would
 * otherwise still point into another slot's string.
 */
#include "ndi/NDIRecvData.h"

#include "ndi/NDIRuntime.h"

#include <utility>

NDIRecvData::NDIRecvData(std::string name) : sourceName(std::move(name)) {
    createSettings.color_format = NDIRuntime::active().passThroughColourFormat();
    createSettings.bandwidth = NDIlib_recv_bandwidth_highest;
    createSettings.allow_video_fields = true;
    createSettings.p_ndi_recv_name = nullptr;
    createSettings.source_to_connect_to.p_url_address = nullptr;
    pointSettingsAtName();
}

NDIRecvData::NDIRecvData(const NDIRecvData& other) {
    *this = other;
}

NDIRecvData& NDIRecvData::operator=(const NDIRecvData& other) {
    sourceName = other.sourceName;
    copyState(other);
    return *this;
}

NDIRecvData::NDIRecvData(NDIRecvData&& other) noexcept {
    *this = std::move(other);
}

NDIRecvData& NDIRecvData::operator=(NDIRecvData&& other) noexcept {
    // The swap hands this slot's old name buffer to other, so other must be re-pointed at it
    // before its settings are used again.
    sourceName.swap(other.sourceName);
    other.pointSettingsAtName();
    copyState(other);
    return *this;
}

void NDIRecvData::copyState(const NDIRecvData& other) {
    receiver = other.receiver;
    createSettings = other.createSettings;
    frameSync = other.frameSync;
    active = other.active;
    channelCount = other.channelCount;
    openFailed = other.openFailed;
    resetPending = other.resetPending;
    vacant = other.vacant;
    goneSince = other.goneSince;
    // Copying createSettings wholesale brings other's name pointer along, and this call replaces
    // it with this slot's own.
    pointSettingsAtName();
}

void NDIRecvData::pointSettingsAtName() {
    createSettings.source_to_connect_to.p_ndi_name = sourceName.c_str();
}
