/*
 * Keeps two process-wide buffers mapped below 4 GiB, one for NUL-terminated text and one for
 * module bytes. Each put overwrites its buffer from the start and returns the address as 32 bits,
 * or 0 on failure. A put that outgrows the buffer moves it, so an earlier address is then invalid.
 */
#include "imageload/lowbuffer.h"

#include <sys/mman.h>

#include <cstring>

namespace imageload {
namespace {

struct Low {
    uint8_t* bytes = nullptr;
    size_t capacity = 0;
};
Low text;
Low module;

// Room for `needed` bytes in `b`, below 4 GiB; false when none can be had.
bool ensure(Low& b, size_t needed) {
    if (needed <= b.capacity) return true;
    const size_t page = 4096;
    // Rounds up to whole pages: 5000 bytes needed maps 8192.
    const size_t grown = (needed + page - 1) / page * page;
    void* memory = mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (memory == MAP_FAILED) return false;
    // The old contents are not copied, since every put rewrites from offset 0.
    if (b.bytes != nullptr) munmap(b.bytes, b.capacity);
    b.bytes = static_cast<uint8_t*>(memory);
    b.capacity = grown;
    return true;
}

void release(Low& b) {
    if (b.bytes == nullptr) return;
    munmap(b.bytes, b.capacity);
    b.bytes = nullptr;
    b.capacity = 0;
}

}  // namespace

uint32_t LowBufferPut(std::string_view t) {
    if (!ensure(text, t.size() + 1)) return 0;
    if (!t.empty()) std::memcpy(text.bytes, t.data(), t.size());
    text.bytes[t.size()] = '\0';
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text.bytes));
}

uint32_t LowBufferPutModule(const uint8_t* data, size_t size) {
    // A zero size still maps a page, so an empty module gets a nonzero address.
    if (size > 0xFFFFFFFFu || !ensure(module, size ? size : 1)) return 0;
    if (size != 0) std::memcpy(module.bytes, data, size);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module.bytes));
}

void LowBufferRelease() {
    release(text);
    release(module);
}

}  // namespace imageload
