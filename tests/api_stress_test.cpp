// Thousands of random entry-point calls from one thread while sync callbacks run
// on the sync thread: loads from files and memory, play, pause, resume, seeks by
// order and by time, stop, free, volumes, syncs set and removed, positions read.
// No call may hang, every result and error code must be the one engine.h promises
// for the state the engine is in, and (under the sanitizer builds) nothing may
// race or leak.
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
#include "tests/support/sound_server.h"

namespace {

using namespace engine;
using testsupport::Bytes;

// ---- Watchdog: a call that does not return within its time fails the run ------------------

std::atomic<const char*> currentCall{nullptr};
// Written by timed before currentCall, so once the watchdog sees a call name, the start time it
// reads already belongs to that call.
std::atomic<int64_t> callStartedMs{0};

// Uses steady_clock, so changes to the wall clock can neither trigger nor hide a hang.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Aborts the whole process instead of failing the test, because a call that never returns would
// never hand control back to gtest. It checks every 50 ms, so a hang is reported between limitMs
// and about limitMs + 50 ms after the call began.
class Watchdog {
  public:
    // The thread starts in the initializer list and reads stop_ at once. This works only because
    // stop_ is declared before thread_ and so is already built.
    explicit Watchdog(int64_t limitMs)
        : thread_([this, limitMs] {
              // Only calls made through Stress::timed set currentCall. Untimed calls such as
              // cleanup and Free are never watched.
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
    // Sets stop_ before joining, so the loop ends within one 50 ms sleep. Without it, join would
    // wait forever.
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }

  private:
    // Must stay declared above thread_; see the constructor.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- Callbacks: count, look at their arguments, sometimes take their time ---------------

std::atomic<uint32_t> callbacks{0};
// Counts callbacks whose handle lacks 0xA in its top four bits. The test expects zero once the run
// ends.
std::atomic<uint32_t> badHandles{0};

// Runs on the engine's sync thread while the main thread keeps calling. About one random user
// value in seven is a multiple of 7, and those callbacks sleep 2 ms so that slow callbacks overlap
// with other calls.
void onSync(uint32_t handle, uint32_t, uint32_t user) {
    callbacks++;
    // Example: handle 0xA0000012 masks to 0xA0000000 and passes; 0x00000012 masks to 0 and is
    // counted.
    if ((handle & 0xF0000000u) != 0xA0000000u) badHandles++;
    if (user % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// ---- What each entry point promises (engine/engine.h), given what the test knows ----------
//
// The test keeps its own account of the engine's state (a song loaded or not, with
// or without its length measured, the output mode, the syncs it registered), so
// that each result is held to the one answer engine.h gives for that state: a call
// without a song must say ErrNoMusic, a load over a song ErrAlready, and so on.

struct Held {
    // The handle MusicSetSync returned.
    uint32_t handle;
    // Set when SyncOnce was requested: such a registration may already have fired and gone, so
    // removing it may fail.
    bool once;
};

// Holds the test's own model of the engine state; step makes one random call and checks its answer
// against that model.
struct Stress {
    std::mt19937 rng;
    std::vector<Bytes> songs;
    // The songs come first, so any index below loadableFiles can be opened and the last two
    // cannot.
    std::vector<std::string> files;  // the songs, then a missing file and a folder
    size_t loadableFiles = 0;
    std::vector<Held> handles;
    int calls = 0;
    // The mode passed to Init; it decides which answers are valid (ErrDecodeMode, ErrNotInit,
    // ErrNoSyncThread).
    int32_t device = DeviceNoSound;
    // Changed only by a successful load (noteLoad) and by MusicFree.
    bool loaded = false;
    bool measured = false;  // loaded with MusicCalcLength

    explicit Stress(uint32_t seed) : rng(seed) {}

    // Uniform in [0, n-1]. n must be at least 1; every caller passes a constant or a size it knows
    // is non-empty.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    // Example: chance(30) holds for the 30 draws 0..29 out of 0..99.
    bool chance(int percent) { return pick(100) < static_cast<uint32_t>(percent); }
    bool decodeMode() const { return device == DeviceDecode; }
    bool deviceMode() const { return device == DeviceDefault; }

    // Stores the start time before the name (see callStartedMs), clears the name afterwards and
    // counts the call. The lambda must return a value, since result is stored.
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

    // Leaves a code that none of the calls below sets, to see who leaves it alone.
    static void presetError() { ASSERT_EQ(GetDeviceName(0x7FFFFFFF), nullptr); }

    // Without a song every Music... call (but MusicLoad, MusicFree, MusicIsActive
    // and MusicPause) gives its no-song value and ErrNoMusic.
    bool expectNoSong(const char* what, int64_t result, int64_t noSongValue) {
        // Returns false with a song loaded, so the caller goes on to check the loaded-state
        // answer. When it returns true it has checked the no-song answer and the caller stops.
        if (loaded) return false;
        EXPECT_EQ(result, noSongValue) << what << " without a song";
        EXPECT_EQ(GetErrorCode(), ErrNoMusic) << what << " without a song";
        return true;
    }

    // A boolean result: 1 with ErrOk, or 0 with one of the codes.
    static void expectBool(const char* what, int32_t result, std::initializer_list<int32_t> failures) {
        // Read once, right after the call, before anything else touches the engine.
        const int32_t error = GetErrorCode();
        if (result == 1) {
            EXPECT_EQ(error, ErrOk) << what;
        } else {
            // Any result other than 1 must be exactly 0, not some other failure value.
            EXPECT_EQ(result, 0) << what;
            EXPECT_TRUE(oneOf(error, failures)) << what << " failed with error " << error;
        }
    }

    static void expectDone(const char* what, int32_t result) {
        EXPECT_EQ(result, 1) << what << " failed with error " << GetErrorCode();
        EXPECT_EQ(GetErrorCode(), ErrOk) << what;
    }

    // 30% of the time a time position: high half 0xFFFF, low half 0..39. Otherwise order 0..5 in
    // the low half and row 0..69 in the high half; for example order 2, row 10 gives 0x000A0002.
    uint32_t position() {
        // Orders and rows a little beyond any song, and times a little beyond.
        if (chance(30)) return 0xFFFF0000u | pick(40);
        return pick(6) | (pick(70) << 16);
    }

    // Each of the 11 flags is set independently with a 30% chance, so most draws mix several
    // flags.
    uint32_t playFlags() {
        static const uint32_t bits[] = {MusicRamp,     MusicSensitiveRamp, MusicLoop,           MusicModXmRules,
                                        MusicModAmiga, MusicPositionReset, MusicSurround,       MusicSurroundSpread,
                                        MusicStopBack, MusicCalcLength,    MusicNoInterpolation};
        uint32_t flags = 0;
        for (uint32_t bit : bits)
            if (chance(30)) flags |= bit;
        return flags;
    }

    // A failed load leaves loaded and measured as they were, because a load refused with
    // ErrAlready keeps the song already loaded.
    void noteLoad(int32_t result, uint32_t flags) {
        if (result != 1) return;
        loaded = true;
        measured = (flags & MusicCalcLength) != 0;
    }

    void step() {
        // Cases 0 to 21 call the engine; 22 and 23 fall to default and only sleep.
        switch (pick(24)) {
        case 0:
        case 1: {  // load from a file: the example songs load, the missing file and the folder cannot be opened
            // Can pick the missing file or the folder, the last two entries.
            const size_t i = pick(static_cast<uint32_t>(files.size()));
            const uint32_t flags = playFlags();
            const int32_t r = timed("MusicLoad(file)", [&] { return MusicLoad(0, files[i].c_str(), 0, 0, flags); });
            // The loaded check comes first: with a song loaded even the missing file must give
            // ErrAlready, so the engine has to refuse before it tries to open anything.
            if (loaded) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(GetErrorCode(), ErrAlready) << "MusicLoad over a song";
            } else if (i < loadableFiles) {
                expectDone("MusicLoad(file)", r);
            } else {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(GetErrorCode(), ErrFileOpen) << files[i];
            }
            noteLoad(r, flags);
            break;
        }
        case 2:
        case 3: {  // load from memory, now and then cut short
            const Bytes& bytes = songs[pick(static_cast<uint32_t>(songs.size()))];
            const bool cut = chance(10);
            // A cut length lies in 1..size-1, never empty and never whole. For a 1000-byte song it
            // is 1 + pick(999), so 1..999.
            const uint32_t length =
                cut ? 1 + pick(static_cast<uint32_t>(bytes.size()) - 1) : static_cast<uint32_t>(bytes.size());
            const uint32_t flags = playFlags();
            const int32_t r = timed("MusicLoad(memory)", [&] { return MusicLoad(1, bytes.data(), 0, length, flags); });
            if (loaded) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(GetErrorCode(), ErrAlready) << "MusicLoad over a song";
            } else if (!cut) {
                expectDone("MusicLoad(memory)", r);
            } else {
                // A shortened song may still load (result 1). If it fails, it must say ErrFailed
                // or ErrUnknownFormat.
                expectBool("MusicLoad(memory, cut)", r, {ErrFailed, ErrUnknownFormat});
            }
            noteLoad(r, flags);
            break;
        }
        case 4:
        case 5: {  // play, or resume a pause
            const int32_t r = timed("MusicPlay", [] { return MusicPlay(); });
            // Decode mode is checked before the song: MusicPlay in Decode mode says ErrDecodeMode
            // even with nothing loaded.
            if (decodeMode()) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(GetErrorCode(), ErrDecodeMode);
            } else if (!expectNoSong("MusicPlay", r, 0)) {
                expectDone("MusicPlay", r);
                // Playing at once; a song at its very end may stop again soon after.
                EXPECT_TRUE(oneOf(MusicIsActive(), {0, 1})) << "playing after MusicPlay";
            }
            break;
        }
        case 6: {
            // MusicPause does not go through expectNoSong; without a song or while not playing it
            // must fail with ErrNotPlaying.
            const int32_t r = timed("MusicPause", [] { return MusicPause(); });
            expectBool("MusicPause", r, {ErrNotPlaying});
            // A pause that succeeds proves a song was playing on an output, and MusicIsActive must
            // then report 3.
            if (r == 1) {
                EXPECT_TRUE(loaded && !decodeMode()) << "paused with nothing to play";
                EXPECT_EQ(MusicIsActive(), 3);
            }
            break;
        }
        case 7: {
            const int32_t r = timed("MusicStop", [] { return MusicStop(); });
            if (!expectNoSong("MusicStop", r, 0)) {
                expectDone("MusicStop", r);
                // In Decode mode the activity after a stop is not checked.
                if (!decodeMode()) {
                    EXPECT_EQ(MusicIsActive(), 0);
                }
            }
            break;
        }
        case 8: {
            const uint32_t where = position();
            const int32_t r = timed("MusicSetPosition", [&] { return MusicSetPosition(where); });
            if (!expectNoSong("MusicSetPosition", r, -1)) {
                expectBool("MusicSetPosition", r, {ErrPosition});
                // Time positions need the length measured at load.
                if ((where >> 16) == 0xFFFF && !measured) {
                    EXPECT_EQ(r, 0) << "a time position without the length";
                }
            }
            break;
        }
        case 9: {
            // 0xFFFFFFFF means change the flags only; that must succeed even in Decode mode. Half
            // the time the flags are all ones.
            const uint32_t where = chance(20) ? 0xFFFFFFFFu : position();
            const uint32_t flags = chance(50) ? 0xFFFFFFFFu : playFlags();
            const uint32_t reset = pick(2);
            const int32_t r = timed("MusicPlayEX", [&] { return MusicPlayEX(where, flags, reset); });
            // Unlike MusicPlay, the no-song answer takes priority here over ErrDecodeMode.
            if (expectNoSong("MusicPlayEX", r, 0)) break;
            if (where == 0xFFFFFFFFu) {
                expectDone("MusicPlayEX(flags only)", r);
            } else if (decodeMode()) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(GetErrorCode(), ErrDecodeMode);
            } else {
                expectBool("MusicPlayEX", r, {ErrPosition});
            }
            break;
        }
        case 10: {
            // Leaves ErrDevice as the error code, so any change after MusicFree shows up.
            presetError();
            timed("MusicFree", [] {
                MusicFree();
                // timed needs a value to store, and MusicFree gives none.
                return 0;
            });
            EXPECT_EQ(GetErrorCode(), ErrDevice) << "MusicFree leaves the error code alone";
            EXPECT_EQ(MusicIsActive(), 0);
            // handles is kept: registrations outlive the song, and cleanup removes them later.
            loaded = false;
            break;
        }
        case 11: {
            // Either all ones (10%) or 0..129, so values above 100 are covered.
            const uint32_t volume = chance(10) ? 0xFFFFFFFFu : pick(130);
            const int32_t r = timed("SetVolume", [&] { return SetVolume(volume); });
            const int32_t v = timed("GetVolume", [] { return GetVolume(); });
            // Only the real device mode has a volume. In NoSound and Decode modes, SetVolume gives
            // 0 and GetVolume gives -1, both with ErrNotInit.
            if (!deviceMode()) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(v, -1);
                EXPECT_EQ(GetErrorCode(), ErrNotInit);
                break;
            }
            expectDone("SetVolume", r);
            EXPECT_EQ(GetErrorCode(), ErrOk);
            // Read back rounded up: the percent set (capped at 100), or one more.
            const int32_t set = volume > 100 ? 100 : static_cast<int32_t>(volume);
            if (set == 0 || set == 100) {
                EXPECT_EQ(v, set);
            } else {
                EXPECT_TRUE(v == set || v == set + 1) << "set " << set << ", read " << v;
            }
            break;
        }
        case 12: {
            // Half the time bit 16 is set. The low part runs 0..39, so both valid and invalid
            // indexes occur.
            const uint32_t selector = (chance(50) ? 0x10000u : 0) | pick(40);
            // 0..119: anything above 100 must be refused.
            const uint32_t percent = pick(120);
            const int32_t r = timed("MusicSetVolume", [&] { return MusicSetVolume(selector, percent); });
            if (expectNoSong("MusicSetVolume", r, 0)) {
                expectNoSong("MusicGetVolume", timed("MusicGetVolume", [&] { return MusicGetVolume(selector); }), 0);
                break;
            }
            // Saved now, because MusicGetVolume overwrites the code.
            const int32_t setError = GetErrorCode();
            expectBool("MusicSetVolume", r, {ErrParameter, ErrIndex});
            if (percent > 100) {
                EXPECT_EQ(r, 0) << "percent " << percent;
            }
            const int32_t g = timed("MusicGetVolume", [&] { return MusicGetVolume(selector); });
            // ErrIndex on set means the selector is bad, so get must fail the same way. After an
            // ErrParameter refusal the selector is valid, and get still succeeds.
            if (setError == ErrIndex) {
                EXPECT_EQ(g, -1);
                EXPECT_EQ(GetErrorCode(), ErrIndex);
            } else {
                EXPECT_EQ(GetErrorCode(), ErrOk);
                EXPECT_TRUE(g >= 0 && g <= 100) << g;
                if (r == 1) {
                    EXPECT_EQ(g, static_cast<int32_t>(percent)) << "reads back what was stored";
                }
            }
            break;
        }
        case 13:
        case 14: {  // register a sync
            // 4 and 0x00FFFFFF lie beyond SyncCommand and must be refused with ErrSyncType. The
            // switch below masks to the low 24 bits to pick a parameter that suits the base type.
            static const uint32_t types[] = {SyncPosition, SyncInstrument, SyncEnd, SyncCommand, 4, 0x00FFFFFF};
            uint32_t type = types[pick(6)];
            if (chance(30)) type |= SyncOnce;
            uint32_t parameter = 0;
            switch (type & 0xFFFFFF) {
            case SyncPosition:
                // Either half is 0xFFFF half the time; otherwise an order 0..5 and a row 0..69.
                parameter = (chance(50) ? 0xFFFFu : pick(6)) | ((chance(50) ? 0xFFFFu : pick(70)) << 16);
                break;
            case SyncInstrument: parameter = pick(4) | ((chance(50) ? 0xFFFFu : pick(121)) << 16); break;
            case SyncCommand: parameter = pick(3); break;
            default: parameter = static_cast<uint32_t>(rng()); break;
            }
            const uint32_t user = static_cast<uint32_t>(rng());
            const uint32_t h = timed("MusicSetSync", [&] { return MusicSetSync(type, parameter, onSync, user); });
            // Read before expectNoSong reads the code again.
            const int32_t error = GetErrorCode();
            if (expectNoSong("MusicSetSync", h, 0)) break;
            if (decodeMode()) {
                EXPECT_EQ(h, 0u);
                EXPECT_EQ(error, ErrNoSyncThread);
            } else if ((type & 0xFFFFFF) > SyncCommand) {
                EXPECT_EQ(h, 0u);
                EXPECT_EQ(error, ErrSyncType);
            } else if ((type & 0xFFFFFF) == SyncEnd) {
                // An end sync must succeed whatever random parameter it got.
                EXPECT_NE(h, 0u) << "an end sync takes any parameter";
            } else if (h == 0) {
                EXPECT_TRUE(oneOf(error, {ErrParameter, ErrMemory})) << "MusicSetSync failed with " << error;
            }
            if (h != 0) {
                EXPECT_EQ(h & 0xF0000000u, 0xA0000000u);
                EXPECT_EQ(error, ErrOk);
                // Kept with its once flag for case 15 and for cleanup.
                handles.push_back({h, (type & SyncOnce) != 0});
            }
            break;
        }
        case 15: {  // remove one, stale ones included
            // A made-up handle with the right prefix. It is marked once, so whatever its result,
            // the non-once check below does not apply to it.
            Held held{0xA0000000u | pick(5000), true};
            bool ours = false;
            if (!handles.empty() && chance(80)) {
                const size_t i = pick(static_cast<uint32_t>(handles.size()));
                held = handles[i];
                ours = true;
                // Without a song nothing is removed: the registration stays ours.
                if (loaded) handles.erase(handles.begin() + static_cast<long>(i));
            } else {
                // A made-up handle may be one of ours: then it is removed like one.
                for (size_t i = 0; i < handles.size() && !ours; ++i) {
                    if (handles[i].handle != held.handle) continue;
                    ours = true;
                    held = handles[i];
                    if (loaded) handles.erase(handles.begin() + static_cast<long>(i));
                }
            }
            const int32_t r = timed("MusicRemoveSync", [&] { return MusicRemoveSync(held.handle); });
            if (expectNoSong("MusicRemoveSync", r, 0)) break;
            expectBool("MusicRemoveSync", r, {ErrNoSync});
            // A registration lasts until it is removed; one with SyncOnce until it fired.
            if (ours && !held.once) {
                EXPECT_EQ(r, 1) << "a registration of ours was lost";
            } else if (!ours) {
                EXPECT_EQ(r, 0) << "removed a handle never given out";
            }
            break;
        }
        case 16:
        case 17: {  // read positions and state
            const int32_t p = timed("MusicGetPosition", [] { return MusicGetPosition(); });
            if (!expectNoSong("MusicGetPosition", p, -1)) {
                EXPECT_GE(p, 0);
                EXPECT_EQ(GetErrorCode(), ErrOk);
            }
            // Sets ErrDevice again, so MusicIsActive can be shown to leave the code untouched.
            presetError();
            const int32_t active = timed("MusicIsActive", [] { return MusicIsActive(); });
            EXPECT_EQ(GetErrorCode(), ErrDevice) << "MusicIsActive leaves the error code alone";
            if (!loaded) {
                EXPECT_EQ(active, 0);
            } else {
                // 3 (paused) cannot occur in Decode mode, because MusicPause never succeeds there.
                EXPECT_TRUE(oneOf(active, decodeMode() ? std::initializer_list<int32_t>{0, 1}
                                                       : std::initializer_list<int32_t>{0, 1, 3}))
                    << active;
            }
            break;
        }
        case 18: {
            const uint32_t kind = pick(2);
            const int32_t n = timed("MusicGetLength", [&] { return MusicGetLength(kind); });
            if (!expectNoSong("MusicGetLength", n, -1)) {
                // Kind 1 needs the length scanned at load (MusicCalcLength); without it the answer
                // is 0 with ErrParameter.
                if (kind == 1 && !measured) {
                    EXPECT_EQ(n, 0) << "length in bytes without the scan";
                    EXPECT_EQ(GetErrorCode(), ErrParameter);
                } else {
                    EXPECT_GT(n, 0) << "kind " << kind;
                    EXPECT_EQ(GetErrorCode(), ErrOk);
                }
            }
            const char* name = timed("MusicGetName", [] { return MusicGetName(0); });
            // The pointer is turned into a bool so expectNoSong can check that the answer without
            // a song is null.
            if (!expectNoSong("MusicGetName", name != nullptr, 0)) {
                EXPECT_NE(name, nullptr);
                EXPECT_EQ(GetErrorCode(), ErrOk);
            }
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
            if (!expectNoSong("MusicSetAmplify/PanSeparation/PositionScaler", r, 0))
                expectDone("MusicSetAmplify/PanSeparation/PositionScaler", r);
            break;
        }
        case 20: {
            // Static, so the 16 KiB is not put on the stack. Requested lengths run 0..16383 bytes.
            static uint8_t buffer[16384];
            const uint32_t length = pick(sizeof buffer);
            const int32_t n = timed("MusicDecode", [&] { return MusicDecode(buffer, length); });
            const int32_t error = GetErrorCode();
            if (expectNoSong("MusicDecode", n, -1)) break;
            if (!decodeMode()) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(error, ErrIndex) << "MusicDecode outside Decode mode";
            } else if (n == -1) {
                EXPECT_EQ(error, ErrNotPlaying);
            } else {
                EXPECT_EQ(error, ErrOk);
                EXPECT_LE(static_cast<uint32_t>(n), length);
                // A decoded amount is always a multiple of 4 bytes.
                EXPECT_EQ(n % 4, 0) << "whole frames";
            }
            break;
        }
        case 21: {
            // Device numbers -2..1, so invalid ones are included.
            const int32_t device = static_cast<int32_t>(pick(4)) - 2;
            const char* name = timed("GetDeviceName", [&] { return GetDeviceName(device); });
            const int32_t error = GetErrorCode();
            // A null name must come with ErrDevice or ErrFailed; a real name with ErrOk.
            EXPECT_TRUE(name == nullptr ? oneOf(error, {ErrDevice, ErrFailed}) : error == ErrOk) << error;
            if (device == -1) {
                EXPECT_NE(name, nullptr) << "the default device always has a name";
            }
            presetError();
            // The preset ErrDevice before it proves that GetVersion resets the code to ErrOk.
            EXPECT_EQ(GetVersion(), 2);
            EXPECT_EQ(GetErrorCode(), ErrOk);
            presetError();
            EXPECT_GE(GetCPU(), 0.0f);
            EXPECT_EQ(GetErrorCode(), ErrOk);
            break;
        }
        default:  // let the threads run a little
            // Sleeps 0..2 ms so the sync thread can fire callbacks between calls.
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(3)));
            break;
        }
    }

    // Registrations outlive the song: remove them with a song loaded.
    void cleanup() {
        // Removal only works with a song loaded, so one is loaded if needed. The ASSERT returns
        // from cleanup at once if that load fails.
        if (!loaded) {
            ASSERT_EQ(MusicLoad(1, songs[0].data(), 0, static_cast<uint32_t>(songs[0].size()), 0), 1);
        }
        // Results are ignored: once registrations may already have fired and gone.
        for (const Held& h : handles) MusicRemoveSync(h.handle);
        handles.clear();
        MusicFree();
    }
};

// The songs the stress test plays are real songs: each loads and sounds.
TEST(ExampleSongs, EveryFormatLoadsAndSounds) {
    // Called before Init here and in the stress test.
    EngineEntry(nullptr, 1, nullptr);
    // Decode mode, so MusicDecode can pull sound with no device or sound server.
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    std::vector<testsupport::ExampleSong> songs = testsupport::exampleSongs();
    songs.push_back({"busy.xm", testsupport::busyXm(32, 2, 3)});
    for (const auto& song : songs) {
        SCOPED_TRACE(song.name);
        ASSERT_EQ(MusicLoad(1, song.bytes.data(), 0, static_cast<uint32_t>(song.bytes.size()), MusicCalcLength), 1)
            << GetErrorCode();
        // At 4 bytes a frame and 44100 frames a second, one second is 176400 bytes.
        EXPECT_GT(MusicGetLength(1), 44100 * 4) << "lasts more than a second";
        // 88200 16-bit samples, which is one second of stereo. The call below asks for
        // sound.size() * 2 = 176400 bytes and must get all of them.
        std::vector<int16_t> sound(44100 * 2);
        ASSERT_EQ(MusicDecode(sound.data(), static_cast<uint32_t>(sound.size() * 2)),
                  static_cast<int32_t>(sound.size() * 2));
        int loud = 0;
        // Counts samples beyond ±500; more than 4410 means over 5% of the 88200 samples are loud.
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
        // mkdtemp replaces the XXXXXX in folder, so dir receives the real name.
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
        // Added to bytes only, so it loads from memory but never from a file.
        bytes.push_back(testsupport::busyXm(16, 2, 3));
        // These two must stay last: the test sets loadableFiles to paths.size() - 2.
        paths.push_back(dir + "/missing.xm");  // cannot be opened
        paths.push_back(dir);                  // a folder
    }
    static void TearDownTestSuite() {
        for (const std::string& p : paths)
            if (p != dir) std::remove(p.c_str());
        std::remove(dir.c_str());
        // A repeated run starts from nothing again.
        paths.clear();
        bytes.clear();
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
    // Only the real device may fail to start, when no sound server is present; the test is then
    // skipped.
    if (!Init(device, 44100, 0)) {
        ASSERT_EQ(device, DeviceDefault) << "error " << GetErrorCode();
        GTEST_SKIP() << testsupport::NoSoundServer;
    }
    const char* seedText = std::getenv("PELLUMO_STRESS_SEED");
    // strtoul with base 0 accepts decimal or 0x-prefixed seeds. Without the variable the seed is
    // random and printed so it can be rerun.
    const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 0))
                                   : static_cast<uint32_t>(std::random_device{}());
    const char* callsText = std::getenv("PELLUMO_STRESS_CALLS");
    // atoi on the variable; 3000 calls by default.
    const int total = callsText ? std::atoi(callsText) : 3000;
    RecordProperty("seed", std::to_string(seed));
    std::printf("seed %u (PELLUMO_STRESS_SEED reruns it), %d calls\n", seed, total);
    Stress stress(seed);
    stress.songs = bytes;
    stress.files = paths;
    stress.device = device;
    stress.loadableFiles = paths.size() - 2;
    // These counters are global and would otherwise carry over from the previous mode's run.
    callbacks = 0;
    badHandles = 0;
    {
        Watchdog watchdog(10000);
        // Stops at the first failure: after a wrong answer the model's state may no longer match
        // the engine.
        for (int i = 0; i < total && !HasFailure(); ++i) stress.step();
        stress.cleanup();
        // Free runs while the watchdog still exists; after it, no callback should remain to touch
        // badHandles.
        Free();
    }
    EXPECT_EQ(badHandles.load(), 0u);
    std::printf("%d calls, %u sync callbacks\n", stress.calls, callbacks.load());
}

// Runs the whole stress test once for each of the three modes; the lambda names each run.
INSTANTIATE_TEST_SUITE_P(Modes, ApiStress, ::testing::Values(DeviceNoSound, DeviceDefault, DeviceDecode),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == DeviceNoSound   ? std::string("NoSound")
                                    : info.param == DeviceDefault ? std::string("Device")
                                                                  : std::string("Decode");
                         });

}  // namespace
