// Effects in whole songs: MOD cells through the loader and its tracker-style
// translator, and S3M/IT letter commands through the letter translator, played
// by the sequencer tick by tick.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.h"
#include "engine/load/front.h"
#include "engine/mix/mixer.h"
#include "engine/notes/notes.h"
#include "engine/play/sequencer.h"
#include "engine/records/state.h"
#include "tests/support/letter_song.h"
#include "tests/support/module_writer.h"

namespace {

using namespace engine;
using testsupport::letter;
using testsupport::LetterSong;

// The observed state of one channel after a tick.
struct Seen {
    int32_t period, outPeriod, volume, baseVolume;
    bool started;  // a sample start was requested on this tick
};

class EffectSongTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1); }
    void TearDown() override { Free(); }

    void install(Song* song) {
        ASSERT_NE(song, nullptr);
        // IT rules take the pitch from the key map's note: play every note as written.
        for (int i = 0; i < song->instrumentCount; ++i)
            for (int n = 0; n < 120; ++n) song->instruments[i].keyMap[n].note = static_cast<uint16_t>(n);
        g.currentSong = song;
        ApplyPlayFlags(0);
        resetSong();
    }

    // Runs one tick as the renderer does (without mixing) and records channel c.
    Seen tick(int c = 0) {
        if (seq.pendingOrder & 0x20000) advanceRow(0);
        runTick();
        const Channel& ch = g.currentSong->channels[c];
        Seen seen{ch.period, ch.outPeriod, ch.volume, ch.baseVolume, (ch.tickEvents & TickStartSample) != 0};
        seq.tick += 1;
        if (seq.tick >= seq.speed) advanceRow(0);
        return seen;
    }

    std::vector<Seen> ticks(int n, int c = 0) {
        std::vector<Seen> out;
        for (int i = 0; i < n; ++i) out.push_back(tick(c));
        return out;
    }
};

std::vector<int32_t> outPeriods(const std::vector<Seen>& seen) {
    std::vector<int32_t> out;
    for (const Seen& s : seen) out.push_back(s.outPeriod);
    return out;
}

std::vector<int> startTicks(const std::vector<Seen>& seen) {
    std::vector<int> out;
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].started) out.push_back(static_cast<int>(i));
    return out;
}

// ---- MOD ------------------------------------------------------------------------------------

TEST_F(EffectSongTest, ModArpeggioPortamentoRetriggerAndVolumeSlide) {
    testsupport::ModFile mod;
    mod.samples[0].lengthWords = 512;
    mod.samples[0].loopStartWords = 0;
    mod.samples[0].loopLengthWords = 512;
    mod.samples[0].volume = 64;
    for (int i = 0; i < 1024; ++i) mod.samples[0].data.push_back(static_cast<uint8_t>((i / 16) % 2 ? 0xC0 : 0x40));
    mod.cell(0, 0, 0) = testsupport::ModCell{1, 428, 0x0, 0x47};  // C-2, arpeggio 4, 7
    mod.cell(0, 1, 0) = testsupport::ModCell{0, 0, 0x1, 0x02};    // portamento up 2
    mod.cell(0, 2, 0) = testsupport::ModCell{0, 0, 0xE, 0x93};    // retrigger every 3 ticks
    mod.cell(0, 3, 0) = testsupport::ModCell{0, 0, 0xA, 0x02};    // volume slide down 2
    mod.cell(0, 4, 0) = testsupport::ModCell{0, 0, 0x3, 0x00};    // no target: nothing
    const testsupport::Bytes bytes = mod.bytes();
    ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1);

    const std::vector<Seen> row0 = ticks(6);
    EXPECT_EQ(outPeriods(row0), (std::vector<int32_t>{1712, 1358, 1142, 1712, 1358, 1142}));
    EXPECT_EQ(startTicks(row0), (std::vector<int>{0}));

    const std::vector<Seen> row1 = ticks(6);
    EXPECT_EQ(row1.back().period, 1712 - 5 * 8);
    EXPECT_EQ(row1.back().outPeriod, 1712 - 5 * 8);

    EXPECT_EQ(startTicks(ticks(6)), (std::vector<int>{3}));

    const std::vector<Seen> row3 = ticks(6);
    EXPECT_EQ(row3.back().baseVolume, 64 - 5 * 2);
    EXPECT_EQ(row3.back().period, 1672);  // the retrigger kept the slid pitch

    const std::vector<Seen> row4 = ticks(6);
    EXPECT_EQ(row4.back().period, 1672);
    EXPECT_EQ(row4.back().baseVolume, 54);
}

TEST_F(EffectSongTest, ModKeepPhaseBitsCarryTheWaveformPositionIntoTheNextNote) {
    struct Case {
        const char* name;
        uint8_t waveParam;  // E4x or E7x
        uint8_t command;    // 4 vibrato or 7 tremolo
        int expectedPos;    // position after the second note's first tick
    };
    const Case cases[] = {
        {"E44 keeps the vibrato position", 0x44, 0x4, 5 * 16},
        {"E40 restarts the vibrato", 0x40, 0x4, 0},
        {"E74 keeps the tremolo position", 0x74, 0x7, 5 * 16},
        {"E70 restarts the tremolo", 0x70, 0x7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        testsupport::ModFile mod;
        mod.samples[0].lengthWords = 512;
        mod.samples[0].loopLengthWords = 512;
        mod.samples[0].data.assign(1024, 0x20);
        mod.cell(0, 0, 0) = testsupport::ModCell{0, 0, 0xE, c.waveParam};
        mod.cell(0, 1, 0) = testsupport::ModCell{1, 428, c.command, 0x48};
        mod.cell(0, 2, 0) = testsupport::ModCell{1, 404, c.command, 0x00};
        const testsupport::Bytes bytes = mod.bytes();
        ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1);
        ticks(12);
        tick();
        const Channel& ch = g.currentSong->channels[0];
        EXPECT_EQ(c.command == 0x4 ? ch.vibratoPos : ch.tremoloPos, c.expectedPos);
    }
}

TEST_F(EffectSongTest, MtmPortamentoSetFinetuneAndVolumeSlide) {
    testsupport::MtmFile mtm;
    testsupport::MtmSample sample;
    sample.length = 2048;
    sample.loopEnd = 2048;
    sample.volume = 32;
    sample.data.assign(2048, 0xA0);
    mtm.samples.push_back(sample);
    testsupport::MtmTrack track{};
    track[0] = testsupport::MtmRow{25, 1, 0x1, 0x02};  // portamento up 2
    track[1] = testsupport::MtmRow{25, 1, 0xE, 0x5F};  // the note again, fine tune -1
    track[2] = testsupport::MtmRow{0, 0, 0xA, 0x20};   // volume slide up 2
    mtm.tracks.push_back(track);
    mtm.patterns[0][0] = 1;
    const testsupport::Bytes bytes = mtm.bytes();
    ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1);

    const std::vector<Seen> row0 = ticks(6);
    EXPECT_EQ(row0[0].period - row0[5].period, 5 * 8);
    const Channel& ch = g.currentSong->channels[0];
    const int32_t sampleFinetune = ch.finetune;
    const int32_t note = ch.note;

    const std::vector<Seen> row1 = ticks(6);
    // MTM fine tunes are the MOD value plus 128: E5F is -1, stored as 0x70 + 0x80.
    EXPECT_EQ(ch.finetune, 0xF0);
    EXPECT_NE(ch.finetune, sampleFinetune);
    EXPECT_EQ(row1[0].period, noteToPeriod(note, 0xF0));
    EXPECT_EQ(row1[0].baseVolume, 32);

    EXPECT_EQ(ticks(6).back().baseVolume, 32 + 5 * 2);
}

// ---- S3M ------------------------------------------------------------------------------------

TEST_F(EffectSongTest, S3mVibratoTonePortamentoAndVolumeSlides) {
    LetterSong s;
    s.flags = S3mMode | NonXmMode;
    s.cell(0, 0, 0) = {48, 1, 0xFF, letter('H'), 0x48};       // C-4, vibrato speed 4 depth 8
    s.cell(0, 1, 0) = {50, 0xFF, 0xFF, letter('G'), 0x20};    // towards D-4
    s.cell(0, 2, 0) = {0xFF, 0xFF, 0xFF, letter('K'), 0x04};  // vibrato on, volume -4 a tick
    s.cell(0, 3, 0) = {0xFF, 0xFF, 0xFF, letter('D'), 0xF3};  // fine volume down 3
    s.cell(0, 4, 0) = {0xFF, 0xFF, 40, letter('D'), 0x00};    // volume 40, slide from memory
    install(s.build());

    // Depth 4 * 8 = 32 after the pair: offsets of the sine at 0, 16, 32 over 4 ticks.
    const std::vector<Seen> row0 = ticks(6);
    EXPECT_EQ(row0[0].outPeriod, 1712);  // the first tick keeps the last (zero) offset
    EXPECT_EQ(row0[1].outPeriod, 1712);
    EXPECT_EQ(row0[2].outPeriod, 1712 + ((32 * 98 >> 5) >> 2));
    EXPECT_EQ(row0[3].outPeriod, 1712 + ((32 * 181 >> 5) >> 2));

    const std::vector<Seen> row1 = ticks(6);
    EXPECT_EQ(row1[0].period, 1712);
    EXPECT_EQ(row1[1].period, 1712 - 128);
    EXPECT_EQ(row1[2].period, 1525);  // D-4, reached and held
    EXPECT_EQ(row1[5].period, 1525);
    EXPECT_EQ(startTicks(row1), (std::vector<int>{}));

    const std::vector<Seen> row2 = ticks(6);
    EXPECT_EQ(row2.back().baseVolume, 64 - 5 * 4);
    EXPECT_NE(row2[3].outPeriod, 1525);  // the vibrato runs on

    EXPECT_EQ(ticks(6).back().baseVolume, 44 - 3);
    // D00 repeats F3: the volume column's 40 first, then one fine step.
    EXPECT_EQ(ticks(6).back().baseVolume, 37);
}

TEST_F(EffectSongTest, SetFinetuneCommandsRetuneTheRowsNote) {
    // MOD E5F: fine tune -1 for C-2 gives Amiga period 431.
    testsupport::ModFile mod;
    mod.samples[0].lengthWords = 512;
    mod.samples[0].loopLengthWords = 512;
    mod.samples[0].data.assign(1024, 0x20);
    mod.cell(0, 0, 0) = testsupport::ModCell{1, 428, 0xE, 0x5F};
    mod.cell(0, 1, 0) = testsupport::ModCell{1, 428, 0x0, 0x00};  // the sample's own fine tune again
    const testsupport::Bytes bytes = mod.bytes();
    ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1);
    EXPECT_EQ(ticks(6)[0].period, 431 * 4);
    EXPECT_EQ(ticks(1)[0].period, 428 * 4);
    MusicFree();

    // S3M S52: middle-C rate 7985 Hz from the S3M table.
    LetterSong s;
    s.flags = S3mMode | NonXmMode;
    s.cell(0, 0, 0) = {48, 1, 0xFF, letter('S'), 0x52};
    install(s.build());
    EXPECT_EQ(tick().period, 1793);  // C-5 is 1712 at 8363 Hz: 1712 x 8363 / 7985
    EXPECT_EQ(g.currentSong->channels[0].finetune, 7985);
}

// ---- IT ----------------------------------------------------------------------------------------

TEST_F(EffectSongTest, ItRetriggerCounterRunsAcrossRowsTempoSlideAndGlobalVolume) {
    LetterSong s;
    s.flags = ItMode | NonXmMode | ItNewEffects;
    s.cell(0, 0, 0) = {60, 1, 0xFF, letter('Q'), 0x03};
    s.cell(0, 1, 0) = {0xFF, 0xFF, 0xFF, letter('Q'), 0x00};
    s.cell(0, 0, 1) = {0xFF, 0xFF, 0xFF, letter('T'), 0x02};  // tempo slide down 2
    s.cell(0, 1, 1) = {0xFF, 0xFF, 0xFF, letter('V'), 0x40};  // global volume 0x40
    s.cell(0, 2, 1) = {0xFF, 0xFF, 0xFF, letter('W'), 0xF4};  // fine global volume down 4
    install(s.build());

    const std::vector<Seen> seen = ticks(12);
    EXPECT_EQ(startTicks(seen), (std::vector<int>{0, 3, 6, 9}));
    EXPECT_EQ(seen[0].period, 1712);  // C-5 at 8363 Hz
    EXPECT_EQ(seq.tempo, 125 - 5 * 2);
    EXPECT_EQ(seq.globalVolume, 0x40);
    ticks(1);
    EXPECT_EQ(seq.globalVolume, 0x40 - 4);
}

TEST_F(EffectSongTest, ItVolumeColumnPortamentoSharesTheEffectMemory) {
    LetterSong s;
    s.flags = ItMode | NonXmMode;
    s.cell(0, 0, 0) = {60, 1, 105 + 2, 0xFF, 0xFF};           // volume column: down 2 (memory 8)
    s.cell(0, 1, 0) = {0xFF, 0xFF, 0xFF, letter('E'), 0x00};  // E00: 4 * 8 a tick
    s.cell(0, 2, 0) = {0xFF, 0xFF, 0xFF, letter('E'), 0xF1};  // fine: 4 once
    install(s.build());
    EXPECT_EQ(ticks(6).back().period, 1712 + 5 * 32);
    EXPECT_EQ(ticks(6).back().period, 1712 + 10 * 32);
    EXPECT_EQ(ticks(6).back().period, 1712 + 10 * 32 + 4);
}

TEST_F(EffectSongTest, ItS9fStartsANewNoteFromItsEndBackwards) {
    // The end is the sample's end, or the loop's end for a looping sample: a voice
    // started at the loop start would reflect there and play forwards at once.
    struct Case {
        const char* name;
        bool loop;
        int32_t loopStart, loopEnd, startPos;
    } cases[] = {
        {"one-shot sample", false, 0, 0, 1023},
        {"loop over the whole sample", true, 0, 1024, 1023},
        {"loop ending before the sample end", true, 100, 600, 599},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Free();
        ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
        LetterSong s;
        s.flags = ItMode | NonXmMode | ItNewEffects;
        s.sampleLength = 1024;
        s.sampleLoop = c.loop;
        s.cell(0, 0, 0) = {60, 1, 0xFF, letter('S'), 0x9F};
        s.cell(0, 1, 0) = {0xFF, 0xFF, 0xFF, letter('S'), 0x9E};
        Song* song = s.build();
        ASSERT_NE(song, nullptr);
        song->samples[0].loopStart = c.loopStart;
        song->samples[0].loopEnd = c.loopEnd;
        install(song);
        Channel& ch = g.currentSong->channels[0];
        tick();
        EXPECT_EQ(ch.voiceActive, 1);
        EXPECT_NE(ch.voiceFlags & VoiceBackwards, 0u);
        EXPECT_EQ(ch.voicePos, c.startPos);
        // Mixed for a while, it is still on its way down.
        setupVoiceTick(&ch);
        int16_t out[2 * 256];
        mixChunk(out, 256);
        EXPECT_NE(ch.voiceFlags & VoiceBackwards, 0u);
        EXPECT_LT(ch.voicePos, c.startPos);
        EXPECT_GE(ch.voicePos, c.loopStart);
        ticks(5);
        tick();  // S9E: forwards again from where the voice is
        EXPECT_EQ(ch.voiceFlags & VoiceBackwards, 0u);
    }
}

TEST_F(EffectSongTest, ItHighSampleOffsetAddsToTheNextOffsetCommand) {
    LetterSong s;
    s.flags = ItMode | NonXmMode;
    s.sampleLength = 0x12000;
    s.cell(0, 0, 0) = {0xFF, 0xFF, 0xFF, letter('S'), 0xA1};
    s.cell(0, 1, 0) = {60, 1, 0xFF, letter('O'), 0x10};
    install(s.build());
    ticks(6);
    tick();
    const Channel& ch = g.currentSong->channels[0];
    EXPECT_EQ(ch.voiceActive, 1);
    EXPECT_EQ(ch.voicePos, 0x11000);
}

TEST_F(EffectSongTest, ItPastNoteCutEndsTheNotesThisChannelLeftBehind) {
    LetterSong s;
    s.flags = ItMode | NonXmMode | InstrumentMode;
    s.cell(0, 0, 0) = {60, 1, 0xFF, 0xFF, 0xFF};
    s.cell(0, 1, 0) = {62, 1, 0xFF, 0xFF, 0xFF};  // the first note continues in the background
    s.cell(0, 0, 1) = {64, 1, 0xFF, 0xFF, 0xFF};
    s.cell(0, 1, 1) = {65, 1, 0xFF, 0xFF, 0xFF};
    s.cell(0, 2, 0) = {0xFF, 0xFF, 0xFF, letter('S'), 0x70};
    Song* song = s.build();
    ASSERT_NE(song, nullptr);
    song->instruments[0].newNoteAction = 1;  // continue
    song->instruments[0].globalVolume = 128;
    song->samples[0].globalVolume = 64;
    install(song);
    auto sounding = [&](int channel) {
        int n = 0;
        for (int i = 0; i < BackgroundVoiceCount; ++i) {
            const Channel& v = g.currentSong->backgroundChannels[i];
            if (v.voiceActive && v.channelIndex == channel) ++n;
        }
        return n;
    };
    ticks(7);
    ASSERT_EQ(sounding(0), 1);
    ASSERT_EQ(sounding(1), 1);
    ticks(6);  // row 2, tick 0: S70 on channel 0
    EXPECT_EQ(sounding(0), 0);
    EXPECT_EQ(sounding(1), 1);
    EXPECT_EQ(g.currentSong->channels[0].voiceActive, 1);  // the channel's own note plays on
}

// ---- Rendered output ---------------------------------------------------------------------------

// Frequency of the left-plus-right signal from its rising zero crossings, skipping
// the first `skip` frames (the volume ramp of a tick's start).
double measuredFrequency(const std::vector<int16_t>& stereo, size_t skip) {
    std::vector<double> crossings;
    const size_t frames = stereo.size() / 2;
    for (size_t i = skip + 1; i < frames; ++i) {
        const double a = static_cast<double>(stereo[2 * i - 2]) + stereo[2 * i - 1];
        const double b = static_cast<double>(stereo[2 * i]) + stereo[2 * i + 1];
        if (a < 0 && b >= 0) crossings.push_back(static_cast<double>(i - 1) + (-a) / (b - a));
    }
    if (crossings.size() < 3) return 0;
    return 44100.0 * static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front());
}

TEST_F(EffectSongTest, ArpeggioAndPortamentoAreHeardInTheRenderedSound) {
    testsupport::ModFile mod;
    mod.samples[0].lengthWords = 512;
    mod.samples[0].loopLengthWords = 512;
    // A square wave of 32 frames: 8287 Hz / 32 = 259 Hz at C-2.
    for (int i = 0; i < 1024; ++i) mod.samples[0].data.push_back(static_cast<uint8_t>((i / 16) % 2 ? 0xC0 : 0x40));
    mod.cell(0, 0, 0) = testsupport::ModCell{1, 428, 0x0, 0x7C};  // C-2, arpeggio +7, +12
    mod.cell(0, 1, 0) = testsupport::ModCell{0, 0, 0x2, 0x10};    // portamento down 16
    const testsupport::Bytes bytes = mod.bytes();
    ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), MusicRamp), 1);

    std::vector<double> hz;
    std::vector<int16_t> tickFrames(882 * 2);
    for (int t = 0; t < 12; ++t) {
        ASSERT_EQ(MusicDecode(tickFrames.data(), 882 * 4), 882 * 4);
        hz.push_back(measuredFrequency(tickFrames, 200));
    }
    const double base = 14187578.0 / 1712 / 32;
    const double expected[12] = {
        base, base * 1712 / 1142, base * 1712 / 855, base, base * 1712 / 1142, base * 1712 / 855,
        // Portamento down by 64 units on each later tick.
        base, base * 1712 / 1776, base * 1712 / 1840, base * 1712 / 1904, base * 1712 / 1968, base * 1712 / 2032};
    for (int t = 0; t < 12; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(hz[t], expected[t], expected[t] * 0.01);
    }
}

}  // namespace
