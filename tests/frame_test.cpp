// The engine frame without a song: entry-point results and error codes, Init's
// modes and variants, the output volume, the shared tables and thread clean-up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/output.h"
#include "engine/records/state.h"
#include "engine/records/tables.h"
#include "tests/sound_server_suppressions.h"
#include "tests/support/sound_server.h"

namespace {

using namespace engine;

// Counts this process's threads as the entries of /proc/self/task, one per thread, and returns -1
// when that directory cannot be opened. The tests compare the count before and after Init or Free
// to see which threads the engine started or joined.
int threadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int count = 0;
    // Skips the "." and ".." entries; each remaining entry is one thread.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// Leaves some error code behind that none of the calls below would set.
void presetError() {
    // Device number 0x7FFFFFFF lies far beyond any device list, so the lookup fails with
    // ErrDevice, a code the calls under test never set themselves.
    ASSERT_EQ(GetDeviceName(0x7FFFFFFF), nullptr);
    ASSERT_EQ(GetErrorCode(), ErrDevice);
}

// Every test starts and ends with the engine attached and not initialised.
class Frame : public ::testing::Test {
  protected:
    // Reason 1 attaches the engine. The thread count is taken after attaching, so later checks
    // count only the threads that Init adds.
    void SetUp() override {
        EngineEntry(nullptr, 1, nullptr);
        tasksBefore = threadCount();
    }
    // Free is harmless on an engine that was never initialised, so every test can end here
    // whatever state it reached.
    void TearDown() override { Free(); }
    int tasksBefore = 0;
};

// Init on ALSA's default device, or skip the test when no sound server is reachable.
#define INIT_DEVICE_OR_SKIP(rate, flags)                                                   \
    do {                                                                                   \
        if (!Init(DeviceDefault, rate, flags)) GTEST_SKIP() << testsupport::NoSoundServer; \
    } while (0)

// ---- Entry points without a song --------------------------------------------------------

struct NoSongCase {
    const char* name;
    // Widens each entry point's result to int64_t, so pointer, float and integer results all fit
    // one table.
    std::function<int64_t()> call;
    int64_t result;
    int32_t error;  // ErrDevice: the call leaves the preset code alone
};

// MusicPlay is the one call whose no-song error depends on the mode: Decode refuses it with
// ErrDecodeMode before it looks for a song.
std::vector<NoSongCase> noSongCases(int32_t playError) {
    // Reduces a returned pointer to 1 or 0, so a missing name compares as 0.
    auto ptr = [](const void* p) { return static_cast<int64_t>(p != nullptr); };
    return {
        {"GetVersion", [] { return static_cast<int64_t>(GetVersion()); }, 2, ErrOk},
        {"GetCPU", [] { return static_cast<int64_t>(GetCPU()); }, 0, ErrOk},
        {"GetErrorCode", [] { return static_cast<int64_t>(GetErrorCode()); }, ErrDevice, ErrDevice},
        {"MusicIsActive", [] { return static_cast<int64_t>(MusicIsActive()); }, 0, ErrDevice},
        {"MusicFree",
         [] {
             // MusicFree returns nothing; the lambda answers 0 so it fits the table.
             MusicFree();
             return static_cast<int64_t>(0);
         },
         0, ErrDevice},
        {"MusicStop", [] { return static_cast<int64_t>(MusicStop()); }, 0, ErrNoMusic},
        {"MusicPause", [] { return static_cast<int64_t>(MusicPause()); }, 0, ErrNotPlaying},
        {"MusicGetName", [=] { return ptr(MusicGetName(0)); }, 0, ErrNoMusic},
        {"MusicGetLength orders", [] { return static_cast<int64_t>(MusicGetLength(0)); }, -1, ErrNoMusic},
        {"MusicGetLength bytes", [] { return static_cast<int64_t>(MusicGetLength(1)); }, -1, ErrNoMusic},
        {"MusicPlay", [] { return static_cast<int64_t>(MusicPlay()); }, 0, playError},
        {"MusicPlayEX", [] { return static_cast<int64_t>(MusicPlayEX(0, 0, 1)); }, 0, ErrNoMusic},
        {"MusicPlayEX flags only", [] { return static_cast<int64_t>(MusicPlayEX(0xFFFFFFFF, 4, 0)); }, 0, ErrNoMusic},
        {"MusicSetAmplify", [] { return static_cast<int64_t>(MusicSetAmplify(50)); }, 0, ErrNoMusic},
        {"MusicSetPanSeparation", [] { return static_cast<int64_t>(MusicSetPanSeparation(50)); }, 0, ErrNoMusic},
        {"MusicSetPositionScaler", [] { return static_cast<int64_t>(MusicSetPositionScaler(16)); }, 0, ErrNoMusic},
        {"MusicSetVolume", [] { return static_cast<int64_t>(MusicSetVolume(0, 50)); }, 0, ErrNoMusic},
        {"MusicGetVolume", [] { return static_cast<int64_t>(MusicGetVolume(0)); }, 0, ErrNoMusic},
        {"MusicGetPosition", [] { return static_cast<int64_t>(MusicGetPosition()); }, -1, ErrNoMusic},
        {"MusicSetPosition", [] { return static_cast<int64_t>(MusicSetPosition(0)); }, -1, ErrNoMusic},
        {"MusicDecode",
         [] {
             // Without a song MusicDecode must answer -1 before it writes anything into this
             // buffer.
             char buffer[64];
             return static_cast<int64_t>(MusicDecode(buffer, sizeof buffer));
         },
         -1, ErrNoMusic},
        {"MusicSetSync", [] { return static_cast<int64_t>(MusicSetSync(SyncEnd, 0, nullptr, 0)); }, 0, ErrNoMusic},
        {"MusicRemoveSync", [] { return static_cast<int64_t>(MusicRemoveSync(0xA0000001)); }, 0, ErrNoMusic},
    };
}

// Presets ErrDevice before each call, so a call that leaves the code alone can be told apart from
// one that sets ErrOk.
void checkNoSong(const char* mode, int32_t playError) {
    for (const NoSongCase& c : noSongCases(playError)) {
        presetError();
        EXPECT_EQ(c.call(), c.result) << mode << ": " << c.name;
        EXPECT_EQ(GetErrorCode(), c.error) << mode << ": " << c.name;
    }
}

// Runs the same table uninitialised, in NoSound and in Decode, with Free between the modes so that
// the next Init is not refused with ErrAlready.
TEST_F(Frame, EveryEntryPointAnswersItsNoSongResult) {
    checkNoSong("not initialised", ErrNoMusic);
    presetError();
    // Before Init, MusicLoad reports ErrNotInit rather than ErrNoMusic.
    EXPECT_EQ(MusicLoad(0, "any.mod", 0, 0, 0), 0);
    EXPECT_EQ(GetErrorCode(), ErrNotInit) << "MusicLoad before Init";

    ASSERT_EQ(Init(DeviceNoSound, 44100, 0), 1);
    checkNoSong("NoSound", ErrNoMusic);
    Free();
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    checkNoSong("Decode", ErrDecodeMode);
}

// Free on an engine never initialised, called twice, must neither fail nor touch the error code.
TEST_F(Frame, FreeAndTheDetachEntryLeaveTheErrorCodeAlone) {
    presetError();
    Free();
    Free();
    EXPECT_EQ(GetErrorCode(), ErrDevice) << "Free without Init, twice";
    ASSERT_EQ(Init(DeviceNoSound, 44100, 0), 1);
    presetError();
    Free();
    EXPECT_EQ(GetErrorCode(), ErrDevice);
    // An unknown reason still returns 1.
    EXPECT_EQ(EngineEntry(nullptr, 7, nullptr), 1);
    EXPECT_EQ(GetErrorCode(), ErrDevice) << "an unknown reason does nothing";
}

TEST_F(Frame, AttachMeasuresTheProcessorAndTheCounter) {
    EXPECT_EQ(g.hasSimd, 1u) << "every x86-64 processor has the SIMD set";
    EXPECT_FLOAT_EQ(g.msPerCounterTick, 1e-6f) << "a nanosecond counter";
    EXPECT_NE(g.engineLock.created, 0);
}

TEST_F(Frame, DetachRunsFreeSoInitWorksAfterAnotherAttach) {
    ASSERT_EQ(Init(DeviceNoSound, 44100, 0), 1);
    // Reason 0 detaches: it runs Free, which resets the output mode and joins every engine thread,
    // and it destroys the engine lock. Attaching again with reason 1 must make Init work once
    // more.
    EXPECT_EQ(EngineEntry(nullptr, 0, nullptr), 1);
    EXPECT_EQ(g.outputMode, OutputDevice);
    EXPECT_EQ(g.engineLock.created, 0);
    EXPECT_EQ(threadCount(), tasksBefore);
    EXPECT_EQ(EngineEntry(nullptr, 1, nullptr), 1);
    EXPECT_EQ(Init(DeviceNoSound, 44100, 0), 1);
}

// ---- Init ---------------------------------------------------------------------------------------

TEST_F(Frame, DefaultDeviceOpensSixEighthSecondBuffersOfStereo16) {
    INIT_DEVICE_OR_SKIP(44100, 0);
    EXPECT_EQ(GetErrorCode(), ErrOk);
    EXPECT_EQ(g.outputMode, OutputDevice);
    ASSERT_NE(g.waveOut, nullptr);
    EXPECT_EQ(g.outputRate, 44100u);
    EXPECT_EQ(g.outputChannels, 2);
    EXPECT_EQ(g.outputBytesPerSample, 2);
    // Stereo 16-bit gives 4 bytes per frame, so the shift is 2 and 44100 frames give 176400 bytes
    // a second.
    EXPECT_EQ(g.frameShift, 2);
    EXPECT_EQ(g.bytesPerSecond, 176400u);
    // An eighth of a second is 44100 / 8 = 5512.5 frames, truncated to 5512; 5512 * 4 = 22048
    // bytes.
    EXPECT_EQ(g.bufferFrames, 5512u);
    EXPECT_EQ(g.bufferBytes, 22048u);
    for (int i = 0; i < WaveBufferCount; ++i) {
        // All buffers lie back to back in one allocation, buffer i starting at i * 22048.
        EXPECT_EQ(g.waveHeaders[i].data, g.waveBufferMemory + i * 22048) << i;
        EXPECT_EQ(g.waveHeaders[i].length, 22048u) << i;
    }
    EXPECT_EQ(g.mixBufferLength, 2760u);
    EXPECT_NE(g.mixBuffer, nullptr);
    // 220 ramp frames are 44100 / 200 = 220.5 truncated; the 22050 and 48000 rows below give 110
    // and 240 the same way.
    EXPECT_EQ(g.rampFrames, 220u);
    EXPECT_FLOAT_EQ(g.ledFilterCoef, static_cast<float>(std::exp(-7000.0 / 44100)));
    EXPECT_NE(g.mixThreadRun, 0);
    EXPECT_NE(g.syncThreadRun, 0);
    EXPECT_EQ(outputPosition(), 0u) << "nothing played yet";
}

// One row per Init call. needsDevice marks the rows that may be skipped when no sound server
// answers, and bufferBytes is 0 in the modes that open no device.
struct InitCase {
    const char* name;
    int32_t device;
    uint32_t rate;
    uint32_t flags;
    bool needsDevice;
    int32_t mode;
    int32_t channels, bytesPerSample, frameShift;
    uint32_t bufferBytes, mixBufferLength, rampFrames;
    bool mixThread, syncThread;
};

// Going by these rows, flag bit 0 selects 8-bit output and bit 1 mono: flags 3 give 1 channel of 1
// byte with frame shift 0, and flags 1 give 8-bit stereo with shift 1. 0x10 drops the sync thread,
// and 0x100 is stored in initFlags without changing anything else. Decode runs neither engine
// thread, and NoSound allocates no mix buffer.
const InitCase initCases[] = {
    {"NoSound", DeviceNoSound, 44100, 0, false, OutputNoSound, 2, 2, 2, 0, 0, 220, true, true},
    {"Decode", DeviceDecode, 44100, 0, false, OutputDecode, 2, 2, 2, 0, 2760, 220, false, false},
    {"Decode 8-bit mono 22050", DeviceDecode, 22050, 3, false, OutputDecode, 1, 1, 0, 0, 1380, 110, false, false},
    {"Decode 8-bit stereo", DeviceDecode, 48000, 1, false, OutputDecode, 2, 1, 1, 0, 3004, 240, false, false},
    {"no sync thread", DeviceDefault, 44100, 0x10, true, OutputDevice, 2, 2, 2, 22048, 2760, 220, true, false},
    {"8-bit mono 22050", DeviceDefault, 22050, 3, true, OutputDevice, 1, 1, 0, 2756, 1380, 110, true, true},
    {"other flag bits are kept only", DeviceNoSound, 44100, 0x100, false, OutputNoSound, 2, 2, 2, 0, 0, 220, true,
     true},
};

class InitVariants : public Frame, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitVariants, ChooseModeFormatBuffersAndThreads) {
    const InitCase& c = GetParam();
    int before = threadCount();
    // A failing Init is acceptable only on the rows that need a device.
    if (!Init(c.device, c.rate, c.flags)) {
        ASSERT_TRUE(c.needsDevice) << "error " << GetErrorCode();
        GTEST_SKIP() << testsupport::NoSoundServer;
    }
    EXPECT_EQ(GetErrorCode(), ErrOk);
    EXPECT_EQ(g.outputMode, c.mode);
    EXPECT_EQ(g.waveOut != nullptr, c.mode == OutputDevice);
    EXPECT_EQ(g.outputChannels, c.channels);
    EXPECT_EQ(g.outputBytesPerSample, c.bytesPerSample);
    EXPECT_EQ(g.frameShift, c.frameShift);
    EXPECT_EQ(g.initFlags, c.flags);
    EXPECT_EQ(g.bufferBytes, c.bufferBytes);
    EXPECT_EQ(g.mixBufferLength, c.mixBufferLength);
    EXPECT_EQ(g.mixBuffer != nullptr, c.mixBufferLength != 0);
    EXPECT_EQ(g.rampFrames, c.rampFrames);
    EXPECT_EQ(g.mixThreadRun != 0, c.mixThread);
    EXPECT_EQ(g.syncThreadRun != 0, c.syncThread);
    // The device brings its own writer thread (and the sound server's client threads).
    int engineThreads = static_cast<int>(c.mixThread) + static_cast<int>(c.syncThread);
    if (c.mode == OutputDevice)
        EXPECT_GT(threadCount(), before + engineThreads);
    else
        EXPECT_EQ(threadCount(), before + engineThreads);
    // With no song loaded, MusicSetSync answers ErrNoMusic even where no sync thread was started,
    // so the song check comes first.
    presetError();
    EXPECT_EQ(MusicSetSync(SyncEnd, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetErrorCode(), ErrNoMusic) << "no song comes before the sync thread check";
    Free();
    // Free must join every thread Init started, devices' threads included.
    EXPECT_EQ(threadCount(), before) << "Free leaves no thread behind";
    EXPECT_EQ(g.outputMode, OutputDevice);
    EXPECT_EQ(g.waveOut, nullptr);
    EXPECT_EQ(g.mixBuffer, nullptr);
}

// gtest parameter names may hold only letters, digits and underscores, so every other character
// becomes '_': "8-bit mono 22050" gives "8_bit_mono_22050". The cast to unsigned char keeps
// isalnum defined for bytes above 127.
std::string caseName(const char* name) {
    std::string id;
    for (const char* p = name; *p; ++p) id += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return id;
}

INSTANTIATE_TEST_SUITE_P(Frame, InitVariants, ::testing::ValuesIn(initCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) { return caseName(info.param.name); });

// Whatever the first Init opened, a second one fails with ErrAlready in every
// mode and changes nothing; after Free, Init works again.
class SecondInit : public Frame, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SecondInit, FailsWithFourteenInEveryModeAndFreeMakesRoomAgain) {
    const int32_t first = GetParam();
    // Maps the device number of the first Init to the output mode it should leave behind; any
    // other number means a real device.
    const int32_t mode = first == DeviceNoSound ? OutputNoSound : first == DeviceDecode ? OutputDecode : OutputDevice;
    if (!Init(first, 44100, 0)) {
        ASSERT_EQ(first, DeviceDefault) << "error " << GetErrorCode();
        GTEST_SKIP() << testsupport::NoSoundServer;
    }
    // Kept to show that a refused second Init leaves the first one's device open and in place.
    platform::WaveDevice* device = g.waveOut;
    EXPECT_EQ(device != nullptr, mode == OutputDevice);
    for (int32_t second : {DeviceDefault, DeviceNoSound, DeviceDecode}) {
        SCOPED_TRACE(second);
        // The second Init asks for 22050 Hz, so any change it made to the rate would show against
        // the 44100 kept.
        EXPECT_EQ(Init(second, 22050, 0), 0);
        EXPECT_EQ(GetErrorCode(), ErrAlready);
        EXPECT_EQ(g.outputMode, mode);
        EXPECT_EQ(g.outputRate, 44100u);
        EXPECT_EQ(g.waveOut, device);
    }
    Free();
    EXPECT_EQ(g.waveOut, nullptr);
    // After Free the same device opens again, now at the new rate.
    EXPECT_EQ(Init(first, 22050, 0), 1) << "Free then Init";
    EXPECT_EQ(g.outputMode, mode);
    EXPECT_EQ(g.outputRate, 22050u);
    EXPECT_EQ(g.waveOut != nullptr, mode == OutputDevice);
}

INSTANTIATE_TEST_SUITE_P(Frame, SecondInit, ::testing::Values(DeviceNoSound, DeviceDecode, DeviceDefault),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == DeviceNoSound  ? std::string("NoSound")
                                    : info.param == DeviceDecode ? std::string("Decode")
                                                                 : std::string("Device");
                         });

TEST_F(Frame, RefusedDevicesLeaveNothingAllocatedSoInitCanBeRetried) {
    // The count is the first device number for which GetDeviceName returns null.
    int32_t count = 0;
    while (GetDeviceName(count) != nullptr) ++count;
    struct Refusal {
        const char* name;
        int32_t device;
        uint32_t rate;
        int32_t error;  // 0: any nonzero code
    } refusals[] = {
        {"device number equal to the count", count, 44100, ErrDevice},
        {"device number far beyond the list", 0x7FFFFFFF, 44100, ErrDevice},
        {"no rate", DeviceDefault, 0, ErrFormat},
        {"a rate no device plays", DeviceDefault, 0xFFFFFFFF, 0},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        presetError();
        EXPECT_EQ(Init(r.device, r.rate, 0), 0);
        if (r.error != 0)
            EXPECT_EQ(GetErrorCode(), r.error);
        else
            EXPECT_NE(GetErrorCode(), ErrOk);
        // A refused Init must leave no device, buffer, mode or thread behind.
        EXPECT_EQ(g.waveOut, nullptr);
        EXPECT_EQ(g.waveBufferMemory, nullptr);
        EXPECT_EQ(g.mixBuffer, nullptr);
        EXPECT_EQ(g.outputMode, OutputDevice);
        EXPECT_EQ(threadCount(), tasksBefore);
        // If a refusal had left anything half open, this Init would fail with ErrAlready.
        ASSERT_EQ(Init(DeviceNoSound, 44100, 0), 1) << "retry after the refusal";
        Free();
    }
}

// A numbered device whose driver is missing (ALSA's OSS emulation without
// /dev/dsp) is refused as "busy or no driver".
TEST_F(Frame, MissingDriverIsErrorThree) {
    int32_t oss = -1;
    // The loop condition declares name and stops at the first device number without one; the last
    // device named "oss" wins.
    for (int32_t d = 0; const char* name = GetDeviceName(d); ++d)
        if (strcmp(name, "oss") == 0) oss = d;
    // Only a system listing an "oss" device but having no /dev/dsp can show the missing-driver
    // refusal.
    if (oss < 0 || access("/dev/dsp", F_OK) == 0) GTEST_SKIP() << "no driverless OSS device on this system";
    EXPECT_EQ(Init(oss, 44100, 0), 0);
    EXPECT_EQ(GetErrorCode(), ErrDriver);
    EXPECT_EQ(g.waveOut, nullptr);
}

// ---- Volume -----------------------------------------------------------------------------------------

TEST_F(Frame, VolumeMapsPercentToBothHalvesAndReadsBackRoundedUp) {
    INIT_DEVICE_OR_SKIP(44100, 0);
    // In every row the level per half equals percent * 65536 / 100 truncated and capped at 0xFFFF:
    // 33 gives 21626 = 0x547A, while 100 and above give 0xFFFF. Reading back rounds up: 0x8000
    // reads as 51, not 50.
    const struct {
        uint32_t set;
        uint32_t level;  // each half
        int32_t get;
    } cases[] = {
        {100, 0xFFFF, 100}, {150, 0xFFFF, 100}, {0xFFFFFFFF, 0xFFFF, 100}, {50, 0x8000, 51},
        {25, 0x4000, 26},   {75, 0xC000, 76},   {33, 0x547A, 33},          {0, 0, 0},
        {1, 0x028F, 1},     {99, 0xFD70, 99},
    };
    for (const auto& c : cases) {
        presetError();
        EXPECT_EQ(SetVolume(c.set), 1) << c.set;
        EXPECT_EQ(GetErrorCode(), ErrOk);
        uint32_t volume = 0;
        platform::waveGetVolume(g.waveOut, &volume);
        // Both halves hold the same level, left and right packed into one 32-bit value.
        EXPECT_EQ(volume, c.level | c.level << 16) << c.set;
        presetError();
        EXPECT_EQ(GetVolume(), c.get) << c.set;
        EXPECT_EQ(GetErrorCode(), ErrOk);
    }
}

TEST_F(Frame, VolumeWithoutADeviceIsErrorEight) {
    // Mode 0 stands for no Init at all; Free at the end of that pass is harmless.
    for (int32_t mode : {0, DeviceNoSound, DeviceDecode}) {
        if (mode != 0) {
            ASSERT_EQ(Init(mode, 44100, 0), 1);
        }
        for (uint32_t volume : {0u, 50u, 100u}) {
            presetError();
            EXPECT_EQ(SetVolume(volume), 0);
            EXPECT_EQ(GetErrorCode(), ErrNotInit);
        }
        presetError();
        EXPECT_EQ(GetVolume(), -1);
        EXPECT_EQ(GetErrorCode(), ErrNotInit);
        Free();
    }
}

// ---- Device names -----------------------------------------------------------------------------------

TEST_F(Frame, DeviceNamesAreNumberedWithDefaultAtMinusOne) {
    const char* name = GetDeviceName(-1);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "default");
    EXPECT_EQ(GetErrorCode(), ErrOk);
    // The returned name points into the engine's own device capabilities record.
    EXPECT_EQ((const void*)name, (const void*)g.deviceCaps.name);
    int32_t count = static_cast<int32_t>(platform::waveDeviceCount());
    for (int32_t d = 0; d < count; ++d) {
        name = GetDeviceName(d);
        ASSERT_NE(name, nullptr) << d;
        EXPECT_GT(strlen(name), 0u);
    }
    // The first number past the list gives null and ErrDevice.
    EXPECT_EQ(GetDeviceName(count), nullptr);
    EXPECT_EQ(GetErrorCode(), ErrDevice);
}

// ---- Shared tables -----------------------------------------------------------------------------------

TEST_F(Frame, InitBuildsTheSharedTables) {
    // Zeroed first, so every value checked below must have been written by Init.
    memset(sineTable, 0, sizeof sineTable);
    memset(periodTable, 0, sizeof periodTable);
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    const int32_t sine[] = {0, 6, 13, 19, 25};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sineTable[i], sine[i]) << i;
    // The table peaks at 256 at index 64, and indices 1 to 63 mirror those above 64.
    EXPECT_EQ(sineTable[64], 256);
    EXPECT_EQ(sineTable[127], 6);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(sineTable[i], sineTable[128 - i]) << "symmetric about 64: " << i;
    // Entry 0 is 8363 * 65536 = 548077568 and entry 768 is twice that, so 768 entries span one
    // octave.
    EXPECT_EQ(linearFreqTable[0], 548077568);
    EXPECT_EQ(linearFreqTable[768], 1096155136);
    EXPECT_EQ(linearFreqTable[384], 775098730);  // 8363 * 65536 * sqrt(2)
    EXPECT_FLOAT_EQ(linearFreqFloat[0], 1.0f);
    EXPECT_FLOAT_EQ(linearFreqFloat[768], 2.0f);
    EXPECT_FLOAT_EQ(linearFreqFloat[384], std::sqrt(2.0f));
    EXPECT_EQ(periodTable[0], 29021);
    EXPECT_EQ(periodTable[8], 27392);
    // Entry 104 is half of entry 8, so 96 entries span an octave, each period smaller than the one
    // before.
    EXPECT_EQ(periodTable[104], 13696);  // an octave up from entry 8
    EXPECT_EQ(periodTable[111], 13021);
    for (int i = 1; i < 112; ++i) EXPECT_LT(periodTable[i], periodTable[i - 1]) << i;
    EXPECT_FLOAT_EQ(semitoneFineStep, 1.0004513695f);
}

// ---- Threads ----------------------------------------------------------------------------------------------

struct ThreadCase {
    int32_t device;
    uint32_t flags;
};

class FreeJoins : public Frame, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(FreeJoins, EveryEngineThread) {
    const ThreadCase c = GetParam();
    const int before = threadCount();
    if (!Init(c.device, 44100, c.flags)) {
        ASSERT_EQ(c.device, DeviceDefault) << "error " << GetErrorCode();
        GTEST_SKIP() << testsupport::NoSoundServer;
    }
    // The mixing thread, the sync thread unless told not to, and on a device the
    // writer thread (and the sound server's client threads).
    const int engineThreads = 1 + ((c.flags & InitNoSyncThread) ? 0 : 1);
    if (c.device == DeviceDefault)
        EXPECT_GT(threadCount(), before + engineThreads);
    else
        EXPECT_EQ(threadCount(), before + engineThreads);
    Free();
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(g.mixThreadRun, 0);
    EXPECT_EQ(g.syncThreadRun, 0);
}

INSTANTIATE_TEST_SUITE_P(Frame, FreeJoins,
                         ::testing::Values(ThreadCase{DeviceDefault, 0}, ThreadCase{DeviceDefault, InitNoSyncThread},
                                           ThreadCase{DeviceNoSound, 0}, ThreadCase{DeviceNoSound, InitNoSyncThread}),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) {
                             return std::string(info.param.device == DeviceDefault ? "Device" : "NoSound") +
                                    (info.param.flags & InitNoSyncThread ? "WithoutSyncThread" : "");
                         });

TEST_F(Frame, IdleMixingThreadKeepsTheLoadAtZero) {
    ASSERT_EQ(Init(DeviceNoSound, 44100, 0), 1);
    float busy = 42.0f;
    // Plants a busy reading atomically, as the mixing thread writes it; with nothing playing, the
    // thread must write 0 back within the 250 ms.
    __atomic_store(&g.cpuLoad, &busy, __ATOMIC_RELAXED);
    platform::sleepMs(250);
    EXPECT_EQ(GetCPU(), 0.0f) << "nothing plays, so the mixing thread reports no load";
}

}  // namespace
