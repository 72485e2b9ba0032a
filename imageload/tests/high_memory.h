// Memory that lies above 4 GiB on purpose, so that a pointer into it cannot pass
// a 32-bit operand unnoticed.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace testsupport {

class HighMemory {
  public:
    explicit HighMemory(size_t size) : size_(size) {
        // Walk up from 16 GiB until a free place is found.
        for (uint64_t at = static_cast<uint64_t>(1) << 34; at < (static_cast<uint64_t>(1) << 46) && data_ == nullptr;
             at += static_cast<uint64_t>(1) << 34) {
            void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == MAP_FAILED) continue;
            if (p != reinterpret_cast<void*>(at)) {  // a kernel that took the address as a hint only
                munmap(p, size);
                continue;
            }
            data_ = static_cast<uint8_t*>(p);
        }
    }
    ~HighMemory() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    HighMemory(const HighMemory&) = delete;
    HighMemory& operator=(const HighMemory&) = delete;

    uint8_t* data() const { return data_; }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(data_); }
    size_t size() const { return size_; }

  private:
    size_t size_;
    uint8_t* data_ = nullptr;
};

}  // namespace testsupport
