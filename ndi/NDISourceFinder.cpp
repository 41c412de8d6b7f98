/*
 * Turns the runtime's list of source names into the finder's filtered set. refresh asks the
 * runtime for the current names, then applySources drops null, empty and over-long ones and
 * filters the rest with isListed while briefly holding the tables mutex. The result is swapped
 * into `_sources` under `_mutex` only when it differs, and the listener's sourcesChanged is called
 * with that lock still held. Own senders are recognised by comparing a name's upper-cased host
 * part with this machine's host name, which is read once at construction.
 */
#include "ndi/NDISourceFinder.h"

#include "core/EngineLimits.h"

#include <QDebug>
#include <QString>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <utility>

namespace {

// How many distinct over-long names are remembered so that each is logged once.
constexpr std::size_t kMaxReportedLongNames = 256;

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and its last byte is held back, so the name stays terminated even if
    // gethostname truncates it. On failure the local host name is empty.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    return name;
}

// Names come from the network: control bytes are written as \xNN so that one
// name stays one line on standard error.
void writeNameLine(const std::string& name) {
    std::string line;
    line.reserve(name.size() + 1);
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

NDISourceFinder::NDISourceFinder() : _localHostName(upperAscii(hostName())) {
    _findInstance = _ndi.createFinder();
    if (_findInstance == nullptr) {
        qWarning() << "NDI finder could not be created: no sources will be discovered";
    }
}

NDISourceFinder::~NDISourceFinder() {
    if (_findInstance != nullptr) {
        _ndi.calls().find_destroy(_findInstance);
    }
}

void NDISourceFinder::setListener(Listener* listener, std::mutex* tablesMutex) {
    _listener = listener;
    _tablesMutex = tablesMutex;
}

std::set<std::string> NDISourceFinder::sourcesSnapshot() {
    std::lock_guard lock(_mutex);
    return _sources;
}

std::string NDISourceFinder::upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

bool NDISourceFinder::isListed(std::string_view name, std::string_view localHostName,
                               const SenderChannelMappings& ownSenders) {
    const size_t open = name.find('(');
    const size_t close = name.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos) {
        return false;
    }
    // The host part ends one byte before the "(", at the blank that separates it.
    const std::string_view host = name.substr(0, open > 0 ? open - 1 : 0);
    // Example: for "STUDIO (Mix 1)", open is 7 and close is 13, so host is "STUDIO" and stream is
    // "Mix 1". When ")" comes before "(", the stream runs to the end of the name.
    const std::string_view stream = close > open ? name.substr(open + 1, close - open - 1) : name.substr(open + 1);
    if (upperAscii(host) != localHostName) {
        // Sources from any other host are listed without further checks; only this host's sources
        // are compared with the own sender names.
        return true;
    }
    return ownSenders.find(std::string(stream)) == ownSenders.end();
}

void NDISourceFinder::reportLongName(std::string_view name) {
    const std::size_t key = std::hash<std::string_view>{}(name);
    // Only a hash is remembered, so two different names with equal hashes share a single log line.
    if (_reportedLongNames.count(key) != 0) {
        return;
    }
    // Once 256 hashes are held the set is emptied rather than pruned, so names already reported
    // may be logged again.
    if (_reportedLongNames.size() >= kMaxReportedLongNames) {
        _reportedLongNames.clear();
    }
    _reportedLongNames.insert(key);
    qWarning() << "NDI source ignored: its name is" << name.size() << "bytes long, more than"
               << EngineLimits::kMaxNameBytes << "; it starts with" << QString::fromUtf8(name.data(), 64);
}

NDISourceFinder& NDISourceFinder::refresh() {
    // When the finder is stopped or has no handle, the current set is kept unchanged.
    if (!running() || _findInstance == nullptr) {
        return *this;
    }
    std::vector<const char*> found;
    _ndi.currentSourceNames(_findInstance, found);
    return applySources(found);
}

NDISourceFinder& NDISourceFinder::applySources(const std::vector<const char*>& found) {
    // Names are taken first, then filtered with the tables mutex held, briefly.
    std::vector<std::string_view> names;
    names.reserve(found.size());
    for (const char* text : found) {
        if (text == nullptr) {
            continue;
        }
        // Names longer than the bound are ignored without being copied.
        const std::string_view name(text);
        if (name.size() > EngineLimits::kMaxNameBytes) {
            reportLongName(name);
            continue;
        }
        qDebug() << "NDI source:" << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        if (!name.empty()) {
            names.push_back(name);
        }
    }

    std::set<std::string> fresh;
    {
        // Without a tables mutex, the sender table is read without a lock.
        std::unique_lock<std::mutex> tablesLock;
        if (_tablesMutex != nullptr) {
            tablesLock = std::unique_lock(*_tablesMutex);
        }
        // With no listener, an empty table is used, so only the parentheses test filters names.
        static const SenderChannelMappings noSenders;
        const SenderChannelMappings& own = _listener != nullptr ? _listener->channelMappings() : noSenders;
        for (const std::string_view name : names) {
            if (isListed(name, _localHostName, own)) {
                // Duplicate names found by the runtime collapse into one entry here.
                fresh.emplace(name);
            }
        }
    }

    // An unchanged set takes no lock and sends no callback.
    if (fresh == _sources) {
        return *this;
    }
    std::fputs("set changed\n", stderr);
    std::lock_guard lock(_mutex);
    _sources.swap(fresh);
    // The listener is told only while the finder runs.
    if (running() && _listener != nullptr) {
        _listener->sourcesChanged(_sources);
    }
    return *this;
}

void NDISourceFinder::writeSources() const {
    // Reads `_sources` without `_mutex`, which holds only on the discovery task, the sole writer.
    for (const std::string& name : _sources) {
        writeNameLine(name);
    }
}
