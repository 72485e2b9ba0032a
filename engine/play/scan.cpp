// The length scan: runs the song without sound to measure it and records a copy
// of the sequencer state every 20 seconds of song time for seeking by time.
#include <stdlib.h>
#include <string.h>

#include "engine/play/sequencer.h"
#include "engine/state.h"

namespace engine {

namespace {

constexpr uint32_t SnapshotSeconds = 20;
constexpr uint32_t LongestSong = 3600;  // seconds; a longer song counts as endless

bool anyPatternLoopRunning(const Song* song) {
    if (seq.globalLoopCount != 0) return true;
    for (int32_t i = 0; i < song->channelCount; ++i)
        if (song->channels[i].loopCount != 0) return true;
    return false;
}

struct Snapshots {
    uint8_t* data;
    int32_t count;
    int32_t capacity;

    bool append() {
        if (count == capacity) {
            const int32_t grown = capacity != 0 ? capacity * 2 : 16;
            uint8_t* more = static_cast<uint8_t*>(realloc(data, size_t(grown) * sizeof(SequencerState)));
            if (more == nullptr) return false;
            data = more;
            capacity = grown;
        }
        memcpy(data + size_t(count) * sizeof(SequencerState), &seq, sizeof(SequencerState));
        count += 1;
        return true;
    }
};

}  // namespace

void ScanSongLength() {
    Song* song = g.currentSong;
    if (song == nullptr || song->channels == nullptr || g.outputRate == 0) return;
    free(song->seekSnapshots);
    song->seekSnapshots = nullptr;
    song->seekSnapshotCount = 0;
    g.songLengthBytes = 0;

    const size_t visitedSize = size_t(song->orderCount > 0 ? song->orderCount : 1) * 256;
    uint8_t* visited = static_cast<uint8_t*>(calloc(visitedSize, 1));
    Snapshots snapshots = {nullptr, 0, 0};
    if (visited == nullptr || !snapshots.append()) {
        free(visited);
        free(snapshots.data);
        resetSong();
        return;
    }

    const uint64_t rate = g.outputRate;
    uint64_t total = 0;  // output frames
    uint64_t nextMark = rate * SnapshotSeconds;
    bool measured = true;
    const int32_t loopSong = g.loopSong;
    g.loopSong = 1;
    advanceRow(1);
    for (;;) {
        if (seq.order >= song->orderCount || seq.speed <= 0 || seq.tempo <= 0) break;
        if (!seq.rowRepeating) {
            if (seq.rowEvent == 4) break;
            if (!anyPatternLoopRunning(song) || seq.rowEvent == 1) {
                uint8_t* seen = &visited[size_t(seq.order) * 256 + size_t(seq.row & 0xFF)];
                if (seq.rowEvent != 0 && *seen) break;
                *seen = 1;
            }
        }
        const uint64_t tickFrames = (song->flags & AmigaTimerTempo)
                                        ? uint64_t(g.outputRate) * uint64_t(seq.tempo) / AmigaTimerRate
                                        : uint64_t(g.outputRate) * 125 / (uint64_t(seq.tempo) * 50);
        total += tickFrames * uint64_t(seq.speed - seq.tick);
        if (total >= nextMark) {
            if (nextMark > rate * LongestSong) {
                measured = false;
                break;
            }
            seq.snapshotSeconds = float(double(total) / double(rate));
            if (!snapshots.append()) {
                measured = false;
                break;
            }
            nextMark += rate * SnapshotSeconds;
        }
        advanceRow(1);
    }
    free(visited);
    if (measured) {
        song->seekSnapshots = snapshots.data;
        song->seekSnapshotCount = snapshots.count;
        g.songLengthBytes = uint32_t(uint64_t(g.outputBytesPerSample) * uint64_t(g.outputChannels) * total);
    } else {
        free(snapshots.data);
    }
    g.loopSong = loopSong;
    resetSong();
}

}  // namespace engine
