// MOD loader: the Amiga module family of 15 or 31 samples, named by the signature
// at offset 1080 ("M.K.", "8CHN", "FLT4", ...).
//
// After the header come the patterns (64 rows of 4-byte cells per channel, in
// pattern order) and then every sample's data, in sample order. Numbers are
// big-endian; lengths count 2-byte words.
#include <cstdlib>
#include <cstring>

#include "engine/load/amiga.h"
#include "engine/load/cells.h"
#include "engine/load/formats.h"
#include "engine/records/model.h"

namespace engine {

namespace {

bool isDigit(uint8_t b) { return b >= 0x30 && b <= 0x3F; }

// Channels given by a MOD signature (0 = not a MOD signature).
int32_t signatureChannels(const uint8_t* s) {
    if (s[0] == 'M' && s[2] == 'K' && s[1] >= 0x20 && s[1] <= 0x2F && s[3] >= 0x20 && s[3] <= 0x2F) return 4;
    if (memcmp(s, "N.T.", 4) == 0 || memcmp(s, "NSMS", 4) == 0 || memcmp(s, "FLT4", 4) == 0) return 4;
    if (memcmp(s, "CD61", 4) == 0) return 6;
    if (memcmp(s, "CD81", 4) == 0) return 8;
    if (memcmp(s, "TDZ", 3) == 0 && isDigit(s[3])) return s[3] & 0x0F;
    if (isDigit(s[0]) && memcmp(s + 1, "CHN", 3) == 0) return s[0] & 0x0F;
    if (s[0] >= 0x30 && s[0] <= 0x33 && isDigit(s[1]) && s[2] == 'C' && s[3] == 'H')
        return (s[0] & 0x0F) * 10 + (s[1] & 0x0F);
    return 0;
}

// Bytes of a module of this header with `channels` channels and every sample whole.
uint64_t moduleBytes(const ModHeader& h, int32_t patterns, int32_t channels) {
    uint64_t total = ModHeaderBytes + static_cast<uint64_t>(patterns) * ModRows * channels * ModCellBytes;
    for (const ModSampleHeader& s : h.samples) total += static_cast<uint64_t>(s.length) * 2;
    return total;
}

// Mod's Grave wrote 8-channel modules under "M.K.": such a file is as long as an
// 8-channel module of its header exactly, and not as long as a 4-channel one. The
// tracker wrote no restart position, and every sample at full volume without fine
// tune; a header that says otherwise is a 4-channel module's.
bool eightChannelsUnderMK(const Source& source, const ModHeader& h, int32_t patterns) {
    if (memcmp(h.signature, "M.K.", 4) != 0 || h.restartOrder != 0) return false;
    for (const ModSampleHeader& s : h.samples)
        if (s.length > 1 && (s.finetune != 0 || s.volume != 64)) return false;
    return source.size == moduleBytes(h, patterns, 8) && source.size != moduleBytes(h, patterns, 4);
}

// NoiseTracker knew no tempo command: its Fxx set the speed whatever the value, and
// songs written with it may slow down with F20 or F40. Its modules say "M.K.",
// keep the restart position where Protracker writes 127, use no fine tune, mark
// an unused sample with a loop of one word, and hold only the commands it knew
// (0 to 6, A to F, and of the extended ones only the filter).
bool writtenByNoiseTracker(const Source& source, const ModHeader& h, int32_t patterns) {
    if (memcmp(h.signature, "M.K.", 4) != 0 || h.restartOrder >= 127) return false;
    for (const ModSampleHeader& s : h.samples) {
        if ((s.finetune & 0x0F) != 0) return false;
        if (s.length == 0 && s.loopLength != 1) return false;
    }
    const uint64_t end = ModHeaderBytes + static_cast<uint64_t>(patterns) * ModRows * 4 * ModCellBytes;
    for (uint64_t at = ModHeaderBytes; at < end && at < source.size; at += ModCellBytes) {
        const uint8_t command = sourcePeek(source, at + 2) & 0x0F, param = sourcePeek(source, at + 3);
        if ((command >= 7 && command <= 9) || (command == 0x0E && (param >> 4) != 0)) return false;
    }
    return true;
}

bool detectMod(const Source& source) {
    if (source.size < ModHeaderBytes) return false;
    uint8_t signature[4];
    for (uint32_t i = 0; i < 4; i++) signature[i] = sourcePeek(source, ModSignatureOffset + i);
    return signatureChannels(signature) > 0;
}

bool loadMod(Song& song, Source& source, TrackBuilder& builder) {
    ModHeader h;
    readModHeader(source, h);
    song.name = MakeName(h.title, sizeof h.title);
    int32_t channels = signatureChannels(h.signature);
    bool oldLayout = memcmp(h.signature, "N.T.", 4) == 0;
    if (channels == 0 || h.orderCount == 0 || h.orderCount > 128) return false;
    const int32_t patterns = highestOrder(h.orders) + 1;
    if (eightChannelsUnderMK(source, h, patterns)) channels = 8;

    startModSong(song, channels);
    if (channels == 4 && writtenByNoiseTracker(source, h, patterns)) song.flags |= NoiseTracker;
    song.instrumentCount = song.sampleCount = oldLayout ? 15 : 31;
    song.orderCount = h.orderCount;
    song.restartOrder = (h.restartOrder < 127 && h.restartOrder < song.orderCount) ? h.restartOrder : 0;
    memcpy(song.orders, h.orders, sizeof h.orders);
    song.patternCount = patterns;
    if (!AllocatePatternTables(song) || !AllocateInstruments(song)) return false;
    if (!readModPatterns(source, song, builder, channels, nullptr)) return false;
    // His Master's Noise writes "M&K!" and keeps no fine tune in the sample headers.
    const bool finetunes = memcmp(h.signature, "M&K!", 4) != 0;
    placeModSamples(source, song, h.samples,
                    ModHeaderBytes + static_cast<uint64_t>(patterns) * ModRows * channels * ModCellBytes, finetunes);
    return true;
}

}  // namespace

const FormatLoader ModFormat = {"MOD", detectMod, loadMod};

}  // namespace engine
