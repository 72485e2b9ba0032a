// Thousands of random entry-point calls from one thread while sync callbacks run
// on the sync thread: loads from files and memory, play, pause, resume, seeks by
// order and by time, stop, free, volumes, syncs set and removed, positions read.
// No call may hang, every result and error code must be one the entry point
// documents, and (under the sanitizer builds) nothing may race or leak.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/sound_server_suppressions.h"
#include "tests/support/example_songs.h"

namespace {

using namespace engine;
using testsupport::Bytes;

// ---- Watchdog: a call that does not return within its time fails the run ------------------

std::atomic<const char*> currentCall{nullptr};
std::atomic<int64_t> callStartedMs{0};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Watchdog {
  public:
    explicit Watchdog(int64_t limitMs)
        : thread_([this, limitMs] {
              while (!stop_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  const char* call = currentCall.load();
                  if (call != nullptr && nowMs() - callStartedMs.load() > limitMs) {
                      std::fprintf(stderr, "HANG: %s has not returned after %lld ms\n", call,
                                   static_cast<long long>(limitMs));
                      std::abort();
                  }
              }
          }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- Callbacks: count, look at their arguments, sometimes take their time ---------------

std::atomic<uint32_t> callbacks{0};
std::atomic<uint32_t> badHandles{0};

void onSync(uint32_t handle, uint32_t, uint32_t user) {
    callbacks++;
    if ((handle & 0xF0000000u) != 0xA0000000u) badHandles++;
    if (user % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// ---- Results each entry point may give, with the error code it leaves ---------------------

struct Stress {
    std::mt19937 rng;
    std::vector<Bytes> songs;
    std::vector<std::string> files;
    std::vector<uint32_t> handles;
    int calls = 0;
    bool decodeMode = false;

    explicit Stress(uint32_t seed) : rng(seed) {}

    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    bool chance(int percent) { return pick(100) < static_cast<uint32_t>(percent); }

    template <typename F>
    auto timed(const char* name, F call) {
        callStartedMs = nowMs();
        currentCall = name;
        auto result = call();
        currentCall = nullptr;
        ++calls;
        return result;
    }

    static bool oneOf(int32_t value, std::initializer_list<int32_t> allowed) {
        for (int32_t a : allowed)
            if (a == value) return true;
        return false;
    }

    // Checks a boolean-style result: (1, 0) or (0, one of the codes).
    static void expectBool(const char* what, int32_t result, std::initializer_list<int32_t> failures) {
        const int32_t error = GetErrorCode();
        if (result == 1) {
            EXPECT_EQ(error, ErrOk) << what;
        } else {
            EXPECT_EQ(result, 0) << what;
            EXPECT_TRUE(oneOf(error, failures)) << what << " failed with error " << error;
        }
    }

    uint32_t position() {
        // Orders and rows a little beyond any song, and times a little beyond.
        if (chance(30)) return 0xFFFF0000u | pick(40);
        return pick(6) | (pick(70) << 16);
    }

    uint32_t playFlags() {
        static const uint32_t bits[] = {MusicRamp,     MusicSensitiveRamp, MusicLoop,           MusicModXmRules,
                                        MusicModAmiga, MusicPositionReset, MusicSurround,       MusicSurroundSpread,
                                        MusicStopBack, MusicCalcLength,    MusicNoInterpolation};
        uint32_t flags = 0;
        for (uint32_t bit : bits)
            if (chance(30)) flags |= bit;
        return flags;
    }

    void step() {
        switch (pick(24)) {
        case 0:
        case 1: {  // load from a file
            const std::string& path = files[pick(static_cast<uint32_t>(files.size()))];
            const int32_t r = timed("MusicLoad(file)", [&] { return MusicLoad(0, path.c_str(), 0, 0, playFlags()); });
            expectBool("MusicLoad(file)", r,
                       {ErrFailed, ErrMemory, ErrFileOpen, ErrNotInit, ErrAlready, ErrParameter, ErrUnknownFormat});
            break;
        }
        case 2:
        case 3: {  // load from memory
            const Bytes& bytes = songs[pick(static_cast<uint32_t>(songs.size()))];
            const uint32_t length =
                chance(10) ? pick(static_cast<uint32_t>(bytes.size())) : static_cast<uint32_t>(bytes.size());
            const int32_t r =
                timed("MusicLoad(memory)", [&] { return MusicLoad(1, bytes.data(), 0, length, playFlags()); });
            expectBool("MusicLoad(memory)", r,
                       {ErrFailed, ErrMemory, ErrNotInit, ErrAlready, ErrParameter, ErrUnknownFormat});
            break;
        }
        case 4:
        case 5: {  // play, or resume a pause
            const int32_t r = timed("MusicPlay", [] { return MusicPlay(); });
            expectBool("MusicPlay", r, {ErrNoMusic, ErrDecodeMode});
            if (r == 1) {
                EXPECT_TRUE(oneOf(MusicIsActive(), {0, 1})) << "playing after MusicPlay";
            }
            break;
        }
        case 6: {
            const int32_t r = timed("MusicPause", [] { return MusicPause(); });
            expectBool("MusicPause", r, {ErrNotPlaying});
            if (r == 1) {
                EXPECT_EQ(MusicIsActive(), 3);
            }
            break;
        }
        case 7: {
            const int32_t r = timed("MusicStop", [] { return MusicStop(); });
            expectBool("MusicStop", r, {ErrNoMusic});
            if (r == 1 && !decodeMode) {
                EXPECT_EQ(MusicIsActive(), 0);
            }
            break;
        }
        case 8: {
            const uint32_t where = position();
            const int32_t r = timed("MusicSetPosition", [&] { return MusicSetPosition(where); });
            if (r == -1) {
                EXPECT_EQ(GetErrorCode(), ErrNoMusic);
            } else {
                expectBool("MusicSetPosition", r, {ErrPosition});
            }
            break;
        }
        case 9: {
            const uint32_t where = chance(20) ? 0xFFFFFFFFu : position();
            const uint32_t flags = chance(50) ? 0xFFFFFFFFu : playFlags();
            const uint32_t reset = pick(2);
            const int32_t r = timed("MusicPlayEX", [&] { return MusicPlayEX(where, flags, reset); });
            expectBool("MusicPlayEX", r, {ErrPosition, ErrNoMusic, ErrDecodeMode});
            break;
        }
        case 10: {
            timed("MusicFree", [] {
                MusicFree();
                return 0;
            });
            EXPECT_EQ(MusicIsActive(), 0);
            break;
        }
        case 11: {
            const uint32_t volume = chance(10) ? 0xFFFFFFFFu : pick(130);
            const int32_t r = timed("SetVolume", [&] { return SetVolume(volume); });
            expectBool("SetVolume", r, {ErrNotInit});
            const int32_t v = timed("GetVolume", [] { return GetVolume(); });
            if (v == -1) {
                EXPECT_EQ(GetErrorCode(), ErrNotInit);
            } else {
                EXPECT_TRUE(v >= 0 && v <= 100) << v;
            }
            break;
        }
        case 12: {
            const uint32_t selector = (chance(50) ? 0x10000u : 0) | pick(40);
            const uint32_t percent = pick(120);
            const int32_t r = timed("MusicSetVolume", [&] { return MusicSetVolume(selector, percent); });
            expectBool("MusicSetVolume", r, {ErrParameter, ErrNoMusic, ErrIndex});
            const int32_t g = timed("MusicGetVolume", [&] { return MusicGetVolume(selector); });
            const int32_t error = GetErrorCode();
            if (g == -1) {
                EXPECT_EQ(error, ErrIndex);
            } else if (error == ErrNoMusic) {
                EXPECT_EQ(g, 0);
            } else {
                EXPECT_EQ(error, ErrOk);
                EXPECT_TRUE(g >= 0 && g <= 100) << g;
            }
            break;
        }
        case 13:
        case 14: {  // register a sync
            static const uint32_t types[] = {SyncPosition, SyncInstrument, SyncEnd, SyncCommand, 4, 0x00FFFFFF};
            uint32_t type = types[pick(6)];
            if (chance(30)) type |= SyncOnce;
            uint32_t parameter = 0;
            switch (type & 0xFFFFFF) {
            case SyncPosition:
                parameter = (chance(50) ? 0xFFFFu : pick(6)) | ((chance(50) ? 0xFFFFu : pick(70)) << 16);
                break;
            case SyncInstrument: parameter = pick(4) | ((chance(50) ? 0xFFFFu : pick(121)) << 16); break;
            case SyncCommand: parameter = pick(3); break;
            default: parameter = static_cast<uint32_t>(rng()); break;
            }
            const uint32_t user = static_cast<uint32_t>(rng());
            const uint32_t h = timed("MusicSetSync", [&] { return MusicSetSync(type, parameter, onSync, user); });
            const int32_t error = GetErrorCode();
            if (h != 0) {
                EXPECT_EQ(h & 0xF0000000u, 0xA0000000u);
                EXPECT_EQ(error, ErrOk);
                handles.push_back(h);
            } else {
                EXPECT_TRUE(oneOf(error, {ErrMemory, ErrSyncType, ErrParameter, ErrNoMusic, ErrNoSyncThread}))
                    << "MusicSetSync failed with " << error;
            }
            break;
        }
        case 15: {  // remove one, stale ones included
            uint32_t h = 0xA0000000u | pick(5000);
            if (!handles.empty() && chance(80)) {
                const size_t i = pick(static_cast<uint32_t>(handles.size()));
                h = handles[i];
                handles.erase(handles.begin() + static_cast<long>(i));
            }
            const int32_t r = timed("MusicRemoveSync", [&] { return MusicRemoveSync(h); });
            expectBool("MusicRemoveSync", r, {ErrNoSync, ErrNoMusic});
            break;
        }
        case 16:
        case 17: {  // read positions and state
            const int32_t p = timed("MusicGetPosition", [] { return MusicGetPosition(); });
            EXPECT_EQ(GetErrorCode(), p == -1 ? ErrNoMusic : ErrOk);
            const int32_t active = timed("MusicIsActive", [] { return MusicIsActive(); });
            EXPECT_TRUE(oneOf(active, {0, 1, 3})) << active;
            break;
        }
        case 18: {
            const uint32_t kind = pick(2);
            const int32_t n = timed("MusicGetLength", [&] { return MusicGetLength(kind); });
            const int32_t error = GetErrorCode();
            if (n == -1) {
                EXPECT_EQ(error, ErrNoMusic);
            } else if (n == 0) {
                EXPECT_EQ(kind, 1u);
                EXPECT_EQ(error, ErrParameter);
            } else {
                EXPECT_EQ(error, ErrOk);
            }
            const char* name = timed("MusicGetName", [] { return MusicGetName(0); });
            EXPECT_EQ(GetErrorCode(), name == nullptr ? ErrNoMusic : ErrOk);
            break;
        }
        case 19: {
            const uint32_t value = pick(300);
            const int which = static_cast<int>(pick(3));
            const int32_t r = timed("MusicSet(Amplify|PanSeparation|PositionScaler)", [&] {
                return which == 0   ? MusicSetAmplify(value)
                       : which == 1 ? MusicSetPanSeparation(value)
                                    : MusicSetPositionScaler(value);
            });
            expectBool("MusicSetAmplify/PanSeparation/PositionScaler", r, {ErrNoMusic});
            break;
        }
        case 20: {
            static uint8_t buffer[16384];
            const uint32_t length = pick(sizeof buffer);
            const int32_t n = timed("MusicDecode", [&] { return MusicDecode(buffer, length); });
            const int32_t error = GetErrorCode();
            if (n == -1) {
                EXPECT_TRUE(oneOf(error, {ErrNotPlaying, ErrNoMusic, ErrIndex})) << error;
            } else {
                EXPECT_EQ(error, ErrOk);
                EXPECT_LE(static_cast<uint32_t>(n), length);
            }
            break;
        }
        case 21: {
            const int32_t device = static_cast<int32_t>(pick(4)) - 2;
            const char* name = timed("GetDeviceName", [&] { return GetDeviceName(device); });
            const int32_t error = GetErrorCode();
            EXPECT_TRUE(name == nullptr ? oneOf(error, {ErrDevice, ErrFailed}) : error == ErrOk) << error;
            EXPECT_EQ(GetVersion(), 2);
            break;
        }
        default:  // let the threads run a little
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(3)));
            break;
        }
    }

    void cleanup() {
        for (uint32_t h : handles) MusicRemoveSync(h);
        handles.clear();
        MusicFree();
    }
};

// The songs the stress test plays are real songs: each loads and sounds.
TEST(ExampleSongs, EveryFormatLoadsAndSounds) {
    EngineEntry(nullptr, 1, nullptr);
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    std::vector<testsupport::ExampleSong> songs = testsupport::exampleSongs();
    songs.push_back({"busy.xm", testsupport::busyXm(32, 2, 3)});
    for (const auto& song : songs) {
        SCOPED_TRACE(song.name);
        ASSERT_EQ(MusicLoad(1, song.bytes.data(), 0, static_cast<uint32_t>(song.bytes.size()), MusicCalcLength), 1)
            << GetErrorCode();
        EXPECT_GT(MusicGetLength(1), 44100 * 4) << "lasts more than a second";
        std::vector<int16_t> sound(44100 * 2);
        ASSERT_EQ(MusicDecode(sound.data(), static_cast<uint32_t>(sound.size() * 2)),
                  static_cast<int32_t>(sound.size() * 2));
        int loud = 0;
        for (int16_t s : sound) loud += s > 500 || s < -500;
        EXPECT_GT(loud, 4410) << "sounds";
        MusicFree();
    }
    Free();
}

class ApiStress : public ::testing::TestWithParam<int32_t> {
  protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/pellumo-stress-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
        for (const auto& song : testsupport::exampleSongs()) {
            const std::string path = dir + "/" + song.name;
            FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(song.bytes.data(), 1, song.bytes.size(), f);
            std::fclose(f);
            paths.push_back(path);
            bytes.push_back(song.bytes);
        }
        bytes.push_back(testsupport::busyXm(16, 2, 3));
        paths.push_back(dir + "/missing.xm");  // cannot be opened
        paths.push_back(dir);                  // a folder
    }
    static void TearDownTestSuite() {
        for (const std::string& p : paths)
            if (p != dir) std::remove(p.c_str());
        std::remove(dir.c_str());
    }
    static std::string dir;
    static std::vector<std::string> paths;
    static std::vector<Bytes> bytes;
};
std::string ApiStress::dir;
std::vector<std::string> ApiStress::paths;
std::vector<Bytes> ApiStress::bytes;

TEST_P(ApiStress, RandomCallsKeepEveryPromise) {
    const int32_t device = GetParam();
    EngineEntry(nullptr, 1, nullptr);
    if (!Init(device, 44100, 0)) {
        ASSERT_EQ(device, DeviceDefault) << "error " << GetErrorCode();
        GTEST_SKIP() << "no sound server behind ALSA's default device; scripts/setup-and-test starts one";
    }
    const char* seedText = std::getenv("PELLUMO_STRESS_SEED");
    const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 0))
                                   : static_cast<uint32_t>(std::random_device{}());
    const char* callsText = std::getenv("PELLUMO_STRESS_CALLS");
    const int total = callsText ? std::atoi(callsText) : 3000;
    RecordProperty("seed", std::to_string(seed));
    std::printf("seed %u (PELLUMO_STRESS_SEED reruns it), %d calls\n", seed, total);
    Stress stress(seed);
    stress.songs = bytes;
    stress.files = paths;
    stress.decodeMode = device == DeviceDecode;
    callbacks = 0;
    badHandles = 0;
    {
        Watchdog watchdog(10000);
        for (int i = 0; i < total && !HasFailure(); ++i) stress.step();
        stress.cleanup();
        Free();
    }
    EXPECT_EQ(badHandles.load(), 0u);
    std::printf("%d calls, %u sync callbacks\n", stress.calls, callbacks.load());
}

INSTANTIATE_TEST_SUITE_P(Modes, ApiStress, ::testing::Values(DeviceNoSound, DeviceDefault, DeviceDecode),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == DeviceNoSound   ? std::string("NoSound")
                                    : info.param == DeviceDefault ? std::string("Device")
                                                                  : std::string("Decode");
                         });

}  // namespace
