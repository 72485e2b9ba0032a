// The engine's own image through the gate, as the window uses it: map and
// attach, open the output, load a module written here, play it, and look at the
// process while it plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imageload/engine_image.h"
#include "imageload/image.h"
#include "imageload/mdlImageMod.h"
#include "imageload/tests/high_memory.h"

namespace {

// A 4-channel "M.K." module: one looped square-wave sample and one pattern with a
// note every fourth row on channel 0, played twice.
std::string SmallMod() {
    std::string mod(1084, '\0');
    auto put16 = [&](size_t at, int v) {
        mod[at] = static_cast<char>((v >> 8) & 0xFF);
        mod[at + 1] = static_cast<char>(v & 0xFF);
    };
    mod.replace(0, 10, "image test");
    const int words = 32;
    mod.replace(20, 6, "square");
    put16(20 + 22, words);
    mod[20 + 25] = 48;
    put16(20 + 26, 0);
    put16(20 + 28, words);
    for (int i = 1; i < 31; ++i) put16(20 + 30 * i + 28, 1);
    mod[950] = 2;
    mod[952] = 0;
    mod[953] = 0;
    mod.replace(1080, 4, "M.K.");
    std::string cells(64 * 16, '\0');
    for (int row = 0; row < 64; row += 4) {
        const int period = row % 8 == 0 ? 214 : 160;
        cells[row * 16] = static_cast<char>((period >> 8) & 0x0F);
        cells[row * 16 + 1] = static_cast<char>(period & 0xFF);
        cells[row * 16 + 2] = static_cast<char>(1 << 4);
    }
    mod += cells;
    for (int i = 0; i < words * 2; ++i) mod += static_cast<char>(i < words ? 90 : -90);
    return mod;
}

struct Mapping {
    uintptr_t start, end;
    std::string perms, path;
};

std::vector<Mapping> Mappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<Mapping> out;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode;
        std::getline(in, path);
        path.erase(0, path.find_first_not_of(' '));
        const size_t dash = range.find('-');
        out.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                       std::stoull(range.substr(dash + 1), nullptr, 16), perms, path});
    }
    return out;
}

TEST(EngineImage, PlaysThroughTheGateFromAnonymousLowMemoryWithNoWritableCode) {
    char folder[] = "/tmp/pellumo-image-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/a tune.mod";
    {
        std::ofstream out(path, std::ios::binary);
        out << SmallMod();
    }

    const uintptr_t base = mdlImageMod::ImageInit(0);
    ASSERT_NE(base, 0u);
    // The real output when there is one, else the engine's no-sound mode, which
    // also plays in real time.
    if (mdlImageMod::Init(-1, 44100, 0) == 0) {
        std::fprintf(stderr, "no output device: playing in no-sound mode\n");
        ASSERT_NE(mdlImageMod::Init(-2, 44100, 0), 0);
    }
    ASSERT_NE(mdlImageMod::MusicLoad(0, mdlImageMod::AnsiBuffer(path), 0, 0, 0x206), 0);
    EXPECT_EQ(mdlImageMod::MusicGetLength(0), 2) << "orders";
    ASSERT_NE(mdlImageMod::MusicPlay(), 0);
    EXPECT_NE(mdlImageMod::MusicIsActive(), 0);

    int32_t position = 0;
    for (int i = 0; i < 100 && (position & 0xFFFF0000) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        position = mdlImageMod::MusicGetPosition();
    }
    EXPECT_NE(position & 0xFFFF0000, 0) << "the row advances while the song plays";
    // The load the host reads through the image: rendering takes some time while
    // the song plays (the mixing thread measures it every 100 ms), far below all
    // of it, and pausing sets it to 0 at once.
    float cpu = 0.0f;
    for (int i = 0; i < 40 && cpu == 0.0f; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cpu = mdlImageMod::CpuLoad();
    }
    EXPECT_GT(cpu, 0.0f) << "rendering takes some time";
    EXPECT_LT(cpu, 50.0f);
    ASSERT_NE(mdlImageMod::MusicPause(), 0);
    EXPECT_EQ(mdlImageMod::CpuLoad(), 0.0f) << "nothing renders while paused";
    ASSERT_NE(mdlImageMod::MusicPlay(), 0);

    // While it plays: the image is anonymous memory below 4 GiB, and nothing in
    // the process is writable and executable.
    bool sawCode = false;
    for (const Mapping& m : Mappings()) {
        EXPECT_FALSE(m.perms[1] == 'w' && m.perms[2] == 'x') << std::hex << m.start << " " << m.perms << " " << m.path;
        if (m.end <= base || m.start >= base + engine_image::ImageSize) continue;
        EXPECT_GE(m.start, base);
        EXPECT_LE(m.end, base + engine_image::ImageSize);
        EXPECT_LE(m.end, static_cast<uint64_t>(1) << 32);
        EXPECT_EQ(m.path, "") << "the engine must not come from a file";
        if (m.perms[2] == 'x') sawCode = true;
    }
    EXPECT_TRUE(sawCode);

    EXPECT_NE(mdlImageMod::MusicStop(), 0);
    EXPECT_EQ(mdlImageMod::MusicIsActive(), 0);
    mdlImageMod::MusicFree();
    mdlImageMod::Free();
    mdlImageMod::ImageFree();
    for (const Mapping& m : Mappings()) EXPECT_FALSE(m.start < base + engine_image::ImageSize && m.end > base);
    std::remove(path.c_str());
    rmdir(folder);
}

// Every entry point works for any caller of the image, not just the window: a
// module in memory above 4 GiB, its name, a sync callback and a decode buffer
// pass the gate whole.
std::atomic<int> syncsHeard{0};
std::atomic<uint32_t> syncUser{0};
void onRow(uint32_t, uint32_t, uint32_t user) {
    syncUser = user;
    ++syncsHeard;
}

uint64_t Call(imageload::EntryIndex entry, std::initializer_list<uint64_t> args) {
    uint64_t result = 0;
    EXPECT_TRUE(
        imageload::GateCall(imageload::windowImage(), entry, args.begin(), static_cast<uint32_t>(args.size()), result))
        << imageload::EntryNames[entry];
    return result;
}

TEST(EngineImage, PointersAboveFourGiBPassTheGateWhole) {
    using namespace imageload;
    const std::string mod = SmallMod();
    testsupport::HighMemory high(1 << 20);
    ASSERT_NE(high.data(), nullptr);
    ASSERT_GE(high.address(), static_cast<uint64_t>(1) << 32);
    std::memcpy(high.data(), mod.data(), mod.size());
    ASSERT_NE(mdlImageMod::ImageInit(0), 0u);

    // No sound: the song runs in real time and the sync thread calls back.
    ASSERT_EQ(Call(EntryInit, {static_cast<uint32_t>(-2), 44100, 0}), 1u);
    ASSERT_EQ(Call(EntryMusicLoad, {1, high.address(), 0, mod.size(), 0x206}), 1u);
    const uint64_t name = Call(EntryMusicGetName, {0});
    ASSERT_NE(name, 0u);
    EXPECT_GE(name, static_cast<uint64_t>(1) << 32) << "the engine's heap is expected above 4 GiB";
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(name)), "image test");
    const uint64_t callback = reinterpret_cast<uintptr_t>(&onRow);
    ASSERT_GE(callback, static_cast<uint64_t>(1) << 32);
    const uint64_t handle = Call(EntryMusicSetSync, {0, 0xFFFFFFFF, callback, 77});
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(Call(EntryMusicPlay, {}), 1u);
    for (int i = 0; i < 200 && syncsHeard < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(syncsHeard.load(), 3);
    EXPECT_EQ(syncUser.load(), 77u);
    EXPECT_EQ(Call(EntryMusicRemoveSync, {handle}), 1u);
    Call(EntryMusicFree, {});
    Call(EntryFree, {});

    // Decode mode: the sound lands in the buffer above 4 GiB.
    ASSERT_EQ(Call(EntryInit, {static_cast<uint32_t>(-3), 44100, 0}), 1u);
    ASSERT_EQ(Call(EntryMusicLoad, {1, high.address(), 0, mod.size(), 0x206}), 1u);
    uint8_t* buffer = high.data() + (512 << 10);
    std::memset(buffer, 0, 65536);
    EXPECT_EQ(Call(EntryMusicDecode, {reinterpret_cast<uintptr_t>(buffer), 44100}), 44100u);
    int loud = 0;
    for (int i = 0; i < 44100; i += 2) loud += buffer[i] != 0 || buffer[i + 1] != 0;
    EXPECT_GT(loud, 1000) << "the decoded song is in the buffer";
    EXPECT_EQ(buffer[44100], 0) << "nothing written past the length";
    Call(EntryMusicFree, {});
    Call(EntryFree, {});
    mdlImageMod::ImageFree();
}

}  // namespace
