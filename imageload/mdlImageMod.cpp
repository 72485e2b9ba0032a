// mdlImageMod over the image loader and call gate: every engine call goes
// through the stubs of the image's gate section.
#include "imageload/mdlImageMod.h"
#include "imageload/lowbuffer.h"

#include <cstring>
#include <initializer_list>

#include "imageload/image.h"

namespace mdlImageMod {
namespace {

using imageload::windowImage;

// Packs the arguments into a contiguous array for GateCall and drops its success flag, so a
// wrapper can't tell a refused call from a real 0. The gate tests expect 0 back from every wrapper
// when no image is loaded or after ImageFree.
uint32_t call(uint32_t entry, std::initializer_list<uint32_t> args) {
    uint32_t result = 0;
    imageload::GateCall(windowImage(), entry, args.begin(), static_cast<uint32_t>(args.size()), result);
    return result;
}

// Keeps only the low 16 bits of the entry's 32-bit result. For example, 0x00010000 becomes 0 and
// reads as false, and 0x0002FFFE becomes 0xFFFE, which GetVolume then reads as -2 through its
// int16_t cast.
uint16_t low16(uint32_t value) { return static_cast<uint16_t>(LoWord(static_cast<int32_t>(value))); }

}  // namespace

uintptr_t ImageInit(uintptr_t preferredBase) {
    return imageload::ImageInit(windowImage(), imageload::defaultPackage(), preferredBase);
}

// The low buffers are released together with the image, so any address from AnsiBuffer or
// ModuleBuffer stops being valid here.
void ImageFree() {
    imageload::ImageFree(windowImage());
    imageload::LowBufferRelease();
}

uint16_t Init(int32_t device, uint32_t rate, uint32_t flags) {
    return low16(call(imageload::EntryInit, {static_cast<uint32_t>(device), rate, flags}));
}

void Free() { call(imageload::EntryFree, {}); }

int32_t SetVolume(uint32_t volume) { return static_cast<int32_t>(call(imageload::EntrySetVolume, {volume})); }

int16_t GetVolume() { return static_cast<int16_t>(low16(call(imageload::EntryGetVolume, {}))); }

uint16_t MusicLoad(uint32_t memory, uint32_t source, uint32_t offset, uint32_t length, uint32_t flags) {
    return low16(call(imageload::EntryMusicLoad, {memory, source, offset, length, flags}));
}

void MusicFree() { call(imageload::EntryMusicFree, {}); }

int32_t MusicGetLength(uint32_t kind) { return static_cast<int32_t>(call(imageload::EntryMusicGetLength, {kind})); }

int32_t MusicPlay() { return static_cast<int32_t>(call(imageload::EntryMusicPlay, {})); }

int32_t MusicPlayEX(uint32_t position, uint32_t flags, uint32_t reset) {
    return static_cast<int32_t>(call(imageload::EntryMusicPlayEX, {position, flags, reset}));
}

int32_t MusicIsActive() { return static_cast<int32_t>(call(imageload::EntryMusicIsActive, {})); }

uint16_t MusicStop() { return low16(call(imageload::EntryMusicStop, {})); }

uint16_t MusicPause() { return low16(call(imageload::EntryMusicPause, {})); }

uint16_t MusicSetPosition(uint32_t position) { return low16(call(imageload::EntryMusicSetPosition, {position})); }

int32_t MusicGetPosition() { return static_cast<int32_t>(call(imageload::EntryMusicGetPosition, {})); }

// Returns 0.0f unless the image is callable, its layout names a CPU load field, and all 4 bytes of
// that field lie inside the image. The sum is widened to 64 bits so that an RVA near 2^32 can't
// wrap around and pass the bound.
float CpuLoad() {
    const imageload::ImageState& image = windowImage();
    if (!image.callable || image.layout == nullptr || image.layout->cpuLoadRva == 0 ||
        static_cast<uint64_t>(image.layout->cpuLoadRva) + 4 > image.size)
        return 0.0f;
    // The mixing thread updates the value while the window reads it.
    uint32_t bits =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(image.base + image.layout->cpuLoadRva), __ATOMIC_RELAXED);
    // The bits are copied into a float instead of read through a float pointer, which keeps the
    // reinterpretation well defined.
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t AnsiBuffer(std::string_view text) { return imageload::LowBufferPut(text); }

uint32_t ModuleBuffer(const uint8_t* data, size_t size) { return imageload::LowBufferPutModule(data, size); }

}  // namespace mdlImageMod
