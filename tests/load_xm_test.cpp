// The XM loader: header fields and flags, orders, packed patterns of both
// layouts, instruments with key maps and envelopes, samples with their flags,
// offsets and decoded data, and broken headers, each from a small module built in code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/records/state.h"
#include "engine/records/track.h"
#include "tests/load_support.h"
#include "tests/support/xm_writer.h"

using namespace engine;
using namespace testsupport;

namespace {

using loadtest::Pairs;
using loadtest::patternEmpty;
using loadtest::rowOf;

// One instrument with one 8-bit sample of `values` (delta-coded), every key mapped to it.
XmInstrument instrumentWith(const std::vector<int8_t>& values) {
    XmInstrument ins;
    ins.name = "lead";
    XmSample s;
    s.data = xmDelta8(values);
    ins.samples.push_back(s);
    return ins;
}

XmFile smallXm() {
    XmFile x;
    x.title = "small";
    x.pattern(0).cell(0, 0) = {49, 1, 0x40, 0x0F, 0x05};
    x.instruments.push_back(instrumentWith({0, 10, 20, 30, 40, 50, 60, 70}));
    return x;
}

using XmTest = loadtest::EngineFixture;

// The tracker rules every XM plays by, whatever its header says.
constexpr uint32_t XmRules = JumpClearsBreakRow | EnvelopeSilenceAtTick | SpeedZeroKeepsSpeed | K00NoteIsKeyOff;

TEST_F(XmTest, HeaderFields) {
    XmFile x = smallXm();
    x.title =
        " \x01"
        "Dali\x02"
        "tune  ";
    x.speed = 4;
    x.bpm = 140;
    x.channels = 6;
    x.pattern(0).channels = 6;
    x.orders = {0, 0, 0};
    x.restart = 2;
    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "Dali tune");
    EXPECT_EQ(s->initialSpeed, 4);
    EXPECT_EQ(s->initialTempo, 140);
    EXPECT_EQ(s->channelCount, 6);
    EXPECT_EQ(s->orderCount, 3);
    EXPECT_EQ(s->restartOrder, 2);
    EXPECT_EQ(s->patternCount, 1);
    EXPECT_EQ(s->instrumentCount, 1);
    EXPECT_EQ(s->sampleCount, 1);
    EXPECT_EQ(s->globalVolume, 64);
    EXPECT_EQ(s->flags, LinearSlides | XmRules);
    for (int c = 0; c < 6; c++) EXPECT_EQ(s->channelPan[c], 0x80) << c;
    EXPECT_EQ(s->channelPan[6], 0);
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellNote, 48, CellInstrument, 0, FxSetVolume, 0x30, FxSpeedTempo, 5}));
    MusicFree();

    x.restart = 3;  // not below the song length
    x.bpm = 256;    // beyond what the tempo command can set
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->restartOrder, 0);
    EXPECT_EQ(s->initialTempo, 255);
}

TEST_F(XmTest, SongFlagsFromHeader) {
    struct Case {
        const char* what;
        uint16_t flags;
        const char* tracker;
        uint16_t channels;
        uint32_t expected;
    } cases[] = {
        {"amiga slides", 0, "PellumoTestWriter   ", 4, 0},
        {"linear slides", 1, "PellumoTestWriter   ", 4, LinearSlides},
        {"other flag bits ignored", 0xFFFE, "PellumoTestWriter   ", 4, 0},
        {"FT2 2.00 name", 0, "FastTracker v 2.00  ", 4, Ft2Quirks},
        {"FT2 name must match all 20 bytes", 0, "FastTracker v 2.00 x", 4, 0},
        {"32 channels", 1, "PellumoTestWriter   ", 32, LinearSlides},
        {"33 channels", 1, "PellumoTestWriter   ", 33, LinearSlides | Ft2Quirks},
        {"64 channels", 0, "PellumoTestWriter   ", 64, Ft2Quirks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmFile x = smallXm();
        x.flags = c.flags;
        x.trackerName = c.tracker;
        x.channels = c.channels;
        x.pattern(0).channels = c.channels;
        x.pattern(0).cells.clear();
        x.pattern(0).cell(63, c.channels - 1) = {1, 1, 0, 0, 0};
        Song* s = load(x.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->flags, c.expected | XmRules);
        EXPECT_EQ(s->channelCount, c.channels);
        EXPECT_EQ(rowOf(s, 0, c.channels - 1, 63), (Pairs{CellNote, 0, CellInstrument, 0}));
        EXPECT_EQ(rowOf(s, 0, c.channels - 1, 62), Pairs{});
        MusicFree();
    }
}

TEST_F(XmTest, OrdersWithInvalidEntriesShareOneEmptyPattern) {
    XmFile x = smallXm();
    x.orders = {0, 7, 1};
    x.pattern(1).cell(5, 1) = {13, 1, 0, 0, 0};
    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->orderCount, 3);
    EXPECT_EQ(s->orders[0], 0);
    EXPECT_EQ(s->orders[1], 2);
    EXPECT_EQ(s->orders[2], 1);
    ASSERT_EQ(s->patternCount, 3);
    EXPECT_EQ(s->patternRows[2], 64);
    EXPECT_TRUE(patternEmpty(s, 2));
    EXPECT_EQ(rowOf(s, 1, 1, 5), (Pairs{CellNote, 12, CellInstrument, 0}));
    MusicFree();

    // Entries past the song length are kept as they are and add no pattern.
    x.orders = {1, 0, 9};
    x.songLength = 2;
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->patternCount, 2);
    EXPECT_EQ(s->orders[2], 9);
    MusicFree();

    // A song length of 0 with patterns present plays one order.
    x.songLength = 0;
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->orderCount, 1);
    EXPECT_EQ(s->orders[0], 1);
    MusicFree();

    // No stored pattern at all: every order plays the one empty pattern.
    x = smallXm();
    x.patterns.clear();
    x.orders = {0, 3};
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->patternCount, 1);
    EXPECT_EQ(s->orders[1], 0);
    EXPECT_TRUE(patternEmpty(s, 0));
}

TEST_F(XmTest, BrokenHeadersFail) {
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t error;
    };
    std::vector<Case> cases;
    XmFile x = smallXm();
    x.channels = 0;
    cases.push_back({"0 channels", x.bytes(), ErrFailed});
    x = smallXm();
    x.channels = 129;
    cases.push_back({"129 channels", x.bytes(), ErrFailed});
    x = smallXm();
    x.patterns.clear();
    x.songLength = 0;
    cases.push_back({"song length 0 without patterns", x.bytes(), ErrFailed});
    x = smallXm();
    x.orders = std::vector<uint8_t>(256, 0);
    x.songLength = 257;
    cases.push_back({"song length 257", x.bytes(), ErrFailed});
    x = smallXm();
    x.instruments[0].sampleCount = 121;
    cases.push_back({"121 samples in an instrument", x.bytes(), ErrFailed});
    x = smallXm();
    x.patternCount = 2;  // the second pattern header is missing: the instrument stands there
    x.instruments.clear();
    cases.push_back({"pattern header missing", x.bytes(), ErrFailed});
    {
        XmFile y = smallXm();
        y.instruments.clear();
        y.pattern(0).cells.clear();
        Bytes b = y.bytes();
        b.resize(b.size() - 2);  // 9-byte header of an empty pattern cut to 7
        cases.push_back({"pattern header cut short", b, ErrFailed});
    }
    x = smallXm();
    x.version = 0x102;
    x.instruments.clear();
    x.patternCount = 2;
    cases.push_back({"old pattern header missing", x.bytes(), ErrFailed});
    {
        // An OggMod's sample: its length before encoding, then an Ogg page. Taken as
        // PCM it would play as noise; the programs decode it before the engine.
        XmFile y = smallXm();
        y.instruments[0].samples[0].data = {0x10, 0, 0, 0, 'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0};
        cases.push_back({"Ogg Vorbis sample data", y.bytes(), ErrFailed});
    }
    Bytes magic = smallXm().bytes();
    magic[16] = '!';
    cases.push_back({"no XM magic", magic, ErrUnknownFormat});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loadMemory(c.bytes), 0);
        EXPECT_EQ(GetErrorCode(), c.error);
        EXPECT_EQ(song(), nullptr);
    }
}

TEST_F(XmTest, PackedCells) {
    XmFile x = smallXm();
    x.channels = 2;
    XmPattern& p = x.pattern(0);
    p.rows = 4;
    p.rawData = true;
    p.packed = {
        // row 0: plain five bytes; a mask with only the parameter
        0x31,
        0x02,
        0x25,
        0x0A,
        0x0F,
        0x90,
        0x00,
        // row 1: mask note+command (param absent = 0); key off with the mask form
        0x89,
        0x18,
        0x01,
        0x81,
        97,
        // row 2: an empty mask byte; everything but the note
        0x80,
        0x9E,
        0x03,
        0xC1,
        0x10,
        0x33,
        // row 3: volume column only; command 0x21 (X) with 0x12
        0x84,
        0x75,
        0x98,
        0x21,
        0x12,
    };
    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->patternRows[0], 4);
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellNote, 48, CellInstrument, 1, FxSetVolume, 0x15, FxVolSlide, 0x0F}));
    EXPECT_EQ(rowOf(s, 0, 1, 0), Pairs{});  // a parameter of 0 alone is nothing
    EXPECT_EQ(rowOf(s, 0, 0, 1), (Pairs{CellNote, 23, FxPortaUp, 0}));
    EXPECT_EQ(rowOf(s, 0, 1, 1), (Pairs{CellNote, NoteOff}));
    EXPECT_EQ(rowOf(s, 0, 0, 2), Pairs{});
    EXPECT_EQ(rowOf(s, 0, 1, 2), (Pairs{CellInstrument, 2, FxSetPan, 0x10, FxSetGlobalVolume, 0x33}));
    EXPECT_EQ(rowOf(s, 0, 0, 3), (Pairs{FxVolColVolSlide, 0x50}));
    EXPECT_EQ(rowOf(s, 0, 1, 3), (Pairs{FxExtraFinePortaUp, 2}));
}

TEST_F(XmTest, PatternDataBounds) {
    // The header length is honoured: padding after the fixed bytes is skipped.
    XmFile x = smallXm();
    x.pattern(0).headerLength = 13;
    x.pattern(0).headerPadding = {0xFF, 0xFF, 0xFF, 0xFF};
    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellNote, 48, CellInstrument, 0, FxSetVolume, 0x30, FxSpeedTempo, 5}));
    EXPECT_EQ(s->samples[0].data[1], 10 * 256);  // the instrument is found after the pattern
    MusicFree();

    // Data cut short by the packed size: cells after it stay empty, and reading
    // goes on after the packed size.
    x = smallXm();
    x.pattern(0).cell(0, 1) = {50, 1, 0, 0, 0};
    x.pattern(0).cell(1, 0) = {51, 1, 0, 0, 0};
    Bytes packed = xmPackCells(x.pattern(0).cells);
    x.pattern(0).rawData = true;
    x.pattern(0).packed = packed;
    x.pattern(0).packed.resize(5 + 3);  // the first cell and the second one
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rowOf(s, 0, 1, 0), (Pairs{CellNote, 49, CellInstrument, 0}));
    EXPECT_EQ(rowOf(s, 0, 0, 1), Pairs{});
    EXPECT_EQ(s->samples[0].data[1], 10 * 256);
    MusicFree();

    // A packed size of 0 leaves the pattern empty; a row count of 0 is kept.
    x = smallXm();
    x.pattern(0).packedSize = 0;
    x.pattern(0).rawData = true;
    x.pattern(0).packed.clear();
    x.pattern(1).rows = 0;
    x.orders = {0, 1};
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(patternEmpty(s, 0));
    EXPECT_EQ(s->patternRows[0], 64);
    EXPECT_EQ(s->patternRows[1], 0);
    EXPECT_EQ(rowOf(s, 1, 0, 0), Pairs{});
    MusicFree();

    // More rows than any tracker writes: the first 1024 are kept.
    x = smallXm();
    x.pattern(0).rows = 5000;
    x.pattern(0).cells.clear();
    x.pattern(0).cell(1023, 3) = {2, 1, 0, 0, 0};
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->patternRows[0], 1024);
    EXPECT_EQ(rowOf(s, 0, 3, 1023), (Pairs{CellNote, 1, CellInstrument, 0}));
    EXPECT_EQ(s->samples[0].data[1], 10 * 256);
}

TEST_F(XmTest, InstrumentFields) {
    XmFile x = smallXm();
    XmInstrument ins;
    ins.samples.resize(3);
    for (XmSample& smp : ins.samples) smp.data = Bytes(4, 1);
    for (int k = 0; k < 96; k++) ins.keyMap[k] = static_cast<uint8_t>(k % 4);  // 3 = beyond the samples
    XmEnvelope& v = ins.volumeEnvelope;
    v.points = {{{0, 64}, {10, 32}, {20, 80}, {30, 0}}};
    v.points[11] = {200, 7};
    v.count = 4;
    v.sustain = 1;
    v.loopStart = 2;
    v.loopEnd = 3;
    v.type = EnvEnabled | EnvSustain | EnvLoop;
    XmEnvelope& p = ins.panEnvelope;
    p.points[0] = {5, 32};
    p.count = 0;
    p.sustain = 9;
    p.loopStart = 4;
    p.loopEnd = 5;
    p.type = EnvEnabled;
    ins.vibratoType = 2;
    ins.vibratoSweep = 3;
    ins.vibratoDepth = 4;
    ins.vibratoRate = 5;
    ins.fadeout = 0x1234;
    ins.byte208 = 1;
    ins.byte209 = 9;
    ins.byte214 = 1;
    x.instruments.push_back(ins);
    XmInstrument empty;  // no samples: every key maps to no sample
    x.instruments.push_back(empty);
    XmInstrument odd = ins;
    odd.samples.resize(1);
    odd.volumeEnvelope.count = 20;  // only 12 points are stored
    odd.panEnvelope.count = 1;
    odd.byte208 = 2;
    odd.byte214 = 0;
    x.instruments.push_back(odd);

    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->instrumentCount, 4);
    ASSERT_EQ(s->sampleCount, 5);
    const Instrument& a = s->instruments[1];
    for (int k = 0; k < 96; k++) EXPECT_EQ(a.keyMap[k].sample, k % 4 == 3 ? 0xFFFF : 1 + k % 4) << "key " << k;
    for (int k = 0; k < 120; k++) EXPECT_EQ(a.keyMap[k].note, 0xFFFF) << "key " << k;
    for (int k = 96; k < 120; k++) EXPECT_EQ(a.keyMap[k].sample, 0xFFFF) << "key " << k;
    EXPECT_EQ(a.volumeEnvelope.envFlags, EnvEnabled | EnvSustain | EnvLoop);
    EXPECT_EQ(a.volumeEnvelope.pointCount, 4);
    EXPECT_EQ(a.volumeEnvelope.sustainStart, 1);
    EXPECT_EQ(a.volumeEnvelope.sustainEnd, 0);
    EXPECT_EQ(a.volumeEnvelope.loopStart, 2);
    EXPECT_EQ(a.volumeEnvelope.loopEnd, 3);
    EXPECT_EQ(a.volumeEnvelope.points[1].tick, 10);
    EXPECT_EQ(a.volumeEnvelope.points[1].value, 32);
    EXPECT_EQ(a.volumeEnvelope.points[2].value, 64);  // 80 limited to 64
    EXPECT_EQ(a.volumeEnvelope.points[11].tick, 200);
    EXPECT_EQ(a.volumeEnvelope.points[11].value, 7);
    EXPECT_EQ(a.panEnvelope.envFlags, EnvEnabled | EnvXmPan);
    EXPECT_EQ(a.panEnvelope.pointCount, 1);
    EXPECT_EQ(a.panEnvelope.points[0].tick, 0);  // the first point starts at tick 0
    EXPECT_EQ(a.panEnvelope.points[0].value, 32);
    EXPECT_EQ(a.panEnvelope.sustainStart, 9);
    EXPECT_EQ(a.panEnvelope.loopStart, 4);
    EXPECT_EQ(a.panEnvelope.loopEnd, 5);
    EXPECT_EQ(a.vibratoType, 2);
    EXPECT_EQ(a.vibratoSweep, 3);
    EXPECT_EQ(a.vibratoDepth, 4);
    EXPECT_EQ(a.vibratoSpeed, 5);
    EXPECT_EQ(a.fadeout, 0x1234u);
    EXPECT_EQ(a.flags, 3u);
    EXPECT_EQ(a.midiChannel, 9u);
    EXPECT_EQ(a.defaultPan, -1);

    const Instrument& e = s->instruments[2];
    for (int k = 0; k < 120; k++) EXPECT_EQ(e.keyMap[k].sample, 0xFFFF) << "key " << k;
    EXPECT_EQ(e.volumeEnvelope.envFlags, 0);

    const Instrument& o = s->instruments[3];
    EXPECT_EQ(o.keyMap[0].sample, 4);
    EXPECT_EQ(o.keyMap[1].sample, 0xFFFF);
    EXPECT_EQ(o.volumeEnvelope.pointCount, 12);
    EXPECT_EQ(o.panEnvelope.pointCount, 1);
    EXPECT_EQ(o.flags, 0u);
}

TEST_F(XmTest, SampleHeaders) {
    struct Case {
        const char* what;
        XmSample sample;
        int32_t length, loopStart, loopEnd;
        uint32_t flags;
    };
    auto make = [](uint32_t bytes, uint32_t loopStart, uint32_t loopLength, uint8_t type) {
        XmSample s;
        s.length = bytes;
        s.loopStart = loopStart;
        s.loopLength = loopLength;
        s.type = type;
        s.data = Bytes(bytes, 0);
        return s;
    };
    Case cases[] = {
        {"8-bit, no loop", make(100, 10, 20, 0), 100, 10, 30, Delta},
        {"forward loop", make(100, 10, 20, 1), 100, 10, 30, Delta | Loop},
        {"ping-pong loop", make(100, 10, 20, 2), 100, 10, 30, Delta | Loop | PingPongLoop},
        {"both loop bits loop ping-pong", make(100, 10, 20, 3), 100, 10, 30, Delta | Loop | PingPongLoop},
        {"loop of length 0", make(100, 10, 0, 1), 100, 10, 10, Delta},
        {"loop end cut to the length", make(100, 90, 50, 1), 100, 90, 100, Delta | Loop},
        {"loop beyond the end", make(100, 150, 50, 1), 100, 100, 100, Delta},
        {"16-bit", make(100, 10, 20, 0x11), 50, 5, 15, Delta | Bits16 | Loop},
        {"16-bit stereo", make(4000, 400, 800, 0x31), 1000, 200, 600, Delta | Bits16 | Stereo | Loop},
        {"8-bit stereo", make(4000, 400, 800, 0x21), 2000, 400, 1200, Delta | Stereo | Loop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmFile x = smallXm();
        x.instruments[0].samples[0] = c.sample;
        Song* s = load(x.bytes(), MusicNoSamples);
        ASSERT_NE(s, nullptr);
        const Sample& smp = s->samples[0];
        EXPECT_EQ(smp.length, c.length);
        EXPECT_EQ(smp.loopStart, c.loopStart);
        EXPECT_EQ(smp.loopEnd, c.loopEnd);
        EXPECT_EQ(smp.sampleFlags, c.flags);
        MusicFree();
    }

    struct Tune {
        int8_t finetune;
        int32_t expected;
    } tunes[] = {{0, 0x80}, {-1, 0x78}, {7, 0x80}, {8, 0x88}, {-128, 0x00}, {127, 0xF8}, {-9, 0x70}};
    for (const Tune& t : tunes) {
        XmFile x = smallXm();
        XmSample& smp = x.instruments[0].samples[0];
        smp.finetune = t.finetune;
        smp.relativeNote = -12;
        smp.volume = 33;
        smp.pan = 0x20;
        Song* s = load(x.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->samples[0].finetune, t.expected) << static_cast<int>(t.finetune);
        EXPECT_EQ(s->samples[0].relativeNote, -12);
        EXPECT_EQ(s->samples[0].volume, 33);
        EXPECT_EQ(s->samples[0].pan, 0x20);
        MusicFree();
    }
}

TEST_F(XmTest, SampleDataDecodesAtItsOffsets) {
    XmFile x = smallXm();
    // Instrument 2: a 16-bit sample, an ADPCM sample and an 8-bit one, their data
    // in that order after the three headers.
    XmInstrument ins;
    XmSample wide;
    wide.type = 0x10;
    wide.data = xmDelta16({1000, -2000, 3000, 32767});
    ins.samples.push_back(wide);
    XmSample adpcm;
    adpcm.packing = 0xAD;
    adpcm.length = 5;  // 5 values: 3 packed bytes
    Bytes table(16, 0);
    table[1] = 1;
    table[2] = 0xFE;  // -2
    table[15] = 100;
    adpcm.data = table;
    for (uint8_t b : {0x21, 0xF1, 0xFF}) adpcm.data.push_back(b);
    ins.samples.push_back(adpcm);
    XmSample last;
    last.data = xmDelta8({-5, 5, -128, 127});
    ins.samples.push_back(last);
    ins.keyMap.fill(1);
    x.instruments.push_back(ins);
    x.instruments.push_back(instrumentWith({9, 8}));

    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->sampleCount, 5);
    EXPECT_EQ(s->instruments[1].keyMap[0].sample, 2);
    EXPECT_EQ(s->instruments[2].keyMap[0].sample, 4);
    const Sample* smp = s->samples;
    ASSERT_NE(smp[0].data, nullptr);
    EXPECT_EQ(smp[0].data[7], 70 * 256);
    const int16_t wideValues[] = {1000, -2000, 3000, 32767};
    ASSERT_EQ(smp[1].length, 4);
    for (int i = 0; i < 3; i++) EXPECT_EQ(smp[1].data[i], wideValues[i]) << i;
    EXPECT_EQ(smp[2].sampleFlags & (Adpcm4 | Delta), static_cast<uint32_t>(Adpcm4));
    ASSERT_EQ(smp[2].length, 5);
    // Nibbles low then high: 1 (+1), 2 (-2), 1 (+1), 15 (+100), 15 (+100 -> clamped).
    const int16_t adpcmValues[] = {256, -256, 0, 100 * 256, 127 * 256};
    for (int i = 0; i < 5; i++) EXPECT_EQ(smp[2].data[i], adpcmValues[i]) << i;
    ASSERT_EQ(smp[3].length, 4);
    EXPECT_EQ(smp[3].data[0], -5 * 256);
    EXPECT_EQ(smp[3].data[1], 5 * 256);
    EXPECT_EQ(smp[3].data[2], -128 * 256);
    ASSERT_EQ(smp[4].length, 2);
    EXPECT_EQ(smp[4].data[0], 9 * 256);
}

TEST_F(XmTest, OldVersionReadsPatternsAfterInstruments) {
    for (uint16_t version : {0x102, 0x103}) {
        SCOPED_TRACE(version);
        XmFile x = smallXm();
        x.version = version;
        x.pattern(0).rows = 32;
        x.pattern(0).cells.resize(32 * 4);
        x.pattern(0).cell(31, 2) = {25, 2, 0, 0, 0};
        x.pattern(1).rows = 256;
        x.pattern(1).cell(255, 0) = {26, 1, 0, 0, 0};
        x.orders = {1, 0};
        x.instruments.push_back(instrumentWith({-3, -2, -1}));
        Song* s = load(x.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->patternRows[0], 32);
        EXPECT_EQ(s->patternRows[1], 256);
        EXPECT_EQ(rowOf(s, 0, 2, 31), (Pairs{CellNote, 24, CellInstrument, 1}));
        EXPECT_EQ(rowOf(s, 1, 0, 255), (Pairs{CellNote, 25, CellInstrument, 0}));
        // The sample data follows the patterns, all instruments' data in a row.
        ASSERT_EQ(s->sampleCount, 2);
        EXPECT_EQ(s->samples[0].data[7], 70 * 256);
        EXPECT_EQ(s->samples[1].data[0], -3 * 256);
        EXPECT_EQ(s->samples[1].data[2], -1 * 256);
        MusicFree();
    }
}

TEST_F(XmTest, CutShortFiles) {
    // An instrument list cut short by the end of the file shortens the count.
    XmFile x = smallXm();
    x.instruments.push_back(instrumentWith({1, 2}));
    x.instrumentCount = 5;
    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->instrumentCount, 2);
    EXPECT_EQ(s->sampleCount, 2);
    EXPECT_EQ(s->samples[1].data[1], 2 * 256);
    MusicFree();

    // Sample data cut short: the sample keeps its length, the missing frames are silent.
    Bytes b = smallXm().bytes();
    b.resize(b.size() - 3);
    s = load(b);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->samples[0].length, 8);
    EXPECT_EQ(s->samples[0].data[4], 40 * 256);
    EXPECT_EQ(s->samples[0].data[5], 0);
    MusicFree();

    // A sample length beyond what any tracker writes: the sample is dropped, and
    // the next instrument, which would follow that data, is beyond the end.
    x = smallXm();
    x.instruments[0].samples[0].length = 0x7FFFFFF0;
    x.instruments.push_back(instrumentWith({4, 4}));
    x.instrumentCount = 2;
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->instrumentCount, 1);  // the second instrument lies "after" the huge data
    EXPECT_EQ(s->samples[0].length, 0);
    MusicFree();

    // Every truncation of a small module loads or fails cleanly.
    const Bytes whole = smallXm().bytes();
    expectCutsLoadOrFail(whole, everyCut(whole, 17), {ErrFailed});
}

TEST_F(XmTest, EmptyInstrumentHeaderSizes) {
    // Empty instruments written with a 29-byte header (no sample header size field)
    // or a padded one: the next instrument is found where the header size says.
    for (int64_t size : {29, 33, 40}) {
        SCOPED_TRACE(size);
        XmFile x = smallXm();
        XmInstrument empty;
        empty.headerSize = size;
        x.instruments.insert(x.instruments.begin(), empty);
        Song* s = load(x.bytes());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->instrumentCount, 2);
        ASSERT_EQ(s->sampleCount, 1);
        EXPECT_EQ(s->instruments[0].keyMap[0].sample, 0xFFFF);
        EXPECT_EQ(s->instruments[1].keyMap[0].sample, 0);
        EXPECT_EQ(s->samples[0].data[7], 70 * 256);
        MusicFree();
    }
}

TEST_F(XmTest, MemoryLoadWithoutLengthReadsOnlyTheModule) {
    // Unbounded memory loads trust the structure: nothing past the module's last
    // byte may be read, down to a last empty instrument of 29 bytes.
    XmFile x = smallXm();
    XmInstrument empty;
    empty.headerSize = 29;
    x.instruments.push_back(empty);
    for (uint16_t version : {0x104, 0x102}) {
        SCOPED_TRACE(version);
        x.version = version;
        Bytes bytes = x.bytes();
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());  // a heap block of exactly the module
        ASSERT_EQ(MusicLoad(1, exact.data(), 0, 0, 0), 1) << GetErrorCode();
        EXPECT_EQ(song()->instrumentCount, 2);
        EXPECT_EQ(song()->samples[0].data[7], 70 * 256);
        MusicFree();
        // Bounded by the exact length the empty instrument is kept as well.
        ASSERT_EQ(loadMemory(bytes), 1);
        EXPECT_EQ(song()->instrumentCount, 2);
        MusicFree();
    }
}

TEST_F(XmTest, ShortInstrumentHeaders) {
    // A header that ends before the extra bytes: what follows it (the sample header,
    // whose loop start byte sits where byte 214 would be) is not taken for them.
    XmFile x = smallXm();
    XmInstrument& ins = x.instruments[0];
    ins.headerSize = 243;
    ins.byte208 = 1;
    ins.byte214 = 1;
    ins.samples[0].loopStart = 1;
    ins.keyMap.fill(0);
    ins.keyMap[95] = 1;
    ins.samples.push_back(ins.samples[0]);
    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->instruments[0].flags, 1u);
    EXPECT_EQ(s->instruments[0].keyMap[95].sample, 1);
    EXPECT_EQ(s->samples[1].data[7], 70 * 256);
    MusicFree();

    // A header that ends inside the key map: the keys past its end map to sample 0.
    ins.headerSize = 33 + 90;
    s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->instruments[0].keyMap[95].sample, 0);
    EXPECT_EQ(s->instruments[0].flags, 0u);
    EXPECT_EQ(s->samples[1].data[7], 70 * 256);
}

TEST_F(XmTest, RendersAsMusic) {
    XmFile x = smallXm();
    std::vector<int8_t> wave(64);
    for (int i = 0; i < 64; i++) wave[i] = static_cast<int8_t>(i < 32 ? 100 : -100);
    x.instruments[0] = instrumentWith(wave);
    x.instruments[0].samples[0].type = 1;
    x.instruments[0].samples[0].loopLength = 64;
    x.pattern(0).cells.clear();
    x.pattern(0).cell(0, 0) = {49, 1, 0, 0, 0};
    Song* s = load(x.bytes());
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> out(44100 * 2);
    ASSERT_GT(MusicDecode(out.data(), static_cast<uint32_t>(out.size() * 2)), 0);
    int64_t energy = 0;
    for (int16_t v : out) energy += v < 0 ? -v : v;
    EXPECT_GT(energy / static_cast<int64_t>(out.size()), 500);
}

}  // namespace
