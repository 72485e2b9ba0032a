// MOD relatives that name themselves at offset 1080 with a signature of their own,
// written by trackers other than the Amiga's Protracker family:
//   "FLT8"  Startrekker, 8 channels: every pattern is stored as two 4-channel
//           halves one after the other (channels 1-4, then 5-8), and the order list
//           counts halves, so its entries are twice the pattern number;
//   "FEST"  His Master's Noise, 4 channels, whose sample headers hold no fine
//           tune where the others keep it;
//   "FA04", "FA06", "FA08"  Digital Tracker on the Atari Falcon, 4, 6 or 8
//           channels, with 4 more header bytes behind the signature.
// Everything else is the 31-sample MOD layout: header, patterns of 64 rows of
// 4-byte cells, then the sample data one sample after the other.
#include <cstring>

#include "engine/load/amiga.h"
#include "engine/load/formats.h"
#include "engine/records/model.h"

namespace engine {

namespace {

// Digital Tracker plays a pattern loop through before a jump or break on its row,
// and leaves a loop that would never end for the next order.
constexpr uint32_t DigitalTrackerLoops = LoopHoldsJump | EndlessLoopMovesOn;

struct Variant {
    char signature[5];
    int32_t channels;
    int32_t storedChannels;  // channels of each stored block of a pattern
    uint32_t extraHeader;    // bytes between the signature and the patterns
    uint8_t orderScale;      // order entries count blocks of this many
    uint32_t flags;          // song flags of the tracker's rules
    bool finetunes;          // the sample headers hold fine tunes
};

const Variant Variants[] = {
    {"FLT8", 8, 4, 0, 2, 0, true},
    {"FEST", 4, 4, 0, 1, 0, false},
    {"FA04", 4, 4, 4, 1, DigitalTrackerLoops, true},
    {"FA06", 6, 6, 4, 1, DigitalTrackerLoops, true},
    {"FA08", 8, 8, 4, 1, DigitalTrackerLoops, true},
};

const Variant* variantOf(const uint8_t* signature) {
    for (const Variant& v : Variants)
        if (memcmp(signature, v.signature, 4) == 0) return &v;
    return nullptr;
}

bool detectModVariant(const Source& source) {
    if (source.size < ModHeaderBytes) return false;
    uint8_t signature[4];
    for (uint32_t i = 0; i < 4; i++) signature[i] = sourcePeek(source, ModSignatureOffset + i);
    return variantOf(signature) != nullptr;
}

bool loadModVariant(Song& song, Source& source, TrackBuilder& builder) {
    ModHeader h;
    readModHeader(source, h);
    const Variant* v = variantOf(h.signature);
    if (v == nullptr || h.orderCount == 0 || h.orderCount > 128) return false;
    song.name = MakeName(h.title, sizeof h.title);
    startModSong(song, v->channels);
    song.flags |= v->flags;
    song.instrumentCount = song.sampleCount = 31;
    song.orderCount = h.orderCount;
    song.restartOrder = (h.restartOrder < 127 && h.restartOrder < song.orderCount) ? h.restartOrder : 0;
    for (int32_t i = 0; i < 128; i++) song.orders[i] = static_cast<uint8_t>(h.orders[i] / v->orderScale);
    const int32_t patterns = highestOrder(song.orders) + 1;
    song.patternCount = patterns;
    if (!AllocatePatternTables(song) || !AllocateInstruments(song)) return false;
    SourceSkip(source, v->extraHeader);
    if (!readModPatterns(source, song, builder, v->storedChannels, nullptr)) return false;
    const uint64_t patternBytes = static_cast<uint64_t>(patterns) * ModRows * v->channels * ModCellBytes;
    placeModSamples(source, song, h.samples, ModHeaderBytes + v->extraHeader + patternBytes, v->finetunes);
    return true;
}

}  // namespace

const FormatLoader ModVariantFormat = {"MOD variant", detectModVariant, loadModVariant};

}  // namespace engine
