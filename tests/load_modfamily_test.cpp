// The MOD family beyond the signatures of the MOD loader: 15-sample Soundtracker
// modules, other trackers' signatures at offset 1080, modules of tracks, and
// 8-channel modules under "M.K.". Each kind from a small module built in code,
// with near-misses that must stay unrecognised.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/records/state.h"
#include "tests/load_support.h"

using namespace engine;
using namespace testsupport;

namespace {

using loadtest::Pairs;
using loadtest::rowOf;

class FamilyTest : public loadtest::EngineFixture {
  protected:
    // Loading fails as an unknown format and leaves no song.
    void expectUnknown(const Bytes& bytes) {
        EXPECT_EQ(loadMemory(bytes), 0);
        EXPECT_EQ(GetErrorCode(), ErrUnknownFormat);
        EXPECT_EQ(song(), nullptr);
        MusicFree();
    }
};

// ---- 15-sample Soundtracker -------------------------------------------------------

// One pattern; sample 1 of 40 bytes (20 words), note C-2 on row 0.
ModFile smallSoundtracker() {
    ModFile m;
    m.title = "st";
    m.sampleHeaders = 15;
    m.restart = 120;
    m.samples[0].lengthWords = 20;
    m.samples[0].data = Bytes(40, 0x10);
    m.cell(0, 0, 0) = {1, 428, 0, 0};
    return m;
}

TEST_F(FamilyTest, SoundtrackerHeaderAndLoops) {
    ModFile m = smallSoundtracker();
    m.songLength = 2;
    m.orders[1] = 1;
    m.restart = 0;
    m.samples[1].lengthWords = 50;  // a loop from byte 30 (not word) over 20 words
    m.samples[1].loopStartWords = 30;
    m.samples[1].loopLengthWords = 20;
    m.samples[1].data.resize(100);
    for (int i = 0; i < 100; i++) m.samples[1].data[i] = static_cast<uint8_t>(i);
    m.samples[2].lengthWords = 10;  // a loop reaching past the end is cut at it
    m.samples[2].loopStartWords = 12;
    m.samples[2].loopLengthWords = 10;
    m.samples[2].data = Bytes(20, 0x05);
    Song* s = load(m.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->channelCount, 4);
    EXPECT_EQ(s->sampleCount, 15);
    EXPECT_EQ(s->orderCount, 2);
    EXPECT_EQ(s->patternCount, 2);
    EXPECT_EQ(s->restartOrder, 0);
    EXPECT_EQ(s->initialTempo, 125);  // tempo byte 0: the usual tempo
    EXPECT_EQ(s->flags & (ModMode | AmigaTimerTempo), ModMode);
    EXPECT_EQ(std::string(s->name), "st");
    // A looped sample holds only its loop, from its loop start on.
    const Sample& looped = s->samples[1];
    EXPECT_EQ(looped.length, 40);
    EXPECT_EQ(looped.loopStart, 0);
    EXPECT_EQ(looped.loopEnd, 40);
    EXPECT_TRUE(looped.sampleFlags & Loop);
    ASSERT_NE(looped.data, nullptr);
    EXPECT_EQ(looped.data[0], 30 << 8);
    EXPECT_EQ(looped.data[39], 69 << 8);
    EXPECT_EQ(s->samples[2].length, 8);
    EXPECT_EQ(s->samples[2].data[0], 0x0500);
    EXPECT_EQ(s->samples[0].finetune, 0x80);
}

TEST_F(FamilyTest, SoundtrackerTempoByteCountsTheAmigaTimer) {
    struct Case {
        uint8_t tempo;
        int32_t initialTempo;
        bool timer;
    } cases[] = {
        {0, 125, false}, {120, 125, false}, {80, 122 * 160, true}, {220, 122 * 20, true}, {1, 122 * 239, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tempo));
        ModFile m = smallSoundtracker();
        m.restart = c.tempo;
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->initialTempo, c.initialTempo);
        EXPECT_EQ((s->flags & AmigaTimerTempo) != 0, c.timer);
        EXPECT_EQ(seq.tempo, c.initialTempo);
        MusicFree();
    }
}

TEST_F(FamilyTest, SoundtrackerCommandsOfEitherGeneration) {
    struct Case {
        const char* what;
        uint8_t command, param;
        uint8_t otherCommand, otherParam;  // on row 8 of channel 3 (0, 0: none)
        uint16_t sampleWords;
        Pairs expected;  // row 1 of channel 1
    } cases[] = {
        // Ultimate Soundtracker: 1xy arpeggio, 2xy pitch bend, nothing else.
        {"arpeggio", 1, 0x37, 0, 0, 20, {FxArpeggio, 0x37}},
        {"arpeggio 0xy", 0, 0x47, 0, 0, 20, {FxArpeggio, 0x47}},
        {"bend up", 2, 0x03, 0, 0, 20, {FxPortaUp, 0x03}},
        {"bend down", 2, 0x50, 0, 0, 20, {FxPortaDown, 0x05}},
        {"bend both halves: up", 2, 0x35, 0, 0, 20, {FxPortaUp, 0x05}},
        {"no volume slide", 0xA, 0x0F, 0, 0, 20, {}},
        {"no vibrato", 4, 0x48, 0, 0, 20, {}},
        // A command only later trackers know makes every command theirs.
        {"later: slide up", 1, 0x37, 0xC, 0x20, 20, {FxPortaUp, 0x37}},
        {"later: slide down", 2, 0x37, 0xD, 0x00, 20, {FxPortaDown, 0x37}},
        {"later: a slide of 1 is no arpeggio", 1, 0x01, 0, 0, 20, {FxPortaUp, 0x01}},
        {"later: a sample of 10000 bytes", 1, 0x37, 0, 0, 5000, {FxPortaUp, 0x37}},
        {"later: volume slide", 0xA, 0x0F, 0xF, 6, 20, {FxVolSlide, 0x0F}},
        {"later: speed is the low nibble", 0xF, 0x7D, 0, 0, 20, {FxSpeedTempo, 0x0D}},
        {"later: speed 0 is nothing", 0xF, 0x20, 0, 0, 20, {}},
        {"later: the filter", 0xE, 0x01, 0, 0, 20, {FxModExtended, 0x01}},
        {"later: no other extended command", 0xE, 0xC2, 0, 0, 20, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModFile m = smallSoundtracker();
        m.samples[0].lengthWords = c.sampleWords;
        m.samples[0].data = Bytes(c.sampleWords * 2u, 0x10);
        m.cell(0, 1, 1) = {0, 0, c.command, c.param};
        m.cell(0, 8, 3) = {0, 0, c.otherCommand, c.otherParam};
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(rowOf(s, 0, 1, 1), c.expected);
        EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellNote, 48, CellInstrument, 0}));
        MusicFree();
    }
}

TEST_F(FamilyTest, SoundtrackerNearMissesStayUnknown) {
    struct Case {
        const char* what;
        void (*change)(ModFile&, Bytes&);
    } cases[] = {
        {"fine tune byte set", [](ModFile& m, Bytes&) { m.samples[3].finetune = 1; }},
        {"volume above 64", [](ModFile& m, Bytes&) { m.samples[2].volume = 65; }},
        {"sample above 64 KB", [](ModFile& m, Bytes&) { m.samples[4].lengthWords = 0x8001; }},
        {"no sample that sounds", [](ModFile& m, Bytes&) { m.samples[0].volume = 0; }},
        {"song length 0", [](ModFile& m, Bytes&) { m.songLength = 0; }},
        {"song length 129", [](ModFile& m, Bytes&) { m.songLength = 129; }},
        {"pattern 64 in the song",
         [](ModFile& m, Bytes&) {
             m.songLength = 2;
             m.orders[1] = 64;
         }},
        {"tempo byte 221", [](ModFile& m, Bytes&) { m.restart = 221; }},
        // One oddity is forgiven a module of one note, two are not.
        {"two control bytes in the title", [](ModFile& m, Bytes&) { m.title = "a\x01z\x02"; }},
        {"sample 16 in a cell and a period off the note tables",
         [](ModFile& m, Bytes&) {
             m.cell(0, 5, 2) = {16, 428, 0, 0};
             m.cell(0, 6, 2) = {1, 1712, 0, 0};
         }},
        {"a control byte in the title and a stray cell",
         [](ModFile& m, Bytes&) {
             m.title = "a\x01z";
             m.cell(0, 5, 2) = {16, 428, 0, 0};
         }},
        {"patterns the file lacks within the song",
         [](ModFile& m, Bytes&) {
             m.songLength = 2;
             m.orders[1] = 3;
             m.patternsWritten = 1;
         }},
        {"no note", [](ModFile& m, Bytes&) { m.cell(0, 0, 0) = {}; }},
        {"pattern cut short", [](ModFile&, Bytes& b) { b.resize(600 + 1023); }},
        {"4 KB more than the module", [](ModFile&, Bytes& b) { b.resize(b.size() + 4097, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModFile m = smallSoundtracker();
        Bytes unused;
        c.change(m, unused);
        Bytes b = m.bytes();
        c.change(m, b);
        expectUnknown(b);
    }
    // What real files carry stays playable: trailing bytes and sample data cut short.
    for (size_t size : {smallSoundtracker().bytes().size() + 4096, static_cast<size_t>(600 + 1024 + 2)}) {
        Bytes b = smallSoundtracker().bytes();
        b.resize(size, 0);
        ASSERT_NE(load(b), nullptr) << size;
        MusicFree();
    }
}

TEST_F(FamilyTest, SoundtrackerToleratesWhatRealFilesCarry) {
    // A module of 40 notes: one oddity is forgiven, and one more for each 32 notes.
    const auto manyNotes = [] {
        ModFile m = smallSoundtracker();
        for (int row = 0; row < 40; row++) m.cell(0, row, 0) = {1, 428, 0, 0};
        return m;
    };
    struct Case {
        const char* what;
        void (*change)(ModFile&);
        bool loads;
    } cases[] = {
        {"a control byte in the title", [](ModFile& m) { m.title = "SONG\x13\x88"; }, true},
        {"a stray cell",
         [](ModFile& m) {
             m.cell(0, 45, 3) = {0x40, 0xED0, 0, 0};
         },
         true},
        {"a stray cell and a control byte in the title",
         [](ModFile& m) {
             m.title = "a\x01z";
             m.cell(0, 45, 3) = {16, 428, 0, 0};
         },
         true},
        {"three stray cells",
         [](ModFile& m) {
             for (int row = 50; row < 53; row++) m.cell(0, row, 3) = {16, 428, 0, 0};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModFile m = manyNotes();
        c.change(m);
        if (c.loads) {
            Song* s = load(m.bytes());
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->sampleCount, 15);
            EXPECT_EQ(rowOf(s, 0, 0, 39), (Pairs{CellNote, 48, CellInstrument, 0}));  // row 39 of channel 0
            MusicFree();
        } else {
            expectUnknown(m.bytes());
        }
    }
}

TEST_F(FamilyTest, SoundtrackerPatternsAreThoseTheSongPlaysAndTheFileHolds) {
    // Order entries past the song's end may name patterns: the file holds them or
    // not, and its size tells which. The samples follow the patterns it holds.
    struct Case {
        const char* what;
        uint8_t beyond;  // the order entry after the song's end
        int written;     // patterns in the file
        int32_t patterns;
    } cases[] = {
        {"a pattern the file lacks", 5, 1, 1},
        {"a pattern past the trackers' 64 that the file lacks", 99, 1, 1},
        {"patterns the file holds", 2, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModFile m = smallSoundtracker();
        m.orders[1] = c.beyond;
        m.patternsWritten = c.written;
        m.samples[0].data = Bytes(40, 0x33);
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->orderCount, 1);
        EXPECT_EQ(s->patternCount, c.patterns);
        ASSERT_NE(s->samples[0].data, nullptr);
        EXPECT_EQ(s->samples[0].data[0], 0x3300);
        MusicFree();
    }
}

TEST_F(FamilyTest, LargeSoundtrackerFilePassesThePrecheck) {
    // Above 1500 bytes a file is first judged on its first bytes, which cannot
    // show whether the patterns and samples fill it, nor its first note here.
    ModFile m = smallSoundtracker();
    m.cell(0, 0, 0) = {};
    m.cell(0, 63, 3) = {1, 428, 0, 0};
    m.samples[0].lengthWords = 4000;
    m.samples[0].data = Bytes(8000, 0x20);
    std::string path = writeTempFile("large-st.mod", m.bytes());
    ASSERT_EQ(MusicLoad(0, path.c_str(), 0, 0, 0), 1) << GetErrorCode();
    EXPECT_EQ(song()->sampleCount, 15);
    MusicFree();
    // The same header over far more bytes than the module holds is no module.
    Bytes padded = m.bytes();
    padded.resize(padded.size() + 20000, 0);
    path = writeTempFile("padded-st.mod", padded);
    EXPECT_EQ(MusicLoad(0, path.c_str(), 0, 0, 0), 0);
    EXPECT_EQ(GetErrorCode(), ErrUnknownFormat);
}

// ---- Other trackers' signatures and modules of tracks ----------------------------

// A 31-sample module under `signature` whose pattern p holds, on row p + 1 of each
// channel c, sample c + 1 at period 200 + c and command A with parameter c + 16 x p.
ModFile markedModule(const std::string& signature, int channels, int patterns) {
    ModFile m;
    m.signature = signature;
    m.channels = channels;
    m.songLength = static_cast<uint8_t>(patterns);
    for (int p = 0; p < patterns; p++) m.orders[p] = static_cast<uint8_t>(p);
    for (int c = 0; c < 8; c++) {
        m.samples[c].lengthWords = 8;
        m.samples[c].data = Bytes(16, static_cast<uint8_t>(c + 1));
    }
    for (int p = 0; p < patterns; p++)
        for (int c = 0; c < channels; c++)
            m.cell(p, p + 1, c) = {static_cast<uint8_t>(c + 1), static_cast<uint16_t>(200 + c), 0xA,
                                   static_cast<uint8_t>(c + 16 * p)};
    return m;
}

// A module of tracks: track t holds, on row t, sample t + 1 at period 300 + t.
TrackModFile trackModule(const std::string& signature, int tracks) {
    TrackModFile m;
    m.signature = signature;
    for (int t = 0; t < tracks; t++) {
        ModTrack track{};
        track[static_cast<size_t>(t)] = {static_cast<uint8_t>(t + 1), static_cast<uint16_t>(300 + t), 0, 0};
        m.tracks.push_back(track);
    }
    for (int c = 0; c < 8; c++) {
        m.samples[c].lengthWords = 8;
        m.samples[c].data = Bytes(16, static_cast<uint8_t>(0x10 + c));
    }
    return m;
}

// Channel c of pattern p as markedModule wrote it.
void expectMarkedCell(const Song* s, int p, int c) {
    SCOPED_TRACE(testing::Message() << "pattern " << p << " channel " << c);
    const Pairs row = rowOf(s, p, c, static_cast<uint32_t>(p + 1));
    ASSERT_GE(row.size(), 4u);
    EXPECT_EQ(row[0], CellNote);
    EXPECT_EQ(row[2], CellInstrument);
    EXPECT_EQ(row[3], c);  // instruments count from 0 in the tracks
}

TEST_F(FamilyTest, SignaturesOfOtherTrackers) {
    struct Case {
        const char* signature;
        int channels;
        Bytes afterSignature;
        uint32_t loopRules;  // the pattern-loop flags the song carries
    } cases[] = {{"FEST", 4, {}, 0},
                 {"FA04", 4, {0, 0x40, 0, 0}, LoopHoldsJump | EndlessLoopMovesOn},
                 {"FA06", 6, {0, 0x40, 0, 0}, LoopHoldsJump | EndlessLoopMovesOn},
                 {"FA08", 8, {1, 2, 3, 4}, LoopHoldsJump | EndlessLoopMovesOn}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        ModFile m = markedModule(c.signature, c.channels, 2);
        m.afterSignature = c.afterSignature;
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->channelCount, c.channels);
        EXPECT_EQ(s->sampleCount, 31);
        EXPECT_EQ(s->patternCount, 2);
        EXPECT_EQ(s->flags & (ModMode | JumpClearsBreakRow), ModMode | JumpClearsBreakRow);
        EXPECT_EQ(s->flags & (LoopHoldsJump | EndlessLoopMovesOn), c.loopRules);
        for (int p = 0; p < 2; p++)
            for (int ch = 0; ch < c.channels; ch++) expectMarkedCell(s, p, ch);
        // The sample data starts behind the patterns (and the extra header bytes).
        ASSERT_NE(s->samples[2].data, nullptr);
        EXPECT_EQ(s->samples[2].data[0], 3 << 8);
        EXPECT_EQ(s->samples[2].length, 16);
        MusicFree();
    }
}

TEST_F(FamilyTest, HisMastersNoiseHeadersHoldNoFineTune) {
    // The byte where other trackers keep a sample's fine tune means something else
    // to His Master's Noise ("FEST", "M&K!"): its samples play untuned.
    struct Case {
        const char* signature;
        int32_t finetune;
    } cases[] = {{"FEST", 0x80}, {"M&K!", 0x80}, {"M.K.", 0x60}, {"M!K!", 0x60}, {"FA04", 0x60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        ModFile m = markedModule(c.signature, 4, 1);
        if (std::string(c.signature) == "FA04") m.afterSignature = {0, 0x40, 0, 0};
        m.samples[1].finetune = 0xFE;
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->samples[1].finetune, c.finetune);
        EXPECT_EQ(s->samples[0].finetune, 0x80);
        MusicFree();
    }
}

TEST_F(FamilyTest, Flt8JoinsTwoStoredHalvesIntoOnePattern) {
    // Stored 4-channel patterns 0..3 make 8-channel patterns 0 and 1; the order
    // list names halves 0 and 2.
    ModFile m = markedModule("FLT8", 4, 4);
    m.patternsWritten = 4;
    m.songLength = 2;
    m.orders = {};
    m.orders[1] = 2;
    Song* s = load(m.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->channelCount, 8);
    EXPECT_EQ(s->patternCount, 2);
    EXPECT_EQ(s->orders[0], 0);
    EXPECT_EQ(s->orders[1], 1);
    // Stored pattern h lands on row h + 1 of channels 4 x (h % 2) and up of pattern h / 2.
    for (int half = 0; half < 4; half++)
        for (int c = 0; c < 4; c++) {
            SCOPED_TRACE(testing::Message() << "half " << half << " channel " << c);
            const Pairs row = rowOf(s, half / 2, 4 * (half % 2) + c, static_cast<uint32_t>(half + 1));
            ASSERT_GE(row.size(), 4u);
            EXPECT_EQ(row[3], c);
        }
    EXPECT_EQ(s->samples[0].data[0], 1 << 8);
}

TEST_F(FamilyTest, TrackModulesPlayEachPositionsTracks) {
    for (const std::string& signature : {std::string("MTN\0", 4), std::string("IT10")}) {
        SCOPED_TRACE(signature.c_str());
        TrackModFile m = trackModule(signature, 5);
        m.songLength = 2;
        m.positions[0] = {0, 1, 2, 3};
        m.positions[1] = {4, 0, 9, 4};  // track 9 is not stored: silence
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->channelCount, 4);
        EXPECT_EQ(s->sampleCount, 31);
        EXPECT_EQ(s->orderCount, 2);
        EXPECT_EQ(s->patternCount, 2);
        EXPECT_EQ(s->orders[1], 1);
        const int tracks[2][4] = {{0, 1, 2, 3}, {4, 0, -1, 4}};
        for (int p = 0; p < 2; p++)
            for (int c = 0; c < 4; c++) {
                SCOPED_TRACE(testing::Message() << "position " << p << " channel " << c);
                for (uint32_t row = 0; row < 64; row++) {
                    const Pairs got = rowOf(s, p, c, row);
                    if (tracks[p][c] >= 0 && row == static_cast<uint32_t>(tracks[p][c])) {
                        ASSERT_EQ(got.size(), 4u);
                        EXPECT_EQ(got[3], tracks[p][c]);
                    } else {
                        EXPECT_TRUE(got.empty()) << row;
                    }
                }
            }
        // The sample data follows the 5 tracks.
        ASSERT_NE(s->samples[1].data, nullptr);
        EXPECT_EQ(s->samples[1].data[0], 0x11 << 8);
        MusicFree();
    }
}

TEST_F(FamilyTest, EightChannelsUnderMKOnlyWhenTheSizeSaysSo) {
    struct Case {
        const char* what;
        int channelsWritten;
        long sizeChange;
        void (*change)(ModFile&);
        int channels;
    } cases[] = {
        {"8-channel size", 8, 0, nullptr, 8},
        {"8-channel size, an empty sample's volume", 8, 0, [](ModFile& m) { m.samples[20].volume = 3; }, 8},
        {"8-channel size and a byte", 8, 1, nullptr, 4},
        {"8-channel size less a byte", 8, -1, nullptr, 4},
        {"4-channel size", 4, 0, nullptr, 4},
        {"8-channel size, a restart position", 8, 0, [](ModFile& m) { m.restart = 1; }, 4},
        {"8-channel size, a sample's volume", 8, 0, [](ModFile& m) { m.samples[1].volume = 63; }, 4},
        {"8-channel size, a sample's fine tune", 8, 0, [](ModFile& m) { m.samples[1].finetune = 1; }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModFile m = markedModule("M.K.", c.channelsWritten, 2);
        if (c.change != nullptr) c.change(m);
        Bytes b = m.bytes();
        b.resize(static_cast<size_t>(static_cast<long>(b.size()) + c.sizeChange), 0);
        Song* s = load(b);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->channelCount, c.channels);
        if (c.channels == 8)
            for (int p = 0; p < 2; p++)
                for (int ch = 0; ch < 8; ch++) expectMarkedCell(s, p, ch);
        MusicFree();
    }
    // Another signature never turns to 8 channels by its size.
    Bytes b = markedModule("M!K!", 8, 2).bytes();
    Song* s = load(b);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->channelCount, 4);
}

TEST_F(FamilyTest, NoiseTrackerModulesSetOnlyTheSpeed) {
    struct Case {
        const char* what;
        void (*change)(ModFile&);
        bool speedOnly;
    } cases[] = {
        {"as NoiseTracker wrote it", [](ModFile&) {}, true},
        {"its filter command",
         [](ModFile& m) {
             m.cell(0, 3, 2) = {0, 0, 0xE, 0x01};
         },
         true},
        {"its slide and volume slide",
         [](ModFile& m) {
             m.cell(0, 3, 2) = {0, 0, 5, 0x01};
         },
         true},
        {"Protracker's restart byte", [](ModFile& m) { m.restart = 127; }, false},
        {"a fine tune", [](ModFile& m) { m.samples[0].finetune = 0x0F; }, false},
        {"an unused sample without the one-word loop", [](ModFile& m) { m.samples[9].loopLengthWords = 0; }, false},
        {"a sample offset",
         [](ModFile& m) {
             m.cell(0, 3, 2) = {0, 0, 9, 0x10};
         },
         false},
        {"a fine slide",
         [](ModFile& m) {
             m.cell(0, 3, 2) = {0, 0, 0xE, 0x12};
         },
         false},
        {"another signature", [](ModFile& m) { m.signature = "M!K!"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModFile m;
        m.samples[0].lengthWords = 20;
        m.samples[0].data = Bytes(40, 0x10);
        m.cell(0, 0, 0) = {1, 428, 0xF, 0x40};
        c.change(m);
        Song* s = load(m.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(follows(*s, SpeedCommandOnly), c.speedOnly);
        MusicFree();
    }
}

TEST_F(FamilyTest, SignatureNearMissesStayUnknown) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"FA05", markedModule("FA05", 4, 1).bytes()},
        {"FA8", markedModule("FA8 ", 8, 1).bytes()},
        {"FLT6", markedModule("FLT6", 4, 1).bytes()},
        {"FES", markedModule("FES ", 4, 1).bytes()},
        {"fest", markedModule("fest", 4, 1).bytes()},
        {"MTN\1", trackModule(std::string("MTN\1", 4), 1).bytes()},
        {"IT11", trackModule("IT11", 1).bytes()},
        {"MTN with its header cut",
         [] {
             Bytes b = trackModule(std::string("MTN\0", 4), 1).bytes();
             b.resize(1467);
             return b;
         }()},
        {"FEST with its header cut",
         [] {
             Bytes b = markedModule("FEST", 4, 1).bytes();
             b.resize(1083);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectUnknown(c.bytes);
    }
}

// ---- What is no module stays unrecognised ------------------------------------------

// Byte patterns of files that are no modules: text, the starts of images, sounds
// and programs, runs of zeros and of small numbers, random data, in sizes around the
// 15-sample layout's header and first pattern.
std::vector<Bytes> nonModules() {
    std::vector<Bytes> out;
    uint32_t seed = 1;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<uint8_t>(seed >> 24);
    };
    const char* const heads[] = {"\x89PNG\r\n\x1a\n",
                                 "RIFF\x24\x10\0\0WAVEfmt ",
                                 "\x7f"
                                 "ELF\x02\x01\x01",
                                 "GIF89a",
                                 "%PDF-1.4\n",
                                 "PK\x03\x04",
                                 "\xff\xd8\xff\xe0",
                                 "OggS",
                                 "fLaC",
                                 "ID3\x03"};
    const std::string text =
        "The quick brown fox jumps over the lazy dog. 0123456789 Lorem ipsum dolor sit amet, consectetur "
        "adipiscing elit.\n";
    for (size_t size : {600u, 1624u, 2000u, 3000u, 5000u, 20000u}) {
        Bytes t(size);
        for (size_t i = 0; i < size; i++) t[i] = static_cast<uint8_t>(text[i % text.size()]);
        out.push_back(t);
        for (const char* head : heads) {
            Bytes b(size);
            for (uint8_t& x : b) x = next();
            memcpy(b.data(), head, strlen(head));
            out.push_back(b);
            Bytes z(size, 0);
            memcpy(z.data(), head, strlen(head));
            out.push_back(z);
        }
        for (int k = 0; k < 20; k++) {
            Bytes b(size);
            for (uint8_t& x : b) x = next();
            out.push_back(b);
            // Mostly zeros with small numbers sprinkled in.
            Bytes sparse(size, 0);
            for (int i = 0; i < 40; i++) sparse[next() * size / 256] = next() & 0x3F;
            out.push_back(sparse);
        }
        out.push_back(Bytes(size, 0));
        out.push_back(Bytes(size, 0x01));
    }
    return out;
}

TEST_F(FamilyTest, NonModuleBytesStayUnknown) {
    int checked = 0;
    for (const Bytes& b : nonModules()) {
        EXPECT_EQ(loadMemory(b), 0) << "sample " << checked << " of " << b.size() << " bytes";
        EXPECT_EQ(GetErrorCode(), ErrUnknownFormat) << checked;
        MusicFree();
        checked++;
    }
}

}  // namespace
