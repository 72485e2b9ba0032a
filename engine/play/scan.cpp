// The length scan: runs the song without sound to measure it and records a copy
// of the sequencer state every 20 seconds of song time for seeking by time.
#include <stdlib.h>

#include "engine/play/sequencer.h"
#include "engine/records/state.h"
#include "engine/songinfo.h"

namespace engine {

namespace {

constexpr uint32_t SnapshotSeconds = 20;
constexpr uint32_t LongestSong = 3600;  // seconds; a longer song counts as endless

bool anyPatternLoopRunning(const Song& song) {
    if (seq.globalLoopCount != 0) return true;
    for (int32_t i = 0; i < song.channelCount; ++i)
        if (song.channels[i].loopCount != 0) return true;
    return false;
}

// What decides where the pattern loops of the song jump next: each loop's start
// row and count, and the extended-command memory an S00 would repeat a loop with.
uint64_t loopStateKey(const Song& song) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    const auto mix = [&h](uint64_t v) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    };
    mix(static_cast<uint64_t>(static_cast<uint32_t>(seq.order)) << 32 | static_cast<uint32_t>(seq.row));
    mix(static_cast<uint64_t>(static_cast<uint32_t>(seq.globalLoopRow)) << 32 |
        static_cast<uint32_t>(seq.globalLoopCount));
    for (int32_t i = 0; i < song.channelCount; ++i) {
        const Channel& c = song.channels[i];
        mix(static_cast<uint64_t>(static_cast<uint32_t>(c.loopRow)) << 32 | static_cast<uint32_t>(c.loopCount));
        mix(static_cast<uint32_t>(c.lastExtParam));
    }
    return h != 0 ? h : 1;
}

// The rows entered while pattern loops ran, each with the loops' state: a set of
// keys (open addressing, 0 = free slot), grown as the scan goes.
struct LoopStates {
    uint64_t* slots;
    uint32_t capacity;  // a power of two, or 0
    uint32_t count;

    // Adds a key; false when it was there already (or no memory was left, with
    // `failed` set).
    bool insert(uint64_t key, bool* failed) {
        if ((count + 1) * 2 > capacity) {
            const uint32_t grown = capacity != 0 ? capacity * 2 : 256;
            uint64_t* more = static_cast<uint64_t*>(calloc(grown, sizeof(uint64_t)));
            if (more == nullptr || grown < capacity) {
                free(more);
                *failed = true;
                return false;
            }
            for (uint32_t i = 0; i < capacity; ++i)
                if (slots[i] != 0) place(more, grown, slots[i]);
            free(slots);
            slots = more;
            capacity = grown;
        }
        if (!place(slots, capacity, key)) return false;
        count += 1;
        return true;
    }

    static bool place(uint64_t* table, uint32_t size, uint64_t key) {
        for (uint32_t i = static_cast<uint32_t>(key) & (size - 1);; i = (i + 1) & (size - 1)) {
            if (table[i] == key) return false;
            if (table[i] == 0) {
                table[i] = key;
                return true;
            }
        }
    }
};

struct Snapshots {
    SequencerState* data;
    int32_t count;
    int32_t capacity;

    bool append() {
        if (count == capacity) {
            const int32_t grown = capacity != 0 ? capacity * 2 : 16;
            auto* more =
                static_cast<SequencerState*>(realloc(data, static_cast<size_t>(grown) * sizeof(SequencerState)));
            if (more == nullptr) return false;
            data = more;
            capacity = grown;
        }
        data[count] = seq;
        count += 1;
        return true;
    }
};

// Walks the song from the row the sequencer stands before until it ends, comes
// back to a row marked in `visited` (one byte per order and row, shared by every
// walk over the same song) or runs past an hour. Adds the frames heard to *total
// and, with `snapshots`, a copy of the state every 20 s. False when the song ran
// past an hour or memory ran out: its length is unknown.
bool walkSong(Song& song, uint8_t* visited, Snapshots* snapshots, uint64_t* total) {
    LoopStates loopStates = {nullptr, 0, 0};
    const uint64_t rate = g.outputRate;
    uint64_t nextMark = rate * SnapshotSeconds;
    bool measured = true;
    advanceRow(1);
    for (;;) {
        if (seq.order >= song.orderCount || seq.speed <= 0 || seq.tempo <= 0) break;
        if (!seq.rowRepeating) {
            if (seq.rowEvent == RowEndlessLoop) break;
            if ((!anyPatternLoopRunning(song) && seq.rowEvent != RowPatternLoop) || seq.rowEvent == RowNewOrder) {
                uint8_t* seen = &visited[static_cast<size_t>(seq.order) * 256 + static_cast<size_t>(seq.row & 0xFF)];
                if (seq.rowEvent != RowNext && *seen) break;
                *seen = 1;
            } else if (seq.rowEvent != RowNext) {
                // Entered by a loop's jump, or by a jump while a loop runs: the song
                // only starts over when this row comes round with every loop as it
                // was before. A loop jump can also find all counts at 0 (a shared S3M
                // loop ended by another channel on the row that jumps), and loops of
                // several channels can hand the jump back and forth for ever.
                bool failed = false;
                if (!loopStates.insert(loopStateKey(song), &failed)) {
                    if (failed) measured = false;
                    break;
                }
            }
        }
        *total += static_cast<uint64_t>(tickLength(&song, seq.tempo, g.outputRate)) *
                  static_cast<uint64_t>(seq.speed - seq.tick);
        if (*total >= nextMark) {
            if (nextMark > rate * LongestSong) {
                measured = false;
                break;
            }
            if (snapshots != nullptr) {
                seq.snapshotSeconds = static_cast<float>(static_cast<double>(*total) / static_cast<double>(rate));
                if (!snapshots->append()) {
                    measured = false;
                    break;
                }
            }
            nextMark += rate * SnapshotSeconds;
        }
        advanceRow(1);
    }
    free(loopStates.slots);
    return measured;
}

uint8_t* newVisitedMap(const Song& song) {
    const size_t size = static_cast<size_t>(song.orderCount > 0 ? song.orderCount : 1) * 256;
    return static_cast<uint8_t*>(calloc(size, 1));
}

bool orderReached(const uint8_t* visited, int32_t order) {
    for (size_t row = 0; row < 256; ++row)
        if (visited[static_cast<size_t>(order) * 256 + row]) return true;
    return false;
}

}  // namespace

void ScanSongLength() {
    Song* song = g.currentSong;
    if (song == nullptr || song->channels == nullptr || g.outputRate == 0) return;
    free(song->seekSnapshots);
    song->seekSnapshots = nullptr;
    song->seekSnapshotCount = 0;
    g.songLengthBytes = 0;

    uint8_t* visited = newVisitedMap(*song);
    Snapshots snapshots = {nullptr, 0, 0};
    if (visited == nullptr || !snapshots.append()) {
        free(visited);
        free(snapshots.data);
        resetSong();
        return;
    }

    uint64_t total = 0;  // output frames
    const int32_t loopSong = g.loopSong;
    g.loopSong = 1;
    const bool measured = walkSong(*song, visited, &snapshots, &total);
    free(visited);
    if (measured) {
        song->seekSnapshots = snapshots.data;
        song->seekSnapshotCount = snapshots.count;
        g.songLengthBytes = static_cast<uint32_t>(static_cast<uint64_t>(g.outputBytesPerSample) *
                                                  static_cast<uint64_t>(g.outputChannels) * total);
    } else {
        free(snapshots.data);
    }
    g.loopSong = loopSong;
    resetSong();
}

int32_t FindSubsongs(Subsong* found, int32_t capacity) {
    Song* song = g.currentSong;
    if (song == nullptr || song->channels == nullptr || g.outputRate == 0 || found == nullptr || capacity <= 0)
        return 0;
    uint8_t* visited = newVisitedMap(*song);
    if (visited == nullptr) return 0;
    const int32_t loopSong = g.loopSong;
    g.loopSong = 1;
    int32_t count = 0;
    for (int32_t start = 0; start < song->orderCount && count < capacity; ++start) {
        // A song starts at the first order no song before it reached; markers start none.
        if (song->orders[start] >= song->patternCount || orderReached(visited, start)) continue;
        resetSong();
        if (start != 0) {
            seq.pendingOrder = start | PendingStart;
            seq.order = start;
        }
        uint64_t total = 0;
        const bool measured = walkSong(*song, visited, nullptr, &total);
        found[count].startOrder = start;
        found[count].frames = measured && total <= 0xFFFFFFFFull ? static_cast<uint32_t>(total) : 0;
        count += 1;
    }
    free(visited);
    g.loopSong = loopSong;
    resetSong();
    return count;
}

}  // namespace engine
