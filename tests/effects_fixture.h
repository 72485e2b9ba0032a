// Shared set-up for the effect tests: a small song with four channel records and
// the background voices, a row of (type, value) pairs per channel, and a tick
// runner that prepares a channel the way the sequencer does before its effects.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/effects/effects.h"
#include "engine/notes/notes.h"
#include "engine/play/sequencer.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "engine/records/tables.h"

namespace fxtest {

using namespace engine;

struct Pair {
    uint8_t type;
    uint8_t value;
};

class EffectFixture : public ::testing::Test {
  protected:
    static constexpr int ChannelCount = 4;

    void SetUp() override {
        buildTables();
        song = std::make_unique<Song>();
        std::memset(song.get(), 0, sizeof(Song));
        std::memset(channels, 0, sizeof(channels));
        std::memset(background, 0, sizeof(background));
        std::memset(&instrument, 0, sizeof(instrument));
        std::memset(&sample, 0, sizeof(sample));
        song->channelCount = ChannelCount;
        song->channels = channels;
        song->backgroundChannels = background;
        song->globalVolume = 64;
        setBehaviours(*song);  // flags 0: the XM rules
        song->instrumentCount = 1;
        song->instruments = &instrument;
        song->sampleCount = 1;
        song->samples = &sample;
        g.currentSong = song.get();
        seq = SequencerState{};
        seq.speed = 6;
        seq.tempo = 125;
        seq.globalVolume = 64;
        for (int i = 0; i < ChannelCount; ++i) {
            channels[i].channelIndex = i;
            channels[i].channelVolume = 64;
            channels[i].fadeVolume = 0x7FFF;
            channels[i].instrumentVolume = 64;
            channels[i].pan = channels[i].defaultPan = 0x80;
        }
        // A looping one-second sample that instrument 0 maps on every note.
        sampleData.assign(8363 + 2, 1000);
        sample.data = sampleData.data();
        sample.length = 8363;
        sample.loopStart = 0;
        sample.loopEnd = 8363;
        sample.sampleFlags = Loop;
        sample.volume = 64;
        sample.pan = -1;
        sample.finetune = 128;
        sample.globalVolume = 64;
        instrument.globalVolume = 128;
        instrument.defaultPan = -1;
        for (int n = 0; n < 120; ++n) instrument.keyMap[n] = KeyMapEntry{static_cast<uint16_t>(n), 0};
    }

    void TearDown() override { g.currentSong = nullptr; }

    void useFlags(uint32_t flags) {
        song->flags = flags;
        setBehaviours(*song);
    }

    Channel& ch(int c = 0) { return channels[c]; }

    // Gives channel c a row entry with these pairs (an empty list: an entry with no pairs).
    void setRow(std::initializer_list<Pair> pairs, int c = 0) { setRow(std::vector<Pair>(pairs), c); }
    void setRow(const std::vector<Pair>& pairs, int c = 0) {
        std::vector<uint8_t>& bytes = rowBytes[c];
        bytes.clear();
        for (const Pair& p : pairs) {
            bytes.push_back(p.type);
            bytes.push_back(p.value);
        }
        bytes.push_back(0xEE);  // a byte past the entry, never to be read
        channels[c].rowCmds = bytes.data();
        channels[c].rowCmdsEnd = bytes.data() + bytes.size() - 1;
    }

    void clearRow(int c = 0) { channels[c].rowCmds = channels[c].rowCmdsEnd = channels[c].rowCmdsRead = nullptr; }

    // Runs the effects of tick t for channel c as the sequencer's channel pass does.
    void runTick(int t, int c = 0, bool repeating = false) {
        Channel& channel = channels[c];
        seq.tick = t;
        seq.rowRepeating = repeating ? 1 : 0;
        seq.effectTick = channel.noteDelay == 0 ? t : t - channel.noteDelay + 1;
        channel.cutNow = 0;
        channel.tickEvents = 0;
        channel.outPeriod = channel.period;
        runEffects(&channel);
    }

    // Runs a whole row (ticks 0 .. speed - 1) and each pattern-delay repeat of it.
    void runRow(int c = 0, int repeats = 0) {
        for (int pass = 0; pass <= repeats; ++pass) {
            for (int t = 0; t < seq.speed; ++t) runTick(t, c, pass > 0);
        }
    }

    std::unique_ptr<Song> song;
    Channel channels[ChannelCount];
    Channel background[BackgroundVoiceCount];
    Instrument instrument;
    Sample sample;
    std::vector<int16_t> sampleData;
    std::vector<uint8_t> rowBytes[ChannelCount];
};

}  // namespace fxtest
