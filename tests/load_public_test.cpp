// Every public module from the Debian packages: MODs load with sane contents, the
// same from a file and from memory; formats without a loader fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/records/state.h"
#include "engine/records/track.h"
#include "tests/load_support.h"
#include "tests/support/example_songs.h"

using namespace engine;
namespace fs = std::filesystem;

namespace {

// Lists the files in the directory named by the PELLUMO_MODULES environment variable, skipping
// names that begin with a dot; an unset or missing directory gives an empty list, and the tests
// that use it then skip.
std::vector<fs::path> modules() {
    std::vector<fs::path> out;
    const char* dir = std::getenv("PELLUMO_MODULES");
    if (dir == nullptr || !fs::is_directory(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') out.push_back(entry.path());
    // Sorting keeps the files in the same order on every run, because directory iteration order is
    // unspecified.
    std::sort(out.begin(), out.end());
    return out;
}

testsupport::Bytes readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator stop the line from parsing as a function
    // declaration; the whole file is read in binary mode.
    return testsupport::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The song's contents as bytes, to compare two loads.
std::string fingerprint(const Song* s) {
    // Two songs with equal fingerprints agree in name, header counts, order list, flags, track
    // index, every track and every sample's settings and data.
    std::string out = std::string(s->name) + "|";
    auto add = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    // Takes the nine int32_t-sized fields that start at channelCount as raw bytes.
    add(&s->channelCount, sizeof(int32_t) * 9);
    add(s->orders, 256);
    add(&s->flags, 4);
    // Two bytes for each pattern-and-channel entry of the track index.
    add(s->trackIndex, 2u * s->patternCount * s->channelCount);
    for (int t = 0; t < s->trackCount; t++) {
        size_t n = 0;
        while (s->tracks[t][n] != 0) n += 1 + 2 * (s->tracks[t][n] & 0x0F);
        add(s->tracks[t], n + 1);
    }
    for (int i = 0; i < s->sampleCount; i++) {
        const Sample& x = s->samples[i];
        add(&x.finetune, 4 * 8);
        // Samples without data add only their settings.
        if (x.data) add(x.data, 2u * (x.length + 1));
    }
    return out;
}

void expectSaneSong(const Song* s, const std::string& file) {
    SCOPED_TRACE(file);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->name, nullptr);
    // Any byte below 0x20 in the name fails, so control characters are caught.
    for (const char* c = s->name; *c; c++) EXPECT_GE(static_cast<unsigned char>(*c), 0x20);
    EXPECT_GE(s->channelCount, 1);
    EXPECT_LE(s->channelCount, 64);
    EXPECT_GE(s->orderCount, 1);
    EXPECT_LE(s->orderCount, 256);
    EXPECT_GE(s->patternCount, 1);
    EXPECT_GE(s->sampleCount, 1);
    EXPECT_GT(s->initialSpeed, 0);
    EXPECT_GE(s->initialTempo, 32);
    ASSERT_NE(s->channels, nullptr);
    int sounding = 0;
    for (int i = 0; i < s->sampleCount; i++) {
        const Sample& x = s->samples[i];
        EXPECT_GE(x.length, 0);
        EXPECT_LE(x.loopEnd, x.length);
        EXPECT_LE(x.volume, 64);
        if (x.length > 0) {
            EXPECT_NE(x.data, nullptr) << "sample " << i;
            sounding++;
        }
    }
    EXPECT_GT(sounding, 0);
    // Every row of every pattern in the order list can be found.
    int notes = 0;
    for (int o = 0; o < s->orderCount; o++) {
        // Order entries naming a pattern past patternCount are skipped rather than failed.
        int p = s->orders[o];
        if (p >= s->patternCount) continue;
        for (int c = 0; c < s->channelCount; c++) {
            uint32_t t = s->trackIndex[p * s->channelCount + c];
            if (t >= static_cast<uint32_t>(s->trackCount)) continue;
            for (uint32_t r = 0; r < s->patternRows[p]; r++) {
                uint32_t count = 0;
                // Each returned pair starts with a cell kind; only CellNote pairs are counted as
                // notes.
                const uint8_t* pairs = findTrackRow(s->tracks[t], r, &count);
                for (uint32_t k = 0; pairs && k < count; k++) notes += pairs[2 * k] == CellNote;
            }
        }
    }
    EXPECT_GT(notes, 0);
}

using PublicModules = loadtest::EngineFixture;

TEST_F(PublicModules, LoadEveryOne) {
    std::vector<fs::path> files = modules();
    if (files.empty()) GTEST_SKIP() << "no public modules (scripts/fetch-test-modules)";
    int mods = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        testsupport::Bytes bytes = readFile(file);
        int32_t ok = MusicLoad(0, file.c_str(), 0, 0, MusicCalcLength | 0x206);
        // A file that fails to load stops the test and reports the engine's error code.
        ASSERT_EQ(ok, 1) << "error " << GetErrorCode();
        expectSaneSong(song(), file.string());
        std::string fromFile = fingerprint(song());
        MusicFree();
        ASSERT_EQ(loadMemory(bytes), 1);
        // Loading the same bytes from memory must give exactly the same song as loading from the
        // file.
        EXPECT_EQ(fingerprint(song()), fromFile);
        MusicFree();
        mods++;
    }
    // Fails when every file was skipped past, so at least one module must load.
    EXPECT_GT(mods, 0);
}

TEST_F(PublicModules, TruncatedCopiesNeverCrash) {
    std::vector<fs::path> files = modules();
    if (files.empty()) GTEST_SKIP() << "no public modules (scripts/fetch-test-modules)";
    for (const fs::path& file : files) {
        // Each failure names the file it came from.
        SCOPED_TRACE(file.string());
        const testsupport::Bytes bytes = readFile(file);
        // Whole songs are too long to cut at every length: in and around the
        // headers, half way and one byte short.
        expectCutsLoadOrFail(bytes, {0, 1, 20, 600, 1083, 1084, 1500, 5000, bytes.size() / 2, bytes.size() - 1},
                             {ErrParameter, ErrFailed, ErrUnknownFormat});  // 0 bytes: no source at all
    }
}

// The example song of every format, cut at every length.
TEST_F(PublicModules, EveryCutOfEveryExampleSongLoadsOrFails) {
    for (const testsupport::ExampleSong& example : testsupport::exampleSongs()) {
        SCOPED_TRACE(example.name);
        // Each cut must load or fail with one of these two codes and must never read past the end
        // of the cut copy.
        expectCutsLoadOrFail(example.bytes, everyCut(example.bytes, 1), {ErrFailed, ErrUnknownFormat});
    }
}

}  // namespace
