// Track builder, row reader and the two cell translators.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/load/cells.h"
#include "engine/records/model.h"
#include "engine/records/track.h"

using namespace engine;

namespace {

using Pairs = std::vector<uint8_t>;  // type, value, type, value, ...

// Owns a track buffer and releases it with free, which is also how this file releases tracks from
// MakeEmptyTracks.
struct TrackPtr {
    uint8_t* p = nullptr;
    ~TrackPtr() { free(p); }
};

// count starts at 99, so a null result also proves that findTrackRow wrote 0 to it.
Pairs rowOf(const uint8_t* track, uint32_t row) {
    uint32_t count = 99;
    const uint8_t* pairs = findTrackRow(track, row, &count);
    if (pairs == nullptr) {
        EXPECT_EQ(count, 0u);
        return {};
    }
    return Pairs(pairs, pairs + 2 * count);
}

// A track is a run of records ending in a zero byte. Each header's low nibble counts pairs of 2
// bytes and its high nibble counts rows, and the pairs belong to the first of those rows. For
// {0x11, CellNote, 48, 0} the walk steps 1 + 2 = 3, finds 0 and returns 4.
size_t trackSize(const uint8_t* track) {
    size_t n = 0;
    while (track[n] != 0) n += 1 + 2 * (track[n] & 0x0F);
    return n + 1;
}

// Each test builds through one zero-initialized TrackBuilder, and TearDown releases it even when
// an assertion stops the test early.
class TrackTest : public ::testing::Test {
  protected:
    void TearDown() override { trackBuilderFree(tb); }
    TrackBuilder tb{};
};

// 64 empty rows pack as four records of 15 rows (0xF0) and one of 4 (0x40), then the terminator:
// 15 × 4 + 4 = 64.
TEST_F(TrackTest, EmptyRowsPackFifteenPerRecordAndReadEmpty) {
    TrackPtr t;
    ASSERT_TRUE(TrackBegin(tb));
    for (int r = 0; r < 64; r++) TrackEndRow(tb);
    t.p = TrackFinish(tb);
    ASSERT_NE(t.p, nullptr);
    const uint8_t expected[] = {0xF0, 0xF0, 0xF0, 0xF0, 0x40, 0x00};
    ASSERT_EQ(trackSize(t.p), sizeof expected);
    for (size_t i = 0; i < sizeof expected; i++) EXPECT_EQ(t.p[i], expected[i]) << i;
    // Rows past the end, 64 and 1000, also read as empty.
    for (uint32_t r : {0u, 14u, 15u, 63u, 64u, 1000u}) EXPECT_TRUE(rowOf(t.p, r).empty()) << r;
}

// A row with pairs opens its own record even when it repeats the previous row, and the empty rows
// after it add to that record's row count.
TEST_F(TrackTest, RowsWithCommandsKeepTheirOwnRecordsAndEmptyRowsFollowThem) {
    TrackPtr t;
    ASSERT_TRUE(TrackBegin(tb));
    TrackPut(tb, CellNote, 48);
    TrackEndRow(tb);  // row 0
    TrackPut(tb, CellNote, 48);
    TrackEndRow(tb);                  // row 1: the same commands again
    TrackEndRow(tb);                  // row 2 empty
    TrackEndRow(tb);                  // row 3 empty
    TrackPut(tb, FxSampleOffset, 0);  // a command with value 0 is still written
    TrackEndRow(tb);                  // row 4
    t.p = TrackFinish(tb);
    ASSERT_NE(t.p, nullptr);
    EXPECT_EQ(rowOf(t.p, 0), (Pairs{CellNote, 48}));
    EXPECT_EQ(rowOf(t.p, 1), (Pairs{CellNote, 48}));  // a repeated note still plays
    EXPECT_TRUE(rowOf(t.p, 2).empty());
    EXPECT_TRUE(rowOf(t.p, 3).empty());
    EXPECT_EQ(rowOf(t.p, 4), (Pairs{FxSampleOffset, 0}));
    EXPECT_TRUE(rowOf(t.p, 5).empty());
    // 0x11 is row 0 with one pair; 0x31 is row 1 with one pair plus empty rows 2 and 3; 0x11 is
    // row 4; then 0.
    const uint8_t expected[] = {0x11, CellNote, 48, 0x31, CellNote, 48, 0x11, FxSampleOffset, 0, 0};
    ASSERT_EQ(trackSize(t.p), sizeof expected);
    for (size_t i = 0; i < sizeof expected; i++) EXPECT_EQ(t.p[i], expected[i]) << i;
}

// Reads a hand-built track: 0x31 covers rows 0 to 2, 0x20 rows 3 and 4, and 0x12 row 5 with two
// pairs, so row 6 is past the end.
TEST(TrackReader, WalksRecordsByRowCount) {
    // 3 rows with one pair, 2 empty rows, 1 row with two pairs, end.
    const uint8_t track[] = {0x31, CellNote, 10, 0x20, 0x12, CellInstrument, 1, FxVolSlide, 0x0F, 0x00};
    EXPECT_EQ(rowOf(track, 0), (Pairs{CellNote, 10}));
    for (uint32_t r = 1; r <= 4; r++) EXPECT_TRUE(rowOf(track, r).empty()) << r;
    EXPECT_EQ(rowOf(track, 5), (Pairs{CellInstrument, 1, FxVolSlide, 0x0F}));
    EXPECT_TRUE(rowOf(track, 6).empty());
    // A null track reads as an empty row with count 0.
    EXPECT_TRUE(rowOf(nullptr, 0).empty());
}

// The sequencer reads rows through a cursor it keeps per channel: whatever the order
// of the reads (on, back, repeated, another track between), the cursor finds what a
// walk from the start finds.
TEST(TrackReader, ACursorFindsWhatAWalkFromTheStartFinds) {
    // Track a holds rows 0–2 from 0x31, 3–4 from 0x20, row 5 from 0x12, rows 6–20 from 0xF0 and
    // row 21 from 0x11, then the end.
    const uint8_t a[] = {0x31, CellNote, 10,       0x20, 0x12, CellInstrument, 1, FxVolSlide, 0x0F,
                         0xF0, 0x11,     CellNote, 5,    0x00};
    const uint8_t b[] = {0x21, CellNote, 7, 0x00};
    const struct {
        const uint8_t* track;
        int32_t row;
    } reads[] = {{a, 0}, {a, 1}, {a, 5}, {a, 5}, {a, 20}, {a, 21}, {a, 5}, {b, 0}, {a, 21}, {a, 40}, {a, -1}, {a, 0}};
    // The same cursor serves every read, including track b between reads of a, and reads that go
    // back from row 21 to row 5.
    TrackCursor cursor{};
    for (const auto& read : reads) {
        uint32_t expected = 99, got = 99;
        const uint8_t* walked = findTrackRow(read.track, read.row, &expected);
        // Both the row pointer and the pair count have to match the walk without a cursor.
        EXPECT_EQ(findTrackRow(read.track, read.row, &got, &cursor), walked) << read.row;
        EXPECT_EQ(got, expected) << read.row;
    }
}

// A row keeps only its first 15 pairs, so of 20 puts, values 0 to 14 remain. Then 300 rows of 15
// pairs, 31 bytes per record, need 9300 bytes, more than 2560, so the builder's scratch has to
// grow.
TEST_F(TrackTest, FifteenPairsPerRowAtMostAndLongTracksGrowTheScratch) {
    TrackPtr t;
    ASSERT_TRUE(TrackBegin(tb));
    for (int i = 0; i < 20; i++) TrackPut(tb, FxVolSlide, static_cast<uint8_t>(i));
    TrackEndRow(tb);
    // 300 rows of 15 pairs each need far more than 2560 bytes.
    for (int r = 0; r < 300; r++) {
        for (int i = 0; i < 15; i++) TrackPut(tb, FxPortaUp, static_cast<uint8_t>(r));
        TrackEndRow(tb);
    }
    t.p = TrackFinish(tb);
    ASSERT_NE(t.p, nullptr);
    EXPECT_EQ(rowOf(t.p, 0).size(), 30u);
    EXPECT_EQ(rowOf(t.p, 0)[29], 14);
    Pairs last = rowOf(t.p, 300);
    ASSERT_EQ(last.size(), 30u);
    // Row 300 is the loop's last row, r = 299, stored as 299 & 0xFF = 43.
    EXPECT_EQ(last[1], 299 & 0xFF);
    EXPECT_GT(trackSize(t.p), 2560u);
}

// Each of the three tracks holds 64 empty rows, counted from the high nibbles of its records.
TEST_F(TrackTest, MakeEmptyTracksGivesSixtyFourEmptyRows) {
    uint8_t* tracks[3] = {};
    ASSERT_TRUE(MakeEmptyTracks(tb, tracks, 3));
    for (uint8_t* t : tracks) {
        ASSERT_NE(t, nullptr);
        uint32_t rows = 0;
        for (size_t i = 0; t[i] != 0; i++) rows += t[i] >> 4;
        EXPECT_EQ(rows, 64u);
        EXPECT_TRUE(rowOf(t, 10).empty());
        free(t);
    }
}

// ---- Tracker-style cells ----------------------------------------------------------

struct TrackerCase {
    // Five cell bytes: note, instrument, volume, command and parameter. Both translators read
    // them.
    const char* what;
    uint8_t cell[5];
    Pairs pairs;
};

class TrackerCells : public ::testing::TestWithParam<TrackerCase> {
  protected:
    void TearDown() override { trackBuilderFree(tb); }
    TrackBuilder tb{};
};

TEST_P(TrackerCells, Translate) {
    const TrackerCase& c = GetParam();
    TrackPtr t;
    // Translates a one-row column of tracker cells into a finished track.
    t.p = ConvertTrackerColumn(tb, c.cell, 1);
    ASSERT_NE(t.p, nullptr);
    EXPECT_EQ(rowOf(t.p, 0), c.pairs) << c.what;
}

// Tracker notes 1 to 96 become 0 to 95, 97 is key off (0xFF), and the note precedes the
// instrument, which drops by one. Volume 0x10–0x50 sets 0–0x40. Other volume-column ranges keep
// their low nibble, moved high for up, right, pan and tone porta, and a zero nibble drops most of
// them. Commands 0–0xF are MOD effects and 0x10 on are later letters; a volume-column porta
// precedes the command pair.
INSTANTIATE_TEST_SUITE_P(
    Table, TrackerCells,
    ::testing::Values(
        TrackerCase{"empty", {0, 0, 0, 0, 0}, {}}, TrackerCase{"note C-0", {1, 0, 0, 0, 0}, {CellNote, 0}},
        TrackerCase{"note B-7", {96, 0, 0, 0, 0}, {CellNote, 95}},
        TrackerCase{"key off", {97, 0, 0, 0, 0}, {CellNote, 0xFF}},
        TrackerCase{"note 98 ignored", {98, 0, 0, 0, 0}, {}},
        TrackerCase{"note and instrument", {49, 3, 0, 0, 0}, {CellNote, 48, CellInstrument, 2}},
        TrackerCase{"volume 0x10", {0, 0, 0x10, 0, 0}, {FxSetVolume, 0}},
        TrackerCase{"volume 0x50", {0, 0, 0x50, 0, 0}, {FxSetVolume, 0x40}},
        TrackerCase{"volume 0x0F none", {0, 0, 0x0F, 0, 0}, {}},
        TrackerCase{"volume 0x51 none", {0, 0, 0x51, 0, 0}, {}},
        TrackerCase{"slide down", {0, 0, 0x63, 0, 0}, {FxVolColVolSlide, 3}},
        TrackerCase{"slide down 0", {0, 0, 0x60, 0, 0}, {}},
        TrackerCase{"slide up", {0, 0, 0x73, 0, 0}, {FxVolColVolSlide, 0x30}},
        TrackerCase{"slide up 0", {0, 0, 0x70, 0, 0}, {}},
        TrackerCase{"fine down", {0, 0, 0x82, 0, 0}, {FxVolColFineVolSlide, 2}},
        TrackerCase{"fine down 0", {0, 0, 0x80, 0, 0}, {}},
        TrackerCase{"fine up", {0, 0, 0x92, 0, 0}, {FxVolColFineVolSlide, 0x20}},
        TrackerCase{"fine up 0", {0, 0, 0x90, 0, 0}, {}},
        TrackerCase{"vibrato speed", {0, 0, 0xA5, 0, 0}, {FxSetVibratoSpeed, 5}},
        TrackerCase{"vibrato speed 0", {0, 0, 0xA0, 0, 0}, {}},
        TrackerCase{"vibrato 0", {0, 0, 0xB0, 0, 0}, {FxVolColVibrato, 0}},
        TrackerCase{"vibrato", {0, 0, 0xB7, 0, 0}, {FxVolColVibrato, 7}},
        TrackerCase{"pan 0", {0, 0, 0xC0, 0, 0}, {FxSetPan, 0}},
        TrackerCase{"pan", {0, 0, 0xCF, 0, 0}, {FxSetPan, 0xF0}},
        TrackerCase{"pan slide left", {0, 0, 0xD4, 0, 0}, {FxVolColPanSlide, 4}},
        TrackerCase{"pan slide left 0", {0, 0, 0xD0, 0, 0}, {}},
        TrackerCase{"pan slide right", {0, 0, 0xE4, 0, 0}, {FxVolColPanSlide, 0x40}},
        TrackerCase{"pan slide right 0", {0, 0, 0xE0, 0, 0}, {}},
        TrackerCase{"porta 0 + 3xx", {0, 0, 0xF0, 3, 0x20}, {FxTonePorta, 0, FxTonePorta, 0}},
        TrackerCase{"porta 8 + 3xx", {0, 0, 0xF8, 3, 0x20}, {FxTonePorta, 0x80, FxTonePorta, 0}},
        TrackerCase{"porta + other command", {0, 0, 0xF1, 4, 0x22}, {FxTonePorta, 0x10, FxVibrato, 0x22}},
        TrackerCase{"MOD 000", {0, 0, 0, 0, 0}, {}}, TrackerCase{"MOD 037", {0, 0, 0, 0, 0x37}, {FxArpeggio, 0x37}},
        TrackerCase{"MOD 100", {0, 0, 0, 1, 0}, {FxPortaUp, 0}},
        TrackerCase{"MOD 3xx", {0, 0, 0, 3, 0x10}, {FxTonePorta, 0x10}},
        TrackerCase{"MOD 9xx", {0, 0, 0, 9, 0x08}, {FxSampleOffset, 8}},
        TrackerCase{"MOD Bxx", {0, 0, 0, 0xB, 2}, {FxPositionJump, 2}},
        TrackerCase{"MOD D00", {0, 0, 0, 0xD, 0}, {FxPatternBreak, 0}},
        TrackerCase{"MOD E61", {0, 0, 0, 0xE, 0x61}, {FxModExtended, 0x61}},
        TrackerCase{"MOD F06", {0, 0, 0, 0xF, 6}, {FxSpeedTempo, 6}},
        TrackerCase{"XM G", {0, 0, 0, 0x10, 0x40}, {FxSetGlobalVolume, 0x40}},
        TrackerCase{"XM H", {0, 0, 0, 0x11, 0x12}, {FxXmGlobalVolSlide, 0x12}},
        TrackerCase{"XM I (none)", {0, 0, 0, 0x12, 0x12}, {}}, TrackerCase{"XM K", {0, 0, 0, 0x14, 3}, {FxKeyOffAt, 3}},
        TrackerCase{"XM L", {0, 0, 0, 0x15, 9}, {FxSetEnvelopePos, 9}},
        TrackerCase{"XM P", {0, 0, 0, 0x19, 0x10}, {FxXmPanSlide, 0x10}},
        TrackerCase{"XM R", {0, 0, 0, 0x1B, 0x31}, {FxMultiRetrig, 0x31}},
        TrackerCase{"XM T", {0, 0, 0, 0x1D, 0x21}, {FxXmTremor, 0x21}},
        TrackerCase{"sync", {0, 0, 0, 0x20, 7}, {FxSync, 7}},
        TrackerCase{"X1y", {0, 0, 0, 0x21, 0x13}, {FxExtraFinePortaUp, 3}},
        TrackerCase{"X2y", {0, 0, 0, 0x21, 0x25}, {FxExtraFinePortaDown, 5}},
        TrackerCase{"X3y none", {0, 0, 0, 0x21, 0x35}, {}},
        TrackerCase{"filter macro", {0, 0, 0, 0x23, 0x7F}, {FxFilterMacro, 0x7F}},
        TrackerCase{"command 0x24 none", {0, 0, 0, 0x24, 1}, {}},
        TrackerCase{"everything in order",
                    {13, 2, 0x30, 0xA, 0x0F},
                    {CellNote, 12, CellInstrument, 1, FxSetVolume, 0x20, FxVolSlide, 0x0F}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---- Letter-style cells -------------------------------------------------------------

constexpr uint8_t L(char c) { return static_cast<uint8_t>(c - 'A' + 1); }
// 0xFF marks an absent field in letter-style cells; L numbers command letters from A = 1.
constexpr uint8_t None = 0xFF;

class LetterCells : public ::testing::TestWithParam<TrackerCase> {
  protected:
    void TearDown() override { trackBuilderFree(tb); }
    TrackBuilder tb{};
};

TEST_P(LetterCells, Translate) {
    const TrackerCase& c = GetParam();
    uint8_t* track = nullptr;
    // One row and one channel: the last two arguments are rows and then channels, as the
    // three-channel call further down shows.
    ASSERT_TRUE(ConvertLetterPattern(tb, &track, c.cell, 1, 1));
    TrackPtr t;
    t.p = track;
    EXPECT_EQ(rowOf(t.p, 0), c.pairs) << c.what;
}

// Letter cells put the instrument before the note. Notes 0–119 pass, 0xFE is cut and 0xFD becomes
// 0xFF. Volumes 0–64 set volume, and each band above counts from 0: slides 65–104, porta down
// 105–114, porta up 115–124, pan from 128 at four per step capped at 255, tone porta from 193,
// vibrato 203–212. A00 and M above 0x40 give nothing, T splits at 0x20, and K and L give two pairs
// each.
INSTANTIATE_TEST_SUITE_P(
    Table, LetterCells,
    ::testing::Values(TrackerCase{"empty", {None, None, None, None, None}, {}},
                      TrackerCase{
                          "instrument before note", {48, 5, None, None, None}, {CellInstrument, 4, CellNote, 48}},
                      TrackerCase{"instrument 0 none", {12, 0, None, None, None}, {CellNote, 12}},
                      TrackerCase{"note 0", {0, None, None, None, None}, {CellNote, 0}},
                      TrackerCase{"note 119", {119, None, None, None, None}, {CellNote, 119}},
                      TrackerCase{"note 120 none", {120, None, None, None, None}, {}},
                      TrackerCase{"note cut", {0xFE, None, None, None, None}, {CellNote, 0xFE}},
                      TrackerCase{"note off", {0xFD, None, None, None, None}, {CellNote, 0xFF}},
                      TrackerCase{"no note, instrument", {0xFF, 7, None, None, None}, {CellInstrument, 6}},
                      TrackerCase{"volume 0", {None, None, 0, None, None}, {FxSetVolume, 0}},
                      TrackerCase{"volume 64", {None, None, 64, None, None}, {FxSetVolume, 64}},
                      TrackerCase{"vol slide first", {None, None, 65, None, None}, {FxItVolColVolSlide, 0}},
                      TrackerCase{"vol slide last", {None, None, 104, None, None}, {FxItVolColVolSlide, 39}},
                      TrackerCase{"porta down", {None, None, 105, None, None}, {FxItVolColPortaDown, 0}},
                      TrackerCase{"porta down 9", {None, None, 114, None, None}, {FxItVolColPortaDown, 9}},
                      TrackerCase{"porta up", {None, None, 115, None, None}, {FxItVolColPortaUp, 0}},
                      TrackerCase{"porta up 9", {None, None, 124, None, None}, {FxItVolColPortaUp, 9}},
                      TrackerCase{"125 none", {None, None, 125, None, None}, {}},
                      TrackerCase{"127 none", {None, None, 127, None, None}, {}},
                      TrackerCase{"pan 0", {None, None, 128, None, None}, {FxSetPan, 0}},
                      TrackerCase{"pan 32", {None, None, 160, None, None}, {FxSetPan, 128}},
                      TrackerCase{"pan 64 capped", {None, None, 192, None, None}, {FxSetPan, 255}},
                      TrackerCase{"porta speed 0", {None, None, 193, None, None}, {FxTonePorta, 0}},
                      TrackerCase{"porta speed 4", {None, None, 195, None, None}, {FxTonePorta, 4}},
                      TrackerCase{"porta speed 96", {None, None, 200, None, None}, {FxTonePorta, 96}},
                      TrackerCase{"porta speed 255", {None, None, 202, None, None}, {FxTonePorta, 255}},
                      TrackerCase{"vibrato 0", {None, None, 203, None, None}, {FxVibrato, 0}},
                      TrackerCase{"vibrato 9", {None, None, 212, None, None}, {FxVibrato, 9}},
                      TrackerCase{"213 none", {None, None, 213, None, None}, {}},
                      TrackerCase{"A00 none", {None, None, None, L('A'), 0}, {}},
                      TrackerCase{"A06", {None, None, None, L('A'), 6}, {FxSetSpeed, 6}},
                      TrackerCase{"B", {None, None, None, L('B'), 0}, {FxPositionJump, 0}},
                      TrackerCase{"C", {None, None, None, L('C'), 0x20}, {FxPatternBreak, 0x20}},
                      TrackerCase{"D", {None, None, None, L('D'), 0x0F}, {FxS3mVolSlide, 0x0F}},
                      TrackerCase{"E", {None, None, None, L('E'), 1}, {FxS3mPortaDown, 1}},
                      TrackerCase{"F", {None, None, None, L('F'), 2}, {FxS3mPortaUp, 2}},
                      TrackerCase{"G00", {None, None, None, L('G'), 0}, {FxTonePorta, 0}},
                      TrackerCase{"H", {None, None, None, L('H'), 0x44}, {FxVibrato, 0x44}},
                      TrackerCase{"I", {None, None, None, L('I'), 0x11}, {FxS3mTremor, 0x11}},
                      TrackerCase{"J00", {None, None, None, L('J'), 0}, {FxArpeggio, 0}},
                      TrackerCase{"K", {None, None, None, L('K'), 0x02}, {FxVibrato, 0, FxS3mVolSlide, 2}},
                      TrackerCase{"L", {None, None, None, L('L'), 0x20}, {FxTonePorta, 0, FxS3mVolSlide, 0x20}},
                      TrackerCase{"M40", {None, None, None, L('M'), 0x40}, {FxSetChannelVolume, 0x40}},
                      TrackerCase{"M41 none", {None, None, None, L('M'), 0x41}, {}},
                      TrackerCase{"N", {None, None, None, L('N'), 0x01}, {FxChannelVolSlide, 1}},
                      TrackerCase{"O00", {None, None, None, L('O'), 0}, {FxSampleOffset, 0}},
                      TrackerCase{"P", {None, None, None, L('P'), 0x10}, {FxS3mPanSlide, 0x10}},
                      TrackerCase{"Q", {None, None, None, L('Q'), 0x03}, {FxS3mRetrig, 3}},
                      TrackerCase{"R", {None, None, None, L('R'), 0x12}, {FxTremolo, 0x12}},
                      TrackerCase{"S", {None, None, None, L('S'), 0xB2}, {FxS3mExtended, 0xB2}},
                      TrackerCase{"T21 tempo", {None, None, None, L('T'), 0x21}, {FxSpeedTempo, 0x21}},
                      TrackerCase{"T20 slide", {None, None, None, L('T'), 0x20}, {FxTempoSlide, 0x20}},
                      TrackerCase{"U", {None, None, None, L('U'), 0x21}, {FxFineVibrato, 0x21}},
                      TrackerCase{"V", {None, None, None, L('V'), 0x80}, {FxSetGlobalVolume, 0x80}},
                      TrackerCase{"W", {None, None, None, L('W'), 0xF1}, {FxS3mGlobalVolSlide, 0xF1}},
                      TrackerCase{"X", {None, None, None, L('X'), 0x80}, {FxSetPan, 0x80}},
                      TrackerCase{"Y", {None, None, None, L('Y'), 0x44}, {FxPanbrello, 0x44}},
                      TrackerCase{"Z", {None, None, None, L('Z'), 0x7F}, {FxFilterMacro, 0x7F}},
                      TrackerCase{"letter 0 none", {None, None, None, 0, 5}, {}},
                      TrackerCase{"letter 27 none", {None, None, None, 27, 5}, {}},
                      TrackerCase{"everything in order",
                                  {60, 2, 32, L('D'), 0x0F},
                                  {CellInstrument, 1, CellNote, 60, FxSetVolume, 32, FxS3mVolSlide, 0x0F}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Pattern buffers are channel-major: all rows of channel 0, then all rows of channel 1, five bytes
// per cell.
TEST_F(TrackTest, PatternsConvertChannelMajorBlocks) {
    // Two channels, two rows each; channel-major layout.
    const uint8_t tracker[] = {
        1, 0, 0, 0, 0, /**/ 0,  0, 0, 0, 0,  // channel 0: row 0 C-0, row 1 empty
        0, 0, 0, 0, 0, /**/ 25, 1, 0, 0, 0,  // channel 1: row 0 empty, row 1 C-2 instrument 0
    };
    // Only channelCount is set, because ConvertTrackerPattern takes its channel count from the
    // song.
    Song song{};
    song.channelCount = 2;
    uint8_t* tracks[2] = {};
    ASSERT_TRUE(ConvertTrackerPattern(tb, song, tracks, tracker, 2));
    EXPECT_EQ(rowOf(tracks[0], 0), (Pairs{CellNote, 0}));
    EXPECT_TRUE(rowOf(tracks[0], 1).empty());
    EXPECT_TRUE(rowOf(tracks[1], 0).empty());
    // Tracker note 25 becomes 24, and instrument 1 becomes 0.
    EXPECT_EQ(rowOf(tracks[1], 1), (Pairs{CellNote, 24, CellInstrument, 0}));
    free(tracks[0]);
    free(tracks[1]);

    uint8_t letter[3 * 2 * 5];
    std::fill(std::begin(letter), std::end(letter), 0xFF);
    // The cell offset is 5 × (rows × channel + row) = 5 × (2 × 2 + 1) = 25; +3 is the command byte
    // and +4 the parameter.
    letter[5 * (2 * 2 + 1) + 3] = L('A');  // channel 2, row 1: A03
    letter[5 * (2 * 2 + 1) + 4] = 3;
    uint8_t* three[3] = {};
    // Rows come before the channel count: 2 rows, 3 channels.
    ASSERT_TRUE(ConvertLetterPattern(tb, three, letter, 2, 3));
    EXPECT_TRUE(rowOf(three[0], 1).empty());
    EXPECT_TRUE(rowOf(three[1], 1).empty());
    EXPECT_EQ(rowOf(three[2], 1), (Pairs{FxSetSpeed, 3}));
    for (uint8_t* t : three) free(t);
}

}  // namespace

// ---- The letter-style song helper of the test support ---------------------------------

#include "engine/records/state.h"
#include "tests/support/letter_song.h"

namespace {

// LetterSong builds a Song directly from letter-style cells, with one track per pattern and
// channel, the given orders, and samples of the given length.
TEST(LetterSongHelper, PlacesCellsByPatternChannelAndRow) {
    testsupport::LetterSong spec;
    spec.channels = 3;
    spec.rows = 32;
    spec.patterns = 2;
    spec.orders = {1, 0};
    spec.samples = 2;
    spec.sampleLength = 64;
    // Fields in order: note, instrument, volume, command letter, parameter.
    spec.cell(1, 31, 2) = {60, 2, 32, testsupport::letter('D'), 0x0F};
    spec.cell(0, 0, 0).note = 0xFE;
    Song* s = spec.build();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->channelCount, 3);
    EXPECT_EQ(s->patternCount, 2);
    EXPECT_EQ(s->orderCount, 2);
    EXPECT_EQ(s->orders[0], 1);
    EXPECT_EQ(s->patternRows[1], 32);
    // Reads through trackIndex, as the sequencer does, using this file's single-track rowOf.
    auto row = [s](int p, int c, uint32_t r) { return rowOf(s->tracks[s->trackIndex[p * s->channelCount + c]], r); };
    EXPECT_EQ(row(1, 2, 31), (Pairs{CellInstrument, 1, CellNote, 60, FxSetVolume, 32, FxS3mVolSlide, 0x0F}));
    EXPECT_EQ(row(0, 0, 0), (Pairs{CellNote, NoteCut}));
    EXPECT_TRUE(row(0, 2, 31).empty());
    EXPECT_TRUE(row(1, 0, 0).empty());
    ASSERT_NE(s->samples[1].data, nullptr);
    EXPECT_EQ(s->samples[1].length, 64);
    // A looped sample carries one guard frame past its length, equal to its first frame.
    EXPECT_EQ(s->samples[1].data[64], s->samples[1].data[0]);  // loop guard
    EXPECT_EQ(s->instruments[1].keyMap[60].sample, 1);
    ASSERT_NE(s->channels, nullptr);
    ASSERT_NE(s->userVolume, nullptr);
    // FreeSong releases the song together with every table the helper built.
    FreeSong(s);
}

}  // namespace

// ---- Song model allocation and release ------------------------------------------------

namespace {

// AllocatePatternTables sets trackCount to patterns × channels when it is 0, numbers tracks
// one-to-one, gives every pattern 64 rows and leaves the tracks null. AllocateInstruments maps
// every key of instrument i to sample i and also allocates the samples.
TEST(SongModel, PatternTablesAndFillerInstruments) {
    Song* s = static_cast<Song*>(AllocateZeroed(sizeof(Song)));
    ASSERT_NE(s, nullptr);
    s->patternCount = 3;
    s->channelCount = 5;
    s->instrumentCount = 4;
    s->sampleCount = 2;
    ASSERT_TRUE(AllocatePatternTables(*s));
    EXPECT_EQ(s->trackCount, 15);
    for (int i = 0; i < 15; i++) EXPECT_EQ(s->trackIndex[i], i);
    for (int p = 0; p < 3; p++) EXPECT_EQ(s->patternRows[p], 64);
    for (int t = 0; t < 15; t++) EXPECT_EQ(s->tracks[t], nullptr);
    ASSERT_TRUE(AllocateInstruments(*s));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s->instruments[i].defaultPan, -1);
        EXPECT_EQ(s->instruments[i].keyMap[0].sample, i);
        EXPECT_EQ(s->instruments[i].keyMap[119].sample, i);
        EXPECT_EQ(s->instruments[i].keyMap[60].note, 0);
    }
    EXPECT_EQ(s->samples[1].length, 0);
    // Half built: a few tracks, one sample with data, no channels.
    s->tracks[3] = static_cast<uint8_t*>(calloc(1, 1));
    s->samples[1].data = static_cast<int16_t*>(calloc(4, 2));
    FreeSong(s);  // the sanitizer build checks that exactly what exists is released
    // A null song is accepted.
    FreeSong(nullptr);

    Song shared{};
    shared.patternCount = 2;
    shared.channelCount = 4;
    shared.trackCount = 7;  // shared tracks: the loader gives the count
    ASSERT_TRUE(AllocatePatternTables(shared));
    EXPECT_EQ(shared.trackCount, 7);
    // The index table still numbers all 2 × 4 = 8 pairs one-to-one, so its last entry is 7.
    EXPECT_EQ(shared.trackIndex[7], 7);
    // The tables are released one by one, since the Song itself is a stack object.
    free(shared.trackIndex);
    free(shared.patternRows);
    free(shared.tracks);

    Song tooMany{};
    tooMany.patternCount = 256;
    tooMany.channelCount = 256;  // more (pattern, channel) pairs than 16-bit track numbers
    // 256 × 256 = 65536 pairs.
    EXPECT_FALSE(AllocatePatternTables(tooMany));
    // Whatever the failed call left allocated is released here; free accepts null.
    free(tooMany.trackIndex);
    free(tooMany.patternRows);
    free(tooMany.tracks);
}

}  // namespace
