// Reading a module file whole, with the format pre-check on its first bytes.
#pragma once
#include <cstdint>

namespace engine {

// Reads `length` bytes (0: up to the end) at `offset` of the named file (an ANSI
// path, or UTF-16 with MusicUnicode in flags) into a new block (*buffer, *size).
// False with errorCode set.
bool ReadModuleFile(const void* name, uint32_t offset, uint32_t length, uint32_t flags, uint8_t** buffer,
                    uint32_t* size);

}  // namespace engine
