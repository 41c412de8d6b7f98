/*
 * Relays between the page and the bridge and adds nothing of its own: the constructor re-emits
 * each of the bridge's twelve page-bound signals as this object's signal of the same name, the
 * property getters return the bridge's texts, and each slot hands the page's request to the
 * bridge's method of the same name with its arguments unchanged. All checking happens in the
 * bridge; nothing here refuses a request.
 */
#include "ui/PageApi.h"

#include "ui/QMLWrapper.h"

// Only stores the reference and connects: the bridge builds this object as its first member,
// before its own constructor body runs, so nothing of the bridge is read here.
PageApi::PageApi(QMLWrapper& wrapper) : bridge(wrapper) {
    // Sent on the bridge's thread; the channel queues them as it would the bridge's own.
    connect(&bridge, &QMLWrapper::sourcesUpdated, this, &PageApi::sourcesUpdated, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::sendersUpdated, this, &PageApi::sendersUpdated, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::connectionsUpdated, this, &PageApi::connectionsUpdated, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::setAVDelaySignal, this, &PageApi::setAVDelaySignal, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::saveFailed, this, &PageApi::saveFailed, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::loadFailed, this, &PageApi::loadFailed, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::senderRefused, this, &PageApi::senderRefused, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::levelsUpdated, this, &PageApi::levelsUpdated, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::statusUpdated, this, &PageApi::statusUpdated, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::sourceHealthUpdated, this, &PageApi::sourceHealthUpdated, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::saved, this, &PageApi::saved, Qt::DirectConnection);
    connect(&bridge, &QMLWrapper::loadStarted, this, &PageApi::loadStarted, Qt::DirectConnection);
}

// The four properties are CONSTANT, so the page reads each once; the bridge sets its version texts
// in the same step that publishes this object.
QString PageApi::productVersion() const {
    return bridge.version();
}

QString PageApi::ndiLibVersion() const {
    return bridge.ndiVersion();
}

QString PageApi::ndiRuntime() const {
    return bridge.runtimeDescription();
}

QString PageApi::getTitle() const {
    return bridge.title();
}

// Negative channels are not checked here; the bridge logs and ignores them.
void PageApi::connectionAdded(QString sourceName, int sourceChannel, QString senderName, int senderChannel) {
    bridge.connectionAdded(sourceName, sourceChannel, senderName, senderChannel);
}

void PageApi::connectionRemoved(QString sourceName, int sourceChannel, QString senderName, int senderChannel) {
    bridge.connectionRemoved(sourceName, sourceChannel, senderName, senderChannel);
}

void PageApi::videoConnectionAdded(QString sourceName, QString senderName) {
    bridge.videoConnectionAdded(sourceName, senderName);
}

void PageApi::videoConnectionRemoved(QString sourceName, QString senderName) {
    bridge.videoConnectionRemoved(sourceName, senderName);
}

void PageApi::setAVDelay(QString senderName, int delay) {
    bridge.setAVDelay(senderName, delay);
}

void PageApi::console(QString msg) {
    bridge.console(msg);
}

// The bridge replays sources, routing and delays to the page, then opens the engine's start gate
// after its delay.
void PageApi::uiReady() {
    bridge.uiReady();
}

// The bridge checks count and name and answers a refusal with senderRefused, which reaches the
// page through this object.
void PageApi::senderAdded(QString senderName, int numChannels) {
    bridge.senderAdded(senderName, numChannels);
}

void PageApi::senderRemoved(QString senderName) {
    bridge.senderRemoved(senderName);
}

// The bridge opens the file dialog, on the GUI thread where these slots run.
void PageApi::loadFileButtonPressed() {
    bridge.loadFileButtonPressed();
}

void PageApi::saveFileButtonPressed() {
    bridge.saveFileButtonPressed();
}

void PageApi::saveAsFileButtonPressed() {
    bridge.saveAsFileButtonPressed();
}

// The text goes on unparsed; MeterFeed checks it and ignores what it refuses.
void PageApi::meteredItemsChanged(QString itemsJson) {
    bridge.meteredItemsChanged(itemsJson);
}
