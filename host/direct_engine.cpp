// Engine backend that calls the engine library linked into the program, in place
// of the image loader and call gate. Same contract as the gate (mdlImageMod.h):
// same arguments, same result forms, the path handed over through a buffer below
// 4 GiB by its 32-bit address.
#include "engine/engine.h"
#include "engine/records/state.h"
#include "imageload/lowbuffer.h"
#include "imageload/mdlImageMod.h"

namespace mdlImageMod {
namespace {

bool attached = false;

// The value ImageInit hands back as the "image base": nonzero, and the same for
// the life of the program.
char imageToken;

}  // namespace

uintptr_t ImageInit(uintptr_t) {
    if (attached) return reinterpret_cast<uintptr_t>(&imageToken);
    if (engine::EngineEntry(&imageToken, 1, nullptr) != 1) return 0;
    attached = true;
    return reinterpret_cast<uintptr_t>(&imageToken);
}

void ImageFree() {
    if (attached) {
        engine::EngineEntry(&imageToken, 0, nullptr);
        attached = false;
    }
    imageload::LowBufferRelease();
}

uint16_t Init(int32_t device, uint32_t rate, uint32_t flags) {
    return static_cast<uint16_t>(LoWord(engine::Init(device, rate, flags)));
}

void Free() { engine::Free(); }

int32_t SetVolume(uint32_t volume) { return engine::SetVolume(volume); }

int16_t GetVolume() { return static_cast<int16_t>(LoWord(engine::GetVolume())); }

uint16_t MusicLoad(uint32_t memory, uint32_t source, uint32_t offset, uint32_t length, uint32_t flags) {
    const void* address = reinterpret_cast<const void*>(static_cast<uintptr_t>(source));
    return static_cast<uint16_t>(LoWord(engine::MusicLoad(memory, address, offset, length, flags)));
}

void MusicFree() { engine::MusicFree(); }

int32_t MusicGetLength(uint32_t kind) { return engine::MusicGetLength(kind); }

int32_t MusicPlay() { return engine::MusicPlay(); }

int32_t MusicPlayEX(uint32_t position, uint32_t flags, uint32_t reset) {
    return engine::MusicPlayEX(position, flags, reset);
}

int32_t MusicIsActive() { return engine::MusicIsActive(); }

uint16_t MusicStop() { return static_cast<uint16_t>(LoWord(engine::MusicStop())); }

uint16_t MusicPause() { return static_cast<uint16_t>(LoWord(engine::MusicPause())); }

uint16_t MusicSetPosition(uint32_t position) {
    return static_cast<uint16_t>(LoWord(engine::MusicSetPosition(position)));
}

int32_t MusicGetPosition() { return engine::MusicGetPosition(); }

float CpuLoad() { return engine::GetCPU(); }

uint32_t AnsiBuffer(std::string_view text) { return imageload::LowBufferPut(text); }

uint32_t ModuleBuffer(const uint8_t* data, size_t size) { return imageload::LowBufferPutModule(data, size); }

}  // namespace mdlImageMod
