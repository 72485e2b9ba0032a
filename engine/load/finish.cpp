// Finishing a loaded song: sanity checks, envelope and sample limits, the channel
// records, user volumes and the resonant-filter tables.
#include "engine/load/finish.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/load/samples.h"
#include "engine/records/model.h"
#include "engine/records/state.h"

namespace engine {

namespace {

// Checks what the playback layers rely on; false turns the load into a failure.
bool songIsSane(Song& song) {
    // Each bound is a limit the playback layers rely on; any miss fails the load.
    if (song.channelCount < 1 || song.channelCount > 0xFFFF) return false;
    if (song.orderCount < 1 || song.orderCount > 256) return false;
    if (song.patternCount < 1 || song.trackCount < 1) return false;
    if (!song.trackIndex || !song.patternRows || !song.tracks) return false;
    if (!song.instruments || !song.samples) return false;
    for (int32_t t = 0; t < song.trackCount; t++)
        if (song.tracks[t] == nullptr) return false;
    // A restart order outside the order list is reset to 0 rather than failing the load.
    if (song.restartOrder < 0 || song.restartOrder >= song.orderCount) song.restartOrder = 0;
    return true;
}

// Values are clamped over every entry of the points array, not just the first pointCount. The
// first point's tick is forced to 0 so the envelope starts at tick 0.
void limitEnvelope(Envelope& env, uint16_t limit) {
    for (EnvelopePoint& point : env.points)
        if (point.value > limit) point.value = limit;
    env.points[0].tick = 0;
}

}  // namespace

// Only songIsSane can fail the load; the rest clamps values in place. Point counts are capped at
// 25.
bool checkLoadedSong(Song& song) {
    if (!songIsSane(song)) return false;
    for (int32_t i = 0; i < song.instrumentCount; i++) {
        Instrument& ins = song.instruments[i];
        limitEnvelope(ins.volumeEnvelope, 64);
        limitEnvelope(ins.panEnvelope, 64);
        limitEnvelope(ins.pitchEnvelope, 0x800);
        if (ins.volumeEnvelope.pointCount > 25) ins.volumeEnvelope.pointCount = 25;
        if (ins.panEnvelope.pointCount > 25) ins.panEnvelope.pointCount = 25;
        if (ins.pitchEnvelope.pointCount > 25) ins.pitchEnvelope.pointCount = 25;
    }
    for (int32_t i = 0; i < song.sampleCount; i++) sanitizeSample(song.samples[i]);
    return true;
}

// The tables depend on g.outputRate, so they hold only for the current output rate.
void BuildFilterTables(Song& song) {
    const float cutoffScale = 0.001217f;
    const float dampingScale = -0.031143074855f;
    float rate = static_cast<float>(g.outputRate);
    bool extended = (song.flags & ExtendedFilterRange) != 0;
    for (int i = 0; i < 128; i++) {
        // The damping falls from 1 at i = 0 to 2^(-3.955), about 0.0645, at i = 127.
        song.filterDampingTable[i] = powf(2.0f, dampingScale * static_cast<float>(i));
        // At 44100 Hz, the cutoff at i = 0 is about 53.67, halving every 24 steps. The extended
        // range halves every 20 steps and never goes below 0.5.
        float cutoff = rate * cutoffScale * powf(2.0f, -static_cast<float>(i) / (extended ? 20.0f : 24.0f));
        if (extended && cutoff < 0.5f) cutoff = 0.5f;
        song.filterCutoffTable[i] = cutoff;
    }
}

bool finishSongRecords(Song& song) {
    setBehaviours(song);
    song.channels = static_cast<Channel*>(calloc(song.channelCount, sizeof(Channel)));
    if (song.flags & InstrumentMode)
        song.backgroundChannels = static_cast<Channel*>(calloc(BackgroundVoiceCount, sizeof(Channel)));
    // There is one user volume per channel, then one per instrument, all starting at 100.
    uint32_t volumes = static_cast<uint32_t>(song.channelCount + song.instrumentCount);
    song.userVolume = static_cast<uint8_t*>(malloc(volumes ? volumes : 1));
    // Allocations that did succeed stay in the song; the caller frees it with FreeSong.
    if (!song.channels || !song.userVolume || ((song.flags & InstrumentMode) && !song.backgroundChannels)) return false;
    memset(song.userVolume, 100, volumes);
    if (song.flags & ItMode) BuildFilterTables(song);
    return true;
}

}  // namespace engine
