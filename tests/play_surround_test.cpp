// Whole songs played with the flags the window plays every song with (sensitive
// ramp, loop, surround by delay): the stereo image of a voice whose pan moves while
// it sounds, and of a surround-panned channel.
#include <cmath>

#include "engine/mix/mixsetup.h"
#include "tests/play_fixture.h"

namespace playtest {
namespace {

constexpr uint32_t WindowFlags = MusicSensitiveRamp | MusicLoop | MusicSurround;
constexpr uint32_t ItInstruments = ItMode | NonXmMode | InstrumentMode;

class Surround : public PlayFixture {
  protected:
    // The song installed as a load leaves it: separation and amplification at their
    // defaults, the song's own stereo separation full, the mixer reset.
    Song* load(const SongSpec& spec) {
        Song* song = install(spec, WindowFlags);
        song->stereoSeparation = 128;
        g.panSeparation = 50;
        g.amplification = 50;
        resetMixer();
        return song;
    }
    Channel& ch(int i = 0) { return g.currentSong->channels[i]; }

    // Frames of the last tick that ticks() leaves at the front of the buffer (all
    // but its first frame).
    size_t tickFrames() const { return framesPerTick() - 1; }

    // Renders one tick and returns the RMS of its left and right halves.
    std::pair<double, double> tickLevels() {
        ticks(1);
        const size_t n = tickFrames();
        const int16_t* s = reinterpret_cast<const int16_t*>(buffer.data());
        double l = 0, r = 0;
        for (size_t i = 0; i < n; ++i) {
            l += static_cast<double>(s[2 * i]) * s[2 * i];
            r += static_cast<double>(s[2 * i + 1]) * s[2 * i + 1];
        }
        return {std::sqrt(l / static_cast<double>(n)), std::sqrt(r / static_cast<double>(n))};
    }
};

// A note started in the centre and then moved right by a pan slide, by its pan
// envelope or by panbrello keeps the delay it started with, and its right side
// grows louder than its left.
TEST_F(Surround, PanMovedDuringTheNoteChangesTheBalanceNotTheDelay) {
    enum Mover { PanSlide, PanEnvelope, PanbrelloWave };
    for (Mover mover : {PanSlide, PanEnvelope, PanbrelloWave}) {
        SCOPED_TRACE(mover);
        SongSpec spec;
        spec.flags = ItInstruments;
        spec.sampleLength = 20000;
        spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
        if (mover == PanSlide) spec.put(0, 0, 0, FxS3mPanSlide, 0x0F);  // 60 to the right a tick
        if (mover == PanbrelloWave) spec.put(0, 0, 0, FxPanbrello, 0x4F);
        Song* song = load(spec);
        if (mover == PanEnvelope) {
            Envelope& e = song->instruments[0].panEnvelope;
            e.envFlags = EnvEnabled;
            e.pointCount = 2;
            e.points[0] = {0, 32};
            e.points[1] = {3, 64};
        }
        ticks(1);
        ASSERT_EQ(ch().voiceActive, 1);
        const int32_t delay = ch().delayFrames;
        EXPECT_EQ(ch().delayPan, 128);
        EXPECT_EQ(delay, (1 * 44100) >> 13);
        ticks(3);
        const auto [left, right] = tickLevels();
        EXPECT_GT(ch().outPan, 160);
        EXPECT_EQ(ch().delayFrames, delay);
        EXPECT_EQ(ch().delayPan, 128);
        EXPECT_GT(ch().voiceVolRight, ch().voiceVolLeft);
        EXPECT_GT(right, 1.2 * left);
        ASSERT_TRUE(restartEngine());
    }
}

// A surround-panned channel sounds inverted on the right with no delay, whatever its
// pan envelope and panbrello do, and a new note on it starts the same way.
TEST_F(Surround, SurroundPannedChannelStaysInvertedWhateverMovesItsPan) {
    SongSpec spec;
    spec.flags = ItInstruments;
    spec.sampleLength = 20000;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxPanbrello, 0x4F);
    spec.put(0, 1, 0, CellNote, 67).put(0, 1, 0, CellInstrument, 0);
    Song* song = load(spec);
    song->channelPan[0] = 0x7F;  // the header's surround value
    Envelope& e = song->instruments[0].panEnvelope;
    e.envFlags = EnvEnabled;
    e.pointCount = 2;
    e.points[0] = {0, 0};
    e.points[1] = {3, 64};
    resetSong();
    for (int t = 0; t < 9; ++t) {
        ticks(1);
        ASSERT_EQ(ch().voiceActive, 1);
        EXPECT_LT(ch().outPan, 0) << "tick " << t;
        const int16_t* s = reinterpret_cast<const int16_t*>(buffer.data());
        // The same gain negated (the gains and the output are shifted down, so the
        // right may come out a step or two further from zero).
        for (size_t i = 0; i < tickFrames(); ++i)
            ASSERT_NEAR(static_cast<int32_t>(s[2 * i + 1]), -static_cast<int32_t>(s[2 * i]), 2)
                << "tick " << t << " frame " << i;
    }
}

}  // namespace
}  // namespace playtest
