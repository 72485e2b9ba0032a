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
#include "imageload/tests/high_memory.h"
#include "imageload/tests/test_image_probe.h"

namespace imageload {
namespace {

// Each test maps the window's image anew and frees it in TearDown, so no probe state carries over.
// The probe is a structure inside the test image at ProbeRva. The image records each call into it,
// and the test presets results through it.
class Gate : public ::testing::Test {
  protected:
    void SetUp() override {
        base = mdlImageMod::ImageInit(0);
        ASSERT_NE(base, 0u);
        probe = reinterpret_cast<TestImageProbe*>(base + test_image::ProbeRva);
    }
    void TearDown() override { mdlImageMod::ImageFree(); }
    // Returns the 32-bit push operands that the entry's stub now holds. The stub pushes the last
    // argument first, so they come out in reverse parameter order.
    std::vector<uint32_t> operands(uint32_t entry) { return StubOperands(windowImage(), entry); }
    // Returns the arguments the entry itself received, in its own parameter order, as many as the
    // probe counted.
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
    // The operands are the call's arguments reversed: the call (0, address, 0, 0, 0x206) leaves
    // {0x206, 0, 0, address, 0} in the stub.
    EXPECT_EQ(operands(EntryMusicLoad), (std::vector<uint32_t>{0x206, 0, 0, address, 0}));
    EXPECT_EQ(probe->lastEntry, static_cast<uint32_t>(EntryMusicLoad));
    EXPECT_EQ(received(), (std::vector<uint32_t>{0, address, 0, 0, 0x206}));
    EXPECT_STREQ(probe->path, path.c_str()) << "the engine reads the path at the 32-bit address";
}

// A second call with zeros must overwrite every operand; a stub that kept the first call's 7 or
// 0xFFFFFFFF would fail here. The four calls also show on probe->calls.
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
        // The arguments are filled with 0xAB and lastEntry is set to 999 first. A wrapper that
        // never reached its entry then can't pass by matching what an earlier case left behind.
        std::memset(probe->args, 0xAB, sizeof probe->args);
        probe->lastEntry = 999;
        c.call();
        EXPECT_EQ(probe->lastEntry, static_cast<uint32_t>(c.entry)) << c.what;
        EXPECT_EQ(received(), c.args) << c.what;
    }
}

// With 0x00010000 as the result, the low-16-bit wrappers hand back 0, while the 32-bit ones hand
// back the whole value.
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
    // GetVolume sign-extends its low 16 bits: 0xFFFFFFFF gives 0xFFFF, which is -1, and 0x0002FFFE
    // gives 0xFFFE, which is -2.
    probe->result = 0xFFFFFFFF;
    EXPECT_EQ(mdlImageMod::GetVolume(), -1) << "GetVolume's low 16 bits are signed";
    EXPECT_EQ(mdlImageMod::MusicGetPosition(), -1);
    probe->result = 0x0002FFFE;
    EXPECT_EQ(mdlImageMod::GetVolume(), -2);
    EXPECT_EQ(mdlImageMod::LoWord(0x00030005), 5u);
}

// Pointers pass the gate whole, whatever memory they point into: the push
// operands keep their 32-bit form, the native call carries the full value.
uint32_t callbackHandle = 0, callbackData = 0, callbackUser = 0;
// The test image calls this through the pointer passed to MusicSetPosition's sync sibling. The
// globals keep what it received so the test can check it afterwards.
void recordCallback(uint32_t handle, uint32_t data, uint32_t user) {
    callbackHandle = handle;
    callbackData = data;
    callbackUser = user;
}

TEST_F(Gate, PointersAboveFourGiBPassWholeBothWays) {
    testsupport::HighMemory high(1 << 16);
    ASSERT_NE(high.data(), nullptr);
    ASSERT_GE(high.address(), static_cast<uint64_t>(1) << 32);
    ImageState& image = windowImage();

    // A result: the name lives above 4 GiB.
    char* name = reinterpret_cast<char*>(high.data());
    std::strcpy(name, "high song name");
    probe->name = name;
    uint64_t result = 0;
    // The argument's value does not matter here. The result comes from probe->name, which is
    // checked to come back as the full 64-bit address.
    const uint64_t ignored[1] = {0x12345678};
    ASSERT_TRUE(GateCall(image, EntryMusicGetName, ignored, 1, result));
    EXPECT_EQ(result, high.address());
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(result)), "high song name");
    probe->name = nullptr;

    // A source in memory above 4 GiB; the operand holds its low half.
    const uint64_t source = high.address() + 256;
    std::strcpy(reinterpret_cast<char*>(static_cast<uintptr_t>(source)), "module bytes");
    const uint64_t load[5] = {1, source, 0, 12, 0x206};
    ASSERT_TRUE(GateCall(image, EntryMusicLoad, load, 5, result));
    EXPECT_EQ(probe->pointerArgs[1], source);
    EXPECT_STREQ(probe->path, "module bytes");
    // The stub operand keeps only the low half of the source address, while the entry received the
    // full 64-bit value in pointerArgs[1].
    EXPECT_EQ(operands(EntryMusicLoad), (std::vector<uint32_t>{0x206, 12, 0, static_cast<uint32_t>(source), 1}));

    // A callback in the test program (a position-independent executable, mapped
    // high): the image calls it through the pointer it received.
    const uint64_t callback = reinterpret_cast<uintptr_t>(&recordCallback);
    EXPECT_GE(callback, static_cast<uint64_t>(1) << 32) << "the test program is expected to lie above 4 GiB";
    // The arguments are the sync's position, its data, the callback pointer and the user value.
    // The image calls back once, and the checks below compare what recordCallback stored with the
    // values the test image supplies.
    const uint64_t sync[4] = {0, 0xFFFFFFFF, callback, 0xCAFE};
    ASSERT_TRUE(GateCall(image, EntryMusicSetSync, sync, 4, result));
    EXPECT_EQ(probe->pointerArgs[2], callback);
    EXPECT_EQ(probe->callbackCalls, 1u);
    EXPECT_EQ(callbackHandle, 0xA0000001u);
    EXPECT_EQ(callbackData, 0xFFFFFFFFu);
    EXPECT_EQ(callbackUser, 0xCAFEu);

    // A decode buffer above 4 GiB is written where it lies.
    uint8_t* buffer = high.data() + 4096;
    std::memset(buffer, 0, 1024);
    const uint64_t decode[2] = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)), 1000};
    probe->result = 1000;
    ASSERT_TRUE(GateCall(image, EntryMusicDecode, decode, 2, result));
    EXPECT_EQ(result, 1000u);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(buffer[999], 0x5A);
    EXPECT_EQ(buffer[1000], 0);

    // Every other argument passes as the 32 bits its operand holds, and a 32-bit
    // result comes back as 32 bits, however wide the caller's values were.
    probe->result = 0xFFFFFFFF;
    // Only the low 32 bits reach the entry: 0xAAAAAAAAFFFFFFFF arrives as 0xFFFFFFFF and
    // 0x100000000 as 0. The result 0xFFFFFFFF comes back unextended as a 64-bit value.
    const uint64_t init[3] = {0xAAAAAAAAFFFFFFFFull, 44100, 0x100000000ull};
    ASSERT_TRUE(GateCall(image, EntryInit, init, 3, result));
    EXPECT_EQ(result, 0xFFFFFFFFull);
    EXPECT_EQ(received(), (std::vector<uint32_t>{0xFFFFFFFF, 44100, 0}));
}

TEST_F(Gate, CpuLoadIsReadFromTheImage) {
    probe->cpuLoad = 12.5f;
    EXPECT_EQ(mdlImageMod::CpuLoad(), 12.5f);
    probe->cpuLoad = 0.25f;
    EXPECT_EQ(mdlImageMod::CpuLoad(), 0.25f);
}

// The buffer must grow to hold the 10000-byte path plus its NUL. The first address is not read
// again after the second call, because only the latest contents are kept. The empty text still
// yields a valid, NUL-only string.
TEST_F(Gate, AnsiBufferHoldsTheLatestTextBelowFourGiB) {
    const std::string longPath(10000, 'x');
    const uint32_t first = mdlImageMod::AnsiBuffer("short");
    ASSERT_NE(first, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(first)), "short");
    const uint32_t second = mdlImageMod::AnsiBuffer(longPath);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(static_cast<uintptr_t>(second))), longPath)
        << "never cut short";
    const uint32_t third = mdlImageMod::AnsiBuffer("");
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(third)), "");
}

// Every mapping of the process is checked, not just the image's, for write and execute together.
// The line count guards against an unreadable maps file passing vacuously.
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

// No fixture is used, so nothing is mapped. The wrappers and CpuLoad must hand back 0, and
// ImageFree must be harmless. The last call checks that a released image is no longer reached.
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
