// The folder in which the senders of this user's processes on this host are
// published: per sender a listening socket "<pid>-<n>.sock" and a small JSON
// file "<pid>-<n>.json", {"name", "socket", "pid", "start"}, written to a
// hidden temporary file and renamed into place so that readers never see half
// a file. A file whose process is gone is stale and is removed, with its
// socket, by whoever scans it.
//
// Only this user may use the folder. It is checked on every use without
// following a symbolic link, and one that fails the check is neither read nor
// written; a log line names it and says why. QUORVANE_NDI_DIR names the folder
// outright: it must belong to this user and nobody else may write to it, else
// no sender is published or found. Without it the folder is
// $XDG_RUNTIME_DIR/quorvane-ndi, or /tmp/quorvane-ndi-<uid> when that variable
// is unset; it must belong to this user with mode 0700, else
// $HOME/.cache/quorvane-ndi, held to the same rule, stands in for it.
#pragma once

#include "Socket.h"

#include <cstdint>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ndiruntime {

struct RegistryEntry {
    std::string name;    // "HOST (stream name)"
    std::string socket;  // the file name of the sender's socket in the folder
    std::string address; // the socket's path, for people to read
    pid_t pid = 0;
    uint64_t startTime = 0; // process start in clock ticks since boot, tells a reused pid apart
};

// What a sender put in the folder; withdrawn when it goes.
struct Publication {
    std::string entryFile;
    std::string socketFile;
};

class Registry {
public:
    // Reads the environment; the folder itself is checked at each use. Any thread.
    Registry();

    // Makes a listening socket in the folder and publishes the sender `name`
    // on it; `publication` receives what to withdraw. Invalid when no folder
    // may be used or the socket or file cannot be made (logged).
    Socket publish(const std::string& name, Publication& publication) const;
    static void withdraw(const Publication& publication);
    // Every published sender whose process lives, sorted by name.
    std::vector<RegistryEntry> scan() const;
    // Connects to the socket of a scanned sender; invalid when nothing listens
    // there or the listener is not a process of this user.
    Socket connect(const RegistryEntry& entry) const;

    // This machine's host name with ASCII letters upper-cased.
    static std::string hostName();
    static uint64_t processStartTime(pid_t pid);

private:
    using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;
    // The folder to use now, opened and checked, with its path; null when
    // none may be used.
    Folder open(std::string& path) const;

    std::string _named;    // QUORVANE_NDI_DIR, empty when unset
    std::string _shared;   // the folder of all this user's processes, when none is named
    std::string _fallback; // under the home folder, for when _shared fails its check
};

} // namespace ndiruntime
