// Shared fixture pieces of the loading tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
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
    // Loads `whole` cut to each of `cuts` bytes: every cut either loads (and
    // `loaded` looks at the song) or fails with one of `failures`, leaving no song.
    // Under the sanitizer builds, no cut may read past its end.
    void expectCutsLoadOrFail(const testsupport::Bytes& whole, const std::vector<size_t>& cuts,
                              std::initializer_list<int32_t> failures,
                              const std::function<void(engine::Song*)>& loaded = {}) {
        for (size_t cut : cuts) {
            if (cut > whole.size()) continue;
            const testsupport::Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
            if (loadMemory(part) == 1) {
                EXPECT_NE(song()->name, nullptr) << cut;
                if (loaded) loaded(song());
                engine::MusicFree();
                continue;
            }
            EXPECT_EQ(song(), nullptr) << cut;
            const int32_t error = engine::GetErrorCode();
            bool known = false;
            for (int32_t f : failures) known |= f == error;
            EXPECT_TRUE(known) << "cut at " << cut << " failed with error " << error;
        }
    }
    // Every length from `first` bytes up to one short of the whole.
    static std::vector<size_t> everyCut(const testsupport::Bytes& whole, size_t first) {
        std::vector<size_t> cuts;
        for (size_t cut = first; cut < whole.size(); ++cut) cuts.push_back(cut);
        return cuts;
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
