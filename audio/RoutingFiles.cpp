/*
 * Loads a channel-mapping file by reading it through the storage, parsing it into a document and
 * queuing that document as routing requests. Saves by turning the model's routing snapshot into a
 * document and writing its serialized text. `_pathMutex` guards both remembered paths, and
 * `_saveMutex` lets only one file write run at a time. Autosave copies the default path under the
 * path lock and then saves through the same path as a manual save.
 */
#include "audio/RoutingFiles.h"

#include "persistence/ChannelMappingDocument.h"
#include "persistence/ChannelMappingStorage.h"

#include <QDebug>

#include <utility>

std::string RoutingFiles::currentPath() const {
    std::lock_guard lock(_pathMutex);
    return _currentPath;
}

void RoutingFiles::setCurrentPath(const std::string& path) {
    std::lock_guard lock(_pathMutex);
    _currentPath = path;
}

void RoutingFiles::setDefaultPath(const std::string& path) {
    std::lock_guard lock(_pathMutex);
    _currentPath = path;
    _defaultPath = path;
}

bool RoutingFiles::load(const std::string& path, std::string* error) {
    // Shared by the unreadable, unparsable and refused cases: it logs with the path, hands the
    // reason to a non-null `error` and yields false.
    const auto refuse = [&](const std::string& reason) {
        qWarning() << "Cannot load channel mappings from" << path.c_str() << ":" << reason.c_str();
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    const ChannelMappingStorage::ReadResult read = ChannelMappingStorage::read(path);
    switch (read.status) {
    // No warning here: the storage has already logged the failing folder.
    case ChannelMappingStorage::ReadResult::Status::DirectoryFailed:
        // The storage has logged which folder failed.
        if (error != nullptr) {
            *error = "its folder cannot be used";
        }
        return false;
    case ChannelMappingStorage::ReadResult::Status::Missing:
        qWarning() << "Cannot load channel mappings: no file at" << path.c_str();
        if (error != nullptr) {
            *error = "there is no such file";
        }
        return false;
    case ChannelMappingStorage::ReadResult::Status::Unreadable:
        return refuse(read.error);
    case ChannelMappingStorage::ReadResult::Status::Read:
        break;
    }
    // Nothing has been queued before this point, so a parse failure leaves the routing untouched.
    const ChannelMappingDocument::ParseResult parsed = ChannelMappingDocument::parse(read.text);
    if (!parsed.ok()) {
        return refuse(parsed.error);
    }
    // False when any sender entry is refused; in that case nothing was pushed.
    if (!_requests.queueDocument(parsed.document)) {
        return refuse("a sender was refused");
    }
    qInfo() << "Loaded channel mappings from" << path.c_str();
    return true;
}

bool RoutingFiles::save(const std::string& path, std::string* error) {
    ChannelMappingDocument document;
    // The snapshot is a vector owned here, so its strings can be moved out. The delay entry copies
    // the name first, because the sender entry then moves it.
    for (RoutingModel::SenderState& state : _model.routingSnapshot()) {
        document.delays.push_back({state.name, state.delayMs});
        document.senders.push_back({std::move(state.name), std::move(state.mappings), std::move(state.videoSource)});
    }
    const std::string text = document.serialize();
    // Taken only after serializing, so concurrent saves can snapshot and serialize in parallel and
    // only the file write itself is serialized.
    std::lock_guard lock(_saveMutex);
    std::string failure = ChannelMappingStorage::write(path, text);
    if (failure.empty()) {
        return true;
    }
    if (error != nullptr) {
        *error = std::move(failure);
    }
    return false;
}

void RoutingFiles::autosave() {
    std::string path;
    {
        // The path is copied and the lock released before saving, so a slow write never blocks
        // `currentPath()` callers.
        std::lock_guard pathLock(_pathMutex);
        path = _defaultPath;
    }
    std::string error;
    // An empty default path means `setDefaultPath` has not run yet, so nothing is written.
    if (!path.empty() && !save(path, &error)) {
        qWarning() << "Cannot write the default channel mappings:" << error.c_str();
    }
}
