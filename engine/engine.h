// Pellumo engine: the public entry points.
//
// Every entry point takes 32-bit numbers (addresses as pointers) and returns one
// 32-bit value, leaving its reason in the engine's error code (GetErrorCode).
// The entry points are listed in the order of the image's gate section.
#pragma once
#include <cstdint>

namespace engine {

// Sync callback: (handle, data, user value).
using SyncProc = void (*)(uint32_t handle, uint32_t data, uint32_t user);

// Error codes left in the engine's error code.
enum ErrorCode : int32_t {
    ErrOk = 0,
    ErrFailed = -1,  // device-capabilities query failed; recognised module failed to load
    ErrMemory = 1,
    ErrFileOpen = 2,
    ErrDriver = 3,  // device busy or no driver
    ErrNoSync = 5,
    ErrFormat = 6,  // output format not supported by the device
    ErrPosition = 7,
    ErrNotInit = 8,
    ErrAlready = 14,
    ErrSyncType = 19,
    ErrParameter = 20,
    ErrDevice = 23,
    ErrNotPlaying = 24,  // also: nothing left to decode
    ErrNoMusic = 28,
    ErrNoSyncThread = 30,
    ErrIndex = 37,  // channel/instrument out of range; or not in Decode mode
    ErrDecodeMode = 38,
    ErrUnknownFormat = 41,
};

// Init's device argument, besides a device number.
constexpr int32_t DeviceDefault = -1;
constexpr int32_t DeviceNoSound = -2;
constexpr int32_t DeviceDecode = -3;

// Init flags.
constexpr uint32_t InitEightBit = 0x01;
constexpr uint32_t InitMono = 0x02;
constexpr uint32_t InitNoSyncThread = 0x10;

// MusicFlag bits: the flag word of MusicLoad and MusicPlayEX.
enum MusicFlag : uint32_t {
    MusicRamp = 0x00000001,
    MusicSensitiveRamp = 0x00000002,
    MusicLoop = 0x00000004,
    MusicModXmRules = 0x00000010,
    MusicModAmiga = 0x00000020,
    MusicPositionReset = 0x00000100,
    MusicSurround = 0x00000200,
    MusicSurroundSpread = 0x00000400,
    MusicStopBack = 0x00000800,
    MusicCalcLength = 0x00002000,
    MusicNoInterpolation = 0x00004000,
    // Resamplers beyond linear interpolation; MusicNoInterpolation wins over both,
    // and MusicSinc over MusicCubic.
    MusicCubic = 0x00010000,  // 4-point cubic (Catmull-Rom)
    MusicSinc = 0x00020000,   // windowed sinc, 8 taps and more; low-passes a sample played faster than the output
    MusicNoSamples = 0x00400000,
    MusicUnicode = 0x80000000,
};

// Sync types (low bits of MusicSetSync's first argument) and the once flag.
enum SyncType : uint32_t {
    SyncPosition = 0,
    SyncInstrument = 1,
    SyncEnd = 2,
    SyncCommand = 3,
    SyncOnce = 0x80000000,
};

// The entry points stay visible when the engine is built as the window's image
// (which hides everything else); in the static library this changes nothing.
#pragma GCC visibility push(default)

// Attach/detach entry: reason 1 attaches, 0 detaches. Always returns 1.
int32_t EngineEntry(void* imageBase, uint32_t reason, void* reserved);
float GetCPU();
int32_t SetVolume(uint32_t volume);
int32_t GetVolume();
int32_t MusicStop();
int32_t MusicPause();
int32_t MusicIsActive();
int32_t Init(int32_t device, uint32_t rate, uint32_t flags);
void Free();
uint32_t MusicSetSync(uint32_t typeAndFlags, uint32_t parameter, SyncProc callback, uint32_t user);
int32_t MusicRemoveSync(uint32_t handle);
int32_t MusicLoad(uint32_t memory, const void* source, uint32_t offset, uint32_t length, uint32_t flags);
void MusicFree();
const char* MusicGetName(uint32_t ignored);
int32_t MusicGetLength(uint32_t kind);
int32_t MusicPlay();
int32_t MusicPlayEX(uint32_t position, uint32_t flags, uint32_t reset);
int32_t MusicSetAmplify(uint32_t value);
int32_t MusicSetPanSeparation(uint32_t value);
int32_t MusicSetPositionScaler(uint32_t value);
int32_t MusicSetVolume(uint32_t selector, uint32_t percent);
int32_t MusicGetVolume(uint32_t selector);
int32_t MusicGetPosition();
int32_t MusicSetPosition(uint32_t position);
int32_t MusicDecode(void* buffer, uint32_t length);
const char* GetDeviceName(int32_t device);
int32_t GetVersion();
int32_t GetErrorCode();

#pragma GCC visibility pop

}  // namespace engine
