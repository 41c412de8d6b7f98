/*
 * Test helpers for the bridge tests. PrivateEnvironment points HOME and the XDG variables at
 * subfolders of a temporary directory. ManualClock stands in for the audio device and runs a block
 * only when tick() is called. MessageLog records the page API's signals as {name, text} pairs, and
 * LogCapture collects lines sent through Qt's message handler. ManualBridge builds a QMLWrapper
 * around a ManualClock and keeps a raw pointer to the clock after handing over ownership. The
 * environment variables are set in the PrivateEnvironment constructor, so it must exist before any
 * bridge reads them.
 */
#include "BridgeTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>

// Quoting the text makes gtest failure messages show a QString's content; an empty string prints
// as two quotes.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace bridgetest {

PrivateEnvironment::PrivateEnvironment() {
    // Each variable set below points at one of these subfolders, which are created first so they
    // already exist when read.
    for (const char* sub : {"home", "data", "config", "cache", "runtime", "ndi"})
        QDir(dir.path()).mkpath(QString::fromLatin1(sub));
    qputenv("HOME", QFile::encodeName(path("home")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(path("data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(path("cache")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path("runtime")));
    qputenv("QUORVANE_NDI_DIR", QFile::encodeName(path("ndi")));
    // Owner-only access for the runtime folder, which the XDG base-directory rules require and
    // which QStandardPaths checks before using it.
    QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString PrivateEnvironment::defaultMappingFile() const {
    // The path comes from AudioController itself, so the test uses the location the controller
    // would choose under the variables set above.
    return QString::fromStdString(AudioController::defaultChannelMappingsPath());
}

void ManualClock::start(juce::AudioIODeviceCallback* deviceCallback) {
    callback = deviceCallback;
    // The callback hears that the device is starting before any tick, as with a real device;
    // tick() must not run before start(), since callback is null until then.
    callback->audioDeviceAboutToStart(this);
}

void ManualClock::tick() {
    // One block of bufferSize samples with no input or output channels (null arrays, zero counts)
    // and a default context.
    callback->audioDeviceIOCallbackWithContext(nullptr, 0, nullptr, 0, bufferSize, {});
}

MessageLog::MessageLog(QMLWrapper& bridge) {
    // record makes one handler per signal that stores the signal's name with its text; name stays
    // valid because every caller passes a string literal.
    const auto record = [this](const char* name) {
        return [this, name](const QString& text) {
            messages.emplace_back(QString::fromLatin1(name), text);
        };
    };
    PageApi& page = bridge.page();
    // With this as the context object, signals emitted on other threads are queued and only
    // recorded once this thread's event loop runs, which take() and waitFor() do.
    connect(&page, &PageApi::sourcesUpdated, this, record("sourcesUpdated"));
    connect(&page, &PageApi::sendersUpdated, this, record("sendersUpdated"));
    connect(&page, &PageApi::connectionsUpdated, this, record("connectionsUpdated"));
    connect(&page, &PageApi::setAVDelaySignal, this, record("setAVDelaySignal"));
    connect(&page, &PageApi::saveFailed, this, record("saveFailed"));
    connect(&page, &PageApi::loadFailed, this, record("loadFailed"));
    connect(&page, &PageApi::saved, this, record("saved"));
    connect(&page, &PageApi::loadStarted, this, record("loadStarted"));
    // senderRefused carries two strings; only the second, the message, is kept.
    connect(&page, &PageApi::senderRefused, this, [this](const QString&, const QString& message) {
        messages.emplace_back(QStringLiteral("senderRefused"), message);
    });
}

std::vector<std::pair<QString, QString>> MessageLog::take() {
    // Queued signals are delivered first so messages from other threads are included; the list is
    // then handed over and left empty.
    QCoreApplication::processEvents();
    return std::exchange(messages, {});
}

bool MessageLog::waitFor(std::size_t count) {
    // Gives up after 5000 ms, processing events for at most 50 ms per pass; messages are counted,
    // not taken.
    const QDeadlineTimer deadline(5000);
    while (messages.size() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return messages.size() >= count;
}

// Only one capture is active at a time: a newer LogCapture replaces it, and any destructor sets
// active to null.
LogCapture* LogCapture::active = nullptr;

// The replaced handler is kept so the destructor can restore it.
LogCapture::LogCapture() : previous(qInstallMessageHandler(&LogCapture::handler)) {
    active = this;
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(previous);
    active = nullptr;
}

// Type and context are dropped and nothing is passed to the previous handler, so captured lines
// are not printed; the mutex covers lines logged from other threads.
void LogCapture::handler(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (LogCapture* capture = active) {
        std::lock_guard lock(capture->mutex);
        capture->captured.push_back(message);
    }
}

bool LogCapture::contains(const QString& text) const {
    std::lock_guard lock(mutex);
    for (const QString& line : captured) {
        if (line.contains(text))
            return true;
    }
    return false;
}

std::vector<QString> LogCapture::lines() const {
    std::lock_guard lock(mutex);
    // Returns a copy taken under the lock.
    return captured;
}

ManualBridge::ManualBridge() {
    // The raw pointer is taken before the unique_ptr is moved into the QMLWrapper, after which
    // manual is empty.
    auto manual = std::make_unique<ManualClock>();
    clock = manual.get();
    bridge = std::make_unique<QMLWrapper>(std::move(manual));
}

} // namespace bridgetest
