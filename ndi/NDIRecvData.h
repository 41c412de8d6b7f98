#pragma once

#include "NDIlib.h"

#include <chrono>
#include <cstdint>
#include <string>

// One receiver slot: a source seen, with its receiver and frame-sync while the
// source is used. Slots are never removed while the engine runs: the slot of a
// source gone for a while is left vacant and taken by the next new source.
struct NDIRecvData {
    NDIlib_recv_instance_t receiver = nullptr; // null while closed
    NDIlib_recv_create_v3_t createSettings{};  // source name points at `sourceName`
    NDIlib_framesync_instance_t frameSync = nullptr;
    std::string sourceName;
    bool active = true;                                // the finder lists the source
    int32_t channelCount = -1;                         // -1 unknown or gone, 0 video only, n audio channels
    bool openFailed = false;                           // the last open yielded no handle (logged once)
    bool resetPending = false;                         // close at the next update that can, then reopen
    bool vacant = false;                               // released: no source, waiting for a new one
    std::chrono::steady_clock::time_point goneSince{}; // when the source was first seen gone; zero while active

    NDIRecvData() = default;
    explicit NDIRecvData(std::string name);
    // The create settings point into the slot's own name, so copies re-point them.
    NDIRecvData(const NDIRecvData& other);
    NDIRecvData& operator=(const NDIRecvData& other);
    // Moves take the name's text along, so they allocate and free nothing.
    NDIRecvData(NDIRecvData&& other) noexcept;
    NDIRecvData& operator=(NDIRecvData&& other) noexcept;

    // Points the create settings' source name at this slot's own name text.
    void pointSettingsAtName();

private:
    // Everything but the name, re-pointing the settings at this slot's name.
    void copyState(const NDIRecvData& other);
};
