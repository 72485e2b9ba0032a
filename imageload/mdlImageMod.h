// mdlImageMod: the window's only way into the engine.
//
// The window calls these functions and nothing else of the engine. Which library
// implements them is chosen when `pellumo` is linked (host/CMakeLists.txt,
// PELLUMO_HOST_ENGINE): the image loader and call gate of imageload/, or a
// backend that calls the engine library directly.
//
// Every function runs on the window's thread, one call at a time.
//
// Result forms: where a wrapper hands back the low 16 bits of the entry point's
// 32-bit result, the window tests those 16 bits for nonzero (so 0x00010000 is
// false); a 32-bit result is tested whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mdlImageMod {

// ---- Image lifetime ---------------------------------------------------------------

// Maps the engine image, binds its imports, applies its fix-ups and runs the attach
// entry with (base, 1, 0). Returns the image base (nonzero) on success, 0 on any
// failure. The window passes 0 (no preferred base). Called once, from the window's
// load handler.
uintptr_t ImageInit(uintptr_t preferredBase);

// Runs the detach entry (only if the attach entry succeeded) and releases
// everything ImageInit acquired. Safe after a failed or partial ImageInit and
// without any ImageInit. Called once, from the window's unload handler, after Free.
void ImageFree();

// ---- Engine wrappers (arguments in the entry point's own order) ---------------------

// Init(device, rate, flags); the window passes (-1, 44100, 0). Low 16 bits.
uint16_t Init(int32_t device, uint32_t rate, uint32_t flags);
// Free(): closes the output and releases the song.
void Free();
// SetVolume(volume 0..100); the window passes 100 - scroll value. 32-bit result.
int32_t SetVolume(uint32_t volume);
// GetVolume(): 0..100 while an output device is open; -1 on failure.
// Low 16 bits, signed.
int16_t GetVolume();
// MusicLoad(memory, source, offset, length, flags). The window passes
// (0, AnsiBuffer(path), 0, 0, 0x206). `source` is a 32-bit address. Low 16 bits.
uint16_t MusicLoad(uint32_t memory, uint32_t source, uint32_t offset, uint32_t length, uint32_t flags);
// MusicFree(): releases the song.
void MusicFree();
// MusicGetLength(kind); the window passes 0 (number of orders). 32-bit result.
int32_t MusicGetLength(uint32_t kind);
// MusicPlay(). 32-bit result.
int32_t MusicPlay();
// MusicPlayEX(position, flags, reset); the window passes (0, -1, 1). 32-bit result.
int32_t MusicPlayEX(uint32_t position, uint32_t flags, uint32_t reset);
// MusicIsActive(). 32-bit result.
int32_t MusicIsActive();
// MusicStop(). Low 16 bits.
uint16_t MusicStop();
// MusicPause(). Low 16 bits.
uint16_t MusicPause();
// MusicSetPosition(position); the window passes an order number. Low 16 bits.
uint16_t MusicSetPosition(uint32_t position);
// MusicGetPosition(): order in the low 16 bits, row in the high 16 bits; -1 on
// failure. 32-bit result.
int32_t MusicGetPosition();

// The engine's CPU load in percent (the value GetCPU would return), read straight
// from the engine's state rather than through an entry point.
float CpuLoad();

// ---- Support --------------------------------------------------------------------

// Copies `text` plus one terminating NUL into a buffer owned by this module
// (replacing the previous contents) and returns the buffer's address, which lies
// below 4 GiB so that it fits a 32-bit argument. The address stays valid until the
// next AnsiBuffer call. The window passes the path in the file system's byte
// encoding. Never cuts the text short; returns 0 if no buffer could be had.
uint32_t AnsiBuffer(std::string_view text);

// Copies a module's bytes into a buffer owned by this module (replacing what it
// held) and returns the buffer's address, below 4 GiB, for MusicLoad's memory form
// (memory 1, that address, offset 0, the size). The address stays valid until the
// next ModuleBuffer call. Returns 0 if no buffer could be had.
uint32_t ModuleBuffer(const uint8_t* data, size_t size);

// The low 16 bits of a 32-bit value (order number of a position).
constexpr uint32_t LoWord(int32_t value) { return static_cast<uint32_t>(value) & 0xFFFFu; }

}  // namespace mdlImageMod
