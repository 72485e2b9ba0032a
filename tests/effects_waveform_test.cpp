// Vibrato, tremolo and panbrello generators as the effect pass drives them.
#include <stdlib.h>

#include <vector>

#include "effects_fixture.h"

namespace fxtest {
namespace {

constexpr uint32_t ModRules = NonXmMode | ModMode;
constexpr uint32_t S3mRules = S3mMode | NonXmMode;
constexpr uint32_t ItOld = ItMode | NonXmMode;
constexpr uint32_t ItNew = ItMode | NonXmMode | ItNewEffects;

class WaveformTest : public EffectFixture {
  protected:
    // Output-period offsets of a vibrato row over `ticks` ticks.
    std::vector<int32_t> vibratoOffsets(uint8_t value, int ticks) {
        ch().period = 1712;
        setRow({{FxVibrato, value}});
        std::vector<int32_t> out;
        for (int t = 0; t < ticks; ++t) {
            runTick(t);
            out.push_back(ch().outPeriod - 1712);
        }
        return out;
    }
};

TEST_F(WaveformTest, VibratoFirstTickRepeatsTheLastOffsetOutsideItRules) {
    useFlags(ModRules);
    ch().vibratoDelta = 40;
    ch().vibratoPos = 16;
    // Depth 4 * 4, speed 4 * 8; sine at 16 = 98, at 48 = 237, at 80 = 237.
    EXPECT_EQ(vibratoOffsets(0x84, 4),
              (std::vector<int32_t>{10, (16 * 98 >> 5) >> 2, (16 * 237 >> 5) >> 2, (16 * 237 >> 5) >> 2}));
    // Under IT rules the first tick takes a new value at the unmoved position.
    SetUp();
    useFlags(ItOld);
    ch().vibratoDelta = 40;
    ch().vibratoPos = 16;
    EXPECT_EQ(vibratoOffsets(0x84, 2), (std::vector<int32_t>{(16 * 98 >> 5) >> 2, (16 * 237 >> 5) >> 2}));
    // ... and with the new IT effects it moves first and swings half as far, upwards.
    SetUp();
    useFlags(ItNew);
    ch().vibratoPos = 16;
    EXPECT_EQ(vibratoOffsets(0x84, 1), (std::vector<int32_t>{-((16 * 237 >> 5) >> 1) >> 2}));
}

TEST_F(WaveformTest, VibratoSquareAndRampByRules) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint8_t waveControl;
        uint8_t startPos;
        std::vector<int32_t> deltas;  // vibratoDelta after each tick from tick 1 on
    };
    // Depth 32 (full swing 32 * 256 / 32 = 256) and speed 32: positions move by an
    // eighth of the period per tick.
    const Case cases[] = {
        {"square outside IT: +256, -256", ModRules, 2, 0, {256, 256, 256, 256, -256, -256}},
        {"square under IT: 256 and 0", ItOld, 2, 0, {256, 256, 256, 0, 0, 0}},
        {"ramp outside new effects starts at 0", ModRules, 1, 0, {0, 64, 128, 192, -256, -192}},
        {"ramp under new effects starts at -128", ItNew, 1, 224, {-128, -96, -64, -32, 0, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        ch().waveControl = c.waveControl;
        ch().vibratoPos = c.startPos;
        ch().vibratoSpeed = 32;
        ch().vibratoDepth = 32;
        setRow({{FxVibrato, 0}});
        std::vector<int32_t> deltas;
        for (int t = 1; t <= 6; ++t) {
            runTick(t);
            deltas.push_back(ch().vibratoDelta);
        }
        EXPECT_EQ(deltas, c.deltas);
    }
}

TEST_F(WaveformTest, RandomVibratoStaysWithinItsDepth) {
    useFlags(ModRules);
    ch().waveControl = 3;
    ch().vibratoDepth = 32;
    ch().vibratoSpeed = 4;
    setRow({{FxVibrato, 0}});
    srand(7);
    bool varied = false;
    int32_t previous = 0;
    for (int t = 1; t < 200; ++t) {
        runTick(1);
        const int32_t d = ch().vibratoDelta;
        EXPECT_LE(d < 0 ? -d : d, 256);
        varied = varied || (t > 1 && d != previous);
        previous = d;
    }
    EXPECT_TRUE(varied);
}

TEST_F(WaveformTest, VibratoPositionWrapsAt256) {
    useFlags(ModRules);
    ch().vibratoPos = 250;
    setRow({{FxVibrato, 0xF1}});  // speed 60
    runTick(1);
    EXPECT_EQ(ch().vibratoPos, 54);
    EXPECT_EQ(ch().vibratoSpeed, 60);
}

TEST_F(WaveformTest, TremoloSquareAtFullDepthByRules) {
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t base;
        std::vector<int32_t> volumes;  // ticks 0..3
    };
    // Square waveform, depth 15, speed 4 * 8 = 32: positions 0, 32, 64, 96, 128 ...
    const Case cases[] = {
        {"XM: +60, clamped, no change on the first tick", 0, 30, {30, 64, 64, 64}},
        {"S3M: +30, also on the first tick (which does not move it)", S3mRules, 20, {20, 50, 50, 50}},
        {"IT new effects: acts on the first tick", ItNew, 20, {50, 50, 50, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        ch().waveControl = 0x20;
        ch().baseVolume = ch().volume = c.base;
        setRow({{FxTremolo, 0x8F}});
        std::vector<int32_t> volumes;
        for (int t = 0; t < 4; ++t) {
            runTick(t);
            volumes.push_back(ch().volume);
        }
        EXPECT_EQ(volumes, c.volumes);
        EXPECT_EQ(ch().baseVolume, c.base);  // the tremolo never moves the base volume
    }
    // The second half of the period lowers the volume, clamped at 0.
    SetUp();
    useFlags(0);
    ch().waveControl = 0x20;
    ch().tremoloPos = 128;
    ch().baseVolume = 40;
    setRow({{FxTremolo, 0x0F}});
    runTick(1);
    EXPECT_EQ(ch().volume, 0);
    EXPECT_EQ(ch().tremoloPos, 128);  // speed 0: no movement
}

TEST_F(WaveformTest, TremoloWaveformsThroughOneRow) {
    struct Case {
        const char* name;
        uint8_t waveform;              // E7y argument
        std::vector<int32_t> volumes;  // ticks 0..7
    };
    // Depth 8, speed 4 * 8 = 32 on a base volume of 32: the first tick leaves the volume,
    // ticks 1..7 read positions 0, 32, ..., 192 (the second half of the period lowers it).
    const Case cases[] = {
        {"sine", 0, {32, 32, 54, 64, 54, 32, 10, 0}},
        {"ramp", 1, {32, 32, 40, 48, 56, 0, 8, 16}},
        {"square", 2, {32, 64, 64, 64, 64, 0, 0, 0}},
        {"sine, position kept across notes", 4, {32, 32, 54, 64, 54, 32, 10, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(0);
        seq.speed = 8;
        ch().baseVolume = ch().volume = 32;
        setRow({{FxModExtended, static_cast<uint8_t>(0x70 | c.waveform)}, {FxTremolo, 0x88}});
        std::vector<int32_t> volumes;
        for (int t = 0; t < 8; ++t) {
            runTick(t);
            volumes.push_back(ch().volume);
        }
        EXPECT_EQ(volumes, c.volumes);
        EXPECT_EQ(ch().waveControl >> 4, c.waveform);
        EXPECT_EQ(ch().tremoloPos, 224);
    }
    // E73 asks for a random choice among the three, drawn on every tick: each tick's
    // volume is the one of sine, ramp or square at that position.
    SetUp();
    useFlags(0);
    seq.speed = 8;
    ch().baseVolume = ch().volume = 32;
    setRow({{FxModExtended, 0x73}, {FxTremolo, 0x88}});
    for (int t = 0; t < 8; ++t) {
        runTick(t);
        EXPECT_LT(ch().waveControl >> 4, 3);
        const int32_t v = ch().volume;
        bool known = false;
        for (int w = 0; w < 3; ++w) known = known || v == cases[w].volumes[static_cast<size_t>(t)];
        EXPECT_TRUE(known) << "tick " << t << " volume " << v;
    }
}

TEST_F(WaveformTest, PanbrelloSineAndHeldRandomValues) {
    useFlags(ItNew);
    // Sine, depth 15, speed 32 (kept, the pair's speed nibble is 0): positions 0,
    // 32, 64, 96, 128.
    std::vector<int32_t> deltas;
    ch().panbrelloSpeed = 32;
    setRow({{FxPanbrello, 0x0F}});
    for (int t = 0; t < 5; ++t) {
        runTick(t);
        deltas.push_back(ch().panbrelloDelta);
    }
    EXPECT_EQ(deltas, (std::vector<int32_t>{0, 15 * 181 >> 5, 15 * 256 >> 5, 15 * 181 >> 5, 0}));
    EXPECT_EQ(ch().panbrelloOn, 1);

    // Random waveform, speed 3: a new value every third tick, within +-120.
    SetUp();
    useFlags(ItNew);
    ch().panbrelloWaveform = 3;
    setRow({{FxPanbrello, 0x3F}});
    srand(11);
    std::vector<int32_t> values;
    std::vector<int> positions;
    for (int t = 0; t < 12; ++t) {
        runTick(t % 6);
        values.push_back(ch().panbrelloDelta);
        positions.push_back(ch().panbrelloPos);
        EXPECT_LE(ch().panbrelloDelta < 0 ? -ch().panbrelloDelta : ch().panbrelloDelta, 120);
    }
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
    for (int t = 0; t < 12; t += 3) {
        EXPECT_EQ(values[t], values[t + 1]);
        EXPECT_EQ(values[t], values[t + 2]);
    }
}

}  // namespace
}  // namespace fxtest
