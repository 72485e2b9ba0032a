// The S3M loader: each edge case from a small module built in code by the S3M
// writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/records/state.h"
#include "engine/records/track.h"
#include "tests/load_support.h"
#include "tests/support/s3m_writer.h"

using namespace engine;
using namespace testsupport;

namespace {

using loadtest::Pairs;
using loadtest::patternEmpty;
using loadtest::rowOf;

// One note on channel 0 so that the song has a used channel.
S3mFile oneNote() {
    S3mFile f;
    S3mEntry& e = f.entry(0, 0, 0);
    // The loader turns these into CellInstrument 0 and CellNote 48 on channel 0, row 0. Note byte
    // 0x40 is octave 4, semitone 0, so 4 × 12 + 0 = 48, and instrument numbers drop by one.
    e.note = 0x40;
    e.instrument = 1;
    return f;
}

// Sets the declared length and the stored bytes separately, so a test can declare more frames than
// it stores. The other header fields keep the S3mSample defaults.
S3mSample pcm(uint32_t length, Bytes data) {
    S3mSample s;
    s.length = length;
    s.data = std::move(data);
    return s;
}

using S3mTest = loadtest::EngineFixture;

// The title loses its outer spaces and its control byte becomes a space. Every pattern gets one
// track per kept channel, and two samples also bring two filler instruments.
TEST_F(S3mTest, HeaderFields) {
    S3mFile f = oneNote();
    f.title = "  Moon\x01Song  ";
    f.globalVolume = 48;
    f.speed = 3;
    f.tempo = 150;
    f.samples = {pcm(4, {1, 2, 3, 4}), pcm(0, {})};
    f.patterns.resize(3);
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "Moon Song");
    EXPECT_EQ(s->patternCount, 3);
    // There is one track for each (pattern, channel) pair, so the count follows the kept channels.
    EXPECT_EQ(s->trackCount, 3 * s->channelCount);
    EXPECT_EQ(s->instrumentCount, 2);
    EXPECT_EQ(s->sampleCount, 2);
    EXPECT_EQ(s->initialSpeed, 3);
    EXPECT_EQ(s->initialTempo, 150);
    EXPECT_EQ(s->globalVolume, 48);
    EXPECT_EQ(s->restartOrder, 0);
    EXPECT_EQ(s->stereoSeparation, 0);
    // S3M leaves all 64 per-channel volume slots at 0.
    for (int c = 0; c < 64; c++) EXPECT_EQ(s->channelVolume[c], 0);
    // Filler instruments: instrument i plays sample i.
    EXPECT_EQ(s->instruments[1].keyMap[60].sample, 1);
    // The filler instrument's default pan is -1, the same value each loaded sample's pan gets in
    // SampleHeaders.
    EXPECT_EQ(s->instruments[1].defaultPan, -1);
}

// Four flags are set for every S3M. Header bit 0x40 or tracker version 0x1300 adds
// FastVolumeSlides, bit 0x10 adds AmigaLimits, and version 0x3217 adds ExactNotePitch. The last
// case shows that the low flag bits and version 0x1301 add nothing.
TEST_F(S3mTest, HeaderFlagsBecomeSongFlags) {
    struct Case {
        uint16_t flags, version;
        uint32_t expected;
    } cases[] = {
        {0x00, 0x1320, S3mMode | NonXmMode | FirstRowDelayWins | LoopHoldsJump},
        {0x40, 0x1320, S3mMode | NonXmMode | FirstRowDelayWins | LoopHoldsJump | FastVolumeSlides},
        {0x00, 0x1300, S3mMode | NonXmMode | FirstRowDelayWins | LoopHoldsJump | FastVolumeSlides},
        {0x10, 0x1320, S3mMode | NonXmMode | FirstRowDelayWins | LoopHoldsJump | AmigaLimits},
        {0x50, 0x1300, S3mMode | NonXmMode | FirstRowDelayWins | LoopHoldsJump | FastVolumeSlides | AmigaLimits},
        {0x00, 0x3217, S3mMode | NonXmMode | FirstRowDelayWins | LoopHoldsJump | ExactNotePitch},  // Impulse Tracker's
        {0x0F, 0x1301,
         S3mMode | NonXmMode | FirstRowDelayWins | LoopHoldsJump},  // other flag bits and versions: nothing
    };
    for (const Case& c : cases) {
        // Packs the flags above the version so a failure names both: flags 0x40 with version
        // 0x1320 print as 0x401320, that is 4199200.
        SCOPED_TRACE(c.flags * 0x10000 + c.version);
        S3mFile f = oneNote();
        f.flags = c.flags;
        f.trackerVersion = c.version;
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->flags, c.expected);
        // Each case loads a new song, so the previous one is released here; the fixture's TearDown
        // only handles the song left at the end.
        MusicFree();
    }
}

// Only the tail of the order list loses entries that are 254, 255 or name no existing pattern;
// entries inside stay, and a list left empty becomes the single order 0. For {1, 7, 0, 2} with two
// patterns, the trailing 2 goes, while 7 stays because 0 follows it.
TEST_F(S3mTest, OrderListLosesTrailingInvalidEntriesOnly) {
    struct Case {
        const char* what;
        std::vector<uint8_t> orders;
        int patterns;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"markers at the end", {0, 1, 254, 255}, 2, {0, 1}},
        {"only end markers", {255, 255, 255}, 1, {0}},
        {"empty list", {}, 1, {0}},
        {"markers inside stay", {0, 254, 1, 255, 0, 255}, 2, {0, 254, 1, 255, 0}},
        {"bad pattern inside stays", {1, 7, 0, 2}, 2, {1, 7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        S3mFile f = oneNote();
        f.orders = c.orders;
        f.patterns.resize(c.patterns);
        // A cell in the last pattern shows that the tables after the untrimmed
        // order list were found.
        f.entry(c.patterns - 1, 5, 0).command = s3mCommand('A');
        // rows[5].back() is the entry that entry() just made. Command A with parameter 9 reaches
        // the song as FxSetSpeed 9.
        f.patterns[c.patterns - 1].rows[5].back().param = 9;
        // The sample data also sits after the untrimmed list. Unsigned byte 0x90 loads as (0x90 −
        // 0x80) × 256 = 0x1000, so a misplaced read would show in the first frame.
        f.samples = {pcm(2000, Bytes(2000, 0x90))};
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->orderCount, static_cast<int32_t>(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); i++) EXPECT_EQ(s->orders[i], c.expected[i]) << i;
        EXPECT_EQ(rowOf(s, c.patterns - 1, 0, 5), (Pairs{FxSetSpeed, 9}));
        EXPECT_EQ(s->samples[0].length, 2000);
        EXPECT_EQ(s->samples[0].data[0], 0x1000);
        MusicFree();
    }
}

// Settings 0x88 and 0x90 carry bit 0x80 (disabled), and 0xFF marks an unused slot. A channel is
// kept when a note, an instrument or a command lands on it; volume alone does not count, and a
// disabled channel needs a command. The kept channels 0, 1, 5 and 9 become 0 to 3 in that order.
TEST_F(S3mTest, OnlyChannelsWithDataAreKeptAndRenumbered) {
    S3mFile f;
    f.settings[5] = 13;     // right
    f.settings[9] = 0x88;   // disabled, carries a command and a note
    f.settings[12] = 0x90;  // disabled, carries only notes: dropped
    f.settings[20] = 0xFF;  // unused, carries a command: dropped
    f.entry(0, 0, 0).note = 0x30;
    f.entry(0, 1, 1).instrument = 2;  // an instrument alone marks the channel too
    auto& five = f.entry(0, 2, 5);
    five.note = 0x4C;
    five.instrument = 3;
    five.volume = 40;
    five.command = s3mCommand('D');
    five.param = 0x0F;
    f.entry(0, 3, 3).volume = 20;  // volume only: dropped
    f.entry(0, 3, 4).volume = 21;  // volume only: dropped
    auto& disabled = f.entry(0, 4, 9);
    disabled.note = 0x40;
    disabled.instrument = 1;
    disabled.volume = 10;
    disabled.command = s3mCommand('T');
    disabled.param = 0x90;
    f.entry(0, 6, 12).note = 0x40;
    auto& unused = f.entry(0, 7, 20);
    unused.note = 0x40;
    unused.command = s3mCommand('A');
    unused.param = 3;
    f.entry(0, 8, 5).note = 0x51;  // after all the skipped entries
    // Three empty samples give instruments 1 to 3 something to refer to.
    f.samples = {pcm(0, {}), pcm(0, {}), pcm(0, {})};
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    // Channels 0, 1, 5 and 9 survive, so channel 5 becomes index 2 and channel 9 index 3.
    ASSERT_EQ(s->channelCount, 4);
    EXPECT_EQ(s->trackCount, 4);
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellNote, 36}));
    EXPECT_EQ(rowOf(s, 0, 1, 1), (Pairs{CellInstrument, 1}));
    // Pairs come instrument first: 3 becomes 2, and note byte 0x4C is octave 4, semitone 12, so 4
    // × 12 + 12 = 60. Volume 40 passes through, and D maps to FxS3mVolSlide.
    EXPECT_EQ(rowOf(s, 0, 2, 2), (Pairs{CellInstrument, 2, CellNote, 60, FxSetVolume, 40, FxS3mVolSlide, 0x0F}));
    // Only the command survives on the disabled channel; its instrument and volume go along with
    // the note, and T with 0x90 becomes FxSpeedTempo.
    EXPECT_EQ(rowOf(s, 0, 3, 4), (Pairs{FxSpeedTempo, 0x90}));  // the disabled channel's note is dropped
    // The later note 0x51 still lands on channel 5's new index 2, as 5 × 12 + 1 = 61.
    EXPECT_EQ(rowOf(s, 0, 2, 8), (Pairs{CellNote, 61}));
    // Rows 3, 6 and 7 held data only on dropped channels, so no kept channel shows anything there.
    for (uint32_t r : {3u, 6u, 7u})
        for (int c = 0; c < 4; c++) EXPECT_TRUE(rowOf(s, 0, c, r).empty()) << r << " " << c;
}

// Patterns with nothing that keeps a channel play their rows in silence on one
// channel.
TEST_F(S3mTest, SongWithoutUsedChannelPlaysItsRowsOnOneSilentChannel) {
    // Three songs keep no channel: one has volume only, one has notes on a disabled channel, and
    // one has no stored pattern.
    S3mFile volumeOnly;
    volumeOnly.entry(0, 0, 0).volume = 30;
    S3mFile disabledNotes;
    disabledNotes.settings[2] = 0x82;
    disabledNotes.entry(0, 0, 2).note = 0x40;
    S3mFile noPatternData;
    noPatternData.patterns[0].stored = false;
    for (const S3mFile* f : {&volumeOnly, &disabledNotes, &noPatternData}) {
        // Loaded with the MusicCalcLength flag; MusicGetLength(1) is read afterwards.
        ASSERT_EQ(loadMemory(f->bytes(), MusicCalcLength), 1) << GetErrorCode();
        EXPECT_EQ(song()->channelCount, 1);
        // 64 rows × 6 ticks × 882 frames per tick (44100 × 2.5 / 125) × 4 bytes per 16-bit stereo
        // frame = 1354752.
        EXPECT_EQ(static_cast<uint32_t>(MusicGetLength(1)), 64u * 6 * 882 * 4);  // 64 rows, speed 6, tempo 125
        MusicFree();
    }
}

// masterVolume bit 0x80 selects stereo, and panMarker 0xFC turns on the pan table. A table entry
// with bit 0x20 gives its low nibble × 0x11, in stereo or mono. Otherwise stereo puts settings
// below 8 at 0x33 and the rest at 0xCC, 0x83 included, and mono gives 0x80.
TEST_F(S3mTest, ChannelPans) {
    struct Case {
        const char* what;
        uint8_t masterVolume, marker, setting, pan;
        uint8_t expected;
    } cases[] = {
        {"pan table entry", 0xB0, 0xFC, 3, 0x20 | 0x0A, 0xAA},
        {"pan table entry without stereo", 0x30, 0xFC, 3, 0x20 | 0x02, 0x22},
        {"invalid entry, stereo, left", 0xB0, 0xFC, 3, 0x0A, 0x33},
        {"invalid entry, stereo, right", 0xB0, 0xFC, 11, 0x0A, 0xCC},
        {"no table, stereo, left", 0xB0, 0x00, 7, 0x2A, 0x33},
        {"no table, stereo, right", 0xB0, 0x00, 8, 0x2A, 0xCC},
        {"no table, stereo, disabled", 0xB0, 0x00, 0x83, 0x2A, 0xCC},
        {"no table, mono", 0x30, 0x00, 3, 0x2A, 0x80},
        {"invalid entry, mono", 0x30, 0xFC, 3, 0x0F, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        S3mFile f;
        f.masterVolume = c.masterVolume;
        f.panMarker = c.marker;
        // Channel 6 is under test. Channel 0 is kept alongside it, so channel 6 lands at index 1.
        f.settings[6] = c.setting;
        f.pans[6] = c.pan;
        f.pans[0] = 0x20 | 0x05;
        // Command A with parameter 0 yields no pairs but still counts as data, so both channels
        // are kept.
        f.entry(0, 0, 6).command = s3mCommand('A');
        f.entry(0, 0, 0).command = s3mCommand('A');
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->channelCount, 2);
        EXPECT_EQ(s->channelPan[1], c.expected);
        // Channel 0's entry 0x25 gives 0x55 only with the table on. Without the table, its setting
        // gives 0x33 in stereo or 0x80 in mono.
        EXPECT_EQ(s->channelPan[0], c.marker == 0xFC ? 0x55 : (c.masterVolume & 0x80 ? 0x33 : 0x80));
        MusicFree();
    }
}

// Each note byte splits into octave (high nibble) and semitone (low nibble) as octave × 12 +
// semitone, so 0x9B gives 9 × 12 + 11 = 119. 0xAB gives no note, 0xFE gives NoteCut, and 0xFF
// means no note. Instruments drop by one, volumes pass through, and commands 0 and 27, outside A
// to Z, are dropped.
TEST_F(S3mTest, CellsKeepTheirBytesAndNotesBecomeOctaveAndSemitone) {
    struct Case {
        std::optional<uint8_t> note, instrument, volume, command;
        uint8_t param;
        Pairs expected;
    } cases[] = {
        {0x4C, 1, {}, {}, 0, {CellInstrument, 0, CellNote, 60}},
        {0x00, 0, {}, {}, 0, {CellNote, 0}},
        {0x9B, 99, {}, {}, 0, {CellInstrument, 98, CellNote, 119}},
        {0xAB, 0, {}, {}, 0, {}},  // beyond B-9: no note
        {0xFE, 0, {}, {}, 0, {CellNote, NoteCut}},
        {0xFF, 5, {}, {}, 0, {CellInstrument, 4}},
        {{}, {}, 0, {}, 0, {FxSetVolume, 0}},
        {{}, {}, 64, {}, 0, {FxSetVolume, 64}},
        {{}, {}, {}, s3mCommand('A'), 0, {}},
        {{}, {}, {}, s3mCommand('J'), 0, {FxArpeggio, 0}},
        {{}, {}, {}, s3mCommand('T'), 0x20, {FxTempoSlide, 0x20}},
        {{}, {}, {}, s3mCommand('S'), 0x71, {FxS3mExtended, 0x71}},
        {{}, {}, {}, 0, 0x33, {}},
        {{}, {}, {}, 27, 0x33, {}},
        {0x31,
         2,
         33,
         s3mCommand('K'),
         0x04,
         {CellInstrument, 1, CellNote, 37, FxSetVolume, 33, FxVibrato, 0, FxS3mVolSlide, 4}},
    };
    S3mFile f = oneNote();
    f.settings[1] = 8;
    f.entry(0, 63, 1).volume = 1;  // keeps channel 1 even when the cases leave it empty
    // Case i goes on row i + 1 of channel 1, which leaves row 0 to oneNote's note on channel 0.
    for (size_t i = 0; i < std::size(cases); i++) {
        auto& e = f.entry(0, static_cast<int>(i) + 1, 1);
        e.note = cases[i].note;
        e.instrument = cases[i].instrument;
        e.volume = cases[i].volume;
        e.command = cases[i].command;
        e.param = cases[i].param;
    }
    f.entry(0, 62, 1).command = s3mCommand('A');
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->channelCount, 2);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(rowOf(s, 0, 1, static_cast<uint32_t>(i) + 1), cases[i].expected) << "case " << i;
}

// Each case sets the header's sample format (1 signed, 2 unsigned) and one sample, then checks
// length, loop, flags and leading frames. Header flag 1 is the loop, 2 stereo and 4 16-bit. Frames
// widen to 16 bits, and unsigned ones flip around 0x80 or 0x8000, so unsigned 0x81 gives 0x100 and
// 0x00 gives −0x8000.
TEST_F(S3mTest, SampleHeaders) {
    struct Case {
        const char* what;
        S3mSample sample;
        uint16_t format;
        int32_t length, loopStart, loopEnd;
        uint32_t flags;
        std::vector<int16_t> data;  // leading values
    };
    auto sample = [](uint32_t length, uint32_t loopStart, uint32_t loopEnd, uint8_t flags, Bytes data,
                     uint8_t packing = 0) {
        S3mSample s;
        s.length = length;
        s.loopStart = loopStart;
        s.loopEnd = loopEnd;
        s.flags = flags;
        s.data = std::move(data);
        s.packing = packing;
        return s;
    };
    // A sample of type 2 with this signature loads with no data and no flags.
    S3mSample adlib = sample(8, 0, 0, 0, Bytes(8, 0x90));
    adlib.type = 2;
    adlib.signature = "SCRI";
    // Parapointer 0 means no data, so length 0 and no flags.
    S3mSample noPointer = sample(8, 0, 0, 0, Bytes(8, 0x90));
    noPointer.dataPointer = 0;
    // 0xFFFF paragraphs lie past the end of the file. The sample loads empty but keeps Unsigned
    // from the header format.
    S3mSample outside = sample(8, 0, 0, 0, {});
    outside.dataPointer = 0xFFFF;
    // These are the bytes for the packing-4 case; the expected frames below are running sums, each
    // × 256.
    Bytes adpcm = {0, 1, 2, 3, 4, 5, 6, 7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x21, 0x9A};
    // A loop needs flag 1 and loopStart < loopEnd. An end past the length is cut to the length,
    // and an empty loop keeps its points but loses Loop. Length 2 loads as empty while 3 is kept.
    // A file cut short keeps the declared length and loop and fills the missing frames with 0.
    Case cases[] = {
        {"unsigned 8-bit",
         sample(4, 0, 0, 0, {0x80, 0x81, 0x00, 0xFF}),
         2,
         4,
         0,
         0,
         Unsigned,
         {0, 0x100, -0x8000, 0x7F00}},
        {"signed 8-bit", sample(4, 0, 0, 0, {0x80, 0x81, 0x00, 0x7F}), 1, 4, 0, 0, 0, {-0x8000, -0x7F00, 0, 0x7F00}},
        {"16-bit: length in frames",
         sample(3, 0, 0, 4, {0x34, 0x12, 0xFF, 0x7F, 0, 0x80}),
         1,
         3,
         0,
         0,
         Bits16,
         {0x1234, 0x7FFF, -0x8000}},
        {"unsigned 16-bit",
         sample(3, 0, 0, 4, {0, 0x80, 0xFF, 0xFF, 0, 0}),
         2,
         3,
         0,
         0,
         Bits16 | Unsigned,
         {0, 0x7FFF, -0x8000}},
        {"stereo: right follows left",
         sample(3, 0, 0, 2, {0x10, 0x20, 0x05, 0x30, 0x40, 0x06}),
         1,
         3,
         0,
         0,
         Stereo,
         {0x1000, 0x2000}},
        {"ADPCM",
         sample(4, 0, 0, 0, adpcm, 4),
         2,
         4,
         0,
         0,
         Adpcm4,
         {1 * 256, 3 * 256, (3 - 6) * 256, (3 - 6 - 7) * 256}},
        {"loop", sample(16, 4, 12, 1, Bytes(16, 0x90)), 2, 16, 4, 12, Loop | Unsigned, {0x1000}},
        {"loop end cut to length", sample(16, 4, 40, 1, Bytes(16, 0x90)), 2, 16, 4, 16, Loop | Unsigned, {0x1000}},
        {"empty loop", sample(16, 12, 12, 1, Bytes(16, 0x90)), 2, 16, 12, 12, Unsigned, {0x1000}},
        {"loop points without the flag", sample(16, 4, 12, 0, Bytes(16, 0x90)), 2, 16, 4, 12, Unsigned, {0x1000}},
        {"length 2 is empty", sample(2, 0, 0, 0, {0x90, 0x90}), 2, 0, 0, 0, Unsigned, {}},
        {"length 3 is kept", sample(3, 0, 0, 0, {0x90, 0x90, 0x90}), 2, 3, 0, 0, Unsigned, {0x1000}},
        {"AdLib instrument", adlib, 2, 0, 0, 0, 0, {}},
        {"no data pointer", noPointer, 2, 0, 0, 0, 0, {}},
        {"data pointer beyond the file", outside, 2, 0, 0, 0, Unsigned, {}},
        // Data cut short by the end of the file: the declared length and loop stay,
        // the frames the file lacks are silent (not the unsigned zero level).
        {"data cut short",
         sample(1000, 100, 900, 1, Bytes(10, 0x90)),
         2,
         1000,
         100,
         900,
         Loop | Unsigned,
         {0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        S3mFile f = oneNote();
        f.sampleFormat = c.format;
        f.samples = {c.sample};
        // Volume 50 and middle-C rate 22050 reach the sample as volume and finetune whenever it
        // has data.
        f.samples[0].volume = 50;
        f.samples[0].middleC = 22050;
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        const Sample& x = s->samples[0];
        EXPECT_EQ(x.length, c.length);
        EXPECT_EQ(x.loopStart, c.loopStart);
        EXPECT_EQ(x.loopEnd, c.loopEnd);
        EXPECT_EQ(x.sampleFlags, c.flags);
        EXPECT_EQ(x.pan, -1);
        EXPECT_EQ(x.relativeNote, 0);
        // Empty samples keep a null data pointer, and their volume and rate are not checked.
        if (c.length > 0) {
            EXPECT_EQ(x.volume, 50);
            EXPECT_EQ(x.finetune, 22050);
            ASSERT_NE(x.data, nullptr);
            for (size_t i = 0; i < c.data.size(); i++) EXPECT_EQ(x.data[i], c.data[i]) << i;
        } else {
            EXPECT_EQ(x.data, nullptr);
        }
        // In the stereo case the right channel's bytes 0x30 and 0x40 follow the left ones and are
        // read as signed.
        if (c.flags & Stereo) {
            ASSERT_NE(x.dataRight, nullptr);
            EXPECT_EQ(x.dataRight[0], 0x3000);
            EXPECT_EQ(x.dataRight[1], 0x4000);
        } else {
            EXPECT_EQ(x.dataRight, nullptr);
        }
        // With a loop, the frame at loopEnd exists and copies loopStart, so data holds at least
        // length + 1 frames. For the cut loop this reads data[16] of a 16-frame sample.
        if (c.flags & Loop) {
            EXPECT_EQ(x.data[x.loopEnd], x.data[x.loopStart]);  // guard value
        }
        MusicFree();
    }
}

// Sample parapointers have a third, high byte: 0x10001 paragraphs × 16 = 0x100010. Read as 16 bits
// only, the value 0x0001 would point at offset 16, inside the header.
TEST_F(S3mTest, SampleDataPointerHasAHighByte) {
    S3mFile f = oneNote();
    S3mSample far;
    far.length = 4;
    far.dataPointer = 0x10001;  // 1 MiB + 16 bytes
    f.samples = {far};
    Bytes bytes = f.bytes();
    // Pads the file so four data bytes sit at 0x100010 to 0x100013.
    bytes.resize(0x100014, 0);
    for (int i = 0; i < 4; i++) bytes[0x100010 + i] = static_cast<uint8_t>(0x81 + i);
    Song* s = load(bytes);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->samples[0].length, 4);
    // Unsigned 0x81 and 0x83 give 0x100 and 0x300.
    EXPECT_EQ(s->samples[0].data[0], 0x100);
    EXPECT_EQ(s->samples[0].data[2], 0x300);
}

// In packed rows, a byte's low five bits pick the channel. Bit 0x20 adds note and instrument, 0x40
// a volume, 0x80 command and parameter, and 0 ends the row. Pattern 3 ends the file mid-entry,
// pattern 2 never ends its first row, and pattern 1 has no data, yet each loads rather than
// failing.
TEST_F(S3mTest, BrokenPatternsReadAsEmpty) {
    S3mFile f = oneNote();
    f.patterns.resize(4);
    f.orders = {0, 1, 2, 3};
    f.patterns[1].stored = false;  // parapointer 0
    // Rows that run into the end of the file: the first row is read, the rest is
    // empty.
    f.patterns[3].raw = {0x20 | 0x01, 0x40, 0x01, 0x00, 0x80 | 0x00, s3mCommand('J')};
    // A row that never ends is cut where no real pattern could go on.
    f.patterns[2].raw = Bytes(20000, 0x40);
    Bytes bytes = f.bytes();
    // Pattern 3 has to be the last bytes written so that the missing parameter really lies past
    // the end.
    ASSERT_EQ(bytes.back(), s3mCommand('J'));  // pattern 3 ends the file
    Song* s = load(bytes);
    ASSERT_NE(s, nullptr);
    // Channel 0 comes from oneNote, and channel 1 is kept by pattern 3's first entry.
    ASSERT_EQ(s->channelCount, 2);
    EXPECT_TRUE(patternEmpty(s, 1));
    // 0x21 puts note 0x40 and instrument 1 on channel 1, then 0x00 ends row 0.
    EXPECT_EQ(rowOf(s, 3, 1, 0), (Pairs{CellInstrument, 0, CellNote, 48}));
    EXPECT_EQ(rowOf(s, 3, 0, 1), (Pairs{FxArpeggio, 0}));  // the parameter is missing: 0
    for (uint32_t r = 2; r < 64; r++) EXPECT_TRUE(rowOf(s, 3, 0, r).empty() && rowOf(s, 3, 1, r).empty()) << r;
    // Row 0 of pattern 2 swallows entries up to the cut; the rows after it are empty.
    EXPECT_EQ(rowOf(s, 2, 0, 0), (Pairs{FxSetVolume, 64}));
    for (uint32_t r = 1; r < 64; r++) EXPECT_TRUE(rowOf(s, 2, 0, r).empty()) << r;
}

// Each header fault must fail with its error code and leave no current song. A 256-entry order
// list is the largest that still loads.
TEST_F(S3mTest, BrokenHeadersFail) {
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t error;
    };
    std::vector<Case> cases;
    S3mFile f = oneNote();
    f.orderCount = 257;
    // The count word claims 257 orders, one more than the 256 that load.
    cases.push_back({"257 orders", f.bytes(), ErrFailed});
    f.orderCount = 256;
    f.orders.assign(256, 0);
    // Loaded only after the loop, so the failing cases run with no song present.
    Bytes ok256 = f.bytes();
    S3mFile none = oneNote();
    none.orders = {255, 254};
    none.patternCount = 0;
    cases.push_back({"no valid order and no pattern", none.bytes(), ErrFailed});
    S3mFile allDisabled = oneNote();
    // Setting 16 in every slot leaves no enabled channel. That is reported as an unknown format,
    // not as a failed load.
    for (uint8_t& setting : allDisabled.settings) setting = 16;
    cases.push_back({"no enabled channel setting", allDisabled.bytes(), ErrUnknownFormat});
    S3mFile tooMany = oneNote();
    tooMany.patternCount = 0xFFFF;  // 65535 patterns x 2 channels of tracks
    // A note on channel 1 keeps a second channel, so 65535 × 2 = 131070 tracks would be needed.
    tooMany.entry(0, 1, 1).note = 0x40;
    cases.push_back({"more tracks than the song can address", tooMany.bytes(), ErrFailed});
    Bytes header = oneNote().bytes();
    // 0x40 + 32 = 0x60 bytes: the fixed header and nothing after it.
    header.resize(0x40 + 32);
    cases.push_back({"header only", header, ErrFailed});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loadMemory(c.bytes), 0);
        EXPECT_EQ(GetErrorCode(), c.error);
        // A failed load leaves no current song.
        EXPECT_EQ(song(), nullptr);
    }
    Song* s = load(ok256);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->orderCount, 256);
}

// One pattern block serves every parapointer, so 65535 patterns and samples load without 65535
// copies of the data.
TEST_F(S3mTest, HugeCountsShareOnePattern) {
    // 65535 instruments and 65535 patterns whose parapointers all name one dense
    // pattern (32 entries in each of its rows) on one channel.
    Bytes dense;
    for (int row = 0; row < 64; row++) {
        // Flag byte 0xA0 is channel 0 with note/instrument (0x20) and command (0x80): note 0x40,
        // instrument 1, command 1 (A), parameter 6. It loads as CellInstrument 0, CellNote 48,
        // FxSetSpeed 6.
        for (int k = 0; k < 32; k++) dense.insert(dense.end(), {0xA0, 0x40, 0x01, 0x01, 0x06});
        // A zero byte closes each of the 64 rows.
        dense.push_back(0);
    }
    S3mFile f;
    // Starts from the writer's default header and cuts it to 0x60 bytes so the counts can be
    // patched by hand.
    Bytes out = f.bytes();
    out.resize(0x60);
    out[0x20] = out[0x21] = 0;     // no orders: the list becomes the single entry 0
    out[0x22] = out[0x23] = 0xFF;  // instruments
    out[0x24] = out[0x25] = 0xFF;  // patterns
    // Parapointers count 16-byte paragraphs. The 2 × 0xFFFF little-endian words end at 0x60 + 4 ×
    // 0xFFFF = 262236, which rounds up as (262236 + 15) / 16 = 16390, offset 262240.
    uint32_t pointer = (0x60 + 4 * 0xFFFF + 15) / 16;
    // Instrument and pattern parapointers all name the same block, so every sample header reads
    // pattern bytes.
    for (int i = 0; i < 2 * 0xFFFF; i++) {
        out.push_back(static_cast<uint8_t>(pointer));
        out.push_back(static_cast<uint8_t>(pointer >> 8));
    }
    // Zero-fills up to the block and two bytes into it; the dense rows start after those two
    // bytes.
    out.resize(pointer * 16 + 2, 0);
    out.insert(out.end(), dense.begin(), dense.end());
    Song* s = load(out);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->patternCount, 0xFFFF);
    EXPECT_EQ(s->sampleCount, 0xFFFF);
    EXPECT_EQ(s->channelCount, 1);
    EXPECT_EQ(s->orderCount, 1);
    EXPECT_EQ(s->samples[0xFFFE].length, 0);  // the pattern bytes carry no sample signature
    // The first and the last pattern both read the shared block.
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellInstrument, 0, CellNote, 48, FxSetSpeed, 6}));
    EXPECT_EQ(rowOf(s, 0xFFFE, 0, 63), (Pairs{CellInstrument, 0, CellNote, 48, FxSetSpeed, 6}));
}

// Memory without a length: only what the module's structure names is read (the
// last pattern ends the block exactly, so an over-read shows under ASan). The
// sample headers make the block long enough for the MOD detector's look at its
// signature.
TEST_F(S3mTest, UnboundedMemoryLoadReadsOnlyWhatTheStructureSays) {
    // Fourteen sample headers push the file past the 1084 bytes checked below.
    S3mFile f = oneNote();
    f.samples.resize(14);
    f.patterns.resize(2);
    f.orders = {0, 1};
    f.entry(1, 2, 3).command = s3mCommand('C');
    Bytes bytes = f.bytes();
    // 1080 + 4 bytes is the span a MOD signature check looks at.
    ASSERT_GE(bytes.size(), 1084u);
    // An exact-size heap copy, so any read past the module's end leaves the allocation.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // Length argument 0 gives the loader no bound.
    ASSERT_EQ(MusicLoad(1, exact.get(), 0, 0, 0), 1) << GetErrorCode();
    ASSERT_EQ(song()->channelCount, 2);
    EXPECT_EQ(rowOf(song(), 0, 0, 0), (Pairs{CellInstrument, 0, CellNote, 48}));
    // Command C on channel 3 of pattern 1 comes out as FxPatternBreak 0 on kept channel 1.
    EXPECT_EQ(rowOf(song(), 1, 1, 2), (Pairs{FxPatternBreak, 0}));
}

// S3M bytes wrapped in a UMX package still load as S3M, with the title and S3mMode intact.
TEST_F(S3mTest, UmxPackageWithAnS3mInside) {
    S3mFile f = oneNote();
    f.title = "wrapped";
    UmxPackage pkg;
    Song* s = load(pkg.wrap(f.bytes()));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "wrapped");
    EXPECT_EQ(s->flags & S3mMode, S3mMode);
}

// A note of a looping square-wave sample plays at the pitch its middle-C rate
// gives: C-5 at twice the rate of C-4, and a doubled rate doubles the pitch.
TEST_F(S3mTest, MiddleCRateSetsThePitch) {
    // Renders one second of a single note and counts sign changes on the left channel, skipping
    // the first 0.1 s.
    auto crossingsPerSecond = [this](uint8_t note, uint32_t rate) {
        S3mFile f;
        f.masterVolume = 0x30;  // mono pans
        auto& e = f.entry(0, 0, 0);
        e.note = note;
        e.instrument = 1;
        S3mSample square;
        square.length = 64;
        square.loopEnd = 64;
        square.flags = 1;
        square.middleC = rate;
        // Unsigned 0xC0 and 0x40 load as +0x4000 and −0x4000: a square wave with one period per 64
        // frames.
        for (int i = 0; i < 64; i++) square.data.push_back(i < 32 ? 0xC0 : 0x40);  // unsigned
        f.samples = {square};
        EXPECT_EQ(loadMemory(f.bytes()), 1) << GetErrorCode();
        // One second of 16-bit stereo at 44100 Hz. MusicDecode takes its size in bytes.
        std::vector<int16_t> pcm(44100 * 2);
        EXPECT_EQ(MusicDecode(pcm.data(), static_cast<uint32_t>(pcm.size() * 2)), static_cast<int32_t>(pcm.size() * 2));
        MusicFree();
        int crossings = 0;
        // Even indexes hold the left channel. The loop starts at frame 4411 and compares each
        // frame with the one before, covering 0.9 s, hence the division below.
        for (size_t i = 2 * 4410 + 2; i < pcm.size(); i += 2) crossings += (pcm[i - 2] < 0) != (pcm[i] < 0);
        return crossings / 0.9;
    };
    double c4 = crossingsPerSecond(0x40, 8363);
    // 8363 Hz / 64 frames per period = 130.7 periods per second, two crossings each.
    EXPECT_NEAR(c4, 2 * 8363.0 / 64, 4);
    // Note 0x50 is C-5, one octave above 0x40, so the crossings double.
    EXPECT_NEAR(crossingsPerSecond(0x50, 8363), 2 * c4, 6);
    // The same C-4 at twice the middle-C rate doubles them too.
    EXPECT_NEAR(crossingsPerSecond(0x40, 16726), 2 * c4, 6);
}

}  // namespace
