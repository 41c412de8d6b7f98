/*
 * Keeps a list of discovered sources that a background thread refreshes from the registry every
 * 200 ms, and hands callers C arrays of that list. The constructor scans once before the thread
 * starts, and the destructor stops and joins the thread. Each query copies the shared list under
 * the mutex and rebuilds the string and array members from it. Pointers from the last query
 * therefore stay valid only until the next query of either kind.
 */
#include "Finder.h"

#include <chrono>

namespace ndiruntime {

namespace {
constexpr auto rescanPeriod = std::chrono::milliseconds(200);
}

Finder::Finder() {
    // Scanning before the thread starts means a query made right after construction already sees
    // sources.
    rescan();
    _thread = std::thread([this] { run(); });
}

Finder::~Finder() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _stopChanged.notify_all();
    _thread.join();
}

void Finder::rescan() {
    std::vector<RegistryEntry> entries = _registry.scan();
    std::vector<RegistryEntry> unique;
    // Only an entry whose name equals the entry kept just before it is dropped, so duplicates that
    // are not adjacent in the scan both stay.
    for (auto& entry : entries)
        if (unique.empty() || unique.back().name != entry.name)
            unique.push_back(std::move(entry));
    std::lock_guard lock(_mutex);
    _visible.swap(unique);
}

void Finder::run() {
    std::unique_lock lock(_mutex);
    while (!_stopChanged.wait_for(lock, rescanPeriod, [this] { return _stop; })) {
        // rescan takes _mutex itself, and std::mutex is not recursive, so the lock must be
        // released around the scan.
        lock.unlock();
        rescan();
        lock.lock();
    }
}

void Finder::takeScan() {
    std::vector<RegistryEntry> visible;
    {
        std::lock_guard lock(_mutex);
        visible = _visible;
    }
    // Clearing destroys the strings whose c_str() pointers the previous query returned.
    _names.clear();
    _urls.clear();
    for (const auto& entry : visible) {
        _names.push_back(entry.name);
        _urls.push_back(entry.address);
    }
}

const NDIlib_source_t* Finder::currentSources(uint32_t& count) {
    takeScan();
    _returned.clear();
    for (size_t index = 0; index < _names.size(); ++index)
        _returned.push_back({_names[index].c_str(), _urls[index].c_str()});
    count = static_cast<uint32_t>(_returned.size());
    return _returned.empty() ? nullptr : _returned.data();
}

const NDIlib_source_v2_t* Finder::currentSourcesV2(uint32_t& count) {
    takeScan();
    _returnedV2.clear();
    for (size_t index = 0; index < _names.size(); ++index)
        _returnedV2.push_back({_names[index].c_str(), _urls[index].c_str(), nullptr});
    count = static_cast<uint32_t>(_returnedV2.size());
    return _returnedV2.empty() ? nullptr : _returnedV2.data();
}

} // namespace ndiruntime
