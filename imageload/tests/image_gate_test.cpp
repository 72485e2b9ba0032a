// The call gate through the window's wrappers (mdlImageMod), on the test image:
// operand patching, argument order, result forms, AnsiBuffer and the CPU value.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imageload/image.h"
#include "imageload/mdlImageMod.h"
#include "imageload/test_image.h"
#include "imageload/tests/test_image_probe.h"

namespace imageload {
namespace {

class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        base = mdlImageMod::ImageInit(0);
        ASSERT_NE(base, 0u);
        probe = reinterpret_cast<TestImageProbe*>(base + test_image::ProbeRva);
    }
    void TearDown() override { mdlImageMod::ImageFree(); }
    std::vector<uint32_t> operands(uint32_t entry) { return StubOperands(windowImage(), entry); }
    std::vector<uint32_t> received() { return std::vector<uint32_t>(probe->args, probe->args + probe->argCount); }

    uintptr_t base = 0;
    TestImageProbe* probe = nullptr;
};

TEST_F(Gate, FiveArgumentCallFillsThePushesLastArgumentFirst) {
    const std::string path = "/music/a path with spaces/song.it";
    const uint32_t address = mdlImageMod::AnsiBuffer(path);
    ASSERT_NE(address, 0u);
    probe->result = 1;
    EXPECT_EQ(mdlImageMod::MusicLoad(0, address, 0, 0, 0x206), 1);
    EXPECT_EQ(operands(EntryMusicLoad), (std::vector<uint32_t>{0x206, 0, 0, address, 0}));
    EXPECT_EQ(probe->lastEntry, uint32_t(EntryMusicLoad));
    EXPECT_EQ(received(), (std::vector<uint32_t>{0, address, 0, 0, 0x206}));
    EXPECT_STREQ(probe->path, path.c_str()) << "the engine reads the path at the 32-bit address";
}

TEST_F(Gate, EveryOperandIsRewrittenOnEachCall) {
    mdlImageMod::MusicPlayEX(7, 0xFFFFFFFF, 1);
    EXPECT_EQ(operands(EntryMusicPlayEX), (std::vector<uint32_t>{1, 0xFFFFFFFF, 7}));
    mdlImageMod::MusicPlayEX(0, 0, 0);
    EXPECT_EQ(operands(EntryMusicPlayEX), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(received(), (std::vector<uint32_t>{0, 0, 0}));
    mdlImageMod::Init(-1, 44100, 0);
    mdlImageMod::Init(3, 22050, 2);
    EXPECT_EQ(received(), (std::vector<uint32_t>{3, 22050, 2}));
    EXPECT_EQ(probe->calls, 4u);
}

// Each wrapper reaches its own entry with its arguments in the entry's order.
TEST_F(Gate, WrappersReachTheirEntries) {
    struct Case {
        const char* what;
        std::function<void()> call;
        EntryIndex entry;
        std::vector<uint32_t> args;
    };
    const std::vector<Case> cases = {
        {"Init", [] { mdlImageMod::Init(-1, 44100, 0); }, EntryInit, {0xFFFFFFFF, 44100, 0}},
        {"Free", [] { mdlImageMod::Free(); }, EntryFree, {}},
        {"SetVolume", [] { mdlImageMod::SetVolume(73); }, EntrySetVolume, {73}},
        {"GetVolume", [] { mdlImageMod::GetVolume(); }, EntryGetVolume, {}},
        {"MusicFree", [] { mdlImageMod::MusicFree(); }, EntryMusicFree, {}},
        {"MusicGetLength", [] { mdlImageMod::MusicGetLength(0); }, EntryMusicGetLength, {0}},
        {"MusicPlay", [] { mdlImageMod::MusicPlay(); }, EntryMusicPlay, {}},
        {"MusicPlayEX", [] { mdlImageMod::MusicPlayEX(0, 0xFFFFFFFF, 1); }, EntryMusicPlayEX, {0, 0xFFFFFFFF, 1}},
        {"MusicIsActive", [] { mdlImageMod::MusicIsActive(); }, EntryMusicIsActive, {}},
        {"MusicStop", [] { mdlImageMod::MusicStop(); }, EntryMusicStop, {}},
        {"MusicPause", [] { mdlImageMod::MusicPause(); }, EntryMusicPause, {}},
        {"MusicSetPosition", [] { mdlImageMod::MusicSetPosition(12); }, EntryMusicSetPosition, {12}},
        {"MusicGetPosition", [] { mdlImageMod::MusicGetPosition(); }, EntryMusicGetPosition, {}},
    };
    for (const Case& c : cases) {
        std::memset(probe->args, 0xAB, sizeof probe->args);
        probe->lastEntry = 999;
        c.call();
        EXPECT_EQ(probe->lastEntry, uint32_t(c.entry)) << c.what;
        EXPECT_EQ(received(), c.args) << c.what;
    }
}

TEST_F(Gate, LowWordResultsTestOnlyTheLow16Bits) {
    probe->result = 0x00010000;
    EXPECT_EQ(mdlImageMod::MusicStop(), 0) << "0x00010000 through a low-16-bit wrapper is false";
    EXPECT_EQ(mdlImageMod::MusicPause(), 0);
    EXPECT_EQ(mdlImageMod::Init(-1, 44100, 0), 0);
    EXPECT_EQ(mdlImageMod::MusicSetPosition(1), 0);
    EXPECT_EQ(mdlImageMod::MusicLoad(0, 0, 0, 0, 0x206), 0);
    EXPECT_EQ(mdlImageMod::MusicIsActive(), 0x00010000) << "a 32-bit result is handed back whole";
    EXPECT_EQ(mdlImageMod::MusicGetPosition(), 0x00010000);
    probe->result = 0x00010001;
    EXPECT_EQ(mdlImageMod::MusicStop(), 1);
    probe->result = 0xFFFFFFFF;
    EXPECT_EQ(mdlImageMod::GetVolume(), -1) << "GetVolume's low 16 bits are signed";
    EXPECT_EQ(mdlImageMod::MusicGetPosition(), -1);
    probe->result = 0x0002FFFE;
    EXPECT_EQ(mdlImageMod::GetVolume(), -2);
    EXPECT_EQ(mdlImageMod::LoWord(0x00030005), 5u);
}

TEST_F(Gate, CpuLoadIsReadFromTheImage) {
    probe->cpuLoad = 12.5f;
    EXPECT_EQ(mdlImageMod::CpuLoad(), 12.5f);
    probe->cpuLoad = 0.25f;
    EXPECT_EQ(mdlImageMod::CpuLoad(), 0.25f);
}

TEST_F(Gate, AnsiBufferHoldsTheLatestTextBelowFourGiB) {
    const std::string longPath(10000, 'x');
    const uint32_t first = mdlImageMod::AnsiBuffer("short");
    ASSERT_NE(first, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(first)), "short");
    const uint32_t second = mdlImageMod::AnsiBuffer(longPath);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(uintptr_t(second))), longPath) << "never cut short";
    const uint32_t third = mdlImageMod::AnsiBuffer("");
    EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(third)), "");
}

TEST_F(Gate, NoMappingOfTheProcessIsWritableAndExecutable) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int lines = 0;
    while (std::getline(maps, line)) {
        ++lines;
        const std::string perms = line.substr(line.find(' ') + 1, 4);
        EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
    }
    EXPECT_GT(lines, 0);
}

TEST(GateWithoutImage, CallsNothingAndHandsBackZero) {
    EXPECT_EQ(mdlImageMod::Init(-1, 44100, 0), 0);
    EXPECT_EQ(mdlImageMod::MusicIsActive(), 0);
    EXPECT_EQ(mdlImageMod::CpuLoad(), 0.0f);
    mdlImageMod::ImageFree();  // safe without ImageInit
    ASSERT_NE(mdlImageMod::ImageInit(0), 0u);
    mdlImageMod::ImageFree();
    EXPECT_EQ(mdlImageMod::MusicPlay(), 0) << "released image still called";
}

}  // namespace
}  // namespace imageload
