#pragma once

#include "audio/RoutingModel.h"
#include "audio/RoutingRequests.h"

#include <mutex>
#include <string>

// Reads routing files into requests and writes the routing the tables hold to
// files; remembers the file "Save Config" writes to and the default file.
class RoutingFiles {
    friend struct AudioControllerTestAccess;

public:
    RoutingFiles(RoutingRequests& requests, const RoutingModel& model) : _requests(requests), _model(model) {}

    // Reads a channel-mapping file and queues the routing it describes (all
    // senders replaced). A file that cannot be read or parsed, or a missing
    // file, leaves the routing unchanged and returns false (logged, the reason
    // in `error`); a readable empty file clears all senders. GUI thread or the
    // device-start thread.
    bool load(const std::string& path, std::string* error);
    // Writes the current routing to `path` atomically, one write at a time.
    // False, with the reason in `error`, when nothing was written. Any thread
    // but the audio thread.
    bool save(const std::string& path, std::string* error);
    // Writes the default file, logging a failure; the autosaver's thread.
    void autosave();

    // The file "Save Config" writes to. Any thread.
    std::string currentPath() const;
    void setCurrentPath(const std::string& path);
    // The device start: both the current and the default file become `path`.
    // The saver uses this copy, as computing the default path sets
    // application-wide names.
    void setDefaultPath(const std::string& path);

private:
    RoutingRequests& _requests;
    const RoutingModel& _model;
    mutable std::mutex _pathMutex; // guards both paths
    std::string _currentPath;
    std::string _defaultPath;
    std::mutex _saveMutex; // one file write at a time
};
