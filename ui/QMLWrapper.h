#pragma once

#include "audio/AudioController.h"
#include "ui/MeterFeed.h"
#include "ui/PageApi.h"
#include "ui/StatusFeed.h"
#include "ui/WebUIControllerWebChannel.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The one object through which the routing page and the engine talk. The page
// reaches it only through its PageApi, published on the web channel as
// "qmlWrapper"; QML gets the channel from this object's property. The slots run
// on the GUI thread. The engine reports to it as its AudioController::Listener
// (engine threads); each report becomes a JSON text signal, which the page's
// API sends on and the channel queues to the GUI thread. Source reports are
// coalesced: the sources message is built on the GUI thread, once for a burst.
//
// The routing that uiReady replays to a page is the engine's own (its
// routingSnapshot), so a link the engine refused or a removed sender's links
// are never shown again, and delays are. The sources are not in the engine's
// tables: the bridge keeps the last reported ones (the store). Every read and
// write of the store holds `storeMutex`. The engine is never called while it is
// held: the engine reports while holding its own locks, so the other order
// could deadlock.
class QMLWrapper : public QObject, public AudioController::Listener {
    Q_OBJECT
    // For QML, which hands the channel to the web view.
    Q_PROPERTY(WebUIControllerWebChannel* webUIControllerWebChannel READ channel CONSTANT)

public:
    // Creates the engine, which opens the audio device and sets up the routing.
    QMLWrapper();
    // Same, with the engine clocked by `clock` instead of a sound device.
    explicit QMLWrapper(std::unique_ptr<VirtualAudioDevice> clock);
    // Stops the engine (it writes the routing to the default file) before the
    // store goes.
    ~QMLWrapper() override;

    QMLWrapper(const QMLWrapper&) = delete;
    QMLWrapper& operator=(const QMLWrapper&) = delete;

    WebUIControllerWebChannel* channel() { return &webUIControllerWebChannel; }
    // What the page sees of this object.
    PageApi& page() { return pageApi; }
    QString version() const { return productVersion; }
    QString ndiVersion() const { return ndiLibVersion; }
    // The NDI runtime in use: version text, library path or "built-in", and
    // "advanced" or "standard".
    QString runtimeDescription() const { return ndiRuntime; }
    QString title() const { return QStringLiteral("Quorvane"); }

    // The engine, for inspection (its routingSnapshot).
    const AudioController& audioEngine() const { return *audioController; }

    // The last word of an NDI runtime version text (empty for an absent text).
    static QString versionNumber(const char* runtimeVersion);

signals:
    void sourcesUpdated(QString sourcesJson);
    void sendersUpdated(QString sendersJson);
    void connectionsUpdated(QString connectionsJson);
    void setAVDelaySignal(QString senderDelay);
    // A save could not write its file; the text names the file and the reason.
    void saveFailed(QString message);
    // A load refused its file (unreadable, not a routing, too large); the
    // routing is unchanged. The text names the file and the reason.
    void loadFailed(QString message);
    // A sender was not added; the text says why.
    void senderRefused(QString senderName, QString message);
    // The peaks of the channels the page shows, 15 times a second (see MeterFeed).
    void levelsUpdated(QString levelsJson);
    // The status line and the sources' health, when they change (see StatusFeed).
    void statusUpdated(QString statusJson);
    void sourceHealthUpdated(QString healthJson);
    // A save wrote its file; the text names it.
    void saved(QString message);
    // A load took its file and applies its routing; the next senders message ends it.
    void loadStarted(QString message);

public slots:
    void connectionAdded(QString sourceName, int sourceChannel, QString senderName, int senderChannel);
    void connectionRemoved(QString sourceName, int sourceChannel, QString senderName, int senderChannel);
    void videoConnectionAdded(QString sourceName, QString senderName);
    void videoConnectionRemoved(QString sourceName, QString senderName);
    void setAVDelay(QString senderName, int delay);
    void console(QString msg);
    // Replays the sources and the engine's senders and connections, and its
    // delays once the start gate is open (until then the gate reports the
    // delays of the file as it applies them); then lets the engine start
    // receiving and sending two seconds later.
    void uiReady();
    // Refuses, with senderRefused and a log line, a count outside 0 to
    // EngineLimits::kMaxSenderChannels, an empty or too long name, and a new
    // sender beyond EngineLimits::kMaxSenders.
    void senderAdded(QString senderName, int numChannels);
    void senderRemoved(QString senderName);
    void loadFileButtonPressed();
    void saveFileButtonPressed();
    void saveAsFileButtonPressed();
    // The items whose channels the page shows now, for the level meters.
    void meteredItemsChanged(QString itemsJson);

public:
    // AudioController::Listener; each runs on the reporting engine thread.
    void sendersChanged(const SenderChannelMappings& senderChannelMappings,
                        SenderVideoSources& senderVideoSources) override;           // audio thread
    void sourceAdded(const std::string& name, int channelCount) override;           // discovery task
    void sourceRemoved(const std::string& name) override;                           // discovery task
    void sourceChannelsChanged(const std::string& name, int channelCount) override; // audio or discovery
    void senderDelayChanged(const std::string& senderName, int delayMs) override;   // delay task

private:
    // Publishes the page's API on the channel, reads the versions, creates the empty store.
    void publishWithEmptyStore();
    // Once the engine exists: the page hears how it is doing.
    void startStatusFeed();
    // Sets a source's count, or removes it when `channelCount` is empty, and
    // asks the GUI thread for a sources message unless one is asked for already.
    // Any thread.
    void updateSource(const std::string& name, std::optional<int> channelCount);
    // GUI thread: sends the sources message with the store as it is now.
    // Other threads queue it by name: a call queued by name shares no slot
    // object with the GUI thread (whose reference counting happens inside Qt,
    // where ThreadSanitizer cannot see it).
    Q_INVOKABLE void sendSources();
    // GUI thread: sends the engine's routing as it is now; queued by name too.
    Q_INVOKABLE void sendEngineRouting();
    // GUI thread: sends the senders and connections messages of `routing`.
    void sendRouting(const std::vector<AudioController::SenderState>& routing);
    void reportSaveFailure(const std::string& path, const std::string& reason);
    void refuseSender(const QString& senderName, const QString& reason);

    // The page's API goes after the channel that publishes it.
    PageApi pageApi{*this};
    WebUIControllerWebChannel webUIControllerWebChannel;
    QString productVersion;
    QString ndiLibVersion;
    QString ndiRuntime;
    std::unique_ptr<AudioController> audioController;
    MeterFeed meterFeed{[this](const std::vector<std::string>& sources, const std::vector<std::string>& senders) {
                            return audioController != nullptr ? audioController->takeLevels(sources, senders)
                                                              : LevelMeters::Levels{};
                        },
                        [this](const QString& levels) {
                            emit levelsUpdated(levels);
                        }};
    // Made once the engine exists (it reads it).
    std::unique_ptr<StatusFeed> statusFeed;
    std::unique_ptr<QJsonObject> sourcesObject;
    bool sourcesMessageAsked = false;             // a sendSources() is queued; under storeMutex
    std::atomic<bool> routingMessageAsked{false}; // a sendRouting() is queued
    std::mutex storeMutex;
};
