// Byte buffers below 4 GiB, so that their addresses fit a 32-bit gate operand: one
// for text (a path) and one for a module handed over in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace imageload {

// Copies text with a closing NUL into the low text buffer (grown as needed) and
// returns its 32-bit address, or 0 when no low memory can be had.
uint32_t LowBufferPut(std::string_view text);
// Copies `size` bytes into the low module buffer (replacing what it held) and
// returns its 32-bit address, or 0 when no low memory can be had.
uint32_t LowBufferPutModule(const uint8_t* data, size_t size);
// Releases both buffers.
void LowBufferRelease();

}  // namespace imageload
