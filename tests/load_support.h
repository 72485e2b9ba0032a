// Shared fixture pieces of the loading tests.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.h"
#include "engine/records/state.h"
#include "engine/records/track.h"
#include "tests/support/module_writer.h"

namespace loadtest {

// Decode mode at 44100 Hz stereo; the song and the engine are released afterwards.
class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(engine::Init(engine::DeviceDecode, 44100, 0), 1); }
    void TearDown() override {
        engine::MusicFree();
        engine::Free();
    }
    int32_t loadMemory(const testsupport::Bytes& bytes, uint32_t flags = 0) {
        return engine::MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), flags);
    }
    engine::Song* song() const { return engine::g.currentSong; }
    // Loads a module that must load; the song.
    engine::Song* load(const testsupport::Bytes& bytes, uint32_t flags = 0) {
        EXPECT_EQ(loadMemory(bytes, flags), 1) << "error " << engine::GetErrorCode();
        return song();
    }
};

// A small valid 4-channel MOD: one pattern, one sample of 16 bytes.
inline testsupport::ModFile smallMod() {
    testsupport::ModFile m;
    m.title = "tiny";
    m.samples[0].lengthWords = 8;
    m.samples[0].data = testsupport::Bytes(16, 0x10);
    m.cell(0, 0, 0) = {1, 428, 0xC, 0x20};
    return m;
}

// The (type, value) pairs of one row of a loaded song: what the sequencer reads.
using Pairs = std::vector<uint8_t>;

inline Pairs rowOf(const engine::Song* s, int pattern, int channel, uint32_t row) {
    uint32_t index = s->trackIndex[pattern * s->channelCount + channel];
    if (index >= static_cast<uint32_t>(s->trackCount)) return {};
    uint32_t count = 0;
    const uint8_t* pairs = engine::findTrackRow(s->tracks[index], row, &count);
    return pairs ? Pairs(pairs, pairs + 2 * count) : Pairs{};
}

// Every row of every channel of a pattern is empty.
inline bool patternEmpty(const engine::Song* s, int pattern) {
    for (int c = 0; c < s->channelCount; c++)
        for (uint32_t r = 0; r < s->patternRows[pattern]; r++)
            if (!rowOf(s, pattern, c, r).empty()) return false;
    return true;
}

}  // namespace loadtest
