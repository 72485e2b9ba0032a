// What a file is, from its first bytes: which reader of the unpack layer opens it.
// Shared by the front (which decides whether the unpacking library is needed) and
// the library itself.
#pragma once
#include <cstddef>
#include <cstdint>

namespace unpack {

enum class Kind {
    None,     // nothing this layer opens
    Archive,  // libarchive: ZIP, 7z, RAR, LHA, tar, and gzip, bzip2, xz, lzip, zstd and compress streams
    Ancient,  // libancient: PowerPacker, XPK, MMCMP, StoneCracker, Crunch-Mania, ICE and kin
    Arc,      // ARC and Spark archives
    ArcFs,    // ArcFS archives
    Lzx,      // Amiga LZX archives
    Muse,     // Galaxy Music System: a deflated module behind a MUSE header
    Xm,       // an XM, which holds Ogg Vorbis samples when it is an OggMod (a look at the whole file tells)
};

// The kind of the file that starts with `head` (`size` bytes, the whole file or
// at least its first 4 KiB).
Kind Identify(const uint8_t* head, size_t size);

// True when an XM module holds a sample stored as an Ogg Vorbis stream (an
// OggMod). Reads only inside the `size` bytes.
bool HoldsOggSamples(const uint8_t* data, size_t size);

}  // namespace unpack
