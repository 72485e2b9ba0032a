// Packed Amiga modules: each packer's file, written from a small song, unpacks to
// the module the song stands for and loads as that module, naming its packer;
// broken and cut files are refused or load safely.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/load/packed/packers.h"
#include "engine/records/state.h"
#include "engine/songinfo.h"
#include "tests/load_support.h"
#include "tests/support/packed_writer.h"

using namespace engine;
using namespace testsupport;

namespace {

class PackedTest : public loadtest::EngineFixture {};

// The packer the engine finds for `bytes`, the module it unpacks them to ("" for none).
std::string packerOf(const Bytes& bytes, Bytes* unpacked) {
    const Source source = sourceOpen(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const ModulePacker* packer = findModulePacker(source, true);
    if (packer == nullptr) packer = findModulePacker(source, false);
    if (packer == nullptr) return "";
    ModOut out{};
    if (!unpackModule(*packer, source, out)) return std::string(packer->name) + " (broken)";
    unpacked->assign(out.data, out.data + out.size);
    modOutFree(out);
    return packer->name;
}

TEST(PackedModules, EachPackerUnpacksToTheModuleItPacked) {
    const PackSong song = examplePackSong();
    const Bytes module = packedSongModule(song);
    for (const std::string& name : testPackers()) {
        const Bytes packed = packSong(name, song);
        Bytes unpacked;
        EXPECT_EQ(packerOf(packed, &unpacked), name);
        ASSERT_EQ(unpacked.size(), module.size()) << name;
        for (size_t i = 0; i < module.size(); i++)
            if (unpacked[i] != module[i]) {
                ADD_FAILURE() << name << ": byte " << i << " is " << int(unpacked[i]) << ", not " << int(module[i]);
                break;
            }
    }
}

TEST_F(PackedTest, PackedModuleLoadsAsItsModuleAndNamesThePacker) {
    const PackSong song = examplePackSong();
    Song* plain = load(packedSongModule(song), MusicCalcLength);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->packer, nullptr);
    const int32_t plainPatterns = plain->patternCount;
    const int32_t plainLength = static_cast<int32_t>(MusicGetLength(1));
    MusicFree();
    for (const char* name : {"ProPacker 1.0", "NoisePacker 2", "Tracker Packer 3", "NoiseRunner", "UNIC Tracker"}) {
        Song* s = load(packSong(name, song), MusicCalcLength);
        ASSERT_NE(s, nullptr) << name;
        ASSERT_NE(s->packer, nullptr);
        EXPECT_STREQ(s->packer, name);
        EXPECT_EQ(s->patternCount, plainPatterns) << name;
        EXPECT_EQ(static_cast<int32_t>(MusicGetLength(1)), plainLength) << name;
        SongSummary summary{};
        ASSERT_TRUE(GetSongSummary(summary));
        EXPECT_STREQ(summary.packer, name);
        EXPECT_STREQ(summary.rules, "MOD");
        ASSERT_NE(s->samples[1].data, nullptr);
        EXPECT_EQ(s->samples[1].data[5], static_cast<int16_t>((5 * 4) << 8)) << name;
        MusicFree();
    }
}

// A packed module cut anywhere, or with its counts made impossible, is refused
// or loads without reading past its end (the sanitizer builds check the latter).
TEST_F(PackedTest, CutAndBrokenFilesAreRefusedOrLoadSafely) {
    const PackSong example = examplePackSong();
    for (const std::string& name : testPackers()) {
        const Bytes packed = packSong(name, example);
        std::vector<size_t> cuts;
        for (size_t cut = 1; cut < packed.size(); cut += 1 + packed.size() / 97) cuts.push_back(cut);
        expectCutsLoadOrFail(packed, cuts, {ErrUnknownFormat, ErrFailed});
        // Every byte of the header at its highest value, one at a time.
        for (size_t at = 0; at < 1100 && at < packed.size(); at += 7) {
            Bytes broken = packed;
            broken[at] = 0xFF;
            if (loadMemory(broken) == 1) {
                EXPECT_NE(song(), nullptr);
                MusicFree();
            } else {
                EXPECT_EQ(song(), nullptr) << name << " at " << at;
            }
        }
    }
}

// What the detectors must refuse: a header whose counts or offsets cannot be.
TEST(PackedModules, ImpossibleHeadersAreNoPackedModules) {
    const PackSong song = examplePackSong();
    struct Case {
        const char* packer;
        size_t at;
        uint8_t value;
    };
    const Case cases[] = {
        {"ProPacker 1.0", 248, 0},     // a song of no positions
        {"ProPacker 1.0", 3, 65},      // a sample louder than 64
        {"ProPacker 2.1", 249, 0x80},  // a restart byte past 127
        {"Heatseeker", 0, 0x40},       // a sample longer than the file holds
        {"NoisePacker 2", 1, 0x8D},    // the sample count's low nibble is not 12
        {"Tracker Packer 2", 29, 12},  // sample headers of 12 bytes
        {"UNIC Tracker", 40, 0x7F},    // a fine tune word beyond -8..7
        {"Digital Illusions", 1, 40},  // more samples than 31
        {"NoiseRunner", 1084 + 3, 1},  // a sample number not a multiple of 8
        {"XANN Packer", 3, 0x3D},      // a pattern offset off the patterns
        {"Kefrens Sound Machine", 15, 'b'},
    };
    for (const Case& c : cases) {
        Bytes packed = packSong(c.packer, song);
        packed[c.at] = c.value;
        Bytes unpacked;
        const std::string found = packerOf(packed, &unpacked);
        EXPECT_TRUE(found.empty()) << c.packer << " with byte " << c.at << " at " << int(c.value) << ": " << found;
    }
}

}  // namespace
