// Fuzzes the unpack layer: any bytes as a file of any kind (a compressed stream,
// an archive, a packed module, an OggMod, ...), with everything inside unpacked
// once more, within a small limit.
#include <new>

#include "unpack/inside.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unpack::Budget budget;
    budget.limit = budget.bytesLeft = 64u << 20;
    budget.fileLimit = budget.filesLeft = 256;
    try {
        unpack::Opened opened = unpack::Open(data, size, "fuzz.bin", budget, 1);
        // What was kept fits the limit, and every file of a refused one was let go.
        uint64_t held = 0;
        for (const unpack::Found& f : opened.files) held += f.data.size();
        if (held > budget.limit || (!opened.error.empty() && !opened.files.empty())) __builtin_trap();
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
