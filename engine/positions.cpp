// The audible position (mapped back through the position history) and seeking by
// order/row and by time.
#include "engine/positions.h"

#include <stdlib.h>

#include "engine/output.h"
#include "engine/play/history.h"
#include "engine/play/sequencer.h"
#include "engine/records/state.h"

namespace engine {

using namespace platform;

namespace {

// A high half of 0xFFFF marks a time seek; the low half then holds whole seconds, at most 65535.
constexpr uint32_t TimePosition = 0xFFFF0000u;

// Walks the song forward from the last snapshot at or before `seconds`, counting
// ticks in output frames as the length scan that took the snapshots does.
void seekTime(const Song& song, uint32_t seconds) {
    if (song.seekSnapshotCount <= 0 || song.seekSnapshots == nullptr || g.outputRate == 0) return;
    // No sync fires while the song is walked.
    const uint32_t syncs = g.syncCount;
    g.syncCount = 0;
    // Takes the newest snapshot taken at or before the target time, falling back to snapshot 0
    // when none is that early.
    int32_t i = song.seekSnapshotCount - 1;
    while (i > 0 && song.seekSnapshots[i].snapshotSeconds > static_cast<float>(seconds)) --i;
    seq = song.seekSnapshots[i];
    const uint64_t rate = g.outputRate;
    const uint64_t target = static_cast<uint64_t>(seconds) * rate;
    uint64_t elapsed = static_cast<uint64_t>(static_cast<double>(seq.snapshotSeconds) * static_cast<double>(rate));
    // Besides reaching the target frame, the walk also stops at the song's end or when a zero
    // speed or tempo would make no progress.
    while (elapsed < target && seq.order < song.orderCount && seq.speed != 0 && seq.tempo > 0) {
        advanceRow(1);
        if (seq.tempo <= 0) break;
        // At 44100 Hz and tempo 125 a tick is 882 frames, so a row with 6 ticks left adds 5292.
        elapsed += static_cast<uint64_t>(tickLength(&song, seq.tempo, g.outputRate)) *
                   static_cast<uint64_t>(seq.speed - seq.tick);
    }
    pointChannelsAtRow();
    g.syncCount = syncs;
}

}  // namespace

int32_t validPlayPosition(uint32_t position) {
    Song* song = g.currentSong;
    if (song == nullptr) return 0;
    uint32_t low = position & 0xFFFF;
    uint32_t high = position >> 16;
    if (high == 0xFFFF) {
        // At 44100 Hz with a frameShift of 2 this is 176400 bytes per second, so a 5292000-byte
        // song accepts 0 to 30 seconds.
        uint32_t bytesPerSecond = g.outputRate << g.frameShift;
        if (g.songLengthBytes == 0 || bytesPerSecond == 0) return 0;
        return low <= g.songLengthBytes / bytesPerSecond;
    }
    if (low >= static_cast<uint32_t>(song->orderCount) || low >= sizeof song->orders) return 0;
    uint32_t pattern = song->orders[low];
    // An order entry that names no pattern (skip or end marker) has no rows.
    if (pattern >= static_cast<uint32_t>(song->patternCount) || song->patternRows == nullptr) return 0;
    return high < song->patternRows[pattern];
}

void seekSequencer(uint32_t position) {
    Song* song = g.currentSong;
    if (song == nullptr) return;
    // Before the song's end, a seek elsewhere with the reset flag only silences the voices,
    // background ones included; after the end, or for a reset-flagged seek to position 0, the
    // whole song restarts.
    if (!seq.songEnded && g.positionResetFlag && position != 0) {
        for (int32_t i = 0; i < song->channelCount; ++i) song->channels[i].voiceActive = 0;
        if (follows(*song, InstrumentVoices) && song->backgroundChannels != nullptr)
            for (int32_t i = 0; i < BackgroundVoiceCount; ++i) song->backgroundChannels[i].voiceActive = 0;
    } else if (seq.songEnded || (g.positionResetFlag && position == 0)) {
        resetSong();
    }
    if ((position & 0xFFFF0000u) == TimePosition) {
        seekTime(*song, position & 0xFFFF);
        return;
    }
    const int32_t order = static_cast<int32_t>(position & 0xFFFF), row = static_cast<int32_t>(position >> 16);
    // The old place's pending pattern loop, row repeat and row delay are dropped below so they
    // cannot act on the new row.
    seq.pendingOrder = order | PendingStart;
    seq.breakRow = row;
    seq.row = row;
    seq.order = order;
    seq.pendingLoop = 0;
    seq.rowRepeating = 0;
    seq.rowDelay = 0;
    // With tick equal to speed, seekTime's speed - tick count finds no ticks left in the old row.
    seq.tick = seq.speed;
}

int32_t MusicGetPosition() {
    if (!songLoaded()) return -1;
    g.errorCode = ErrOk;
    const uint32_t p = outputPosition();
    PositionMark* history = g.positionHistory;
    auto stamp = [history](int32_t k) { return __atomic_load_n(&history[k].stamp, __ATOMIC_ACQUIRE); };
    const int32_t i = __atomic_load_n(&g.positionHistoryIndex, __ATOMIC_ACQUIRE);
    int32_t j = i;
    uint32_t s = stamp(i);
    // The newest mark is not yet heard, so the ring is walked back to the newest one that is; if
    // none is, 0 is reported.
    if (s > p) {
        j = (i + PositionHistorySize - 1) % PositionHistorySize;
        while (j != i && (s = stamp(j)) > p) j = (j + PositionHistorySize - 1) % PositionHistorySize;
        if (j == i) return 0;
    }
    const uint32_t order = __atomic_load_n(&history[j].order, __ATOMIC_RELAXED);
    const uint32_t row = __atomic_load_n(&history[j].row, __ATOMIC_RELAXED);
    const uint32_t scaler = static_cast<uint32_t>(g.positionScaler > 0 ? g.positionScaler : 1);
    if (scaler == 1 || j == i) return static_cast<int32_t>(order | (row << 16));
    const uint32_t t = stamp((j + 1) % PositionHistorySize);
    const uint64_t span = static_cast<uint64_t>(t - s);
    // Scaler 4, stamps 1000 and 2000 and p 1600 give a fraction of 2, so row 10 is reported as 42
    // in the high half.
    uint32_t fraction = span != 0 ? static_cast<uint32_t>(static_cast<uint64_t>(p - s) * scaler / span) : 0;
    if (fraction >= scaler) fraction = scaler - 1;
    return static_cast<int32_t>(order | ((row * scaler + fraction) << 16));
}

int32_t MusicSetPosition(uint32_t position) {
    if (!songLoaded()) return -1;
    if (!validPlayPosition(position)) {
        g.errorCode = ErrPosition;
        return 0;
    }
    // A paused song is stopped too but is not restarted afterwards.
    const bool running = g.playing && !g.paused;
    if (g.playing) stopOutput();
    g.playPrepared = 0;
    lockEnter(&g.engineLock);
    seekSequencer(position);
    if (!running) recordPosition();
    lockLeave(&g.engineLock);
    if (running) return startPlayback();
    g.errorCode = ErrOk;
    return 1;
}

int32_t MusicSetPositionScaler(uint32_t value) {
    if (!songLoaded()) return 0;
    // Clamps to 1..256, with 0 taking 1; without a song this returns 0, not -1.
    g.positionScaler = static_cast<int32_t>(value == 0 ? 1 : value > 256 ? 256 : value);
    g.errorCode = ErrOk;
    return 1;
}

}  // namespace engine
