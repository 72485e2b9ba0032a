// Format detectors, in the order the front end tries them.
#include <cstring>

#include "engine/load/load.h"

namespace engine {

namespace {

// Accepts 0x30..0x3F, and callers take the low nibble as the value: '8' gives 8.
bool isDigit(uint8_t b) { return b >= 0x30 && b <= 0x3F; }

}  // namespace

int32_t ModSignatureChannels(const uint8_t* s) {
    // M?K? with bytes 0x20..0x2F in positions 1 and 3 means 4 channels.
    if (s[0] == 'M' && s[2] == 'K' && s[1] >= 0x20 && s[1] <= 0x2F && s[3] >= 0x20 && s[3] <= 0x2F) return 4;
    if (memcmp(s, "N.T.", 4) == 0 || memcmp(s, "NSMS", 4) == 0 || memcmp(s, "FLT4", 4) == 0) return 4;
    if (memcmp(s, "CD61", 4) == 0) return 6;
    if (memcmp(s, "CD81", 4) == 0) return 8;
    if (memcmp(s, "TDZ", 3) == 0 && isDigit(s[3])) return s[3] & 0x0F;
    if (isDigit(s[0]) && memcmp(s + 1, "CHN", 3) == 0) return s[0] & 0x0F;
    // Two-digit xyCH, with the first digit 0..3: 16CH gives 16. A count of 0, as from 0CHN, makes
    // DetectMod reject the file.
    if (s[0] >= 0x30 && s[0] <= 0x33 && isDigit(s[1]) && s[2] == 'C' && s[3] == 'H')
        return (s[0] & 0x0F) * 10 + (s[1] & 0x0F);
    return 0;
}

bool DetectXm(const Source& source) { return SourceMatches(source, 0, "Extended Module: "); }

bool DetectMod(const Source& source) {
    // The whole 1084-byte header must be present, so the four signature peeks are in range.
    if (source.size < 1084) return false;
    uint8_t signature[4] = {SourcePeek(source, 1080), SourcePeek(source, 1081), SourcePeek(source, 1082), SourcePeek(source, 1083)};
    return ModSignatureChannels(signature) > 0;
}

bool DetectMtm(const Source& source) { return SourceMatches(source, 0, "MTM"); }

bool DetectS3m(const Source& source) {
    if (!SourceMatches(source, 44, "SCRM")) return false;
    // At least one of the 32 channel bytes from offset 64 must be below 16.
    for (uint32_t c = 0; c < 32; c++)
        if (SourcePeek(source, 64 + c) < 16) return true;
    return false;
}

bool DetectIt(const Source& source) { return SourceMatches(source, 0, "IMPM"); }

}  // namespace engine
