// The MOD and MTM loaders and UMX unwrapping, each edge case from a small module
// built in code.
#include <gtest/gtest.h>

#include <vector>

#include "engine/records/state.h"
#include "engine/records/track.h"
#include "tests/load_support.h"

using namespace engine;
using namespace testsupport;
using loadtest::smallMod;

namespace {

using loadtest::Pairs;
using loadtest::patternEmpty;
using loadtest::rowOf;

using FormatTest = loadtest::EngineFixture;

// ---- MOD ----------------------------------------------------------------------

TEST_F(FormatTest, ModSignatures) {
    struct Case {
        const char* signature;
        int channels;
        int samples;
    } cases[] = {
        {"M.K.", 4, 31}, {"M!K!", 4, 31}, {"M&K&", 4, 31},  {"M/K/", 4, 31},  {"N.T.", 4, 15},  {"NSMS", 4, 31},
        {"FLT4", 4, 31}, {"CD61", 6, 31}, {"CD81", 8, 31},  {"TDZ4", 4, 31},  {"TDZ1", 1, 31},  {"TDZ:", 10, 31},
        {"8CHN", 8, 31}, {"6CHN", 6, 31}, {"16CH", 16, 31}, {"32CH", 32, 31}, {"39CH", 39, 31}, {"10CH", 10, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        ModFile m = smallMod();
        m.signature = c.signature;
        m.channels = c.channels;
        // The only note sits in the last cell, so where the pattern ends depends on the channel
        // count. A wrong count would misplace both this cell and the sample data checked below.
        m.cell(0, 63, c.channels - 1) = {2, 856, 0, 0};  // the last cell of the pattern
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->channelCount, c.channels);
        EXPECT_EQ(s->sampleCount, c.samples);
        EXPECT_EQ(s->instrumentCount, c.samples);
        // Period 856 becomes note 36, and stored sample number 2 becomes instrument 1, because
        // stored numbers are one-based.
        EXPECT_EQ(rowOf(s, 0, c.channels - 1, 63), (Pairs{CellNote, 36, CellInstrument, 1}));
        EXPECT_EQ(s->samples[0].length, 16);
        // The first sample's data begins right after a single pattern of 64 rows × channels × 4
        // bytes. Each 8-bit byte is scaled by 256, so 0x10 reads as 0x1000.
        EXPECT_EQ(s->samples[0].data[0], 0x1000);  // the data right after the one pattern
        MusicFree();
    }
    // These tags must be rejected: digits out of range, mismatched punctuation, a control byte,
    // and "M.K", whose fourth byte is the string's terminating zero.
    for (const char* other : {"FLT9", "M.K", "MxKx", "0CHN", "40CH", "TDZ0", "TDZ/", "CD71", "M\x1FK\x1F"}) {
        ModFile m = smallMod();
        // Copying four bytes keeps the terminator of the three-letter "M.K" as the fourth tag
        // byte.
        m.signature = std::string(other, 4);
        // A rejected tag makes loadMemory return 0 and sets the unknown-format error.
        EXPECT_EQ(loadMemory(m.bytes()), 0) << other;
        EXPECT_EQ(GetErrorCode(), ErrUnknownFormat) << other;
    }
}

TEST_F(FormatTest, ModHeaderFields) {
    ModFile m = smallMod();
    // The control byte must come out as a space, and the leading and trailing spaces must be
    // trimmed, giving "A Title".
    m.title = "  A\x01Title  ";
    m.songLength = 2;
    m.restart = 1;
    m.orders[0] = 3;
    m.orders[1] = 1;
    m.orders[5] = 5;  // beyond the song length, still counts for the pattern count
    m.samples[0].data = Bytes(16, 0x22);
    Song* s = load(m.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "A Title");
    EXPECT_EQ(s->orderCount, 2);
    EXPECT_EQ(s->restartOrder, 1);
    // The pattern count is the highest order entry plus one, even past the song length: 5 + 1 = 6.
    EXPECT_EQ(s->patternCount, 6);
    // Six patterns of four channels give 24 tracks.
    EXPECT_EQ(s->trackCount, 24);
    EXPECT_EQ(s->orders[0], 3);
    EXPECT_EQ(s->orders[5], 5);
    EXPECT_EQ(s->initialSpeed, 6);
    EXPECT_EQ(s->initialTempo, 125);
    EXPECT_EQ(s->globalVolume, 64);
    EXPECT_EQ(s->flags & (ModMode | NonXmMode), ModMode | NonXmMode);
    // Channels are panned left, right, right, left.
    const uint8_t pans[4] = {0x40, 0xC0, 0xC0, 0x40};
    for (int c = 0; c < 4; c++) EXPECT_EQ(s->channelPan[c], pans[c]);
    // The first sample byte is read after 1084 + 6 × 1024 bytes, so it sees 0x22 and not pattern
    // bytes.
    EXPECT_EQ(s->samples[0].data[0], 0x2200);  // six patterns were read before the data
    for (int p = 0; p < 6; p++) EXPECT_EQ(s->patternRows[p], 64);
    MusicFree();

    // A restart at or past the song length becomes 0 (2 with length 2). Restart 127 also becomes
    // 0, even inside a 128-order song.
    for (auto [restart, length, expected] : {std::tuple{127, 128, 0}, {126, 127, 126}, {2, 2, 0}, {1, 2, 1}}) {
        ModFile r = smallMod();
        r.songLength = static_cast<uint8_t>(length);
        r.restart = static_cast<uint8_t>(restart);
        s = load(r.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->restartOrder, expected) << restart << " " << length;
        MusicFree();
    }
}

TEST_F(FormatTest, ModCells) {
    ModFile m = smallMod();
    // Instrument 0x13 splits across the cell's bytes; it loads as 0x12 because stored numbers are
    // one-based. Effect C loads as a set-volume pair.
    m.cell(0, 0, 0) = {0x13, 856, 0xC, 0x40};  // instrument 0x13: high nibble in byte 0
    m.cell(0, 1, 1) = {0, 428, 0, 0};
    // Each halving of the period raises the note by 12: 1712 → 24, 856 → 36, 428 → 48. Period 113
    // maps to 71.
    m.cell(0, 2, 2) = {0, 113, 0, 0};
    // Effect 0 with a nonzero parameter is an arpeggio. With parameter 0, as on the next cell, it
    // yields no pair.
    m.cell(0, 3, 3) = {0, 1712, 0, 0x37};
    m.cell(0, 4, 0) = {0, 0, 0, 0};  // empty
    // An E command keeps its whole parameter byte as one extended effect.
    m.cell(0, 5, 0) = {0, 0, 0xE, 0x61};
    m.cell(0, 6, 0) = {0, 850, 0, 0};  // off the scale: nearest note (C-3)
    // A period longer than any table entry still maps, here to note 9.
    m.cell(0, 7, 0) = {0, 4095, 0, 0};
    Song* s = load(m.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellNote, 36, CellInstrument, 0x12, FxSetVolume, 0x40}));
    EXPECT_EQ(rowOf(s, 0, 1, 1), (Pairs{CellNote, 48}));
    EXPECT_EQ(rowOf(s, 0, 2, 2), (Pairs{CellNote, 71}));
    EXPECT_EQ(rowOf(s, 0, 3, 3), (Pairs{CellNote, 24, FxArpeggio, 0x37}));
    EXPECT_EQ(rowOf(s, 0, 0, 4), Pairs{});
    EXPECT_EQ(rowOf(s, 0, 0, 5), (Pairs{FxModExtended, 0x61}));
    EXPECT_EQ(rowOf(s, 0, 0, 6), (Pairs{CellNote, 36}));
    EXPECT_EQ(rowOf(s, 0, 0, 7), (Pairs{CellNote, 9}));
}

TEST_F(FormatTest, ModSampleHeaders) {
    // Each case gives the stored header words and the frame values the loader must produce. The
    // second sample acts as a marker for where the first sample's stored bytes end.
    struct Case {
        const char* what;
        uint16_t length, loopStart, loopLength;
        uint8_t finetune, volume;
        int32_t expLength, expLoopStart, expLoopEnd;
        bool loops;
        int32_t expFinetune, expVolume;
    } cases[] = {
        {"plain", 50, 0, 1, 0, 64, 100, 0, 0, false, 0x80, 64},
        // Its two stored bytes are still in the file: the next sample starts after them.
        {"one word is empty", 1, 0, 1, 0, 64, 0, 0, 0, false, 0x80, 64},
        {"loop of one word", 50, 0, 1, 0x0F, 32, 100, 0, 0, false, 0x70, 32},
        {"loop", 50, 10, 20, 0x07, 10, 100, 20, 60, true, 0xF0, 10},
        {"loop beyond the end", 50, 40, 20, 0x08, 64, 100, 80, 100, true, 0x00, 64},
        {"loop start beyond the end", 50, 60, 20, 0x01, 64, 100, 120, 100, false, 0x90, 64},
        {"volume above 64", 50, 0, 1, 0xF7, 200, 100, 0, 0, false, 0xF0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModFile m = smallMod();
        m.samples[0] = {};
        m.samples[0].lengthWords = c.length;
        m.samples[0].loopStartWords = c.loopStart;
        m.samples[0].loopLengthWords = c.loopLength;
        m.samples[0].finetune = c.finetune;
        m.samples[0].volume = c.volume;
        // The stored data is always the full header length, even when the loaded sample ends up
        // empty.
        m.samples[0].data = Bytes(c.length * 2, 0x01);
        m.samples[1].lengthWords = 4;
        m.samples[1].data = Bytes(8, 0x7F);
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        const Sample& x = s->samples[0];
        EXPECT_EQ(x.length, c.expLength);
        if (c.loops) {
            EXPECT_EQ(x.loopStart, c.expLoopStart);
            EXPECT_EQ(x.loopEnd, c.expLoopEnd);
        }
        EXPECT_EQ((x.sampleFlags & Loop) != 0, c.loops);
        EXPECT_EQ(x.finetune, c.expFinetune);
        EXPECT_EQ(x.volume, c.expVolume);
        // MOD samples keep the pan of -1.
        EXPECT_EQ(x.pan, -1);
        // The next sample's data follows this one's stored length.
        ASSERT_NE(s->samples[1].data, nullptr);
        EXPECT_EQ(s->samples[1].data[0], 0x7F00);
        MusicFree();
    }
}

TEST_F(FormatTest, ModAdpcmSample) {
    ModFile m = smallMod();
    // This is the 16-entry delta table that each packed nibble indexes.
    std::array<int8_t, 16> deltas{0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};
    m.samples[0].lengthWords = 3;  // 6 values from 3 packed bytes
    m.samples[0].loopStartWords = 0;
    m.samples[0].loopLengthWords = 3;
    // Low nibbles come first. 0x11 gives deltas[1] twice; 0x8F gives deltas[15] = -1, then
    // deltas[8] = -8; 0x44 gives +4 twice.
    m.samples[0].data = modAdpcmData(deltas, {0x11, 0x8F, 0x44});
    m.samples[1].lengthWords = 2;
    m.samples[1].data = {0x05, 0x06, 0x07, 0x08};
    Song* s = load(m.bytes());
    ASSERT_NE(s, nullptr);
    const Sample& x = s->samples[0];
    EXPECT_EQ(x.sampleFlags & Adpcm4, Adpcm4);
    ASSERT_EQ(x.length, 6);
    // +1 +1 -1 -8 +4 +4 -> 1 2 1 -7 -3 1
    std::vector<int16_t> expected{256, 512, 256, -7 * 256, -3 * 256, 256, 256};
    // The seventh value lies past the six frames. It repeats the frame at the loop start, 256.
    EXPECT_EQ(std::vector<int16_t>(x.data, x.data + 7), expected);  // guard: loop start value
    // The next sample starts 21 + (6 + 1) / 2 bytes after the tag.
    ASSERT_NE(s->samples[1].data, nullptr);
    // The marker sample's bytes show the read position advanced by the packed size, (6 + 1) / 2 =
    // 3 bytes past the table, not by six frames.
    EXPECT_EQ(s->samples[1].data[0], 0x0500);
    EXPECT_EQ(s->samples[1].data[3], 0x0800);
}

TEST_F(FormatTest, TruncatedModLoadsWithEmptyCellsAndSamples) {
    ModFile m = smallMod();
    m.orders[0] = 1;
    m.cell(1, 0, 0) = {1, 428, 0, 0};
    m.samples[0].lengthWords = 100;
    // Only 10 of the 200 stored bytes exist.
    m.samples[0].data = Bytes(10, 0x33);  // 190 bytes missing
    m.samples[1].lengthWords = 100;       // no data at all
    Bytes full = m.bytes();
    Song* s = load(full);
    ASSERT_NE(s, nullptr);
    // The length stays 200; frames 10 to 199 read as zero.
    EXPECT_EQ(s->samples[0].length, 200);  // cut short: the missing frames are silent
    EXPECT_EQ(s->samples[0].data[9], 0x3300);
    EXPECT_EQ(s->samples[0].data[10], 0);
    // A sample with no bytes left at all loads as empty, with null data.
    EXPECT_EQ(s->samples[1].length, 0);
    EXPECT_EQ(s->samples[1].data, nullptr);
    MusicFree();
    // Cut in the middle of the second pattern: its missing cells are empty.
    Bytes cut(full.begin(), full.begin() + 1084 + 1024 + 100);
    s = load(cut);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->patternCount, 2);
    EXPECT_EQ(rowOf(s, 1, 0, 0), (Pairs{CellNote, 48, CellInstrument, 0}));
    EXPECT_EQ(rowOf(s, 1, 0, 60), Pairs{});
    // The cut is inside pattern data, so no sample data is left.
    EXPECT_EQ(s->samples[0].length, 0);
    MusicFree();
    // Cut inside a cell: the period bytes are there, the sample number's low nibble is not.
    Bytes inCell(full.begin(), full.begin() + 1084 + 1024 + 2);
    s = load(inCell);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rowOf(s, 1, 0, 0), (Pairs{CellNote, 48}));
}

// ---- MTM ------------------------------------------------------------------------

MtmFile smallMtm() {
    // The song has four channels but five pan entries. Track numbers in patterns are one-based,
    // and 0 gives an empty column.
    MtmFile t;
    t.title = "mtm tune";
    t.channels = 4;
    // Pan nibbles are multiplied by 0x11: 8 → 0x88, 15 → 0xFF.
    t.pans = {0, 15, 8, 7, 16};
    MtmTrack one{}, two{};
    one[0] = {1, 1, 0xC, 0x20};
    // Stored note 12 becomes note 35, and instrument 2 becomes 1.
    two[5] = {12, 2, 0, 0};
    t.tracks = {one, two};
    t.patterns = {{1, 1, 0, 2}};
    MtmSample a;
    a.length = 10;
    // Samples are unsigned 8-bit: 0x80 is silence, 0x81 → 0x0100, 0x7F → -0x0100, 0 → -0x8000.
    a.data = Bytes{0x80, 0x81, 0x7F, 0, 0xFF, 0x80, 0x80, 0x80, 0x80, 0x80};
    t.samples = {a};
    return t;
}

TEST_F(FormatTest, MtmSharedTracks) {
    MtmFile t = smallMtm();
    // The comment is exactly 30 bytes; the sample data must be found after it.
    t.comment = "a comment of 30 bytes.........";
    Song* s = load(t.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "mtm tune");
    EXPECT_EQ(s->channelCount, 4);
    // Two stored tracks plus the empty track 0.
    EXPECT_EQ(s->trackCount, 3);
    EXPECT_EQ(s->patternCount, 1);
    EXPECT_EQ(s->orderCount, 1);
    // MTM sets NonXmMode without ModMode.
    EXPECT_EQ(s->flags, static_cast<uint32_t>(NonXmMode));
    EXPECT_EQ(s->globalVolume, 64);
    EXPECT_EQ(s->channelPan[0], 0);
    EXPECT_EQ(s->channelPan[1], 0xFF);
    EXPECT_EQ(s->channelPan[2], 0x88);
    EXPECT_EQ(s->channelPan[3], 0x77);
    EXPECT_EQ(s->channelPan[4], 0xFF);  // out of range: as far right as it goes
    // Stored note 1 -> cell note 25 -> engine note 24.
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellNote, 24, CellInstrument, 0, FxSetVolume, 0x20}));
    EXPECT_EQ(rowOf(s, 0, 1, 0), (Pairs{CellNote, 24, CellInstrument, 0, FxSetVolume, 0x20}));
    EXPECT_EQ(rowOf(s, 0, 2, 0), Pairs{});
    EXPECT_EQ(rowOf(s, 0, 3, 0), Pairs{});
    EXPECT_EQ(rowOf(s, 0, 3, 5), (Pairs{CellNote, 35, CellInstrument, 1}));
    // Unsigned 8-bit data after the comment.
    ASSERT_NE(s->samples[0].data, nullptr);
    EXPECT_EQ(s->samples[0].data[0], 0);
    EXPECT_EQ(s->samples[0].data[1], 0x0100);
    EXPECT_EQ(s->samples[0].data[2], -0x0100);
    EXPECT_EQ(s->samples[0].data[3], -0x8000);
}

TEST_F(FormatTest, MtmTrackNumberBeyondTheTracksIsAnEmptyColumn) {
    MtmFile t = smallMtm();
    t.patterns = {{7, 1, 0, 0}};
    Song* s = load(t.bytes());
    ASSERT_NE(s, nullptr);
    // The index is kept as stored; only playback of the column is empty.
    EXPECT_EQ(s->trackIndex[0], 7);
    EXPECT_EQ(rowOf(s, 0, 0, 0), Pairs{});
    EXPECT_EQ(rowOf(s, 0, 1, 0), (Pairs{CellNote, 24, CellInstrument, 0, FxSetVolume, 0x20}));
}

TEST_F(FormatTest, MtmSampleHeaders) {
    // Each case's finetune is the signed low nibble × 16 + 256: 0x07 → 368, 0x08 → 128, 0x0F →
    // 240.
    struct Case {
        const char* what;
        uint32_t length, loopStart, loopEnd;
        uint8_t finetune, attributes;
        int32_t expLength, expLoopStart, expLoopEnd;
        bool loops, bits16;
        int32_t expFinetune;
    } cases[] = {
        {"plain", 100, 0, 0, 0, 0, 100, 0, 0, false, false, 256},
        {"length 2 is empty", 2, 0, 0, 0, 0, 0, 0, 0, false, false, 256},
        {"loop 0..2 does not loop", 100, 0, 2, 0x08, 0, 100, 0, 0, false, false, 128},
        {"loop", 100, 10, 50, 0x07, 0, 100, 10, 50, true, false, 368},
        {"loop end cut to the length", 100, 10, 500, 0x0F, 0, 100, 10, 100, true, false, 240},
        {"16-bit halves", 2000, 100, 1000, 0, 1, 1000, 50, 500, true, true, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MtmFile t = smallMtm();
        MtmSample a;
        a.length = c.length;
        a.loopStart = c.loopStart;
        a.loopEnd = c.loopEnd;
        a.finetune = c.finetune;
        a.attributes = c.attributes;
        a.volume = 40;
        // c.length bytes are stored whether the sample is 8-bit or 16-bit.
        a.data = Bytes(c.length, 0x90);
        MtmSample b;
        b.length = 4;
        b.data = {0xA0, 0xA0, 0xA0, 0xA0};
        t.samples = {a, b};
        Song* s = load(t.bytes());
        ASSERT_NE(s, nullptr);
        const Sample& x = s->samples[0];
        EXPECT_EQ(x.length, c.expLength);
        EXPECT_EQ((x.sampleFlags & Loop) != 0, c.loops);
        if (c.loops) {
            EXPECT_EQ(x.loopStart, c.expLoopStart);
            EXPECT_EQ(x.loopEnd, c.expLoopEnd);
        }
        EXPECT_EQ((x.sampleFlags & Bits16) != 0, c.bits16);
        EXPECT_EQ(x.finetune, c.expFinetune);
        EXPECT_EQ(x.volume, 40);
        // The next sample starts after the stored bytes, whatever the unit.
        ASSERT_NE(s->samples[1].data, nullptr);
        // The 0xA0 bytes read as (0xA0 − 0x80) × 256 = 0x2000.
        EXPECT_EQ(s->samples[1].data[0], 0x2000);
        MusicFree();
    }
}

// ---- UMX ------------------------------------------------------------------------

TEST_F(FormatTest, UmxPackagesUnwrap) {
    struct Case {
        const char* what;
        UmxPackage pkg;
    };
    // The three packages differ in version, names and extra bytes before the module.
    UmxPackage v61;
    v61.version = 61;
    v61.names = {"abcd", "abcde", "abcdef"};
    UmxPackage v62 = v61;
    v62.version = 62;
    v62.highBitBytes = {0x80, 0xFF, 0x81};
    UmxPackage v68;
    v68.version = 68;
    v68.names = {"Music", "x"};
    v68.highBitBytes = {};
    Case cases[] = {{"version 61", v61}, {"version 62", v62}, {"version 68, length bytes", v68}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes mod = smallMod().bytes();
        Bytes pkg = c.pkg.wrap(mod);
        // The walk lands where the writer put the module.
        if (c.pkg.version == 61) {
            // The expected offset is 64, plus 9, 10 and 11 for the three names (each one byte
            // longer than the last), plus 3, 1 and 1, which sums to 99.
            EXPECT_EQ(c.pkg.moduleOffset(), 64u + 9 + 10 + 11 + 3 + 1 + 1);
        }
        Song* s = load(pkg);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->name, "tiny");
        // The unwrapped MOD must load exactly as it does bare.
        EXPECT_EQ(s->samples[0].data[0], 0x1000);
        MusicFree();
    }
    MtmFile t = smallMtm();
    // An MTM wrapped the same way must load too.
    Song* s = load(v61.wrap(t.bytes()));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "mtm tune");
}

}  // namespace
