// Positions, seeking and syncs, driven through the entry points in Decode mode
// (where the audible position is what has been rendered).
#include "tests/play_fixture.h"

namespace playtest {
namespace {

// Adds to the play fixture a plain three-order song and a lookup that finds when a given row was
// stamped in the position history.
class Positions : public PlayFixture {
  protected:
    // Three orders of 16 rows at speed 6.
    Song* installPlain(uint32_t playFlags = 0) {
        // Three patterns of 16 rows played in order 0, 1, 2, so order n plays pattern n and the
        // song is 48 rows long.
        SongSpec spec;
        spec.patternRows = {16, 16, 16};
        spec.orders = {0, 1, 2};
        return install(spec, playFlags);
    }
    // The stamp of the newest mark of (order, row).
    uint32_t stampOf(int order, int row) {
        // Walks the history ring backwards from the slot just before the write index, so the
        // newest mark for the row wins; adding PositionHistorySize before subtracting k keeps the
        // index from going negative when positionHistoryIndex is small.
        for (int k = 1; k <= PositionHistorySize; ++k) {
            const PositionMark& m =
                g.positionHistory[(g.positionHistoryIndex + PositionHistorySize - k) % PositionHistorySize];
            // Slots whose stamp is 0xFFFFFFFF are skipped, as are marks of other rows.
            if (m.stamp != 0xFFFFFFFFu && m.order == order && m.row == row) return m.stamp;
        }
        // Reaching here means no slot in the whole ring holds the row; the failure is non-fatal
        // and the 0 lets the caller run on.
        ADD_FAILURE() << "no mark for " << order << "/" << row;
        return 0;
    }
};

// ---- Audible position -----------------------------------------------------------------------

TEST_F(Positions, GetPositionMapsTheHeardBytesToTheRowAndItsFraction) {
    installPlain();
    EXPECT_EQ(MusicGetPosition(), 0);  // nothing rendered yet
    // 44 rows of 6 ticks take 264 ticks, and the extra tick enters order 2 row 12, so rows 10 and
    // 11 both have stamps.
    ticks((16 + 16 + 12) * 6 + 1);     // rows up to order 2 row 12 are stamped
    const uint32_t s10 = stampOf(2, 10), s11 = stampOf(2, 11);
    // Each case overwrites renderPosition, so the real value is kept and put back before the final
    // checks.
    const uint32_t rendered = g.renderPosition;
    // The high word is row × scaler plus the heard fraction of the row scaled the same way and
    // rounded down; the low word is the order. With scaler 16, half way from row 10 to row 11
    // gives 160 + 8 = 168, and 4 bytes short of row 11 gives 175. A row lasts 6 × 882 × 4 bytes,
    // so 100 bytes into order 0 row 3 is far less than a sixteenth of it and reads 3 × 16 = 48.
    struct Case {
        uint32_t scaler;
        uint32_t heard;
        int32_t expect;
    } cases[] = {
        {1, s10 + (s11 - s10) / 2, 2 | (10 << 16)},
        {16, s10 + (s11 - s10) / 2, 2 | (168 << 16)},
        {16, s10, 2 | (160 << 16)},
        {16, s11 - 4, 2 | (175 << 16)},
        {256, s10 + (s11 - s10) / 4, 2 | ((10 * 256 + 64) << 16)},
        {16, stampOf(0, 3) + 100, 0 | (48 << 16)},
    };
    for (const Case& tc : cases) {
        // The scaler is set before every case and stays in effect afterwards.
        ASSERT_EQ(MusicSetPositionScaler(tc.scaler), 1);
        g.renderPosition = tc.heard;  // the audible position in Decode mode
        EXPECT_EQ(MusicGetPosition(), tc.expect) << tc.scaler << " " << tc.heard;
        EXPECT_EQ(GetErrorCode(), 0);
    }
    g.renderPosition = rendered;
    // The newest row has no successor yet: its fraction reads 0.
    EXPECT_EQ(MusicGetPosition() & 0xFFFF, 2);
    // The last case left the scaler at 16, so row 12 reads 12 × 16 with no fraction.
    EXPECT_EQ(static_cast<uint32_t>(MusicGetPosition()) >> 16, 12u * 16);
}

TEST_F(Positions, ClearedHistoryReadsTheStart) {
    installPlain();
    // 121 ticks enter row 20, which is order 1 row 4.
    ticks(20 * 6 + 1);
    ASSERT_EQ(MusicGetPosition(), 1 | (4 << 16));
    // After clearing, the write index is back at 0 and no mark is found, so the position reads
    // order 0 row 0.
    clearPositionHistory();
    EXPECT_EQ(g.positionHistoryIndex, 0);
    EXPECT_EQ(MusicGetPosition(), 0);
    // Marks made afterwards are found again.
    ticks(6);
    // Six more ticks enter order 1 row 5 and stamp it, and that new mark is what the lookup finds.
    EXPECT_EQ(MusicGetPosition(), 1 | (5 << 16));
}

TEST_F(Positions, ScalerLimits) {
    installPlain();
    struct Case {
        uint32_t value;
        int32_t stored;
    } cases[] = {{0, 1}, {1, 1}, {16, 16}, {256, 256}, {1000, 256}, {0xFFFFFFFF, 256}};
    for (const Case& tc : cases) {
        EXPECT_EQ(MusicSetPositionScaler(tc.value), 1);
        EXPECT_EQ(g.positionScaler, tc.stored);
    }
}

// No song is installed here: the two position calls fail with -1, the others with 0, and each sets
// ErrNoMusic.
TEST_F(Positions, EntryPointsWithoutASong) {
    EXPECT_EQ(MusicGetPosition(), -1);
    EXPECT_EQ(GetErrorCode(), ErrNoMusic);
    EXPECT_EQ(MusicSetPosition(0), -1);
    EXPECT_EQ(GetErrorCode(), ErrNoMusic);
    EXPECT_EQ(MusicSetPositionScaler(4), 0);
    EXPECT_EQ(GetErrorCode(), ErrNoMusic);
    EXPECT_EQ(MusicSetSync(SyncEnd, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetErrorCode(), ErrNoMusic);
    EXPECT_EQ(MusicRemoveSync(0xA0000001), 0);
    EXPECT_EQ(GetErrorCode(), ErrNoMusic);
}

// ---- Setting the position -------------------------------------------------------------------

TEST_F(Positions, SetPositionWhileStoppedReadsBackAtOnceAndPlaysFromThere) {
    installPlain();
    ticks(20);
    // The position is order 1 in the low word and row 5 in the high word, and it reads back before
    // any further tick is rendered.
    ASSERT_EQ(MusicSetPosition(1 | (5 << 16)), 1);
    EXPECT_EQ(MusicGetPosition(), 1 | (5 << 16));
    entered.clear();
    // At speed 6, seven ticks enter row 5 on the first tick and row 6 on the seventh.
    ticks(7);
    ASSERT_FALSE(entered.empty());
    EXPECT_EQ(entered[0].order, 1);
    EXPECT_EQ(entered[0].row, 5);
    EXPECT_EQ(entered[1].row, 6);
}

TEST_F(Positions, SetPositionRejectsPositionsOutsideTheSong) {
    SongSpec spec;
    spec.patternRows = {16, 8};
    // Only two patterns are given, so order 2 names pattern 9, which the song does not have.
    spec.orders = {0, 1, 9};
    install(spec);
    struct Case {
        uint32_t position;
        int32_t result;
    } cases[] = {
        {0, 1}, {1 | (7 << 16), 1}, {1 | (8 << 16), 0}, {0 | (16 << 16), 0}, {3, 0}, {2, 0}, {0xFFFF0000, 0},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(MusicSetPosition(tc.position), tc.result) << std::hex << tc.position;
        EXPECT_EQ(GetErrorCode(), tc.result ? 0 : ErrPosition);
    }
}

TEST_F(Positions, PositionResetFlagCutsVoicesOrResetsTheSong) {
    SongSpec spec;
    spec.patternRows = {4, 4, 4, 4};
    spec.orders = {0, 1, 2, 3};
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 0, 1, CellNote, 50).put(0, 0, 1, CellInstrument, 0);
    // Each pass installs the same two-channel song, first without and then with
    // MusicPositionReset.
    for (uint32_t flags : {0u, static_cast<uint32_t>(MusicPositionReset)}) {
        SCOPED_TRACE(flags);
        Song* song = install(spec, flags);
        ticks(8);
        ASSERT_EQ(song->channels[0].voiceActive, 1);
        // The jump to order 3 leaves the notes sounding unless the flag is set, in which case both
        // voices are cut; channel 0's period is 1712 in both passes.
        ASSERT_EQ(MusicSetPosition(3), 1);
        EXPECT_EQ(seq.order, 3);
        EXPECT_EQ(song->channels[0].voiceActive, flags ? 0 : 1);
        EXPECT_EQ(song->channels[1].voiceActive, flags ? 0 : 1);
        EXPECT_EQ(song->channels[0].period, 1712);
        // Going back to order 0 with the flag resets the song: channel 0 loses its period and
        // sample and pendingOrder is left at 0x20000. Without the flag the period is untouched.
        ASSERT_EQ(MusicSetPosition(0), 1);
        if (flags) {
            EXPECT_EQ(song->channels[0].period, 0);
            EXPECT_EQ(song->channels[0].sample, nullptr);
            EXPECT_EQ(seq.pendingOrder, 0x20000);
        } else {
            EXPECT_EQ(song->channels[0].period, 1712);
        }
        // The engine is restarted so the second pass installs into a fresh state.
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(Positions, SetPositionAfterTheEndRestartsTheSong) {
    SongSpec spec;
    spec.patternRows = {2, 2};
    spec.orders = {0, 1};
    spec.speed = 1;
    // The spec starts at speed 1 and row 0 sets speed 2, so speed 1 after the restart shows that
    // the initial speed was restored rather than the one last played.
    spec.put(0, 0, 0, FxSpeedTempo, 2);
    install(spec);
    run(100);
    ASSERT_TRUE(seq.songEnded);
    ASSERT_EQ(MusicSetPosition(1), 1);
    EXPECT_FALSE(seq.songEnded);
    EXPECT_EQ(seq.order, 1);
    EXPECT_EQ(seq.speed, 1);  // the reset restored the initial speed
}

// ---- Seeking by time ----------------------------------------------------------------------------

class TimeSeek : public Positions {
  protected:
    // Ten orders of 50 rows at speed 6, tempo 125: 500 rows of 0.12 s, 60 seconds.
    Song* installMinute() {
        SongSpec spec;
        spec.patternRows = std::vector<int>(10, 50);
        spec.orders = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        Song* song = install(spec);
        // The length scan sets songLengthBytes and the seek snapshots; without it a seek by time
        // fails.
        ScanSongLength();
        return song;
    }
};

TEST_F(TimeSeek, LandsOnTheRowThatPlaysAtThatTime) {
    Song* song = installMinute();
    // 500 rows × 6 ticks × 882 frames × 4 bytes per stereo 16-bit frame.
    ASSERT_EQ(g.songLengthBytes, 500u * 6 * 882 * 4);
    // Snapshots at 0, 20.04, 40.08 and 60 seconds (each at the end of a row).
    ASSERT_EQ(song->seekSnapshotCount, 4);
    // (Times between row starts: at a row boundary the row ending there is found.)
    for (uint32_t seconds : {0u, 1u, 19u, 20u, 23u, 37u, 40u, 41u, 59u}) {
        SCOPED_TRACE(seconds);
        // 0xFFFF in the high word asks for a seek to the number of seconds given in the low word.
        ASSERT_EQ(MusicSetPosition(0xFFFF0000u | seconds), 1);
        // For example, 37 s gives 37000 / 120 = 308, which is order 6 row 8; 20 s gives 166, which
        // is order 3 row 16.
        const int rowIndex = static_cast<int>(seconds * 1000 / 120);  // rows of 120 ms
        entered.clear();
        ticks(1);
        ASSERT_FALSE(entered.empty());
        EXPECT_EQ(entered[0].order, rowIndex / 50);
        EXPECT_EQ(entered[0].row, rowIndex % 50);
    }
}

TEST_F(TimeSeek, ThirtySevenSecondsPlaysTheRowsThatFollow) {
    installMinute();
    // 0x25 is 37 seconds, that is row 308 or order 6 row 8, and 18 ticks then enter rows 8, 9 and
    // 10.
    ASSERT_EQ(MusicSetPosition(0xFFFF0025u), 1);
    entered.clear();
    ticks(3 * 6);
    EXPECT_EQ(rowsOf(entered), (std::vector<std::pair<int, int>>{{6, 8}, {6, 9}, {6, 10}}));
}

TEST_F(TimeSeek, SeekedRowReadsItsOwnCells) {
    SongSpec spec;
    spec.patternRows = std::vector<int>(10, 50);
    spec.orders = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    spec.put(6, 8, 2, FxSetVolume, 33);
    Song* song = install(spec);
    ScanSongLength();
    // No tick is rendered after the seek, so channel 2's row commands must already come from the
    // cell at order 6 row 8.
    ASSERT_EQ(MusicSetPosition(0xFFFF0025u), 1);
    const Channel& c = song->channels[2];
    ASSERT_NE(c.rowCmds, nullptr);
    EXPECT_EQ(c.rowCmds[0], FxSetVolume);
    EXPECT_EQ(c.rowCmds[1], 33);
}

TEST_F(TimeSeek, FailsWithoutTheLengthScanOrBeyondTheEnd) {
    installPlain();
    // The plain song never ran a length scan, so even a seek to 0 seconds fails.
    EXPECT_EQ(MusicSetPosition(0xFFFF0000u), 0);
    EXPECT_EQ(GetErrorCode(), ErrPosition);
    ASSERT_TRUE(restartEngine());
    installMinute();
    EXPECT_EQ(MusicSetPosition(0xFFFF0000u | 61), 0);
    EXPECT_EQ(GetErrorCode(), ErrPosition);
    // 60 seconds is exactly the song's length and is accepted, while 61 is past it.
    EXPECT_EQ(MusicSetPosition(0xFFFF0000u | 60), 1);
}

TEST_F(TimeSeek, NoSyncFiresWhileSeeking) {
    installMinute();
    // 0xFFFFFFFF matches every order and every row.
    const uint32_t sync = MusicSetSync(SyncPosition, 0xFFFFFFFF, nullptr, 0);
    ASSERT_NE(sync, 0u);
    const uint32_t records = g.syncCount;
    // Skipping 50 seconds passes over hundreds of rows, yet none of them queues an event or adds a
    // sync record.
    ASSERT_EQ(MusicSetPosition(0xFFFF0000u | 50), 1);
    EXPECT_TRUE(queued(sync).empty());
    EXPECT_EQ(g.syncCount, records);
    // The first row played after the seek queues exactly one event.
    ticks(6);
    EXPECT_EQ(queued(sync).size(), 1u);
}

// ---- Syncs --------------------------------------------------------------------------------------

struct PositionSyncCase {
    const char* name;
    uint32_t parameter;
    // For example, 0x30002 is row 3 of order 2.
    std::vector<uint32_t> data;  // row << 16 | order of each event
};

class PositionSync : public Positions, public ::testing::WithParamInterface<PositionSyncCase> {};

TEST_P(PositionSync, FiresOnMatchingRows) {
    SongSpec spec;
    spec.patternRows = {4, 4, 4};
    spec.orders = {0, 1, 2};
    spec.speed = 1;
    install(spec);
    const uint32_t sync = MusicSetSync(SyncPosition, GetParam().parameter, nullptr, 0);
    ASSERT_NE(sync, 0u);
    // The song is three orders of four one-tick rows, played through to its end.
    run();
    EXPECT_EQ(queued(sync), GetParam().data);
}

INSTANTIATE_TEST_SUITE_P(
    Wildcards, PositionSync,
    ::testing::Values(PositionSyncCase{"EveryRowOfOrder1", 0xFFFF0001, {0x00001, 0x10001, 0x20001, 0x30001}},
                      PositionSyncCase{"Row3OfEveryOrder", 0x0003FFFF, {0x30000, 0x30001, 0x30002}},
                      PositionSyncCase{"OneRow", 0x00020002, {0x20002}},
                      PositionSyncCase{"EveryRow",
                                       0xFFFFFFFF,
                                       {0x00000, 0x10000, 0x20000, 0x30000, 0x00001, 0x10001, 0x20001, 0x30001, 0x00002,
                                        0x10002, 0x20002, 0x30002}}),
    [](const ::testing::TestParamInfo<PositionSyncCase>& info) { return std::string(info.param.name); });

TEST_F(Positions, PositionSyncIsDueWhereItsRowStartsInDeviceMode) {
    SongSpec spec;
    spec.patternRows = {4};
    spec.speed = 3;
    install(spec);
    // The sync fires at row 2 of order 0.
    const uint32_t sync = MusicSetSync(SyncPosition, 0x00020000, nullptr, 0);
    // The scheduling looks past the tick being rendered only for a device.
    g.outputMode = OutputDevice;
    ticks(12);
    g.outputMode = OutputDecode;
    const uint32_t due = [&] {
        for (const SyncEvent& e : g.syncQueue)
            if (e.handle == sync) return e.due;
        return 0u;
    }();
    EXPECT_EQ(due, stampOf(0, 2));
    // Row 2 starts after 2 rows × 3 ticks × 882 frames × 4 bytes, which is 21168 bytes.
    EXPECT_EQ(due, 2u * 3 * 882 * 4);
}

TEST_F(Positions, OnceSyncFiresOnceAndIsGone) {
    installPlain();
    // Row 3 matches once in each of the three orders, but SyncOnce lets only the first match,
    // order 0 row 3, be queued.
    const uint32_t sync = MusicSetSync(SyncPosition | SyncOnce, 0x0003FFFF, nullptr, 7);
    ASSERT_NE(sync, 0u);
    EXPECT_EQ(sync & 0xF0000000u, 0xA0000000u);
    ticks(48 * 6);
    EXPECT_EQ(queued(sync), (std::vector<uint32_t>{0x30000}));
    // A once sync is unregistered after it fires, so removing it fails with ErrNoSync.
    EXPECT_EQ(MusicRemoveSync(sync), 0);
    EXPECT_EQ(GetErrorCode(), ErrNoSync);
}

TEST_F(Positions, RemovedSyncLosesItsQueuedEventsAndFiresNoMore) {
    installPlain();
    const uint32_t sync = MusicSetSync(SyncPosition, 0xFFFFFFFF, nullptr, 0);
    const uint32_t other = MusicSetSync(SyncPosition, 0xFFFFFFFF, nullptr, 0);
    // Seventeen ticks enter rows 0, 1 and 2, which is one event for each sync per row.
    ticks(3 * 6 - 1);
    ASSERT_EQ(queued(sync).size(), 3u);
    // Removal drops the removed sync's queued events and leaves those of the other sync untouched.
    EXPECT_EQ(MusicRemoveSync(sync), 1);
    EXPECT_EQ(GetErrorCode(), 0);
    EXPECT_TRUE(queued(sync).empty());
    EXPECT_EQ(queued(other).size(), 3u);
    ticks(6);
    EXPECT_TRUE(queued(sync).empty());
    // The next row adds an event only for the sync that is still registered.
    EXPECT_EQ(queued(other).size(), 4u);
    EXPECT_EQ(MusicRemoveSync(sync), 0);
    EXPECT_EQ(GetErrorCode(), ErrNoSync);
}

TEST_F(Positions, RemovedRecordsAreReusedWithNewHandles) {
    installPlain();
    const uint32_t a = MusicSetSync(SyncEnd, 0, nullptr, 0);
    const uint32_t b = MusicSetSync(SyncEnd, 0, nullptr, 0);
    ASSERT_NE(a, b);
    const uint32_t records = g.syncCount;
    // The freed record is reused, so syncCount does not grow, yet the new handle differs from both
    // earlier ones.
    MusicRemoveSync(a);
    const uint32_t c = MusicSetSync(SyncEnd, 0, nullptr, 0);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(g.syncCount, records);
}

TEST_F(Positions, ManySyncsGrowTheList) {
    installPlain();
    std::vector<uint32_t> handles;
    // Each registration carries its index as user data, so every record can be matched back to its
    // call.
    for (int i = 0; i < 100; ++i) handles.push_back(MusicSetSync(SyncEnd, 0, nullptr, static_cast<uint32_t>(i)));
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(handles[i], 0u);
        const Sync* found = nullptr;
        for (uint32_t k = 0; k < g.syncCount; ++k)
            if (g.syncList[k].handle == handles[i]) found = &g.syncList[k];
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->user, static_cast<uint32_t>(i));
    }
}

// Registrations outlive songs and Free, but the detach step releases the list: a
// mapped engine image that is unmapped afterwards would otherwise lose it.
TEST_F(Positions, DetachForgetsEveryRegistrationAndReleasesTheList) {
    installPlain();
    std::vector<uint32_t> handles;
    for (int i = 0; i < 9; ++i) handles.push_back(MusicSetSync(SyncEnd, 0, nullptr, 0));
    ASSERT_NE(g.syncList, nullptr);
    // The detach call frees the sync list and zeroes its count and capacity.
    EXPECT_EQ(EngineEntry(nullptr, 0, nullptr), 1);
    EXPECT_EQ(g.syncList, nullptr);
    EXPECT_EQ(g.syncCount, 0u);
    EXPECT_EQ(g.syncCapacity, 0u);

    // The engine is attached again and reinitialised for decoding; syncThreadRun is set by hand
    // because MusicSetSync fails without it.
    EXPECT_EQ(EngineEntry(nullptr, 1, nullptr), 1);
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    g.syncThreadRun = 1;
    installPlain();
    // Handles from before the detach are unknown now, and a new handle does not repeat any of
    // them.
    EXPECT_EQ(MusicRemoveSync(handles[0]), 0);
    EXPECT_EQ(GetErrorCode(), ErrNoSync);
    const uint32_t fresh = MusicSetSync(SyncEnd, 0, nullptr, 0);
    EXPECT_NE(fresh, 0u);
    for (uint32_t old : handles) EXPECT_NE(fresh, old);
}

struct ParameterCase {
    const char* name;
    uint32_t type;
    uint32_t parameter;
    int32_t error;
};

class SyncParameters : public Positions, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(SyncParameters, AreChecked) {
    SongSpec spec;
    spec.patternRows = {16, 8};
    // Orders 0 and 1 have patterns of 16 and 8 rows, and order 2 holds the marker value 0xFE.
    spec.orders = {0, 1, 0xFE};
    spec.samples = 3;
    install(spec);
    const uint32_t handle = MusicSetSync(GetParam().type, GetParam().parameter, nullptr, 0);
    // Every case must set the expected error code, and it returns a non-zero handle exactly when
    // that code is 0.
    EXPECT_EQ(GetErrorCode(), GetParam().error);
    EXPECT_EQ(handle != 0, GetParam().error == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncParameters,
    ::testing::Values(ParameterCase{"OrderEqualToCount", SyncPosition, 3, ErrParameter},
                      ParameterCase{"RowEqualToPatternRows", SyncPosition, 1 | (8 << 16), ErrParameter},
                      ParameterCase{"LastRow", SyncPosition, 1 | (7 << 16), 0},
                      ParameterCase{"AnyRowOfAnOrder", SyncPosition, 1 | 0xFFFF0000, 0},
                      ParameterCase{"AnyOrderAnyRowNumber", SyncPosition, 0xFFFF | (200 << 16), 0},
                      ParameterCase{"MarkerOrderWithARow", SyncPosition, 2, ErrParameter},
                      ParameterCase{"MarkerOrderAnyRow", SyncPosition, 2 | 0xFFFF0000, 0},
                      ParameterCase{"InstrumentZero", SyncInstrument, 0, ErrParameter},
                      ParameterCase{"InstrumentCount", SyncInstrument, 3, 0},
                      ParameterCase{"InstrumentBeyond", SyncInstrument, 4, ErrParameter},
                      ParameterCase{"InstrumentAnyNote", SyncInstrument, 0xFFFF0001, 0},
                      ParameterCase{"EndAnything", SyncEnd, 0x12345678, 0},
                      ParameterCase{"Command0", SyncCommand, 0, 0}, ParameterCase{"Command1", SyncCommand, 1, 0},
                      ParameterCase{"Command2", SyncCommand, 2, ErrParameter},
                      ParameterCase{"UnknownType", 4, 0, ErrSyncType},
                      ParameterCase{"FlagsAreNotTheType", SyncEnd | 0x40000000, 0, 0}),
    [](const ::testing::TestParamInfo<ParameterCase>& info) { return std::string(info.param.name); });

TEST_F(Positions, SetSyncNeedsTheSyncThread) {
    installPlain();
    // Clearing syncThreadRun makes MusicSetSync refuse with ErrNoSyncThread.
    g.syncThreadRun = 0;
    EXPECT_EQ(MusicSetSync(SyncEnd, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetErrorCode(), ErrNoSyncThread);
}

TEST_F(Positions, CommandSyncsCarryTheValueOrThePosition) {
    SongSpec spec;
    spec.flags = 0;  // XM rules: E8x and the sync effect
    spec.patternRows = {4};
    spec.speed = 1;
    spec.put(0, 1, 0, FxModExtended, 0x85);
    spec.put(0, 3, 2, FxSync, 0x42);
    install(spec);
    // Parameter 1 reports the effect's value and parameter 0 reports the position as row << 16 |
    // order.
    const uint32_t value = MusicSetSync(SyncCommand, 1, nullptr, 0);
    const uint32_t position = MusicSetSync(SyncCommand, 0, nullptr, 0);
    run();
    // E85 reports its low nibble, 5, and the sync effect reports its whole value, 0x42; their
    // positions are row 1 and row 3 of order 0.
    EXPECT_EQ(queued(value), (std::vector<uint32_t>{5, 0x42}));
    EXPECT_EQ(queued(position), (std::vector<uint32_t>{0x10000, 0x30000}));
}

TEST_F(Positions, S3mCommandSyncS2x) {
    SongSpec spec;
    spec.flags = S3mMode | NonXmMode;
    spec.patternRows = {4};
    spec.speed = 1;
    // S27 reports its low nibble, 7.
    spec.put(0, 2, 1, FxS3mExtended, 0x27);
    install(spec);
    const uint32_t value = MusicSetSync(SyncCommand, 1, nullptr, 0);
    run();
    EXPECT_EQ(queued(value), (std::vector<uint32_t>{7}));
}

TEST_F(Positions, InstrumentSyncsMatchInstrumentAndNote) {
    SongSpec spec;
    spec.patternRows = {4};
    spec.samples = 2;
    spec.speed = 1;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 1);
    // CellInstrument 1 is the instrument that syncs call 2; sample 1 is set to volume 40, while
    // the other is left at 64.
    spec.put(0, 1, 1, CellNote, 50).put(0, 1, 1, CellInstrument, 1);
    spec.put(0, 2, 2, CellNote, 50).put(0, 2, 2, CellInstrument, 0);
    Song* song = install(spec);
    song->samples[1].volume = 40;
    // Each event holds volume << 16 | note, and the note in the high word of the parameter, or
    // 0xFFFF for any, filters the matches.
    const uint32_t anyNote = MusicSetSync(SyncInstrument, 0xFFFF0002, nullptr, 0);
    const uint32_t note50 = MusicSetSync(SyncInstrument, (50u << 16) | 2, nullptr, 0);
    const uint32_t first = MusicSetSync(SyncInstrument, 0xFFFF0001, nullptr, 0);
    run();
    EXPECT_EQ(queued(anyNote), (std::vector<uint32_t>{(40u << 16) | 48, (40u << 16) | 50}));
    EXPECT_EQ(queued(note50), (std::vector<uint32_t>{(40u << 16) | 50}));
    EXPECT_EQ(queued(first), (std::vector<uint32_t>{(64u << 16) | 50}));
}

TEST_F(Positions, FullQueueDropsEventsAndKeepsOnceSyncs) {
    SongSpec spec;
    spec.patternRows = {16, 16, 16, 16};
    spec.orders = {0, 1, 2, 3};
    install(spec);
    const uint32_t every = MusicSetSync(SyncPosition, 0xFFFFFFFF, nullptr, 0);
    // 64 rows each queue an event that nothing consumes, so the queue fills to SyncQueueSize and
    // stops there.
    ticks(64 * 6);
    ASSERT_TRUE(seq.songEnded);
    EXPECT_EQ(queued(every).size(), static_cast<size_t>(SyncQueueSize));
    const uint32_t once = MusicSetSync(SyncEnd | SyncOnce, 0, nullptr, 0);
    ASSERT_EQ(MusicSetPosition(0), 1);
    ticks(64 * 6);
    ASSERT_TRUE(seq.songEnded);
    // The end event of the once sync comes while the queue is full and is dropped, so the sync
    // never fires and stays registered.
    EXPECT_TRUE(queued(once).empty());
    EXPECT_EQ(MusicRemoveSync(once), 1);  // still registered
}

}  // namespace
}  // namespace playtest
