#include "ui/QMLWrapper.h"

#include "core/EngineLimits.h"

#include "ndi/NDIRuntime.h"

#include <QDebug>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaType>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {
const QString kVideoChannel = QStringLiteral("Video");
const std::string kMonitorName = "Monitor";
// How much of a refused sender's name its message quotes.
constexpr qsizetype kQuotedNameLength = 80;
// The page may start receiving and sending this long after it announced itself.
constexpr std::chrono::milliseconds kStartGateDelay{2000};

QString toQString(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString serialise(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString serialise(const QJsonArray& array) {
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonObject audioConnection(const QString& senderName, qint64 senderChannel, const QString& sourceName,
                            qint64 sourceChannel) {
    return QJsonObject{{QStringLiteral("senderChannel"), senderChannel},
                       {QStringLiteral("senderName"), senderName},
                       {QStringLiteral("sourceChannel"), sourceChannel},
                       {QStringLiteral("sourceName"), sourceName}};
}

QJsonObject videoConnection(const QString& senderName, const QString& sourceName) {
    return QJsonObject{{QStringLiteral("senderChannel"), kVideoChannel},
                       {QStringLiteral("senderName"), senderName},
                       {QStringLiteral("sourceChannel"), kVideoChannel},
                       {QStringLiteral("sourceName"), sourceName}};
}

// Adds one sender to the senders message and its routed channels, then its
// video ("Monitor" carries none), to the connections message.
void addSender(QJsonObject& senders, QJsonArray& connections, const std::string& name,
               const std::vector<ChannelMapping>& mappings, const std::string& videoSource) {
    const QString senderName = toQString(name);
    senders.insert(senderName, qint64(mappings.size()));
    for (std::size_t channel = 0; channel < mappings.size(); ++channel) {
        const ChannelMapping& mapping = mappings[channel];
        if (mapping.sourceChannel != ChannelMapping::kUnconnected)
            connections.append(
                audioConnection(senderName, qint64(channel), toQString(mapping.sourceName), mapping.sourceChannel));
    }
    if (name != kMonitorName && !videoSource.empty())
        connections.append(videoConnection(senderName, toQString(videoSource)));
}

// Page channel numbers are counted from 0; a negative one is a fault of the page.
bool validChannels(const char* slot, int sourceChannel, int senderChannel) {
    if (sourceChannel >= 0 && senderChannel >= 0)
        return true;
    qWarning() << slot << "ignored: negative channel" << sourceChannel << senderChannel;
    return false;
}
} // namespace

QMLWrapper::QMLWrapper() {
    publishWithEmptyStore();
    audioController = std::make_unique<AudioController>(this);
    startStatusFeed();
}

QMLWrapper::QMLWrapper(std::unique_ptr<VirtualAudioDevice> clock) {
    publishWithEmptyStore();
    audioController = std::make_unique<AudioController>(this, std::move(clock));
    startStatusFeed();
}

void QMLWrapper::startStatusFeed() {
    statusFeed = std::make_unique<StatusFeed>(
        ndiRuntime, [this] { return audioController->clockStatus(); },
        [this] { return audioController->sourceHealth(); },
        [this](const QString& status) { emit statusUpdated(status); },
        [this](const QString& health) { emit sourceHealthUpdated(health); });
    statusFeed->start();
}

void QMLWrapper::publishWithEmptyStore() {
    qRegisterMetaType<WebUIControllerWebChannel*>("QQmlWebChannel*");
    webUIControllerWebChannel.registerObject(QStringLiteral("qmlWrapper"), &pageApi);
    productVersion = QStringLiteral("1.5.2");
    const NDIRuntime& runtime = NDIRuntime::active();
    ndiLibVersion = versionNumber(runtime.calls().version());
    ndiRuntime = QString::fromStdString(runtime.description());
    sourcesObject = std::make_unique<QJsonObject>();
}

QMLWrapper::~QMLWrapper() {
    // The feed reads the engine.
    statusFeed.reset();
    // The engine's threads report here until it is gone.
    audioController.reset();
    sourcesObject.reset();
}

QString QMLWrapper::versionNumber(const char* runtimeVersion) {
    const QStringList words = QString::fromUtf8(runtimeVersion ? runtimeVersion : "").split(QLatin1Char(' '));
    return words.last();
}

void QMLWrapper::connectionAdded(QString sourceName, int sourceChannel, QString senderName, int senderChannel) {
    if (!validChannels("connectionAdded", sourceChannel, senderChannel))
        return;
    audioController->addConnection(sourceName.toStdString(), uint32_t(sourceChannel), senderName.toStdString(),
                                   uint32_t(senderChannel));
}

void QMLWrapper::connectionRemoved(QString sourceName, int sourceChannel, QString senderName, int senderChannel) {
    if (!validChannels("connectionRemoved", sourceChannel, senderChannel))
        return;
    audioController->removeConnection(sourceName.toStdString(), uint32_t(sourceChannel), senderName.toStdString(),
                                      uint32_t(senderChannel));
}

void QMLWrapper::videoConnectionAdded(QString sourceName, QString senderName) {
    qInfo().noquote() << "conn added: " + sourceName + "<->" + senderName;
    audioController->setVideoSource(sourceName.toStdString(), senderName.toStdString());
}

void QMLWrapper::videoConnectionRemoved(QString sourceName, QString senderName) {
    qInfo().noquote() << "conn removed: " + sourceName + "<->" + senderName;
    audioController->clearVideoSource(senderName.toStdString());
}

void QMLWrapper::setAVDelay(QString senderName, int delay) {
    audioController->setAVDelay(senderName.toStdString(), delay);
}

void QMLWrapper::console(QString msg) {
    qDebug() << msg;
}

void QMLWrapper::uiReady() {
    qDebug() << "uiReady";
    // Taken before storeMutex: the engine reports sources holding its tables.
    const std::vector<AudioController::SenderState> routing = audioController->routingSnapshot();
    {
        std::lock_guard lock(storeMutex);
        emit sourcesUpdated(serialise(*sourcesObject));
    }
    sendRouting(routing);
    // A delay still waiting for the start gate is not in effect yet; the gate
    // reports it when it applies it.
    if (audioController->_processingStarted) {
        for (const AudioController::SenderState& sender : routing) {
            if (sender.name != kMonitorName)
                senderDelayChanged(sender.name, sender.delayMs);
        }
    }
    statusFeed->send(true);
    audioController->openStartGateAfter(kStartGateDelay);
}

void QMLWrapper::senderAdded(QString senderName, int numChannels) {
    // The engine refuses these too, but only with a log line: the page is told here.
    if (numChannels < 0 || uint32_t(numChannels) > EngineLimits::kMaxSenderChannels) {
        refuseSender(senderName, QStringLiteral("a sender has 0 to %1 audio channels, not %2")
                                     .arg(EngineLimits::kMaxSenderChannels)
                                     .arg(numChannels));
        return;
    }
    const std::string name = senderName.toStdString();
    if (name.empty() || name.size() > EngineLimits::kMaxNameBytes) {
        refuseSender(senderName, QStringLiteral("a sender name has 1 to %1 bytes, not %2")
                                     .arg(EngineLimits::kMaxNameBytes)
                                     .arg(name.size()));
        return;
    }
    // Without a sound card "Monitor" would play nowhere, and the page offers no
    // way to remove it.
    if (name == kMonitorName && !audioController->playsOnSoundDevice()) {
        refuseSender(senderName, QStringLiteral("\"Monitor\" plays on the sound card, and no sound card is in use"));
        return;
    }
    // Name and count are checked above: the engine refuses only a sender beyond
    // its limit (replacing one adds none; queued ones count).
    if (!audioController->addSender(name, uint32_t(numChannels))) {
        refuseSender(
            senderName,
            QStringLiteral("there are already %1 senders, the most there can be").arg(EngineLimits::kMaxSenders));
    }
}

void QMLWrapper::refuseSender(const QString& senderName, const QString& reason) {
    // A name may be long and come from anywhere: the message quotes at most a line of it.
    const QString message =
        QStringLiteral("Cannot add sender \"%1\": %2").arg(senderName.left(kQuotedNameLength), reason);
    qWarning().noquote() << message;
    emit senderRefused(senderName, message);
}

void QMLWrapper::senderRemoved(QString senderName) {
    qInfo() << "senderRemoved" << senderName;
    audioController->removeSender(senderName.toStdString());
}

void QMLWrapper::loadFileButtonPressed() {
    const QString path =
        QFileDialog::getOpenFileName(nullptr, tr("Open File"), tr("/home"), tr("Config file (*.zelkac)"));
    if (path.isEmpty()) {
        qWarning("File path is empty");
        return;
    }
    std::string error;
    if (!audioController->loadChannelMappings(path.toStdString(), &error)) {
        // The engine has logged it; the page says it where the user looks.
        emit loadFailed(QStringLiteral("Cannot load \"%1\": %2").arg(path, toQString(error)));
        return;
    }
    emit loadStarted(QStringLiteral("Loading \"%1\"...").arg(path));
}

void QMLWrapper::saveFileButtonPressed() {
    const std::string path = audioController->currentMappingsPath();
    std::string error;
    if (!audioController->saveChannelMappings(path, &error)) {
        reportSaveFailure(path, error);
        return;
    }
    qInfo() << "Saved to" << toQString(path);
    emit saved(QStringLiteral("Saved to \"%1\"").arg(toQString(path)));
}

void QMLWrapper::saveAsFileButtonPressed() {
    const QString path =
        QFileDialog::getSaveFileName(nullptr, tr("Open File"), tr("/home"), tr("Config file (*.zelkac)"));
    if (path.isEmpty())
        return;
    const std::string chosen = path.toStdString();
    std::string error;
    if (!audioController->saveChannelMappings(chosen, &error)) {
        reportSaveFailure(chosen, error);
        return;
    }
    audioController->setCurrentMappingsPath(chosen);
    emit saved(QStringLiteral("Saved to \"%1\"").arg(path));
}

void QMLWrapper::reportSaveFailure(const std::string& path, const std::string& reason) {
    const QString message = QStringLiteral("Cannot save \"%1\": %2").arg(toQString(path), toQString(reason));
    qWarning().noquote() << message;
    emit saveFailed(message);
}

void QMLWrapper::sendersChanged(const SenderChannelMappings&, SenderVideoSources&) {
    // The engine's thread only asks, once until the GUI thread answers; the
    // messages are built there from the engine's routing as it is then.
    if (routingMessageAsked.exchange(true))
        return;
    QMetaObject::invokeMethod(this, "sendEngineRouting", Qt::QueuedConnection);
}

void QMLWrapper::sendEngineRouting() {
    routingMessageAsked.store(false);
    if (audioController)
        sendRouting(audioController->routingSnapshot());
}

void QMLWrapper::sendRouting(const std::vector<AudioController::SenderState>& routing) {
    QJsonObject senders;
    QJsonArray connections;
    for (const AudioController::SenderState& sender : routing)
        addSender(senders, connections, sender.name, sender.mappings, sender.videoSource);
    emit sendersUpdated(serialise(senders));
    emit connectionsUpdated(serialise(connections));
}

void QMLWrapper::sourceAdded(const std::string& name, int channelCount) {
    updateSource(name, channelCount);
}

void QMLWrapper::sourceRemoved(const std::string& name) {
    updateSource(name, std::nullopt);
}

void QMLWrapper::sourceChannelsChanged(const std::string& name, int channelCount) {
    updateSource(name, channelCount);
}

void QMLWrapper::senderDelayChanged(const std::string& senderName, int delayMs) {
    const QJsonObject message{{QStringLiteral("senderDelay"), delayMs},
                              {QStringLiteral("senderName"), toQString(senderName)}};
    emit setAVDelaySignal(serialise(message));
}

void QMLWrapper::updateSource(const std::string& name, std::optional<int> channelCount) {
    const QString sourceName = toQString(name);
    std::lock_guard lock(storeMutex);
    if (channelCount)
        sourcesObject->insert(sourceName, *channelCount);
    else
        sourcesObject->remove(sourceName);
    // Hundreds of sources found at once make one message, not hundreds of
    // ever longer ones, and no JSON is built on the reporting thread.
    if (!sourcesMessageAsked) {
        sourcesMessageAsked = true;
        QMetaObject::invokeMethod(this, "sendSources", Qt::QueuedConnection);
    }
}

void QMLWrapper::sendSources() {
    QString text;
    {
        std::lock_guard lock(storeMutex);
        sourcesMessageAsked = false;
        text = serialise(*sourcesObject);
    }
    emit sourcesUpdated(text);
}

void QMLWrapper::meteredItemsChanged(QString itemsJson) {
    meterFeed.setShownItems(itemsJson);
}
