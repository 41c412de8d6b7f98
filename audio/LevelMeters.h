#pragma once

#include "ndi/RoutingTables.h"

#include <chrono>
#include <string>
#include <vector>

// Reads the level meters' peaks for the items the page shows: each source
// channel's as captured, each sender channel's as routed, since the last
// reading. Asking for a source also keeps it received for a while, so that a
// source nothing routes yet shows its levels too.
class LevelMeters {
public:
    struct Item {
        std::string name;
        std::vector<float> peaks; // absolute sample values, one per channel
        bool operator==(const Item&) const = default;
    };
    struct Levels {
        std::vector<Item> sources;
        std::vector<Item> senders;
    };

    // A source asked for is received this long after the last reading.
    static constexpr std::chrono::milliseconds kReceivedFor{1000};

    explicit LevelMeters(RoutingTables& tables) : _tables(tables) {}

    // Any thread but the audio thread; holds the tables lock briefly. Names
    // the tables do not hold are left out; a source whose channels are not
    // known yet has none.
    Levels take(const std::vector<std::string>& sources, const std::vector<std::string>& senders);

private:
    RoutingTables& _tables;
};
