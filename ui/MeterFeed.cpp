/*
 * Takes the page's list of shown sources and senders, checks it and keeps it, and while that list
 * holds any name a timer calls sendLevels every kInterval. sendLevels asks _read for the peaks of
 * exactly those names and hands _send one compact JSON object mapping each name to its channels'
 * levels in decibels. setShownItems is the only writer of _sources, _senders and the timer's
 * running state; sendLevels only reads the lists.
 */
#include "ui/MeterFeed.h"

#include "core/EngineLimits.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// The longest list the page can have reason to send: every source and sender
// at the longest name, each character escaped.
constexpr qsizetype kMaxItemsText =
    qsizetype((EngineLimits::kMaxSources + EngineLimits::kMaxSenders) * (EngineLimits::kMaxNameBytes * 6 + 8) + 64);

// Yields an empty list for an absent key, so the page may omit either list; nullopt for a
// non-array, more than limit entries, or any entry that is not a non-empty string of at most
// kMaxNameBytes UTF-8 bytes. One bad entry refuses the whole list.
std::optional<std::vector<std::string>> names(const QJsonValue& value, std::size_t limit) {
    if (value.isUndefined()) {
        return std::vector<std::string>{};
    }
    if (!value.isArray() || std::size_t(value.toArray().size()) > limit) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    for (const QJsonValue& entry : value.toArray()) {
        const QByteArray name = entry.toString().toUtf8();
        if (!entry.isString() || name.isEmpty() || std::size_t(name.size()) > EngineLimits::kMaxNameBytes) {
            return std::nullopt;
        }
        result.emplace_back(name.constData(), std::size_t(name.size()));
    }
    return result;
}

// Each item becomes its name mapped to its peaks in dB, in the order of item.peaks; a name
// inserted twice keeps the later item.
QJsonObject byName(const std::vector<LevelMeters::Item>& items) {
    QJsonObject object;
    for (const LevelMeters::Item& item : items) {
        QJsonArray levels;
        for (const float peak : item.peaks) {
            levels.append(MeterFeed::decibels(peak));
        }
        object.insert(QString::fromUtf8(item.name.data(), qsizetype(item.name.size())), levels);
    }
    return object;
}

} // namespace

MeterFeed::MeterFeed(Read read, Send send) : _read(std::move(read)), _send(std::move(send)) {
    _timer.setInterval(kInterval);
    // The timer is the connection's context, so the callback goes with it; the timer starts only
    // in setShownItems.
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { sendLevels(); });
}

void MeterFeed::setShownItems(const QString& itemsJson) {
    const auto refuse = [](const char* why) {
        qWarning() << "Level meters: the page's list of shown items" << why;
    };
    // Checked before parsing, so an oversized text is never parsed; the length is counted in
    // UTF-16 units.
    if (itemsJson.size() > kMaxItemsText) {
        refuse("is too long; ignored");
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(itemsJson.toUtf8());
    if (!document.isObject()) {
        refuse("is not a JSON object; ignored");
        return;
    }
    const auto sources = names(document.object().value(QStringLiteral("sources")), EngineLimits::kMaxSources);
    const auto senders = names(document.object().value(QStringLiteral("senders")), EngineLimits::kMaxSenders);
    // The lists are assigned only when both pass, so a refusal leaves the earlier list in force.
    if (!sources || !senders) {
        refuse("holds something other than lists of names within the engine's bounds; ignored");
        return;
    }
    _sources = std::move(*sources);
    _senders = std::move(*senders);
    if (_sources.empty() && _senders.empty()) {
        _timer.stop();
    } else if (!_timer.isActive()) {
        _timer.start();
    }
}

void MeterFeed::sendLevels() {
    // Guards a direct call; the timer does not run with both lists empty.
    if (_sources.empty() && _senders.empty()) {
        return;
    }
    const LevelMeters::Levels levels = _read(_sources, _senders);
    const QJsonObject message{{QStringLiteral("sources"), byName(levels.sources)},
                              {QStringLiteral("senders"), byName(levels.senders)}};
    _send(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

double MeterFeed::decibels(float peak) {
    if (std::isnan(peak) || peak <= 0.0f) {
        return kFloorDb;
    }
    // Example: peak 0.5 gives -6.0206 dB, rounded to -6.0; 1e-7 gives -140, clamped to -120; 100
    // gives 40, clamped to 30. Negative infinity was already caught above as not above 0.
    const double db = std::isinf(peak) ? kCeilingDb : 20.0 * std::log10(double(peak));
    // Tenths of a decibel are all a meter can show.
    return std::clamp(std::round(db * 10.0) / 10.0, kFloorDb, kCeilingDb);
}
