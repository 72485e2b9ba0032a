// The length scan: the measured length against the sound actually rendered,
// the visited-row rule, the seek snapshots and the one-hour limit.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/songinfo.h"
#include "tests/play_fixture.h"
#include "tests/support/module_writer.h"

namespace playtest {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t Mod = ModMode | NonXmMode;
constexpr uint32_t Xm = 0;
constexpr uint32_t S3m = S3mMode | NonXmMode;
constexpr uint32_t It = ItMode | NonXmMode;

class Scan : public PlayFixture {
  protected:
    // Bytes MusicDecode hands out until the song ends.
    uint64_t decodeAll(uint64_t limit = 400000000) {
        std::vector<uint8_t> out(1 << 16);
        uint64_t total = 0;
        while (total < limit) {
            const int32_t n = MusicDecode(out.data(), static_cast<uint32_t>(out.size()));
            if (n <= 0) break;
            total += static_cast<uint32_t>(n);
        }
        return total;
    }
};

struct LengthCase {
    const char* name;
    uint32_t flags;
    uint32_t playFlags;
    std::vector<int> patternRows;
    std::vector<uint8_t> orders;
    std::vector<std::tuple<int, int, int, uint8_t, uint8_t>> cells;
};

class ScanLength : public Scan, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ScanLength, EqualsTheBytesOfTheTicksPlayed) {
    const LengthCase& lc = GetParam();
    SongSpec spec;
    spec.flags = lc.flags;
    spec.patternRows = lc.patternRows;
    spec.orders = lc.orders;
    spec.speed = 3;
    for (auto [p, r, c, t, v] : lc.cells) spec.put(p, r, c, t, v);
    Song* song = install(spec, lc.playFlags);
    ScanSongLength();
    ASSERT_GT(g.songLengthBytes, 0u);
    EXPECT_EQ(song->seekSnapshotCount, 1);
    // The scan leaves the song at its start.
    EXPECT_EQ(seq.pendingOrder, 0x20000);
    EXPECT_EQ(g.loopSong, (lc.playFlags & MusicLoop) ? 1 : 0);
    EXPECT_EQ(decodeAll(), g.songLengthBytes);
    EXPECT_EQ(MusicGetLength(1), static_cast<int32_t>(g.songLengthBytes));
}

INSTANTIATE_TEST_SUITE_P(
    Songs, ScanLength,
    ::testing::Values(
        LengthCase{"Plain", Mod, 0, {8, 8}, {0, 1}, {}},
        LengthCase{"SpeedAndTempo",
                   Mod,
                   0,
                   {8, 8},
                   {0, 1},
                   {{0, 2, 0, FxSpeedTempo, 5}, {0, 5, 1, FxSpeedTempo, 0x40}, {1, 3, 3, FxSpeedTempo, 0xFF}}},
        LengthCase{"PatternDelays",
                   S3m,
                   0,
                   {8, 8},
                   {0, 1},
                   {{0, 2, 0, FxS3mExtended, 0xE3}, {0, 5, 1, FxS3mExtended, 0x62}, {1, 1, 2, FxS3mExtended, 0xE1}}},
        // S00 repeats the channel's last extended command: here a pattern delay.
        LengthCase{"S00RepeatsAnEarlierDelay",
                   S3m,
                   0,
                   {8},
                   {0},
                   {{0, 1, 0, FxS3mExtended, 0xE3}, {0, 4, 0, FxS3mExtended, 0x00}}},
        LengthCase{"ModLoop", Mod, 0, {8}, {0}, {{0, 1, 0, FxModExtended, 0x60}, {0, 4, 0, FxModExtended, 0x63}}},
        // The loop state is shared: the second channel's SB2 ends the loop the first
        // one starts on the same row, and the jump back still happens.
        LengthCase{"S3mSharedLoopEndedOnItsOwnRow",
                   S3m,
                   0,
                   {8},
                   {0},
                   {{0, 1, 1, FxS3mExtended, 0xB1}, {0, 1, 2, FxS3mExtended, 0xB2}}},
        // A break wins over the loop on its row and ends the song with the loop's
        // count still set: the end is the end all the same.
        LengthCase{"LoopLeftRunningAtTheSongEnd",
                   S3m,
                   0,
                   {8},
                   {0},
                   {{0, 5, 0, FxS3mExtended, 0xB1}, {0, 5, 1, FxPatternBreak, 0}}},
        LengthCase{"LoopThenBackJump",
                   Mod,
                   MusicStopBack,
                   {8, 8},
                   {0, 1},
                   {{1, 2, 0, FxModExtended, 0x60}, {1, 4, 0, FxModExtended, 0x62}, {1, 7, 1, FxPositionJump, 0}}},
        LengthCase{"ItLoopAndBreak",
                   It,
                   0,
                   {8, 8, 8},
                   {0, 1, 2},
                   {{0, 2, 1, FxS3mExtended, 0xB0}, {0, 3, 1, FxS3mExtended, 0xB2}, {1, 4, 0, FxPatternBreak, 0x06}}},
        LengthCase{"ForwardJump", Xm, 0, {8, 8, 8}, {0, 1, 2}, {{0, 3, 2, FxPositionJump, 2}}},
        LengthCase{"S3mEndMarker", S3m, 0, {8, 8}, {0, 0xFF, 1}, {}},
        LengthCase{"BackJumpCountsOnePass", Mod, MusicStopBack, {8, 8}, {0, 1}, {{1, 7, 0, FxPositionJump, 0}}},
        LengthCase{"BackJumpIntoTheMiddle",
                   Xm,
                   MusicStopBack,
                   {8, 8},
                   {0, 1},
                   {{1, 7, 0, FxPositionJump, 0}, {1, 7, 1, FxPatternBreak, 0x04}}}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

// A tempo in Amiga timer steps: 122 x 160 steps of 709379 Hz make a tick of 1213
// frames at 44100 Hz (90.85 BPM); the scan and the rendering agree on it.
TEST_F(Scan, AmigaTimerTempoTicksLastTheirTimerSteps) {
    SongSpec spec;
    spec.flags |= AmigaTimerTempo;
    spec.tempo = 122 * 160;
    spec.patternRows = {4};
    install(spec);
    EXPECT_EQ(framesPerTick(), 1213u);
    ScanSongLength();
    EXPECT_EQ(g.songLengthBytes, 4u * 6 * 1213 * 4);
    EXPECT_EQ(decodeAll(), g.songLengthBytes);
}

TEST_F(Scan, LoopingSongIsMeasuredOncePassAndKeepsLooping) {
    SongSpec spec;
    spec.patternRows = {8, 8};
    spec.orders = {0, 1};
    spec.speed = 3;
    install(spec, MusicLoop);
    ScanSongLength();
    EXPECT_EQ(g.songLengthBytes, 16u * 3 * 882 * 4);
    EXPECT_EQ(g.loopSong, 1);
    EXPECT_GE(decodeAll(3 * 16u * 3 * 882 * 4), 3 * 16u * 3 * 882 * 4);  // still going
}

TEST_F(Scan, LoadedModuleIsMeasuredWhenAsked) {
    testsupport::ModFile mod;
    mod.songLength = 3;
    mod.orders[0] = 0;
    mod.orders[1] = 1;
    mod.orders[2] = 0;
    mod.samples[0].lengthWords = 100;
    mod.samples[0].data.assign(200, 0x20);
    mod.cell(0, 0, 0) = testsupport::ModCell{1, 428, 0xF, 0x03};  // speed 3
    mod.cell(1, 10, 2) = testsupport::ModCell{0, 0, 0xE, 0xE2};   // pattern delay
    mod.cell(1, 20, 1) = testsupport::ModCell{0, 0, 0xF, 0x50};   // tempo 80
    const testsupport::Bytes bytes = mod.bytes();
    ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), MusicCalcLength), 1);
    const uint32_t length = static_cast<uint32_t>(MusicGetLength(1));
    EXPECT_GT(length, 0u);
    EXPECT_EQ(decodeAll(), length);
    MusicFree();
    ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1);
    EXPECT_EQ(MusicGetLength(1), 0);
    EXPECT_EQ(GetErrorCode(), ErrParameter);
    EXPECT_EQ(g.currentSong->seekSnapshotCount, 0);
}

TEST_F(Scan, SnapshotsEveryTwentySecondsOfSongTime) {
    SongSpec spec;
    spec.patternRows = std::vector<int>(20, 64);
    std::vector<uint8_t> orders;
    for (int i = 0; i < 20; ++i) orders.push_back(static_cast<uint8_t>(i));
    spec.orders = orders;
    spec.put(3, 0, 0, FxSpeedTempo, 0x60);  // slower from order 3
    Song* song = install(spec);
    ScanSongLength();
    const double seconds = static_cast<double>(g.songLengthBytes) / (44100.0 * 4);
    ASSERT_GT(seconds, 150.0);
    ASSERT_EQ(song->seekSnapshotCount, static_cast<int>(seconds / 20) + 1);
    for (int i = 0; i < song->seekSnapshotCount; ++i) {
        const SequencerState& s = song->seekSnapshots[i];
        // Each snapshot is taken at the end of the row that crosses its mark.
        const double rowSeconds = 2.5 * s.speed / s.tempo;
        EXPECT_GE(s.snapshotSeconds, 20.0 * i);
        EXPECT_LT(s.snapshotSeconds, 20.0 * i + rowSeconds + 1e-3);
        if (i > 0) {
            EXPECT_EQ(s.pendingOrder, 0);
            EXPECT_LT(s.order, 20);
        }
    }
}

TEST_F(Scan, SongLongerThanAnHourReadsZeroWithoutSnapshots) {
    SongSpec spec;
    spec.flags = S3m;
    spec.patternRows = {64, 64, 64, 64};
    spec.orders = {0, 1, 2, 3};
    spec.speed = 255;
    spec.tempo = 32;  // rows of 19.9 s: 256 rows are about 85 minutes
    Song* song = install(spec);
    ScanSongLength();
    EXPECT_EQ(g.songLengthBytes, 0u);
    EXPECT_EQ(song->seekSnapshotCount, 0);
    EXPECT_EQ(song->seekSnapshots, nullptr);
    EXPECT_EQ(MusicGetLength(1), 0);
    EXPECT_EQ(MusicSetPosition(0xFFFF0000u), 0);
    EXPECT_EQ(GetErrorCode(), ErrPosition);
}

TEST_F(Scan, SongJustUnderAnHourIsMeasured) {
    SongSpec spec;
    spec.flags = S3m;
    spec.patternRows = {64, 64, 48};
    spec.orders = {0, 1, 2};
    spec.speed = 255;
    spec.tempo = 32;  // 176 rows of 19.92 s: 58.4 minutes
    Song* song = install(spec);
    ScanSongLength();
    EXPECT_EQ(g.songLengthBytes, 176u * 255 * (44100 * 125 / (32 * 50)) * 4);
    EXPECT_GT(song->seekSnapshotCount, 170);
}

TEST_F(Scan, EndlessLoopsAndSpeedZeroStopTheScan) {
    struct Case {
        uint32_t flags;
        std::vector<std::tuple<int, int, int, uint8_t, uint8_t>> cells;
        uint32_t rows;  // rows measured, at speed 3
    } cases[] = {
        // Two E6x without an E60 between them: the second start is endless.
        {Mod, {{0, 1, 0, FxModExtended, 0x61}, {0, 3, 0, FxModExtended, 0x61}}, 2 + 4},
        {NonXmMode, {{0, 5, 0, FxSpeedTempo, 0}}, 5},  // MTM: F00 ends the song
        {Mod, {{0, 2, 1, FxPatternBreak, 0}}, 3},
        // Loops of three channels that hand the jump back and forth for ever: the
        // scan stops where the rows and every loop's state come round again
        // (rows 0 1 0 1 2 0 1 0 1, then 0 with the loops as after the sixth row).
        {It,
         {{0, 0, 0, FxS3mExtended, 0xB0},
          {0, 0, 1, FxS3mExtended, 0xB0},
          {0, 0, 2, FxS3mExtended, 0xB0},
          {0, 1, 0, FxS3mExtended, 0xB1},
          {0, 1, 1, FxS3mExtended, 0xB1},
          {0, 2, 0, FxS3mExtended, 0xB1},
          {0, 2, 2, FxS3mExtended, 0xB1}},
         9},
        // The shared S3M loop: the second channel ends each loop the first one
        // starts, and the jump back to row 0 comes again and again (rows 0 1 0 1).
        {S3m, {{0, 0, 0, FxS3mExtended, 0xB0}, {0, 1, 0, FxS3mExtended, 0xB1}, {0, 1, 1, FxS3mExtended, 0xB1}}, 4},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.rows);
        SongSpec spec;
        spec.flags = tc.flags;
        spec.patternRows = {8};
        spec.speed = 3;
        for (auto [p, r, c, t, v] : tc.cells) spec.put(p, r, c, t, v);
        install(spec);
        ScanSongLength();
        EXPECT_EQ(g.songLengthBytes, tc.rows * 3 * 882 * 4);
        ASSERT_TRUE(restartEngine());
    }
}

// ---- Subsongs ----------------------------------------------------------------------------------

// The songs of a module: where each starts and how long it lasts, in rows at speed
// 3 (882 frames a tick); each one decodes to its measured length when started at
// its order, and the song is back at its start afterwards.
TEST_F(Scan, SubsongsStartWhereNoSongBeforeWent) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<int> patternRows;
        std::vector<uint8_t> orders;
        std::vector<std::tuple<int, int, int, uint8_t, uint8_t>> cells;
        std::vector<std::pair<int32_t, uint32_t>> songs;  // start order, rows (0: never ends)
    } cases[] = {
        {"OneSong", Mod, {8, 8}, {0, 1}, {}, {{0, 16}}},
        // An end marker splits the list; the marker itself starts nothing.
        {"EndMarker", S3m, {8, 4}, {0, 0xFF, 1}, {}, {{0, 8}, {2, 4}}},
        {"SkipMarkersBetween", It, {8, 4}, {0, 0xFF, 0xFE, 1, 0xFF}, {}, {{0, 8}, {3, 4}}},
        // The first song loops on its first order: the rest is a song of its own.
        {"LoopingFirstSong", Mod, {8, 8, 4}, {0, 1, 2}, {{0, 7, 0, FxPositionJump, 0}}, {{0, 8}, {1, 12}}},
        // A later song that runs into an earlier one ends where that one's rows begin.
        {"RunsIntoTheFirst", Xm, {4, 8}, {0, 1}, {{0, 3, 0, FxPositionJump, 0}}, {{0, 4}, {1, 8}}},
        // Three songs, the third after a jump over the second's end.
        {"Three",
         Mod,
         {2, 3, 5},
         {0, 1, 2},
         {{0, 1, 0, FxPositionJump, 0}, {1, 2, 0, FxPositionJump, 1}},
         {{0, 2}, {1, 3}, {2, 5}}},
        // A song that never ends (speed 0 stops the measuring, an endless loop too)
        // still counts; its length is unknown only when it runs past an hour.
        {"SpeedZeroInTheSecond",
         Xm,
         {4, 4},
         {0, 1},
         {{0, 3, 0, FxPositionJump, 0}, {1, 1, 0, FxSpeedTempo, 0}},
         {{0, 4}, {1, 1}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        SongSpec spec;
        spec.flags = tc.flags;
        spec.patternRows = tc.patternRows;
        spec.orders = tc.orders;
        spec.speed = 3;
        for (auto [p, r, c, t, v] : tc.cells) spec.put(p, r, c, t, v);
        install(spec);
        ScanSongLength();
        const uint32_t firstLength = g.songLengthBytes;
        Subsong found[8] = {};
        const int32_t count = FindSubsongs(found, 8);
        ASSERT_EQ(count, static_cast<int32_t>(tc.songs.size()));
        for (int32_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(found[i].startOrder, tc.songs[i].first);
            EXPECT_EQ(found[i].frames, tc.songs[i].second * 3 * 882);
        }
        // Nothing of the first song changed: the same length, played from its start.
        EXPECT_EQ(g.songLengthBytes, firstLength);
        EXPECT_EQ(found[0].frames * 4, firstLength);
        EXPECT_EQ(seq.pendingOrder, 0x20000);
        EXPECT_EQ(FindSubsongs(found, 1), 1);  // no more than asked for
        ASSERT_TRUE(restartEngine());
    }
    EXPECT_EQ(FindSubsongs(nullptr, 8), 0);
}

// A song started at its order sounds for the length found: the sound ends there
// (the end marker) or, jumping back, comes round to rows already heard.
TEST_F(Scan, SubsongPlaysFromItsStartOrderForItsLength) {
    SongSpec spec;
    spec.flags = S3m;
    spec.patternRows = {8, 4, 6};
    spec.orders = {0, 0xFF, 1, 2, 0xFF};
    spec.speed = 3;
    spec.put(2, 0, 0, FxSpeedTempo, 0x02);  // the second song's last pattern at speed 2
    install(spec);
    Subsong found[4] = {};
    ASSERT_EQ(FindSubsongs(found, 4), 2);
    EXPECT_EQ(found[1].startOrder, 2);
    EXPECT_EQ(found[1].frames, 4u * 3 * 882 + 6u * 2 * 882);
    ASSERT_EQ(MusicSetPosition(2), 1);
    EXPECT_EQ(decodeAll(), found[1].frames * 4u);
}

// ---- Public modules ------------------------------------------------------------------------------

TEST_F(Scan, EveryPublicModuleThatLoadsIsMeasured) {
    const char* dir = std::getenv("PELLUMO_MODULES");
    if (dir == nullptr || !fs::is_directory(dir)) GTEST_SKIP() << "no public modules in this build";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    int measured = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        if (MusicLoad(0, file.c_str(), 0, 0, MusicCalcLength) != 1) {
            // Only formats without a loader may refuse.
            EXPECT_TRUE(GetErrorCode() == ErrUnknownFormat || GetErrorCode() == ErrFailed) << GetErrorCode();
            continue;
        }
        measured += 1;
        const int32_t length = MusicGetLength(1);
        EXPECT_GT(length, 0);
        const double seconds = static_cast<double>(length) / (44100.0 * 4);
        EXPECT_LT(seconds, 3600.0);
        const Song* song = g.currentSong;
        EXPECT_EQ(song->seekSnapshotCount, static_cast<int>(seconds / 20) + 1) << seconds;
        // A seek into the last snapshot's span lands inside the song.
        if (seconds >= 1.0) {
            EXPECT_EQ(MusicSetPosition(0xFFFF0000u | static_cast<uint32_t>(seconds - 1)), 1);
            EXPECT_LT(seq.order, song->orderCount);
        }
        MusicFree();
    }
    EXPECT_GT(measured, 0);
}

}  // namespace
}  // namespace playtest
