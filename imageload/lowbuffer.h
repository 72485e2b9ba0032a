// A byte buffer below 4 GiB, so that its address fits a 32-bit gate operand.
#pragma once
#include <cstdint>
#include <string_view>

namespace imageload {

// Copies text with a closing NUL into the low buffer (grown as needed) and returns
// its 32-bit address, or 0 when no low memory can be had.
uint32_t LowBufferPut(std::string_view text);
// Releases the buffer.
void LowBufferRelease();

}  // namespace imageload
