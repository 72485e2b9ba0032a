#include "imageload/lowbuffer.h"

#include <sys/mman.h>

#include <cstring>

namespace imageload {
namespace {

char* bytes = nullptr;
size_t capacity = 0;

}  // namespace

uint32_t LowBufferPut(std::string_view text) {
    const size_t needed = text.size() + 1;
    if (needed > capacity) {
        const size_t page = 4096;
        const size_t grown = (needed + page - 1) / page * page;
        void* memory = mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (memory == MAP_FAILED) return 0;
        if (bytes != nullptr) munmap(bytes, capacity);
        bytes = static_cast<char*>(memory);
        capacity = grown;
    }
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes));
}

void LowBufferRelease() {
    if (bytes == nullptr) return;
    munmap(bytes, capacity);
    bytes = nullptr;
    capacity = 0;
}

}  // namespace imageload
