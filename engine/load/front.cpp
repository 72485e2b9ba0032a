// The load front end: MusicLoad, format detection in its fixed order, the steps of
// building a song (unwrapping, unpacking, loading, sample decoding, finishing) and
// the play flags.
#include "engine/load/front.h"

#include <cstdlib>

#include "engine/load/file.h"
#include "engine/load/finish.h"
#include "engine/load/formats.h"
#include "engine/load/packed/packers.h"
#include "engine/load/samples.h"
#include "engine/load/umx.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "engine/records/track.h"

// Calls across the layer order that loading a song needs: the song starts at its
// top and is measured, and the play flags set the mixer up and MOD pannings.
#include "engine/mix/mixsetup.h"
#include "engine/play/sequencer.h"

namespace engine {

namespace {

// A module in memory without a length is read as if it had this many bytes.
constexpr uint32_t UnboundedSize = 0x7FFFFFFF;

// Detection order. Packed modules whose files keep a MOD signature are asked for
// before these, the other packed modules after them, and the 15-sample modules,
// which have no signature at all, last.
const FormatLoader* const Formats[] = {
    &XmFormat,
    &ModFormat,
    &MtmFormat,
    &S3mFormat,
    &ItFormat,
    // the rest of the MOD family, once none of the above has recognised the module
    &ModVariantFormat,
    &TrackModuleFormat,
};

// What a module is: the format whose loader reads it, and the packer that packed
// it (null for a module as its tracker wrote it); the MOD loader reads what a
// packer's file unpacks to.
struct Recognised {
    const FormatLoader* format;
    const ModulePacker* packer;
};

Recognised recognise(const Source& module) {
    if (const ModulePacker* packer = findModulePacker(module, true)) return Recognised{&ModFormat, packer};
    for (const FormatLoader* entry : Formats)
        if (entry->detect(module)) return Recognised{entry, nullptr};
    if (const ModulePacker* packer = findModulePacker(module, false)) return Recognised{&ModFormat, packer};
    if (SoundtrackerFormat.detect(module)) return Recognised{&SoundtrackerFormat, nullptr};
    return Recognised{nullptr, nullptr};
}

Song* LoadWith(const FormatLoader* format, const Source& module) {
    if (format == nullptr) {
        g.errorCode = ErrUnknownFormat;
        return nullptr;
    }
    Song* song = static_cast<Song*>(AllocateZeroed(sizeof(Song)));
    TrackBuilder builder{};
    if (song == nullptr || !trackBuilderOpen(builder)) {
        free(song);
        g.errorCode = ErrMemory;
        return nullptr;
    }
    Source source = module;
    const bool loaded = format->load(*song, source, builder) && checkLoadedSong(*song);
    trackBuilderFree(builder);
    if (!loaded) {
        FreeSong(song);
        g.errorCode = ErrFailed;
        return nullptr;
    }
    return song;
}

Song* BuildSong(const Source& file, bool skipSampleDecode) {
    Source module = UnwrapPackage(file);
    const Recognised what = recognise(module);
    ModOut unpacked{};
    if (what.packer != nullptr) {
        if (!unpackModule(*what.packer, module, unpacked)) {
            g.errorCode = ErrFailed;
            return nullptr;
        }
        module = sourceOpen(unpacked.data, unpacked.size);
    }
    Song* song = LoadWith(what.format, module);
    if (song != nullptr) song->packer = what.packer != nullptr ? what.packer->name : nullptr;
    if (song != nullptr && !skipSampleDecode && !DecodeSamples(*song, module)) {
        FreeSong(song);
        song = nullptr;
        g.errorCode = ErrMemory;
    }
    modOutFree(unpacked);
    if (song != nullptr && !finishSongRecords(*song)) {
        FreeSong(song);
        song = nullptr;
        g.errorCode = ErrMemory;
    }
    return song;
}

}  // namespace

bool formatPrecheck(const uint8_t* data, uint32_t size, uint32_t moduleSize) {
    // The view is marked failed when it holds only part of the module.
    const Source source = sourceChunk(sourceOpen(data, size), 0, moduleSize);
    if (isUmxPackage(source)) return true;
    return recognise(source).format != nullptr;
}

void ApplyPlayFlags(uint32_t flags) {
    g.positionResetFlag = flags & MusicPositionReset;
    g.loopSong = (flags & MusicLoop) ? 1 : 0;
    g.mixFlags = (g.mixFlags & ~(RampModes | InterpolationModes)) | (flags & (RampModes | InterpolationModes));
    if (g.outputChannels == 2) {
        // One surround mode at most; surround wins over the spread.
        g.mixFlags &= ~SurroundModes;
        if (flags & MusicSurround)
            g.mixFlags |= MusicSurround;
        else if (flags & MusicSurroundSpread)
            g.mixFlags |= MusicSurroundSpread;
    }
    Song* song = g.currentSong;
    if (song != nullptr) {
        if (song->flags & ModMode) {
            bool centred = false;
            if (flags & MusicModXmRules) {
                song->flags &= ~(NonXmMode | AmigaLimits | ModExtraRule);
                centred = true;
            } else if (flags & MusicModAmiga) {
                song->flags |= NonXmMode | AmigaLimits | ModExtraRule;
            } else {
                song->flags |= NonXmMode;
                song->flags &= ~(AmigaLimits | ModExtraRule);
            }
            setModPanning(*song, centred);
        }
        if (flags & MusicStopBack)
            song->flags |= StopOnBackJump;
        else
            song->flags &= ~StopOnBackJump;
        setBehaviours(*song);
    }
    selectMixRoutines();
    computeGain();
    buildPanTable();
    if (g.mixFlags & MusicSurround) recomputeDelays();
}

int32_t MusicLoad(uint32_t memory, const void* source, uint32_t offset, uint32_t length, uint32_t flags) {
    if (g.waveOut == nullptr && g.outputMode == OutputDevice) {
        g.errorCode = ErrNotInit;
        return 0;
    }
    if (g.currentSong != nullptr) {
        g.errorCode = ErrAlready;
        return 0;
    }
    if (source == nullptr) {
        g.errorCode = memory ? ErrParameter : ErrFileOpen;
        return 0;
    }
    uint8_t* fileBuffer = nullptr;
    Source file;
    if (memory) {
        file = sourceOpen(static_cast<const uint8_t*>(source), length ? length : UnboundedSize);
    } else {
        uint32_t size = 0;
        if (!ReadModuleFile(source, offset, length, flags, &fileBuffer, &size)) return 0;
        file = sourceOpen(fileBuffer, size);
    }
    Song* song = BuildSong(file, (flags & MusicNoSamples) != 0);
    free(fileBuffer);
    if (song == nullptr) return 0;
    if (song->name == nullptr) {
        song->name = static_cast<char*>(calloc(1, 1));
        if (song->name == nullptr) {
            FreeSong(song);
            g.errorCode = ErrMemory;
            return 0;
        }
    }
    g.currentSong = song;
    g.amplification = 50;
    g.panSeparation = 50;
    g.stereoWidthSet = 0;
    ApplyPlayFlags(flags);
    g.playPrepared = 0;
    resetSong();
    g.positionScaler = 1;
    g.songLengthBytes = 0;
    if (flags & MusicCalcLength) ScanSongLength();
    g.errorCode = ErrOk;
    return 1;
}

}  // namespace engine
