// The sequencer: tick lengths, row flow commands, order lists, song end and loops.
#include "tests/play_fixture.h"

namespace playtest {
namespace {

using RowList = std::vector<std::pair<int, int>>;

// ---- Tick length and the carried remainder ---------------------------------------------

struct TickCase {
    int tempo;
    uint32_t frames;  // frames of one tick at 44100 Hz
};

class TickLength : public PlayFixture, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TickLength, RenderCutsRequestsAtTickBoundariesAndCarriesTheRemainder) {
    SongSpec spec;
    spec.tempo = GetParam().tempo;
    install(spec);
    const uint32_t tick = GetParam().frames;
    ASSERT_EQ(framesPerTick(), tick);
    std::vector<uint8_t> out(static_cast<size_t>(tick) * 4 * 3);

    // Less than a tick: the rest stays for the next render.
    EXPECT_EQ(render(out.data(), 100 * 4), 100u * 4);
    EXPECT_EQ(g.tickFramesLeft, tick - 100);
    EXPECT_EQ(seq.tick, 1);
    // The remainder is finished before the next tick starts.
    EXPECT_EQ(render(out.data(), (tick - 100) * 4), (tick - 100) * 4);
    EXPECT_EQ(g.tickFramesLeft, 0u);
    EXPECT_EQ(seq.tick, 1);
    // One frame more starts the second tick.
    EXPECT_EQ(render(out.data(), 4), 4u);
    EXPECT_EQ(seq.tick, 2);
    EXPECT_EQ(g.tickFramesLeft, tick - 1);
    // A request over two boundaries runs both ticks and carries the rest.
    EXPECT_EQ(render(out.data(), (2 * tick) * 4), 2 * tick * 4);
    EXPECT_EQ(seq.tick, 4);
    EXPECT_EQ(g.tickFramesLeft, tick - 1);
    EXPECT_EQ(g.renderPosition, (3 * tick + 1) * 4);
}

INSTANTIATE_TEST_SUITE_P(Tempos, TickLength,
                         ::testing::Values(TickCase{125, 882}, TickCase{255, 432}, TickCase{32, 3445},
                                           TickCase{150, 735}));

using Sequencer = PlayFixture;

// Init takes any rate: a tick never shrinks to nothing (which would stop time)
// and a huge rate does not wrap the tick length around.
TEST_F(Sequencer, TickLengthHoldsAtExtremeRates) {
    SongSpec spec;
    spec.tempo = 255;
    install(spec);
    g.outputRate = 50;
    EXPECT_EQ(framesPerTick(), 1u);
    std::vector<uint8_t> out(4 * 12);
    EXPECT_EQ(render(out.data(), 4 * 12), 4u * 12);
    EXPECT_GE(seq.row, 1);  // twelve one-frame ticks at speed 6 left the first row
    seq.tempo = 125;
    g.outputRate = 0xFFFFFFFFu;
    EXPECT_EQ(framesPerTick(), static_cast<uint32_t>(static_cast<uint64_t>(0xFFFFFFFFu) * 125 / 6250));
    g.outputRate = 44100;
}

TEST_F(Sequencer, WithoutDestinationTicksAdvanceTheClockInMilliseconds) {
    SongSpec spec;
    spec.tempo = 125;
    install(spec);
    g.renderPosition = platform::timeMs();
    const uint32_t start = g.renderPosition;
    EXPECT_EQ(render(nullptr, 0), 0u);
    // Ticks of 20 ms until the clock is 200 ms ahead of the system time.
    EXPECT_GE(static_cast<int32_t>(g.renderPosition - start), 200);
    EXPECT_LE(static_cast<int32_t>(g.renderPosition - start), 240);
    EXPECT_EQ((g.renderPosition - start) % 20, 0u);
    EXPECT_EQ(g.tickFramesLeft, 0u);
}

// ---- Row flow -----------------------------------------------------------------------------

struct FlowCase {
    const char* name;
    uint32_t flags;
    std::vector<std::tuple<int, int, int, uint8_t, uint8_t>> cells;  // pattern, row, channel, type, value
    std::vector<int> patternRows;
    std::vector<uint8_t> orders;
    int speed;
    int skipRows;                   // rows entered before the compared ones
    RowList expectRows;             // rows entered, in order, after those
    std::vector<long> expectTicks;  // ticks of each of those rows (empty: not checked)
};

class RowFlow : public PlayFixture, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(RowFlow, EntersTheRowsItShould) {
    const FlowCase& fc = GetParam();
    SongSpec spec;
    spec.flags = fc.flags;
    spec.patternRows = fc.patternRows;
    spec.orders = fc.orders;
    spec.speed = fc.speed;
    for (auto [p, r, c, t, v] : fc.cells) spec.put(p, r, c, t, v);
    install(spec);
    long total = static_cast<long>(fc.skipRows) * fc.speed;
    for (size_t i = 0; i < fc.expectRows.size(); ++i) total += fc.expectTicks.empty() ? fc.speed : fc.expectTicks[i];
    ticks(total);
    RowList got = rowsOf(entered);
    got.erase(got.begin(), got.begin() + std::min<size_t>(got.size(), static_cast<size_t>(fc.skipRows)));
    got.resize(std::min(got.size(), fc.expectRows.size()));
    EXPECT_EQ(got, fc.expectRows);
    if (!fc.expectTicks.empty()) {
        std::vector<long> d = durations();
        d.erase(d.begin(), d.begin() + std::min<size_t>(d.size(), static_cast<size_t>(fc.skipRows)));
        d.resize(std::min(d.size(), fc.expectTicks.size()));
        EXPECT_EQ(d, fc.expectTicks);
    }
}

constexpr uint32_t Mod = ModMode | NonXmMode;
constexpr uint32_t Xm = 0;
constexpr uint32_t S3m = S3mMode | NonXmMode;
constexpr uint32_t It = ItMode | NonXmMode;

INSTANTIATE_TEST_SUITE_P(
    Cases, RowFlow,
    ::testing::Values(
        FlowCase{"PatternDelayEE2",
                 Mod,
                 {{0, 1, 0, FxModExtended, 0xE2}},
                 {4},
                 {0},
                 6,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}},
                 {6, 18, 6, 6}},
        FlowCase{"PatternDelaySE2",
                 S3m,
                 {{0, 1, 2, FxS3mExtended, 0xE2}},
                 {4},
                 {0},
                 6,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}},
                 {6, 18, 6}},
        FlowCase{
            "FineDelayS61", It, {{0, 1, 0, FxS3mExtended, 0x61}}, {4}, {0}, 6, 0, {{0, 0}, {0, 1}, {0, 2}}, {6, 7, 6}},
        FlowCase{
            "FineDelayS63", S3m, {{0, 1, 0, FxS3mExtended, 0x63}}, {4}, {0}, 6, 0, {{0, 0}, {0, 1}, {0, 2}}, {6, 9, 6}},
        FlowCase{"FineDelayS60LengthensNothing",
                 It,
                 {{0, 1, 0, FxS3mExtended, 0x60}},
                 {4},
                 {0},
                 6,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}},
                 {6, 6, 6}},
        // Several pattern delays on one row: the last one counts, or with
        // FirstRowDelayWins the first in channel order, SE0 included.
        FlowCase{"LastRowDelayOfTheRowCounts",
                 It,
                 {{0, 1, 1, FxS3mExtended, 0xE0},
                  {0, 1, 2, FxS3mExtended, 0xE2},
                  {0, 2, 0, FxS3mExtended, 0xE1},
                  {0, 2, 3, FxS3mExtended, 0xE3}},
                 {4},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}},
                 {1, 3, 4, 1}},
        FlowCase{"FirstRowDelayOfTheRowWins",
                 It | FirstRowDelayWins,
                 {{0, 1, 1, FxS3mExtended, 0xE0},
                  {0, 1, 2, FxS3mExtended, 0xE2},
                  {0, 2, 0, FxS3mExtended, 0xE1},
                  {0, 2, 3, FxS3mExtended, 0xE3}},
                 {4},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}},
                 {1, 1, 2, 1}},
        FlowCase{"DelayWithJumpEntersOneRowLater",
                 Mod,
                 {{0, 1, 0, FxPositionJump, 1}, {0, 1, 1, FxModExtended, 0xE1}, {0, 1, 2, FxPatternBreak, 0x02}},
                 {4, 8},
                 {0, 1},
                 6,
                 0,
                 {{0, 0}, {0, 1}, {1, 3}, {1, 4}},
                 {6, 12, 6, 6}},
        FlowCase{"ModBreakIsDecimal",
                 Mod,
                 {{0, 0, 0, FxPatternBreak, 0x32}},
                 {64, 64},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {1, 32}, {1, 33}},
                 {}},
        FlowCase{"XmBreakIsDecimal",
                 Xm,
                 {{0, 0, 3, FxPatternBreak, 0x32}},
                 {64, 64},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {1, 32}, {1, 33}},
                 {}},
        FlowCase{"ItBreakIsHex",
                 It,
                 {{0, 0, 0, FxPatternBreak, 0x20}},
                 {64, 64},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {1, 32}, {1, 33}},
                 {}},
        FlowCase{"BreakBeyondThePatternEntersRowZero",
                 Mod,
                 {{0, 0, 0, FxPatternBreak, 0x80}},
                 {64, 64},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {1, 0}, {1, 1}},
                 {}},
        FlowCase{"JumpToOrderEntersRowZero",
                 Mod,
                 {{0, 0, 1, FxPositionJump, 2}},
                 {2, 2, 2},
                 {0, 1, 2},
                 1,
                 0,
                 {{0, 0}, {2, 0}, {2, 1}},
                 {}},
        FlowCase{"JumpKeepsTheBreakRowOfAnEarlierChannel",
                 It,
                 {{0, 0, 0, FxPatternBreak, 0x01}, {0, 0, 1, FxPositionJump, 2}},
                 {2, 2, 2},
                 {0, 1, 2},
                 1,
                 0,
                 {{0, 0}, {2, 1}},
                 {}},
        FlowCase{"JumpClearsTheBreakRowOfAnEarlierChannel",
                 Mod | JumpClearsBreakRow,
                 {{0, 0, 0, FxPatternBreak, 0x01}, {0, 0, 1, FxPositionJump, 2}},
                 {2, 2, 2},
                 {0, 1, 2},
                 1,
                 0,
                 {{0, 0}, {2, 0}},
                 {}},
        FlowCase{"SpeedAndTempo",
                 Mod,
                 {{0, 0, 0, FxSpeedTempo, 3}, {0, 1, 0, FxSpeedTempo, 0x20}},
                 {4},
                 {0},
                 6,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}},
                 {3, 3, 3}},
        FlowCase{"S3mSetSpeed", S3m, {{0, 0, 0, FxSetSpeed, 2}}, {4}, {0}, 6, 0, {{0, 0}, {0, 1}}, {2, 2}},
        FlowCase{"ModLoopE60E62PlaysThreeTimes",
                 Mod,
                 {{0, 8, 0, FxModExtended, 0x60}, {0, 12, 0, FxModExtended, 0x62}},
                 {16},
                 {0},
                 1,
                 8,
                 {{0, 8},
                  {0, 9},
                  {0, 10},
                  {0, 11},
                  {0, 12},
                  {0, 8},
                  {0, 9},
                  {0, 10},
                  {0, 11},
                  {0, 12},
                  {0, 8},
                  {0, 9},
                  {0, 10},
                  {0, 11},
                  {0, 12},
                  {0, 13},
                  {0, 14},
                  {0, 15}},
                 {}},
        FlowCase{"ItLoopSB0SB2ThenAnotherSB2LoopsFromTheRowAfter",
                 It,
                 {{0, 8, 1, FxS3mExtended, 0xB0}, {0, 12, 1, FxS3mExtended, 0xB2}, {0, 14, 1, FxS3mExtended, 0xB1}},
                 {16},
                 {0},
                 1,
                 8,
                 {{0, 8}, {0, 9}, {0, 10}, {0, 11}, {0, 12}, {0, 8},  {0, 9},  {0, 10}, {0, 11}, {0, 12},
                  {0, 8}, {0, 9}, {0, 10}, {0, 11}, {0, 12}, {0, 13}, {0, 14}, {0, 13}, {0, 14}, {0, 15}},
                 {}},
        // Pattern delay together with a pattern loop. A delay on the row whose loop
        // jumps moves the jump's target one row down, in both loop forms; the second
        // pass ends the loop and is delayed again.
        FlowCase{"ItDelayOnTheLoopRowJumpsOneRowLater",
                 It,
                 {{0, 2, 1, FxS3mExtended, 0xB0}, {0, 4, 1, FxS3mExtended, 0xB1}, {0, 4, 2, FxS3mExtended, 0xE1}},
                 {8},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 3}, {0, 4}, {0, 5}},
                 {1, 1, 1, 1, 2, 1, 2, 1}},
        FlowCase{"XmDelayOnTheLoopRowJumpsOneRowLater",
                 Xm,
                 {{0, 2, 1, FxModExtended, 0x60}, {0, 4, 1, FxModExtended, 0x61}, {0, 4, 0, FxModExtended, 0xE1}},
                 {8},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 3}, {0, 4}, {0, 5}},
                 {1, 1, 1, 1, 2, 1, 2, 1}},
        // Under XM rules a loop jumping back also sets the row the next pattern starts
        // at; a start row left ahead by an earlier pattern is a jump forward, which
        // leaves the next pattern to start at row 0.
        FlowCase{"XmLoopBackSetsTheNextPatternsStartRow",
                 Xm,
                 {{0, 1, 0, FxModExtended, 0x60}, {0, 3, 0, FxModExtended, 0x61}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}},
                 {}},
        FlowCase{"XmLoopJumpForwardLeavesTheNextPatternAtRow0",
                 Xm,
                 {{0, 2, 0, FxModExtended, 0x60}, {1, 0, 0, FxModExtended, 0x61}, {1, 4, 0, FxModExtended, 0x61}},
                 {4, 6, 4},
                 {0, 1, 2},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 0}},
                 {}},
        // A delay inside the loop's body lengthens its row on every pass; a fine delay
        // on the loop row lengthens it without moving the target.
        FlowCase{"DelayInsideTheLoopBodyRepeatsOnEachPass",
                 S3m,
                 {{0, 1, 0, FxS3mExtended, 0xB0}, {0, 2, 1, FxS3mExtended, 0xE2}, {0, 3, 0, FxS3mExtended, 0xB1}},
                 {8},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 1}, {0, 2}, {0, 3}, {0, 4}},
                 {1, 1, 3, 1, 1, 3, 1, 1}},
        FlowCase{"ItFineDelayOnTheLoopRow",
                 It,
                 {{0, 1, 0, FxS3mExtended, 0xB0}, {0, 3, 0, FxS3mExtended, 0xB1}, {0, 3, 1, FxS3mExtended, 0x62}},
                 {8},
                 {0},
                 2,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 2}, {0, 3}, {0, 4}},
                 {2, 2, 2, 4, 2, 4, 2}},
        // The S3M loop state is one for the whole song: a loop end in one channel
        // loops back to the start row another channel set, and a second channel's
        // count on the same row ends the loop the first one started (the jump still
        // happens). Under IT rules every channel keeps its own loop.
        FlowCase{"S3mLoopStartIsShared",
                 S3m,
                 {{0, 1, 0, FxS3mExtended, 0xB0}, {0, 2, 1, FxS3mExtended, 0xB1}},
                 {8},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 2}, {0, 3}},
                 {}},
        FlowCase{"ItLoopStartIsPerChannel",
                 It,
                 {{0, 1, 0, FxS3mExtended, 0xB0}, {0, 2, 1, FxS3mExtended, 0xB1}},
                 {8},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 0}, {0, 1}, {0, 2}, {0, 3}},
                 {}},
        FlowCase{"S3mSecondCountOnTheRowEndsTheSharedLoop",
                 S3m,
                 {{0, 1, 1, FxS3mExtended, 0xB1}, {0, 1, 2, FxS3mExtended, 0xB2}},
                 {8},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}},
                 {}},
        FlowCase{"ItCountsOnTheRowRunSideBySide",
                 It,
                 {{0, 1, 1, FxS3mExtended, 0xB1}, {0, 1, 2, FxS3mExtended, 0xB2}},
                 {8},
                 {0},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 2}},
                 {}},
        // A loop and a jump or break on the same row: the jump wins under the MOD
        // rules; with LoopHoldsJump the loop plays through first and the jump or
        // break (from an earlier or a later channel) follows its last pass.
        FlowCase{"ModJumpWinsOverTheLoopOnItsRow",
                 Mod,
                 {{0, 1, 1, FxModExtended, 0x60}, {0, 2, 0, FxPositionJump, 1}, {0, 2, 1, FxModExtended, 0x62}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
                 {}},
        FlowCase{"LoopHoldsTheJumpOfAnEarlierChannel",
                 Mod | LoopHoldsJump,
                 {{0, 1, 1, FxModExtended, 0x60}, {0, 2, 0, FxPositionJump, 1}, {0, 2, 1, FxModExtended, 0x62}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 2}, {0, 1}, {0, 2}, {1, 0}},
                 {}},
        FlowCase{"LoopHoldsTheBreakOfALaterChannel",
                 Mod | LoopHoldsJump,
                 {{0, 1, 0, FxModExtended, 0x60}, {0, 2, 0, FxModExtended, 0x61}, {0, 2, 1, FxPatternBreak, 0x02}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 2}, {1, 2}},
                 {}},
        // SBx wins over a jump of an earlier channel on its row; a later channel's
        // jump wins, unless the loop holds it.
        FlowCase{"S3mLaterJumpWinsOverTheLoop",
                 S3m,
                 {{0, 1, 0, FxS3mExtended, 0xB0}, {0, 2, 0, FxS3mExtended, 0xB1}, {0, 2, 1, FxPositionJump, 1}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
                 {}},
        // So does a later channel's break, under the S3M and the MOD rules alike:
        // only IT lets the loop override it (LoopOverridesBreak).
        FlowCase{"S3mLaterBreakWinsOverTheLoop",
                 S3m,
                 {{0, 1, 0, FxS3mExtended, 0xB0}, {0, 2, 0, FxS3mExtended, 0xB1}, {0, 2, 1, FxPatternBreak, 0}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
                 {}},
        FlowCase{"ModLaterBreakWinsOverTheLoop",
                 Mod,
                 {{0, 1, 0, FxModExtended, 0x60}, {0, 2, 0, FxModExtended, 0x61}, {0, 2, 1, FxPatternBreak, 0x02}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {1, 2}},
                 {}},
        // IT: a break of a later channel waits for the loop on its row to play out.
        FlowCase{"ItLoopHoldsTheBreakOfALaterChannel",
                 It,
                 {{0, 1, 0, FxS3mExtended, 0xB0}, {0, 2, 0, FxS3mExtended, 0xB1}, {0, 2, 1, FxPatternBreak, 0}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 2}, {1, 0}},
                 {}},
        FlowCase{"S3mLoopHoldsTheJumpOfALaterChannel",
                 S3m | LoopHoldsJump,
                 {{0, 1, 0, FxS3mExtended, 0xB0}, {0, 2, 0, FxS3mExtended, 0xB1}, {0, 2, 1, FxPositionJump, 1}},
                 {4, 4},
                 {0, 1},
                 1,
                 0,
                 {{0, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 2}, {1, 0}},
                 {}},
        // E62 then E61 further down the same channel share one count, so the second
        // loop would restart the first for ever. With EndlessLoopMovesOn the song goes
        // on with the next order, at the song's first speed (3, not row 0's 2).
        FlowCase{"EndlessLoopMovesOnAtTheFirstSpeed",
                 Mod | EndlessLoopMovesOn,
                 {{0, 0, 1, FxSpeedTempo, 2}, {0, 1, 0, FxModExtended, 0x62}, {0, 3, 0, FxModExtended, 0x61}},
                 {6, 4},
                 {0, 1},
                 3,
                 0,
                 {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}},
                 {2, 2, 2, 2, 2, 2, 2, 2, 3, 3}},
        // Entering another order puts the shared start row back at 0.
        FlowCase{"S3mNewOrderResetsTheSharedStartRow",
                 S3m,
                 {{0, 2, 0, FxS3mExtended, 0xB0}, {1, 1, 1, FxS3mExtended, 0xB1}},
                 {4, 4},
                 {0, 1},
                 1,
                 4,
                 {{1, 0}, {1, 1}, {1, 0}, {1, 1}, {1, 2}},
                 {}}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// ---- Track records ---------------------------------------------------------------------------

TEST_F(Sequencer, RowLookupFollowsTheTrackRecords) {
    SongSpec spec;
    spec.channels = 1;
    spec.patternRows = {8};
    spec.speed = 1;
    Song* song = install(spec);
    // Records: 3 rows with one pair, 2 rows without, 1 row with two pairs, then the end.
    static uint8_t track[] = {0x31, FxSetVolume, 10, 0x20, 0x12, FxSetVolume, 20, FxSetPan, 30, 0};
    free(song->tracks[0]);
    song->tracks[0] = static_cast<uint8_t*>(malloc(sizeof track));
    memcpy(song->tracks[0], track, sizeof track);
    std::vector<int> pairCounts;
    std::vector<uint8_t> values;
    uint8_t none[4];
    render(none, 0);  // enters row 0
    for (int r = 0; r < 8; ++r) {
        ASSERT_EQ(seq.row, r);
        const Channel& c = song->channels[0];
        pairCounts.push_back(c.rowCmds == nullptr ? 0 : static_cast<int>(c.rowCmdsEnd - c.rowCmds) / 2);
        for (const uint8_t* p = c.rowCmds; p != nullptr && p < c.rowCmdsEnd; p += 2) values.push_back(p[1]);
        ticks(1);  // at speed 1 the tick ends by entering the next row
    }
    EXPECT_EQ(pairCounts, (std::vector<int>{1, 0, 0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(values, (std::vector<uint8_t>{10, 20, 30}));
}

TEST_F(Sequencer, TrackIndexBeyondTheTracksIsAnEmptyColumn) {
    SongSpec spec;
    spec.channels = 2;
    spec.patternRows = {4};
    spec.put(0, 0, 1, FxSpeedTempo, 2);
    Song* song = install(spec);
    song->trackIndex[1] = static_cast<uint16_t>(song->trackCount);
    ticks(1);
    EXPECT_EQ(song->channels[1].rowCmds, nullptr);
    EXPECT_EQ(seq.speed, 6);
}

// ---- Order lists ------------------------------------------------------------------------------

struct OrderCase {
    const char* name;
    uint32_t flags;
    std::vector<int> expectOrders;  // orders entered until the end
};

class OrderMarkers : public PlayFixture, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderMarkers, SkipAndEndMarkers) {
    SongSpec spec;
    spec.flags = GetParam().flags;
    spec.patternRows = {1, 1, 1, 1};
    spec.orders = {0, 1, 0xFE, 2, 0xFF, 3};
    spec.speed = 1;
    install(spec);
    run(100);
    ASSERT_TRUE(seq.songEnded);
    std::vector<int> orders;
    for (const Entered& e : entered) orders.push_back(e.order);
    EXPECT_EQ(orders, GetParam().expectOrders);
}

INSTANTIATE_TEST_SUITE_P(Formats, OrderMarkers,
                         ::testing::Values(OrderCase{"S3m", S3m, {0, 1, 3}}, OrderCase{"It", It, {0, 1, 3}},
                                           OrderCase{"Mod", Mod, {0, 1, 3, 5}}, OrderCase{"Xm", Xm, {0, 1, 3, 5}}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(Sequencer, LeadingInvalidOrdersAreSkippedAtTheStart) {
    SongSpec spec;
    spec.patternRows = {1, 1};
    spec.orders = {7, 1, 0};
    spec.speed = 1;
    install(spec);
    ticks(2);
    EXPECT_EQ(rowsOf(entered), (RowList{{1, 0}, {2, 0}}));
}

TEST_F(Sequencer, NoValidOrderStaysSilentWithoutTicking) {
    SongSpec spec;
    spec.orders = {9, 9};
    install(spec, MusicLoop);
    std::vector<uint8_t> out(882 * 4 * 3);
    EXPECT_EQ(render(out.data(), static_cast<uint32_t>(out.size())), out.size());
    EXPECT_EQ(seq.order, 2);
}

// ---- Song end ----------------------------------------------------------------------------------

class SongEnd : public PlayFixture {
  protected:
    // A two-order MOD whose order 1 ends in B00 on row 1.
    void installBackJump(uint32_t playFlags) {
        SongSpec spec;
        spec.patternRows = {2, 2};
        spec.orders = {0, 1};
        spec.speed = 1;
        spec.put(1, 1, 0, FxPositionJump, 0);
        Song* song = install(spec, playFlags);
        endSync = MusicSetSync(SyncEnd, 0, nullptr, 0);
        ASSERT_NE(endSync, 0u);
        (void)song;
    }
    uint32_t endSync = 0;
};

// A jump back to order 0 at the end of order 1, under each pair of MusicLoop and
// MusicStopBack: only StopBack makes it the song's end (end sync data 1), and
// only without Loop does the song stop there.
TEST_F(SongEnd, BackJumpEndsTheSongOnlyUnderStopBack) {
    const struct {
        const char* name;
        uint32_t flags;
        bool ended;
        int ticks;
        std::vector<uint32_t> endSyncs;
    } cases[] = {
        {"loop", MusicLoop, false, 10, {}},
        {"loop and stop back", MusicLoop | MusicStopBack, false, 10, {1, 1}},
        {"stop back", MusicStopBack, true, 4, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(restartEngine());
        installBackJump(c.flags);
        run(10);
        EXPECT_EQ(seq.songEnded != 0, c.ended);
        EXPECT_EQ(tickCount, c.ticks);
        EXPECT_EQ(queued(endSync), c.endSyncs);
        // Every row in order, going round while the song goes on.
        const RowList rows = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}};
        EXPECT_EQ(rowsOf(entered), RowList(rows.begin(), rows.begin() + c.ticks));
        EXPECT_EQ(MusicRemoveSync(endSync), 1);
    }
}

TEST_F(SongEnd, EndOfOrderListEndsOrWrapsFiringEndSyncEachTime) {
    for (uint32_t loop : {0u, static_cast<uint32_t>(MusicLoop)}) {
        SCOPED_TRACE(loop);
        SongSpec spec;
        spec.patternRows = {2};
        spec.speed = 1;
        install(spec, loop);
        const uint32_t sync = MusicSetSync(SyncEnd, 0, nullptr, 0);
        entered.clear();
        tickCount = 0;
        run(7);
        if (loop) {
            EXPECT_FALSE(seq.songEnded);
            EXPECT_EQ(queued(sync), (std::vector<uint32_t>{0, 0, 0}));
        } else {
            EXPECT_TRUE(seq.songEnded);
            EXPECT_EQ(tickCount, 2);
            EXPECT_EQ(queued(sync), (std::vector<uint32_t>{0}));
        }
        MusicRemoveSync(sync);
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(SongEnd, RenderReturnsShortAtTheEndAndThenNothing) {
    SongSpec spec;
    spec.patternRows = {2};
    spec.speed = 1;
    install(spec);
    std::vector<uint8_t> out(882 * 4 * 5);
    EXPECT_EQ(render(out.data(), static_cast<uint32_t>(out.size())), 882u * 4 * 2);
    EXPECT_TRUE(seq.songEnded);
    EXPECT_EQ(render(out.data(), static_cast<uint32_t>(out.size())), 0u);
}

struct SpeedZeroCase {
    const char* name;
    uint32_t flags;
    uint32_t playFlags;
    bool ends;
    bool restarts;
};

class SpeedZero : public PlayFixture, public ::testing::WithParamInterface<SpeedZeroCase> {};

TEST_P(SpeedZero, F00) {
    SongSpec spec;
    spec.flags = GetParam().flags;
    spec.patternRows = {4};
    spec.speed = 1;
    spec.put(0, 2, 0, FxSpeedTempo, 0);
    install(spec, GetParam().playFlags);
    run(8);
    EXPECT_EQ(static_cast<bool>(seq.songEnded), GetParam().ends);
    RowList rows = rowsOf(entered);
    if (GetParam().ends) {
        // The row holding F00 ends the song as it is entered.
        EXPECT_EQ(rows, (RowList{{0, 0}, {0, 1}}));
    } else if (GetParam().restarts) {
        rows.resize(6);
        EXPECT_EQ(rows, (RowList{{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 0}, {0, 1}}));
    } else {
        rows.resize(5);
        EXPECT_EQ(rows, (RowList{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 0}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SpeedZero,
    ::testing::Values(SpeedZeroCase{"MtmEnds", NonXmMode, 0, true, false},
                      SpeedZeroCase{"MtmLoopRestarts", NonXmMode, MusicLoop, false, true},
                      SpeedZeroCase{"XmIgnores", Xm | SpeedZeroKeepsSpeed, MusicLoop, false, false},
                      SpeedZeroCase{"XmWithoutTheRuleEnds", Xm, 0, true, false},
                      SpeedZeroCase{"ModIgnores", Mod, MusicLoop, false, false}),
    [](const ::testing::TestParamInfo<SpeedZeroCase>& info) { return std::string(info.param.name); });

TEST_F(Sequencer, F20AndUpSetTheSpeedWhenTheTrackerHadNoTempoCommand) {
    // F40 on row 0: a tempo of 64, or under SpeedCommandOnly 64 ticks a row, so
    // that row 1 comes 64 ticks after row 0 instead of 6.
    for (bool speedOnly : {false, true}) {
        SCOPED_TRACE(speedOnly);
        ASSERT_TRUE(restartEngine());
        SongSpec spec;
        spec.flags = Mod | (speedOnly ? static_cast<uint32_t>(NoiseTracker) : 0u);
        spec.patternRows = {2};
        spec.put(0, 0, 0, FxSpeedTempo, 0x40);
        install(spec);
        run(70);
        EXPECT_EQ(seq.tempo, speedOnly ? 125 : 0x40);
        ASSERT_GE(entered.size(), 2u);
        EXPECT_EQ(entered[1], (Entered{0, 1, speedOnly ? 64 : 6}));
    }
}

TEST_F(SongEnd, EndlessModLoopEndsTheSongUnlessLooping) {
    // E61 on row 2 without any E60: the loop start is row 0 of a loop command that
    // last ran at another row of this order, so the second start is endless.
    for (uint32_t loop : {0u, static_cast<uint32_t>(MusicLoop)}) {
        SCOPED_TRACE(loop);
        SongSpec spec;
        spec.patternRows = {4};
        spec.speed = 1;
        spec.put(0, 1, 0, FxModExtended, 0x61);
        spec.put(0, 3, 0, FxModExtended, 0x61);
        install(spec, loop);
        entered.clear();
        tickCount = 0;
        run(12);
        EXPECT_EQ(seq.songEnded, loop ? 0 : 1);
        ASSERT_TRUE(restartEngine());
    }
}

// ---- E0x: the Amiga filter switch -------------------------------------------------------------------

TEST_F(Sequencer, E0xFromARowSwitchesTheAmigaFilterAndClearsItsHistory) {
    struct Row {
        int value;  // E0x parameter, -1: no command on the row
        int filterOn;
    } rows[] = {{0x00, 1}, {-1, 1}, {0x01, 0}, {0x0E, 1}, {0x0F, 0}, {-1, 0}};
    SongSpec spec;
    spec.flags = Mod;
    spec.patternRows = {8};
    spec.speed = 2;
    for (int r = 0; r < 6; ++r)
        if (rows[r].value >= 0) spec.put(0, r, 1, FxModExtended, static_cast<uint8_t>(rows[r].value));
    install(spec);
    for (int r = 0; r < 6; ++r) {
        SCOPED_TRACE(r);
        seq.ledFilterStateLeft = seq.ledFilterStateRight = 0.5f;
        ticks(r == 0 ? 1 : 2);  // up to the first tick of row r
        ASSERT_EQ(seq.row, r);
        EXPECT_EQ(seq.ledFilterOn, rows[r].filterOn);
        const float history = rows[r].value >= 0 ? 0.0f : 0.5f;
        EXPECT_EQ(seq.ledFilterStateLeft, history);
        EXPECT_EQ(seq.ledFilterStateRight, history);
    }
}

// ---- Notes against pattern delay and note delay ---------------------------------------------------

TEST_F(Sequencer, RowNotesApplyOnceUnderPatternDelayAndOnEachRepeatWithNoteDelay) {
    struct Case {
        uint32_t flags;
        std::vector<Pair> row;
        size_t starts;
    } cases[] = {
        {S3m, {{CellNote, 48}, {CellInstrument, 0}}, 1},
        {S3m, {{CellNote, 48}, {CellInstrument, 0}, {FxS3mExtended, 0xD1}}, 3},
        {Mod, {{CellNote, 48}, {CellInstrument, 0}}, 1},
    };
    for (const Case& tc : cases) {
        SongSpec spec;
        spec.flags = tc.flags;
        spec.patternRows = {4};
        for (const Pair& p : tc.row) spec.put(0, 1, 0, p.type, p.value);
        // The delay sits in another channel: a row with a note delay skips its flow commands.
        spec.put(0, 1, 1, tc.flags == Mod ? FxModExtended : FxS3mExtended, 0xE2);
        install(spec);
        const uint32_t sync = MusicSetSync(SyncInstrument, 0xFFFF0001, nullptr, 0);
        ASSERT_NE(sync, 0u);
        ticks(6 + 18);
        EXPECT_EQ(queued(sync).size(), tc.starts);
        MusicRemoveSync(sync);
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(Sequencer, NoteDelayBeyondTheSpeedNeverAppliesTheNote) {
    for (uint32_t flags : {S3m, It, Mod}) {
        SCOPED_TRACE(flags);
        SongSpec spec;
        spec.flags = flags;
        spec.patternRows = {4};
        spec.put(0, 1, 0, CellNote, 48).put(0, 1, 0, CellInstrument, 0);
        spec.put(0, 1, 0, flags == Mod ? FxModExtended : FxS3mExtended, 0xD7);
        Song* song = install(spec);
        ticks(24);
        EXPECT_EQ(song->channels[0].sample, nullptr);
        EXPECT_EQ(song->channels[0].voiceActive, 0);
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(Sequencer, ItChannelRunsNoEffectsBeforeItsDelayedNote) {
    for (bool delayed : {false, true}) {
        SCOPED_TRACE(delayed);
        SongSpec spec;
        spec.flags = It;
        spec.patternRows = {4};
        spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
        if (delayed) spec.put(0, 1, 0, FxS3mExtended, 0xD7);
        spec.put(0, 1, 0, FxS3mVolSlide, 0x04);
        Song* song = install(spec);
        ticks(12);
        // Without the delay the slide runs on ticks 1..5.
        EXPECT_EQ(song->channels[0].baseVolume, delayed ? 64 : 64 - 5 * 4);
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(Sequencer, NoteDelayStartsTheNoteOnItsTick) {
    SongSpec spec;
    spec.flags = S3m;
    spec.patternRows = {4};
    spec.put(0, 1, 0, CellNote, 48).put(0, 1, 0, CellInstrument, 0).put(0, 1, 0, FxS3mExtended, 0xD3);
    Song* song = install(spec);
    ticks(6 + 3);
    EXPECT_EQ(song->channels[0].voiceActive, 0);
    ticks(1);
    EXPECT_EQ(song->channels[0].voiceActive, 1);
    EXPECT_EQ(song->channels[0].period, 1712);
}

// ---- Reset ------------------------------------------------------------------------------------------

TEST_F(Sequencer, ResetSongClearsChannelsAndSetsOnlyTheirNumberVolumeAndPanning) {
    SongSpec spec;
    spec.flags = It | InstrumentMode;
    spec.channels = 3;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
    Song* song = install(spec);
    song->channelPan[1] = 0x7F;  // surround
    song->channelPan[2] = 0x20;
    song->channelVolume[2] = 33;
    song->filterMacroKind[0] = 1;
    ticks(3);
    song->backgroundChannels[5].voiceActive = 1;
    resetSong();
    EXPECT_EQ(seq.pendingOrder, 0x20000);
    EXPECT_EQ(seq.tick, seq.speed);
    EXPECT_EQ(seq.order, 0);
    for (int i = 0; i < 3; ++i) {
        Channel expect;
        memset(&expect, 0, sizeof expect);
        expect.channelIndex = i;
        expect.channelVolume = song->channelVolume[i];
        expect.pan = expect.defaultPan = i == 1 ? -1 : song->channelPan[i];
        expect.macroKind = 1;
        expect.filterCutoff = 0x7F;
        EXPECT_EQ(memcmp(&song->channels[i], &expect, sizeof expect), 0) << "channel " << i;
    }
    EXPECT_EQ(song->backgroundChannels[5].voiceActive, 0);
}

TEST_F(Sequencer, SurroundChannelKeepsNegativeOutPan) {
    SongSpec spec;
    spec.flags = It;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
    Song* song = spec.build();
    song->channelPan[0] = 0x7F;
    g.currentSong = song;
    ApplyPlayFlags(0);
    resetSong();
    ticks(3);
    EXPECT_EQ(song->channels[0].pan, -1);
    EXPECT_LT(song->channels[0].outPan, 0);
    EXPECT_EQ(song->channels[0].voiceActive, 1);
}

}  // namespace
}  // namespace playtest
