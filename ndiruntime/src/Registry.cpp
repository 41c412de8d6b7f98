/*
 * Keeps the folder through which senders and receivers of one user find each other. Every call
 * reopens the folder through open(), which chooses it and refuses it unless owner and mode pass.
 * Paths are built through the open descriptor, so the folder that was checked is the one used.
 * publish() puts a listening socket and a JSON entry into it. scan() reads the entries, deletes
 * those whose process is gone, and sorts the rest by name. connect() reaches a listed socket only
 * when the peer runs as this user.
 */
#include "Registry.h"

#include "Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ndiruntime {

namespace {

// Larger entry files are not read, which leaves empty text that fails to parse.
constexpr off_t maxEntryBytes = 4096;
constexpr size_t maxNameBytes = 1024;
constexpr size_t maxSocketNameBytes = 64;

// Logs `line` the first time it comes up in this process: registries check
// their folder several times a second, and a problem that stays is said once.
void logOnce(const std::string& line) {
    // Remembers at most 256 distinct lines; once full, a line never seen before is not logged at
    // all.
    static std::mutex mutex; // guards `logged`
    static std::set<std::string> logged;
    constexpr size_t maxLogged = 256;
    std::lock_guard lock(mutex);
    if (logged.size() < maxLogged && logged.insert(line).second)
        logLine("%s", line.c_str());
}

std::string homeFolder() {
    // HOME is used only when it is absolute; otherwise the password database decides, and the
    // result is empty when neither gives a folder.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// Opens `path` as the registry folder, making it (mode 0700) when it is
// missing. Null, with the reason, unless it is a folder of this user that
// nobody else may change; `privateOnly` refuses any right of others at all.
std::unique_ptr<DIR, int (*)(DIR*)> openFolder(const std::string& path, bool privateOnly, std::string& problem) {
    // Returned on every failure; a folder that is returned has closedir as its deleter.
    std::unique_ptr<DIR, int (*)(DIR*)> none(nullptr, ::closedir);
    if (path.empty() || path[0] != '/') {
        problem = "it is not an absolute path";
        return none;
    }
    // An existing folder is accepted here and judged by the checks that follow; the 0700 applies
    // only to a new one.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = std::string("it cannot be made: ") + std::strerror(errno);
        return none;
    }
    // O_NOFOLLOW: the folder checked is the folder used, never where a link points.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) {
        const int error = errno;
        // O_NOFOLLOW makes a link fail to open; lstat serves only to word the reason.
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            problem = "it is a symbolic link";
        else if (error == ENOTDIR)
            problem = "it is not a folder";
        else
            problem = std::string("it cannot be opened: ") + std::strerror(error);
        return none;
    }
    if (::fstat(fd, &info) != 0) {
        problem = std::string("it cannot be examined: ") + std::strerror(errno);
        ::close(fd);
        return none;
    }
    char mode[8];
    // For example, mode bits 0755 become the text "0755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    // Example: 0755 is refused when privateOnly is set, because of its 077 bits, but passes
    // otherwise since no 022 bit is set. 0775 always fails.
    if (info.st_uid != ::getuid())
        problem = "it belongs to user " + std::to_string(info.st_uid);
    else if (privateOnly && (info.st_mode & 077))
        problem = std::string("its mode is ") + mode + ", not 0700";
    else if (info.st_mode & 022)
        problem = std::string("other users may write to it (mode ") + mode + ")";
    else if (std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(fd), ::closedir); folder)
        return folder;
    else
        problem = std::string("it cannot be read: ") + std::strerror(errno);
    ::close(fd);
    return none;
}

// `name` inside the open folder `dir`: the path reaches the folder that was
// checked, whatever its own path has become since, and is short enough for a
// socket address however deep the folder lies.
std::string inFolder(int dir, const std::string& name) {
    // For example, descriptor 7 and "123-0.sock" give "/proc/self/fd/7/123-0.sock".
    return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

// The state letter and start time (clock ticks since boot) of a process, from
// /proc/<pid>/stat; false when the process is gone.
bool readProcessStat(pid_t pid, char& state, uint64_t& startTime) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command name, which may itself hold blanks and parentheses.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // The state is field 3 of the line, the start time field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3)
            state = field[0];
        if (index == 22) {
            startTime = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

bool processAlive(pid_t pid, uint64_t startTime) {
    // EPERM means the process exists but belongs to someone else.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM))
        return false;
    char state = 0;
    uint64_t actualStart = 0;
    if (!readProcessStat(pid, state, actualStart))
        return false;
    // A zombie still answers kill() but serves nobody any more.
    return state != 'Z' && (startTime == 0 || actualStart == startTime);
}

bool isSocketName(const std::string& name) {
    // Accepts a name of at most 64 bytes that ends in ".sock" and holds no slash or NUL. Hidden
    // names are refused, as publish() uses them for temporaries.
    return !name.empty() && name.size() <= maxSocketNameBytes && name[0] != '.' && name.ends_with(".sock") &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

enum class EntryKind { sender, olderRuntime, unusable };

// An older runtime published a TCP port instead of a socket: its process is
// still known by pid, so that its file can be removed once it has gone.
EntryKind readEntry(int dir, const std::string& base, RegistryEntry& entry) {
    // O_NONBLOCK keeps a FIFO in the folder from blocking the open. Anything that is not a regular
    // file is left unread and becomes unusable.
    const int fd = ::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return EntryKind::unusable;
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxEntryBytes) {
        text.resize(static_cast<size_t>(maxEntryBytes));
        // One read only; a short read leaves truncated JSON, which the parse rejects.
        const ssize_t got = ::read(fd, text.data(), text.size());
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    ::close(fd);
    // The last argument turns off exceptions; bad text yields a non-object value.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return EntryKind::unusable;
    auto name = json.find("name");
    auto socket = json.find("socket");
    auto port = json.find("port");
    auto pid = json.find("pid");
    auto start = json.find("start");
    if (name == json.end() || !name->is_string() || pid == json.end() || !pid->is_number_unsigned())
        return EntryKind::unusable;
    entry.name = name->get<std::string>();
    uint64_t pidValue = pid->get<uint64_t>();
    // The upper bound keeps the value within a positive pid_t.
    if (entry.name.empty() || entry.name.size() > maxNameBytes || pidValue == 0 || pidValue > 0x7fffffff)
        return EntryKind::unusable;
    entry.pid = static_cast<pid_t>(pidValue);
    // A missing start becomes 0, which processAlive treats as matching any start time.
    entry.startTime = start != json.end() && start->is_number_unsigned() ? start->get<uint64_t>() : 0;
    if (socket != json.end() && socket->is_string() && isSocketName(socket->get<std::string>())) {
        entry.socket = socket->get<std::string>();
        return EntryKind::sender;
    }
    // Counts as an older runtime only with a numeric port and no socket key at all; a socket with
    // a bad name is unusable.
    return socket == json.end() && port != json.end() && port->is_number_unsigned() ? EntryKind::olderRuntime
                                                                                    : EntryKind::unusable;
}

} // namespace

Registry::Registry() {
    // A non-empty QUORVANE_NDI_DIR wins; the fallback is prepared in every case and stays empty
    // without a home folder.
    if (const char* named = std::getenv("QUORVANE_NDI_DIR"); named && *named)
        _named = named;
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        _shared = std::string(runtime) + "/quorvane-ndi";
    else
        _shared = "/tmp/quorvane-ndi-" + std::to_string(::getuid());
    if (std::string home = homeFolder(); !home.empty())
        _fallback = home + "/.cache/quorvane-ndi";
}

// A named folder is used or refused, never replaced. Otherwise the shared folder must be private,
// and failing that the fallback must be. path names the folder tried last, for messages.
Registry::Folder Registry::open(std::string& path) const {
    std::string problem;
    if (!_named.empty()) {
        path = _named;
        Folder folder = openFolder(_named, false, problem);
        if (!folder)
            logOnce("the sender folder " + _named + " (QUORVANE_NDI_DIR) is not used: " + problem +
                    "; no senders are published or found");
        return folder;
    }
    path = _shared;
    if (Folder folder = openFolder(_shared, true, problem); folder)
        return folder;
    path = _fallback;
    if (_fallback.empty()) {
        logOnce("the sender folder " + _shared + " is not used: " + problem +
                "; without a home folder no senders are published or found");
        return Folder(nullptr, ::closedir);
    }
    logOnce("the sender folder " + _shared + " is not used: " + problem + "; using " + _fallback + " instead");
    ::mkdir(_fallback.substr(0, _fallback.rfind('/')).c_str(), 0700);
    Folder folder = openFolder(_fallback, true, problem);
    if (!folder)
        logOnce("the sender folder " + _fallback + " is not used either: " + problem +
                "; no senders are published or found");
    return folder;
}

Socket Registry::publish(const std::string& name, Publication& publication) const {
    std::string path;
    Folder folder = open(path);
    if (!folder)
        return {};
    // A counter for the whole process, so several senders of one process get distinct names.
    static std::atomic<unsigned> counter{0};
    const pid_t pid = ::getpid();
    const std::string base = std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1));
    const std::string socketName = base + ".sock";
    const std::string entryName = base + ".json";
    const std::string temporary = "." + entryName;
    const int dir = ::dirfd(folder.get());
    // Left by a process that had this pid before.
    ::unlinkat(dir, socketName.c_str(), 0);
    Socket listener = Socket::listenAt(inFolder(dir, socketName));
    if (!listener.valid())
        return {};
    nlohmann::json json = {{"name", name}, {"socket", socketName}, {"pid", pid}, {"start", processStartTime(pid)}};
    std::string text = json.dump();
    // The entry is written under a hidden name and renamed, so a scan never reads a half-written
    // file; scan() skips dot names.
    int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        ::close(fd);
    // On any failure both the temporary and the socket file are removed, and nothing is published.
    if (!written || ::renameat(dir, temporary.c_str(), dir, entryName.c_str()) != 0) {
        logLine("cannot publish the sender %s in %s: %s", name.c_str(), path.c_str(), std::strerror(errno));
        ::unlinkat(dir, temporary.c_str(), 0);
        ::unlinkat(dir, socketName.c_str(), 0);
        return {};
    }
    // Full paths are kept, because withdraw() runs without the open folder.
    publication = {path + "/" + entryName, path + "/" + socketName};
    return listener;
}

void Registry::withdraw(const Publication& publication) {
    // Removes by path and skips empty names, so a Publication that was never filled removes
    // nothing.
    for (const std::string& file : {publication.entryFile, publication.socketFile})
        if (!file.empty())
            ::unlink(file.c_str());
}

std::vector<RegistryEntry> Registry::scan() const {
    std::vector<RegistryEntry> entries;
    std::string path;
    Folder folder = open(path);
    if (!folder)
        return entries;
    const int dir = ::dirfd(folder.get());
    while (dirent* item = ::readdir(folder.get())) {
        std::string base = item->d_name;
        // Hidden temporaries and every non-JSON file, the sockets included, are skipped.
        if (base.empty() || base[0] == '.' || !base.ends_with(".json"))
            continue;
        RegistryEntry entry;
        const EntryKind kind = readEntry(dir, base, entry);
        // Unusable entries are logged once and left in place.
        if (kind == EntryKind::unusable) {
            logOnce("ignoring " + path + "/" + base + ": not the entry of a sender");
            continue;
        }
        // A dead owner's entry and socket are deleted, so it drops out of this scan and every
        // later one.
        if (!processAlive(entry.pid, entry.startTime)) {
            ::unlinkat(dir, base.c_str(), 0);
            if (!entry.socket.empty())
                ::unlinkat(dir, entry.socket.c_str(), 0);
            continue;
        }
        if (kind == EntryKind::olderRuntime) {
            logOnce("ignoring the sender " + entry.name + " of process " + std::to_string(entry.pid) +
                    ": an older runtime published it on a network port, which other users could reach");
            continue;
        }
        entry.address = path + "/" + entry.socket;
        entries.push_back(std::move(entry));
    }
    // Sorting by name gives the same order on every scan, whatever order readdir returns.
    std::sort(entries.begin(), entries.end(),
              [](const RegistryEntry& a, const RegistryEntry& b) { return a.name < b.name; });
    return entries;
}

Socket Registry::connect(const RegistryEntry& entry) const {
    std::string path;
    Folder folder = open(path);
    // The socket name is checked again, since the entry comes from the caller.
    if (!folder || !isSocketName(entry.socket))
        return {};
    Socket socket = Socket::connectTo(inFolder(::dirfd(folder.get()), entry.socket));
    uid_t user = 0;
    // A socket whose peer credentials cannot be read is refused as well.
    if (socket.valid() && (!socket.peerUser(user) || user != ::getuid())) {
        logOnce("not connecting to " + path + "/" + entry.socket + ": it is served by user " + std::to_string(user));
        return {};
    }
    return socket;
}

std::string Registry::hostName() {
    // Reading at most size − 1 bytes into a zeroed buffer keeps a terminator even when the name is
    // cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "LOCALHOST";
    std::string host = name;
    // Only ASCII letters are upper-cased; other bytes pass through unchanged.
    for (char& c : host)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return host;
}

uint64_t Registry::processStartTime(pid_t pid) {
    char state = 0;
    uint64_t startTime = 0;
    // 0 when /proc cannot be read, which processAlive takes as matching any start time.
    return readProcessStat(pid, state, startTime) ? startTime : 0;
}

} // namespace ndiruntime
