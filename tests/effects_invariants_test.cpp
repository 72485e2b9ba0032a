// The ranges that every effect keeps, whatever a module's pattern says: random
// rows of effect pairs under every rule family, checked after each tick.
#include <random>
#include <vector>

#include "effects_fixture.h"

namespace fxtest {
namespace {

// Adds nothing to the fixture; the name only groups the random checks.
class EffectInvariantTest : public EffectFixture {};

// Runs 400 random rows under each rule family and checks after every tick that volumes stay in
// 0..64, global volume within its family's limit, tempo in 32..255, pan at its default, and the
// vibrato and panbrello deltas and the periods within their bounds.
TEST_F(EffectInvariantTest, RandomRowsKeepVolumesPansTempoAndPeriodsInRange) {
    // Flags 0 is the plain XM rule set; the others mix MOD, S3M and IT rules with their limit and
    // slide options.
    const uint32_t families[] = {
        NonXmMode | ModMode,
        NonXmMode | ModMode | AmigaLimits | ModExtraRule,
        0,
        LinearSlides,
        LinearSlides | Ft2Quirks,
        S3mMode | NonXmMode,
        S3mMode | NonXmMode | FastVolumeSlides | AmigaLimits,
        ItMode | NonXmMode,
        ItMode | NonXmMode | LinearSlides | ItNewEffects | InstrumentMode,
        ItMode | NonXmMode | SharedPortaMemory | InstrumentMode,
    };
    // A fixed seed gives the same rows on every run, so a failing row can be replayed.
    std::mt19937 random(20261212);
    // Both bounds are inclusive.
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

    for (uint32_t flags : families) {
        SCOPED_TRACE(flags);
        // SetUp is called again by hand so each family starts from a fresh song, channel set and
        // sequencer state.
        SetUp();
        useFlags(flags);
        const bool linear = flags & LinearSlides;
        const bool xm = !(flags & NonXmMode);
        // IT rules allow global volume up to 128, the others 64.
        const int32_t globalLimit = (flags & ItMode) ? 128 : 64;
        ch().instrument = ch().rowInstrument = &instrument;
        ch().sample = &sample;
        // 4000 lies above the 0x601 floor that linear XM slides keep.
        ch().period = ch().notePeriod = linear ? 4000 : 1712;
        ch().baseVolume = ch().volume = 40;
        instrument.volumeEnvelope.envFlags = EnvEnabled;
        instrument.volumeEnvelope.pointCount = 2;
        instrument.volumeEnvelope.points[1] = {8, 32};

        for (int row = 0; row < 400; ++row) {
            std::vector<Pair> pairs;
            const int count = pick(1, 4);
            for (int i = 0; i < count; ++i) {
                // Draws any type numbered from FxArpeggio to FxSync.
                const uint8_t type = static_cast<uint8_t>(pick(FxArpeggio, FxSync));
                // The volume-column vibrato values come from a nibble.
                const bool nibble = type == FxVolColVibrato || type == FxSetVibratoSpeed;
                pairs.push_back(Pair{type, static_cast<uint8_t>(pick(0, nibble ? 15 : 255))});
            }
            setRow(pairs);
            seq.speed = pick(1, 20);
            // About one row in four gets a row delay.
            seq.rowDelay = pick(0, 3) == 0 ? 1 : 0;
            // About one row in six gets a note delay of 1 to 4 ticks.
            ch().noteDelay = pick(0, 5) == 0 ? pick(1, 4) : 0;
            // About one row in ten gets a note byte of 0xFE or 0xFF instead of 0..119.
            ch().note = pick(0, 9) == 0 ? 0xFE + pick(0, 1) : pick(0, 119);
            ch().voiceActive = static_cast<uint8_t>(pick(0, 1));
            ch().rowInstrumentNo = pick(0, 1);
            if (pick(0, 7) == 0) ch().portaTarget = pick(1, 8000);
            // About one row in five is played a second time as a pattern-delay repeat.
            const int repeats = pick(0, 4) == 0 ? 1 : 0;
            for (int pass = 0; pass <= repeats; ++pass) {
                for (int t = 0; t < seq.speed; ++t) {
                    runTick(t, 0, pass > 0);
                    const Channel& c = ch();
                    ASSERT_GE(c.baseVolume, 0);
                    ASSERT_LE(c.baseVolume, 64);
                    ASSERT_GE(c.volume, 0);
                    ASSERT_LE(c.volume, 64);
                    ASSERT_GE(c.channelVolume, 0);
                    ASSERT_LE(c.channelVolume, 64);
                    ASSERT_GE(seq.globalVolume, 0);
                    ASSERT_LE(seq.globalVolume, globalLimit);
                    ASSERT_GE(c.pan, -1);
                    ASSERT_LE(c.pan, 255);
                    // Whatever pairs the row has, the pan must be back at its default after a
                    // tick.
                    ASSERT_EQ(c.pan, c.defaultPan);
                    ASSERT_GE(seq.tempo, 32);
                    ASSERT_LE(seq.tempo, 255);
                    ASSERT_LE(c.panbrelloDelta < 0 ? -c.panbrelloDelta : c.panbrelloDelta, 120);
                    ASSERT_LE(c.vibratoDelta < 0 ? -c.vibratoDelta : c.vibratoDelta, 480);
                    // Amiga limits bound the output period even when the stored period runs
                    // outside them.
                    if (flags & AmigaLimits) {
                        ASSERT_GE(c.outPeriod, 0x1C5);
                        ASSERT_LE(c.outPeriod, 0xD60);
                    }
                    if (!linear) {
                        ASSERT_GE(c.outPeriod, 1);
                    }
                    // Only XM rules without FT2 quirks bound the stored period itself.
                    if (xm && !(flags & Ft2Quirks)) {
                        ASSERT_GE(c.period, linear ? 0x601 : 1);
                        ASSERT_LE(c.period, 0x7FFF);
                    }
                }
            }
            // The sequencer sets tempos of 0x20 and up and keeps them in the memory.
            if (pick(0, 30) == 0) seq.tempo = ch().tempoMemory = pick(0x20, 0xFF);
        }
    }
}

}  // namespace
}  // namespace fxtest
