// IT sample decompressor (the 2.14 scheme and its 2.15 variant with a second
// integration). Reads the compressed blocks at the reader's cursor; writes exactly
// `length` values and never reads past a block or the module, whatever the bits say.
#include <cstring>

#include "engine/load/samples.h"

namespace engine {

namespace {

// Bits of one block, least significant bit first; bits beyond the block read as 0.
struct BitReader {
    const uint8_t* data;
    uint32_t size;  // bytes
    uint32_t bit;   // next bit

    uint32_t read(uint32_t width) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < width; i++) {
            uint32_t byte = bit >> 3;
            if (byte < size) value |= static_cast<uint32_t>((data[byte] >> (bit & 7)) & 1) << i;
            bit++;
        }
        return value;
    }
};

}  // namespace

uint32_t itDecompress(Source& source, int16_t* out, uint32_t length, uint32_t sampleFlags) {
    const bool wide = (sampleFlags & Bits16) != 0;
    const bool twice = (sampleFlags & ItCompressed215) != 0;
    const uint32_t startWidth = wide ? 17 : 9;
    const uint32_t blockValues = wide ? 0x4000 : 0x8000;
    uint32_t done = 0;
    bool valid = true;
    while (valid && done < length) {
        uint32_t blockSize = sourceReadLe16(source);
        uint32_t available = sourceAvailable(source);
        if (blockSize > available) blockSize = available;
        if (blockSize == 0) break;
        BitReader bits{source.data + source.pos, blockSize, 0};
        uint32_t count = length - done < blockValues ? length - done : blockValues;
        uint32_t width = startWidth;
        uint16_t first = 0, second = 0;
        uint32_t made = 0;
        while (made < count) {
            if (width == 0 || width > startWidth) {
                valid = false;
                break;
            }
            uint32_t v = bits.read(width);
            if (width < 7) {
                if (v == (1u << (width - 1))) {
                    uint32_t next = bits.read(wide ? 4 : 3) + 1;
                    width = next >= width ? next + 1 : next;
                    continue;
                }
            } else if (width < startWidth) {
                // 8-bit: widths 7 and 8; 16-bit: widths 7..16.
                uint32_t border = wide ? (0xFFFFu >> (17 - width)) - 8 : (0xFFu >> (9 - width)) - 4;
                uint32_t range = wide ? 16 : 8;
                if (v > border && v <= border + range) {
                    uint32_t next = v - border;
                    width = next >= width ? next + 1 : next;
                    continue;
                }
            } else {  // width == startWidth
                if (v & (1u << (startWidth - 1))) {
                    width = (v + 1) & 0xFF;
                    continue;
                }
            }
            // A value: a signed delta.
            int32_t delta;
            uint32_t valueBits = wide ? 16 : 8;
            if (width < valueBits) {
                uint32_t shift = 32 - width;
                delta = static_cast<int32_t>(v << shift) >> shift;
            } else {
                delta = wide ? static_cast<int16_t>(static_cast<uint16_t>(v))
                             : static_cast<int8_t>(static_cast<uint8_t>(v));
            }
            if (!wide) delta *= 256;
            first = static_cast<uint16_t>(first + static_cast<uint16_t>(delta));
            if (twice) second = static_cast<uint16_t>(second + first);
            out[done + made] = static_cast<int16_t>(twice ? second : first);
            made++;
        }
        done += made;
        SourceSkip(source, blockSize);
    }
    if (done < length) memset(out + done, 0, static_cast<size_t>(length - done) * sizeof(int16_t));
    return done;
}

}  // namespace engine
