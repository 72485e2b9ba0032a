// Pellumo engine: the public entry points.
//
// Every entry point takes 32-bit numbers (addresses as pointers) and returns one
// 32-bit value (GetCPU a float), leaving its reason in the engine's error code
// (GetErrorCode). A call that succeeds leaves ErrOk; a call that fails leaves the
// engine as it was, leaves one of the codes listed at its declaration and returns
// its failure value. Booleans are 1 (done) and 0 (refused). "No song" below means
// that no module is loaded: such a call leaves ErrNoMusic and returns the value
// given for it. Five entry points never touch the error code: EngineEntry, Free,
// MusicFree, MusicIsActive and GetErrorCode.
//
// The entry points are listed in the order of the image's gate section. They are
// called from one thread at a time; sync callbacks run on the engine's sync thread.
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

// Attach/detach entry: reason 1 attaches (creates the lock, measures the
// processor and the counter), 0 detaches (runs Free, deletes the lock), any other
// reason does nothing. Always returns 1.
int32_t EngineEntry(void* imageBase, uint32_t reason, void* reserved);

// The mixing thread's load in percent; 0 while nothing plays. ErrOk.
float GetCPU();

// Sets the output volume, 0..100 (anything above, negative values too, counts as
// 100) on both sides. 1, or 0 with ErrNotInit when no device is open (NoSound and
// Decode modes included).
int32_t SetVolume(uint32_t volume);

// The output volume, 0..100: 0 only when set to 0, otherwise rounded up (50 reads
// back as 51, 33 as 33, 100 as 100). -1 with ErrNotInit when no device is open.
int32_t GetVolume();

// Stops the output and drops what was queued; the song keeps its position, so
// MusicPlay continues from there. 1; no song: 0.
int32_t MusicStop();

// Pauses the output where it is heard; pausing twice is harmless. 1, or 0 with
// ErrNotPlaying when nothing plays (no song included).
int32_t MusicPause();

// 0 stopped, 1 playing, 3 paused; no song: 0. In Decode mode 1 while the song has
// sound left to decode. Leaves the error code alone.
int32_t MusicIsActive();

// Opens the output: a device number (DeviceDefault for the system's default),
// DeviceNoSound (runs the song on the clock, no sound) or DeviceDecode (the
// caller pulls the sound with MusicDecode; no threads). 1, or 0 with ErrAlready
// (already initialised: Free first), ErrDevice (no such device), ErrDriver (busy
// or no driver), ErrFormat (the device does not take the rate, width or channels),
// ErrMemory, or the device layer's own code for any other refusal.
int32_t Init(int32_t device, uint32_t rate, uint32_t flags);

// Stops the threads, closes the device, releases the buffers and the song, so
// that Init may be called again. Harmless when not initialised.
void Free();

// Registers a callback for a SyncType (SyncOnce in the flags: the first event
// only) and returns its handle, 0xA0000000 or'ed with a running number. The
// callback runs on the sync thread when the event is heard, not when it is
// rendered. Parameters: SyncPosition, order in the low half and row in the high
// half, 0xFFFF in either matching any; SyncInstrument, the 1-based instrument in
// the low half and the note (0xFFFF any) in the high half; SyncEnd, anything;
// SyncCommand, 0 or 1. 0 with ErrNoMusic, ErrNoSyncThread (Decode mode or
// InitNoSyncThread), ErrSyncType, ErrParameter (not in the song) or ErrMemory.
// Registrations outlive MusicFree and Free: they apply to the next song too, until
// MusicRemoveSync.
uint32_t MusicSetSync(uint32_t typeAndFlags, uint32_t parameter, SyncProc callback, uint32_t user);

// Removes a registration and its queued events; when its callback is running on
// the sync thread, returns once it has returned (unless called from it). 1, or 0
// with ErrNoMusic or ErrNoSync (no registration with this handle).
int32_t MusicRemoveSync(uint32_t handle);

// Loads a module from memory (memory nonzero: source points at length bytes, 0
// for unbounded) or from a file (source is its name; offset and length select a
// part of it, length 0 for the rest), with the MusicFlag word. 1, or 0 with
// ErrNotInit (before Init), ErrAlready (a song is loaded), ErrFileOpen (the file
// cannot be opened or read, or is no regular file), ErrParameter (no source, or
// offset and length reach beyond the file), ErrUnknownFormat (no known format),
// ErrFailed (a known format that does not load) or ErrMemory.
int32_t MusicLoad(uint32_t memory, const void* source, uint32_t offset, uint32_t length, uint32_t flags);

// Stops the output, drops the queued sync events (waiting for a running callback
// unless called from it) and releases the song. Harmless without a song.
void MusicFree();

// The song's name, valid until the song is released; no song: null.
const char* MusicGetName(uint32_t ignored);

// Kind 0: the song's order count. Other kinds: its length in output bytes, or 0
// with ErrParameter when it was loaded without MusicCalcLength. No song: -1.
int32_t MusicGetLength(uint32_t kind);

// Plays from the song's position, resumes a pause, or starts the song again once
// it has ended. 1 (also when already playing), or 0 with ErrDecodeMode or
// ErrNoMusic.
int32_t MusicPlay();

// Position -1 applies only the flag word (flags -1: none), in every mode, and
// leaves playback undisturbed. Otherwise applies the flags, moves to the position
// (after a reset of the song when reset is nonzero) and plays from there. 1, or 0
// with ErrNoMusic, ErrDecodeMode (a position in Decode mode) or ErrPosition.
int32_t MusicPlayEX(uint32_t position, uint32_t flags, uint32_t reset);

// Master amplification 0..100 (more counts as 100); 50 after every load. 1; no
// song: 0.
int32_t MusicSetAmplify(uint32_t value);

// Stereo separation 0..100 (more counts as 100); 50 after every load. 1; no
// song: 0.
int32_t MusicSetPanSeparation(uint32_t value);

// Steps per row in MusicGetPosition's row half, 1..256 (0 counts as 1, more as
// 256); 1 after every load. 1; no song: 0.
int32_t MusicSetPositionScaler(uint32_t value);

// Volume percent 0..100 of a channel (selector's high half 0, low half the
// channel) or of an instrument (high half nonzero, low half the 0-based
// instrument); all 100 after load. 1, or 0 with ErrNoMusic, ErrIndex (no such
// channel or instrument) or ErrParameter (percent above 100).
int32_t MusicSetVolume(uint32_t selector, uint32_t percent);

// The percent MusicSetVolume stored, or -1 with ErrIndex; no song: 0.
int32_t MusicGetVolume(uint32_t selector);

// The position being heard: order in the low half, row times the position scaler
// plus the part of the row already heard in the high half. Order 0, row 0 before
// anything was heard. No song: -1.
int32_t MusicGetPosition();

// Moves to a position: order in the low half and row in the high half, or whole
// seconds in the low half with 0xFFFF in the high half (needs MusicCalcLength).
// Playing goes on playing there; paused or stopped stays stopped there, and
// MusicGetPosition reports it at once. 1, or 0 with ErrPosition (order beyond the
// order list, row beyond its pattern, time beyond the song); no song: -1.
int32_t MusicSetPosition(uint32_t position);

// Decode mode: renders up to length bytes into buffer, whole frames, fewer only
// when the song ends inside the call. The byte count, or -1 with ErrNoMusic,
// ErrIndex (not in Decode mode) or ErrNotPlaying (the song has ended).
int32_t MusicDecode(void* buffer, uint32_t length);

// The name of output device `device` (-1: the default device), valid until the
// next call. Null with ErrDevice (no such device) or ErrFailed (it could not be
// asked).
const char* GetDeviceName(int32_t device);

// 2. ErrOk.
int32_t GetVersion();

// The code the last call left, unchanged.
int32_t GetErrorCode();

#pragma GCC visibility pop

}  // namespace engine
