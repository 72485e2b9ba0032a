// Sequencer costs that users feel: measuring a song's length at load, seeking by
// time, and running one tick of a busy song.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "engine/load/finish.h"
#include "engine/load/front.h"
#include "engine/play/sequencer.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "engine/records/track.h"

namespace {

using namespace engine;
namespace fs = std::filesystem;

// The static flag makes EngineEntry and Init run once per process, so every benchmark here shares
// one engine in Decode mode at 44100 Hz.
void ensureEngine() {
    static bool ready = false;
    if (ready) return;
    EngineEntry(nullptr, 1, nullptr);
    Init(DeviceDecode, 44100, 0);
    ready = true;
}

// The guard lets this run before any song exists and between benchmarks without calling MusicFree
// twice.
void dropSong() {
    if (g.currentSong != nullptr) MusicFree();
}

// A song of `patterns` patterns of 64 rows over `channels` channels: a note with
// its instrument on every `noteEvery`-th row of each channel, a volume command on
// the others.
Song* buildSong(int channels, int patterns, int noteEvery, uint32_t flags, int samples) {
    // The allocation is zeroed, so any field not set below starts at zero.
    Song* song = static_cast<Song*>(AllocateZeroed(sizeof(Song)));
    song->name = static_cast<char*>(calloc(1, 1));
    song->channelCount = channels;
    song->orderCount = patterns;
    song->patternCount = patterns;
    song->instrumentCount = song->sampleCount = samples;
    song->initialSpeed = 6;
    song->initialTempo = 125;
    song->flags = flags;
    // IT rules get a global volume of 128; every other mode gets 64.
    song->globalVolume = (flags & ItMode) ? 128 : 64;
    // Order i plays pattern i. The cast to uint8_t limits this to pattern numbers below 256.
    for (int i = 0; i < patterns; ++i) song->orders[i] = static_cast<uint8_t>(i);
    // All 64 channel slots get a pan of c*4 (0 to 252) and a volume of 64, even those beyond
    // `channels`.
    for (int c = 0; c < 64; ++c) {
        song->channelPan[c] = static_cast<uint8_t>(c * 4);
        song->channelVolume[c] = 64;
    }
    AllocatePatternTables(*song);
    AllocateInstruments(*song);
    TrackBuilder tb{};
    // Each pattern and channel gets its own track, stored at p*channels + c; pattern 2, channel 5
    // of 32 lands at index 69.
    for (int p = 0; p < patterns; ++p) {
        for (int c = 0; c < channels; ++c) {
            TrackBegin(tb);
            for (int r = 0; r < 64; ++r) {
                // Adding c staggers the notes: with noteEvery 3, channel 0 plays on rows 0, 3, 6
                // and channel 1 on rows 2, 5, 8. Notes run from 36 to 71, and instruments cycle
                // through the samples.
                if ((r + c) % noteEvery == 0) {
                    TrackPut(tb, CellNote, static_cast<uint8_t>(36 + (r + p + c) % 36));
                    TrackPut(tb, CellInstrument, static_cast<uint8_t>((r + c) % samples));
                } else {
                    // (r*7+c) % 65 keeps the volume within 0 to 64.
                    TrackPut(tb, FxSetVolume, static_cast<uint8_t>((r * 7 + c) % 65));
                }
                TrackEndRow(tb);
            }
            song->tracks[p * channels + c] = TrackFinish(tb);
        }
    }
    trackBuilderFree(tb);
    for (int i = 0; i < samples; ++i) {
        Sample& s = song->samples[i];
        s.finetune = (flags & (ItMode | S3mMode)) ? 8363 : 128;
        s.volume = 64;
        s.pan = -1;
        s.globalVolume = 64;
        s.length = 4096;
        s.loopEnd = 4096;
        s.sampleFlags = Loop;
        // The sawtooth repeats every 64 frames and spans -12800 to 12400; calloc leaves the 4097th
        // entry zero.
        s.data = static_cast<int16_t*>(calloc(4097, sizeof(int16_t)));
        for (int f = 0; f < 4096; ++f) s.data[f] = static_cast<int16_t>((f % 64) * 400 - 12800);
        Instrument& in = song->instruments[i];
        in.globalVolume = 128;
        in.newNoteAction = 1;  // continue: old notes move to background voices
        for (int k = 0; k < 120; ++k) in.keyMap[k].note = static_cast<uint16_t>(k);
        // Point 0 stays at position 0 with value 48, rises to 64 at 8 and falls to 32 at 40.
        // Sustain holds at point 2, and the pan envelope sweeps from 0 to 64 over 30.
        in.volumeEnvelope.envFlags = EnvEnabled | EnvSustain;
        in.volumeEnvelope.pointCount = 3;
        in.volumeEnvelope.points[1] = {8, 64};
        in.volumeEnvelope.points[2] = {40, 32};
        in.volumeEnvelope.points[0].value = 48;
        in.volumeEnvelope.sustainStart = in.volumeEnvelope.sustainEnd = 2;
        in.panEnvelope.envFlags = EnvEnabled;
        in.panEnvelope.pointCount = 2;
        in.panEnvelope.points[0] = {0, 0};
        in.panEnvelope.points[1] = {30, 64};
        in.vibratoDepth = 8;
        in.vibratoSpeed = 3;
    }
    finishSongRecords(*song);
    return song;
}

// The previous song is dropped before the new one is installed, and resetSong runs last, after the
// play flags and counters are in place.
void install(Song* song, uint32_t playFlags) {
    dropSong();
    g.currentSong = song;
    ApplyPlayFlags(playFlags);
    g.positionScaler = 1;
    g.songLengthBytes = 0;
    g.playPrepared = 0;
    resetSong();
}

// 40 patterns of 64 rows at speed 6, tempo 125: 307 seconds.
void installFiveMinuteSong() { install(buildSong(32, 40, 3, ModMode | NonXmMode, 8), 0); }

// Every iteration rescans the whole song. songSeconds divides bytes by 176400 (44100 stereo 16-bit
// frames per second): 307.2 s comes to 54,190,080 bytes.
void BM_ScanFiveMinuteSong(benchmark::State& state) {
    ensureEngine();
    installFiveMinuteSong();
    for (auto _ : state) ScanSongLength();
    state.counters["songSeconds"] = static_cast<double>(g.songLengthBytes) / (44100.0 * 4);
    state.counters["snapshots"] = g.currentSong->seekSnapshotCount;
    dropSong();
}
BENCHMARK(BM_ScanFiveMinuteSong)->Unit(benchmark::kMillisecond);

// The longest public module that loads (PELLUMO_MODULES, or build/modules).
void BM_ScanLongestPublicModule(benchmark::State& state) {
    ensureEngine();
    // Unlike the load benchmark, there is no fallback to a plain "modules" folder here.
    const char* env = std::getenv("PELLUMO_MODULES");
    const fs::path dir = env != nullptr ? fs::path(env) : fs::path("build/modules");
    std::string longest;
    int32_t longestBytes = 0;
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            dropSong();
            // Loading with MusicCalcLength is what makes MusicGetLength(1) return the length in
            // bytes; files that fail to load are skipped.
            if (MusicLoad(0, entry.path().c_str(), 0, 0, MusicCalcLength) != 1) continue;
            const int32_t bytes = MusicGetLength(1);
            if (bytes > longestBytes) {
                longestBytes = bytes;
                longest = entry.path().string();
            }
        }
    }
    dropSong();
    // The longest module is loaded again without MusicCalcLength, so the timed loop does the
    // scanning itself.
    if (longest.empty() || MusicLoad(0, longest.c_str(), 0, 0, 0) != 1) {
        state.SkipWithError("no public module found (set PELLUMO_MODULES)");
        return;
    }
    for (auto _ : state) ScanSongLength();
    state.SetLabel(fs::path(longest).filename().string());
    state.counters["songSeconds"] = static_cast<double>(g.songLengthBytes) / (44100.0 * 4);
    dropSong();
}
BENCHMARK(BM_ScanLongestPublicModule)->Unit(benchmark::kMillisecond);

void BM_TimeSeek(benchmark::State& state) {
    ensureEngine();
    installFiveMinuteSong();
    // The single scan here happens outside the timed loop, before any seek.
    ScanSongLength();
    uint32_t seconds = 0;
    for (auto _ : state) {
        // Every second within the song, in an order that defeats any locality.
        seconds = (seconds + 37) % 300;
        if (MusicSetPosition(0xFFFF0000u | seconds) != 1) state.SkipWithError("seek refused");
    }
    dropSong();
}
BENCHMARK(BM_TimeSeek)->Unit(benchmark::kMicrosecond);

// One tick of an IT song with 32 channels and all 64 background voices busy:
// the channel pass, the voice pass and the instrument stage, without mixing.
void BM_TickWith32ChannelsAnd64BackgroundVoices(benchmark::State& state) {
    ensureEngine();
    install(buildSong(32, 4, 2, ItMode | NonXmMode | InstrumentMode | LinearSlides, 4), MusicLoop);
    // Each call runs one tick and moves to the next row once seq.tick reaches the speed, the way
    // playback steps through the song.
    auto tick = [] {
        if (seq.pendingOrder & 0x20000) advanceRow(0);
        runTick();
        seq.tick += 1;
        if (seq.tick >= seq.speed) advanceRow(0);
    };
    // The 200 warm-up ticks cover about 33 rows at speed 6. With notes on every other row and the
    // "continue" action, this fills the background voices.
    for (int i = 0; i < 200; ++i) tick();
    int busy = 0;
    for (int i = 0; i < BackgroundVoiceCount; ++i) busy += g.currentSong->backgroundChannels[i].voiceActive;
    if (busy < BackgroundVoiceCount) state.SkipWithError("background voices not all busy");
    for (auto _ : state) tick();
    state.counters["background"] = busy;
    dropSong();
}
BENCHMARK(BM_TickWith32ChannelsAnd64BackgroundVoices)->Unit(benchmark::kMicrosecond);

}  // namespace
