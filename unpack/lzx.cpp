// Amiga LZX archives: recognised, not yet unpacked.
#include "unpack/inside.h"

namespace unpack {

void ReadLzx(const uint8_t*, size_t, Budget&, Opened* out) {
    out->kind = "LZX archive";
    out->error = "LZX archives are not unpacked yet";
}

}  // namespace unpack
