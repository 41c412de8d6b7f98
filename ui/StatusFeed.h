#pragma once

#include "audio/DeviceHost.h"
#include "audio/SourceTracker.h"

#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <vector>

// Tells the page how the engine is doing, once a second and each message only
// when its text changed: the status line, {"clock": ..., "runtime": ...,
// "lateBlocks": n} (-1: the device does not count them), and the sources'
// health, {name: {"state": "receiving" | "waiting" | "resampling" | "gone",
// "sampleRate": hz or null, "channels": n}}. GUI thread.
class StatusFeed {
public:
    using ReadStatus = std::function<DeviceHost::Status()>;
    using ReadHealth = std::function<std::vector<SourceTracker::Health>()>;
    using Send = std::function<void(const QString& json)>;

    static constexpr std::chrono::milliseconds kInterval{1000};

    StatusFeed(QString runtime, ReadStatus readStatus, ReadHealth readHealth, Send sendStatus, Send sendHealth);

    // Starts the once-a-second messages.
    void start();
    // Sends both messages now; `evenUnchanged` for a page that has just
    // connected and knows nothing yet.
    void send(bool evenUnchanged);

    static QString statusMessage(const DeviceHost::Status& status, const QString& runtime);
    static QString healthMessage(const std::vector<SourceTracker::Health>& sources);

private:
    QString _runtime;
    ReadStatus _readStatus;
    ReadHealth _readHealth;
    Send _sendStatus;
    Send _sendHealth;
    QTimer _timer;
    QString _lastStatus;
    QString _lastHealth;
};
