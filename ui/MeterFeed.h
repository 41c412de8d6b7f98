#pragma once

#include "audio/LevelMeters.h"

#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Feeds the page's level meters: keeps the items whose channels the page
// shows (the page's word, checked) and, while there are any, sends 15 times
// a second one message with the peaks of all their channels since the last one,
// in dBFS: {"sources": {name: [dB, ...]}, "senders": {name: [dB, ...]}}.
// Nothing is sent while the page shows no channel. GUI thread.
class MeterFeed {
public:
    using Read = std::function<LevelMeters::Levels(const std::vector<std::string>& sources,
                                                   const std::vector<std::string>& senders)>;
    using Send = std::function<void(const QString& levelsJson)>;

    // 15 a second: meters that read as moving, and no more frames for the
    // window to present than that.
    static constexpr std::chrono::milliseconds kInterval{66};
    // Silence, and anything quieter, is sent as this.
    static constexpr double kFloorDb = -120.0;
    // Above full scale a sample can be anything; the meters need no more.
    static constexpr double kCeilingDb = 30.0;

    MeterFeed(Read read, Send send);

    // The page's list of shown items, {"sources": [names], "senders": [names]}.
    // Text that is not such a list, or lists more items or longer names than
    // the engine can hold, is refused with a log line and changes nothing.
    void setShownItems(const QString& itemsJson);
    // Sends one message now (the timer's work).
    void sendLevels();

    static double decibels(float peak);

private:
    Read _read;
    Send _send;
    QTimer _timer;
    std::vector<std::string> _sources;
    std::vector<std::string> _senders;
};
