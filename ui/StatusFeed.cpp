/*
 * Builds two compact JSON strings, one from the device status plus the runtime text and one keyed
 * by source name from each source's health, and hands each to its own send callback. A QTimer
 * owned by the feed calls send(false) every kInterval, so a message goes out only when its text
 * differs from the last one sent. send(true) forces both out, and start() must be called before
 * the periodic ticks begin.
 */
#include "ui/StatusFeed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <utility>

namespace {

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString stateName(SourceTracker::Health::State state) {
    switch (state) {
    case SourceTracker::Health::State::Receiving:
        return QStringLiteral("receiving");
    case SourceTracker::Health::State::Resampling:
        return QStringLiteral("resampling");
    case SourceTracker::Health::State::Gone:
        return QStringLiteral("gone");
    case SourceTracker::Health::State::Waiting:
        break;
    }
    // Waiting, and any value outside the listed cases, both fall through to "waiting".
    return QStringLiteral("waiting");
}

} // namespace

StatusFeed::StatusFeed(QString runtime, ReadStatus readStatus, ReadHealth readHealth, Send sendStatus, Send sendHealth)
    : _runtime(std::move(runtime)), _readStatus(std::move(readStatus)), _readHealth(std::move(readHealth)),
      _sendStatus(std::move(sendStatus)), _sendHealth(std::move(sendHealth)) {
    _timer.setInterval(kInterval);
    // Using _timer as the context ties the connection to the member's lifetime, so the lambda is
    // disconnected when the feed is destroyed.
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { send(false); });
}

void StatusFeed::start() {
    _timer.start();
}

void StatusFeed::send(bool evenUnchanged) {
    const QString status = statusMessage(_readStatus(), _runtime);
    // Comparing the serialized text catches a change in any field, and the cached copy is updated
    // only when a message is actually sent.
    if (evenUnchanged || status != _lastStatus) {
        _lastStatus = status;
        _sendStatus(status);
    }
    // Health is compared and sent independently of status, so one can go out without the other.
    const QString health = healthMessage(_readHealth());
    if (evenUnchanged || health != _lastHealth) {
        _lastHealth = health;
        _sendHealth(health);
    }
}

QString StatusFeed::statusMessage(const DeviceHost::Status& status, const QString& runtime) {
    return compact(QJsonObject{{QStringLiteral("clock"), QString::fromStdString(status.clock)},
                               {QStringLiteral("runtime"), runtime},
                               {QStringLiteral("lateBlocks"), status.lateBlocks}});
}

QString StatusFeed::healthMessage(const std::vector<SourceTracker::Health>& sources) {
    QJsonObject message;
    for (const SourceTracker::Health& source : sources) {
        // QJsonObject::insert replaces an existing key, so if two sources share a name, the later
        // one in the vector wins.
        message.insert(QString::fromUtf8(source.name.data(), qsizetype(source.name.size())),
                       QJsonObject{{QStringLiteral("state"), stateName(source.state)},
                                   {QStringLiteral("sampleRate"),
                                    source.sampleRate > 0 ? QJsonValue(source.sampleRate) : QJsonValue()},
                                   {QStringLiteral("channels"), source.channels}});
    }
    return compact(message);
}
