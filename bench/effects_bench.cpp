// Cost of the effect pass: one tick of rows full of effects over 32 channels,
// under the MOD rules (Amiga arpeggio with its power of two), the XM linear rules
// and the IT rules. The pass's cost is what it adds to every
// channel on every tick (a tick lasts 20 ms at tempo 125); the counter
// per_channel_tick is that time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/effects/effects.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "engine/records/tables.h"

namespace {

using namespace engine;

constexpr int Channels = 32;

void runPass(benchmark::State& state, uint32_t flags, const std::vector<std::vector<uint8_t>>& rows) {
    buildTables();
    static Song song;
    static Channel channels[Channels];
    static Instrument instrument;
    static Sample sample;
    std::memset(&song, 0, sizeof song);
    std::memset(channels, 0, sizeof channels);
    song.flags = flags;
    setBehaviours(song);
    song.channelCount = Channels;
    song.channels = channels;
    song.instrumentCount = song.sampleCount = 1;
    song.instruments = &instrument;
    song.samples = &sample;
    g.currentSong = &song;
    seq = SequencerState{};
    seq.speed = 6;
    seq.tempo = 125;
    seq.globalVolume = 64;
    for (int c = 0; c < Channels; ++c) {
        Channel& ch = channels[c];
        ch.channelIndex = c;
        ch.channelVolume = 64;
        ch.fadeVolume = 0x7FFF;
        ch.baseVolume = ch.volume = 48;
        ch.period = ch.notePeriod = (flags & LinearSlides) ? 4000 : 1712;
        ch.portaTarget = ch.period - 200;
        const std::vector<uint8_t>& row = rows[c % rows.size()];
        ch.rowCmds = row.data();
        ch.rowCmdsEnd = row.data() + row.size();
    }
    int64_t channelTicks = 0;
    int tick = 0;
    for (auto _ : state) {
        seq.tick = seq.effectTick = tick;
        for (int c = 0; c < Channels; ++c) {
            Channel& ch = channels[c];
            ch.cutNow = 0;
            ch.tickEvents = 0;
            ch.outPeriod = ch.period;
            runEffects(&ch);
        }
        benchmark::DoNotOptimize(channels[0].outPeriod);
        channelTicks += Channels;
        if (++tick == seq.speed) {
            tick = 0;
            // Keep the slides from settling at their limits.
            for (int c = 0; c < Channels; ++c) {
                channels[c].period = channels[c].notePeriod;
                channels[c].baseVolume = 48;
            }
        }
    }
    g.currentSong = nullptr;
    // Seconds per channel and tick (shown with an SI prefix: n = nanoseconds).
    state.counters["per_channel_tick"] = benchmark::Counter(static_cast<double>(channelTicks),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EffectPassModRules(benchmark::State& state) {
    runPass(state, NonXmMode | ModMode,
            {{FxArpeggio, 0x37},
             {FxVibratoVolSlide, 0x02},
             {FxTonePortaVolSlide, 0x10},
             {FxPortaUp, 0x02},
             {FxTremolo, 0x48},
             {FxModExtended, 0x93},
             {FxModExtended, 0xA1},
             {FxVibrato, 0x48}});
}
BENCHMARK(BM_EffectPassModRules);

void BM_EffectPassXmLinear(benchmark::State& state) {
    runPass(state, LinearSlides,
            {{FxSetVolume, 40, FxArpeggio, 0x37},
             {FxVolColVibrato, 4, FxVibratoVolSlide, 0x02},
             {FxXmPanSlide, 0x20, FxXmTremor, 0x12},
             {FxXmGlobalVolSlide, 0x01},
             {FxVolColPanSlide, 0x02, FxTonePorta, 0x10},
             {FxMultiRetrig, 0x82}});
}
BENCHMARK(BM_EffectPassXmLinear);

void BM_EffectPassItRules(benchmark::State& state) {
    runPass(state, ItMode | NonXmMode | ItNewEffects | InstrumentMode,
            {{FxItVolColVolSlide, 22, FxVibrato, 0x48},
             {FxS3mVolSlide, 0x02, FxFineVibrato, 0x44},
             {FxChannelVolSlide, 0x01, FxPanbrello, 0x44},
             {FxS3mTremor, 0x12, FxS3mPanSlide, 0x01},
             {FxTremolo, 0x44, FxS3mPortaDown, 0x02},
             {FxTempoSlide, 0x11, FxArpeggio, 0x37}});
}
BENCHMARK(BM_EffectPassItRules);

}  // namespace
