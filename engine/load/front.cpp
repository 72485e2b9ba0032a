// The load front end: MusicLoad, reading the module file, format detection,
// sample decoding, finishing the song and applying the play flags.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "engine/internal.h"
#include "engine/load/formats.h"
#include "engine/load/load.h"
#include "engine/load/track.h"

namespace engine {

namespace {

constexpr uint32_t PrecheckSize = 1500;
constexpr uint32_t UnboundedSize = 0x7FFFFFFF;
constexpr uint8_t UmxTag[4] = {0xC1, 0x83, 0x2A, 0x9E};

// Detection order.
const FormatLoader* const Formats[] = {&XmFormat, &ModFormat, &MtmFormat, &S3mFormat, &ItFormat};

// Converts a NUL-terminated UTF-16 name to a new NUL-terminated UTF-8 string.
char* utf16ToUtf8(const uint16_t* name) {
    size_t units = 0;
    while (name[units] != 0) units++;
    char* out = static_cast<char*>(malloc(units * 3 + 1));
    if (out == nullptr) return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < units; i++) {
        uint32_t cp = name[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // unpaired surrogate
        }
        if (cp < 0x80) {
            out[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (cp >> 6));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (cp >> 12));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (cp >> 18));
            out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    out[n] = 0;
    return out;
}

// Reads the module file into a new block (*buffer, *size). False with errorCode set.
bool ReadModuleFile(const void* name, uint32_t offset, uint32_t length, uint32_t flags, uint8_t** buffer,
                    uint32_t* size) {
    FILE* file = nullptr;
    if (flags & MusicUnicode) {
        char* path = utf16ToUtf8(static_cast<const uint16_t*>(name));
        if (path == nullptr) {
            g.errorCode = ErrMemory;
            return false;
        }
        file = fopen(path, "rb");
        free(path);
    } else {
        file = fopen(static_cast<const char*>(name), "rb");
    }
    struct stat info;
    if (file != nullptr && (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))) {
        fclose(file);  // a folder or a device is no module file
        file = nullptr;
    }
    if (file == nullptr) {
        g.errorCode = ErrFileOpen;
        return false;
    }
    long end = -1;
    if (fseek(file, 0, SEEK_END) == 0) end = ftell(file);
    if (end < 0) {
        fclose(file);
        g.errorCode = ErrFileOpen;
        return false;
    }
    uint64_t fileLength = static_cast<uint64_t>(end);
    if (offset > fileLength) {
        fclose(file);
        g.errorCode = ErrParameter;
        return false;
    }
    uint64_t available = fileLength - offset;
    if (length != 0) {
        if (available < length) {
            fclose(file);
            g.errorCode = ErrParameter;
            return false;
        }
        available = length;
    }
    if (available > UnboundedSize) {
        fclose(file);
        g.errorCode = ErrMemory;
        return false;
    }
    uint32_t total = static_cast<uint32_t>(available);
    uint8_t* data = static_cast<uint8_t*>(malloc(total ? total : 1));
    if (data == nullptr) {
        fclose(file);
        g.errorCode = ErrMemory;
        return false;
    }
    bool ok = fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
    uint32_t done = 0;
    if (ok && total > PrecheckSize) {
        ok = fread(data, 1, PrecheckSize, file) == PrecheckSize;
        if (ok && !FormatPrecheck(data, PrecheckSize)) {
            fclose(file);
            free(data);
            g.errorCode = ErrUnknownFormat;
            return false;
        }
        done = PrecheckSize;
    }
    if (ok && total > done) ok = fread(data + done, 1, total - done, file) == total - done;
    fclose(file);
    if (!ok) {
        free(data);
        g.errorCode = ErrFileOpen;
        return false;
    }
    *buffer = data;
    *size = total;
    return true;
}

// Keeps every sample's frame counts and loops inside its data, whatever the file said.
void sanitizeSample(Sample& s) {
    if (s.length < 0) s.length = 0;
    if (s.loopEnd > s.length) s.loopEnd = s.length;
    if (s.loopEnd < 0) s.loopEnd = 0;
    if (s.loopStart < 0) s.loopStart = 0;
    if (s.loopStart >= s.loopEnd) s.sampleFlags &= ~(Loop | PingPongLoop);
    if (s.sustainEnd > s.length) s.sustainEnd = s.length;
    if (s.sustainEnd < 0) s.sustainEnd = 0;
    if (s.sustainStart < 0) s.sustainStart = 0;
    if (s.sustainStart >= s.sustainEnd) s.sampleFlags &= ~(SustainLoop | PingPongSustain);
    if (s.volume < 0) s.volume = 0;
    if (s.volume > 64) s.volume = 64;
}

// Checks what the playback parts rely on; false turns the load into a failure.
bool songIsSane(Song* song) {
    if (song->channelCount < 1 || song->channelCount > 0xFFFF) return false;
    if (song->orderCount < 1 || song->orderCount > 256) return false;
    if (song->patternCount < 1 || song->trackCount < 1) return false;
    if (!song->trackIndex || !song->patternRows || !song->tracks) return false;
    if (!song->instruments || !song->samples) return false;
    for (int32_t t = 0; t < song->trackCount; t++)
        if (song->tracks[t] == nullptr) return false;
    if (song->restartOrder < 0 || song->restartOrder >= song->orderCount) song->restartOrder = 0;
    return true;
}

void limitEnvelope(Envelope& env, uint16_t limit) {
    for (EnvelopePoint& point : env.points)
        if (point.value > limit) point.value = limit;
    env.points[0].tick = 0;
}

Song* DetectAndLoad(const Source& module) {
    Song* song = static_cast<Song*>(AllocateZeroed(sizeof(Song)));
    if (song == nullptr || !TrackScratchOpen()) {
        free(song);
        g.errorCode = ErrMemory;
        return nullptr;
    }
    const FormatLoader* format = nullptr;
    for (const FormatLoader* entry : Formats) {
        if (entry->detect(module)) {
            format = entry;
            break;
        }
    }
    bool loaded = false;
    if (format != nullptr) {
        Source source = module;
        loaded = format->load(*song, source) && songIsSane(song);
    }
    TrackScratchClose();
    if (!loaded) {
        FreeSong(song);
        g.errorCode = format == nullptr ? ErrUnknownFormat : ErrFailed;
        return nullptr;
    }
    for (int32_t i = 0; i < song->instrumentCount; i++) {
        Instrument& ins = song->instruments[i];
        limitEnvelope(ins.volumeEnvelope, 64);
        limitEnvelope(ins.panEnvelope, 64);
        limitEnvelope(ins.pitchEnvelope, 0x800);
        if (ins.volumeEnvelope.pointCount > 25) ins.volumeEnvelope.pointCount = 25;
        if (ins.panEnvelope.pointCount > 25) ins.panEnvelope.pointCount = 25;
        if (ins.pitchEnvelope.pointCount > 25) ins.pitchEnvelope.pointCount = 25;
    }
    for (int32_t i = 0; i < song->sampleCount; i++) sanitizeSample(song->samples[i]);
    return song;
}

// Frames of `sample` that the bytes after the cursor can supply.
uint32_t framesAvailable(const Source& source, const Sample& sample) {
    uint64_t bytes = SourceAvailable(source);
    if (sample.sampleFlags & Adpcm4) return bytes > 16 ? static_cast<uint32_t>((bytes - 16) * 2) : 0;
    if (sample.sampleFlags & ItCompressed) return bytes >= 0x20000000u ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes * 8);
    if (sample.sampleFlags & Bits16) return static_cast<uint32_t>((bytes + 1) / 2);
    return static_cast<uint32_t>(bytes);
}

int16_t* DecodeSampleChannel(Source& source, const Sample& sample) {
    uint32_t length = static_cast<uint32_t>(sample.length);
    int16_t* data = static_cast<int16_t*>(calloc(length + 1, sizeof(int16_t)));
    if (data == nullptr) return nullptr;
    uint32_t flags = sample.sampleFlags;
    if (flags & Adpcm4) {
        int8_t table[16];
        SourceRead(source, table, 16);
        int32_t value = 0;
        for (uint32_t i = 0; i < length; i += 2) {
            uint8_t packed = SourceReadByte(source);
            value += table[packed & 0x0F];
            value = value < -128 ? -128 : (value > 127 ? 127 : value);
            data[i] = static_cast<int16_t>(value * 256);
            value += table[packed >> 4];
            value = value < -128 ? -128 : (value > 127 ? 127 : value);
            data[i + 1] = static_cast<int16_t>(value * 256);  // i + 1 <= length: the guard at worst
        }
    } else if (flags & ItCompressed) {
        ItDecompress(source, data, length, flags);
    } else if (flags & Bits16) {
        for (uint32_t i = 0; i < length; i++) {
            uint8_t b[2];
            SourceRead(source, b, 2);
            data[i] = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
        }
    } else {
        for (uint32_t i = 0; i < length; i++) data[i] = static_cast<int16_t>(static_cast<uint16_t>(SourceReadByte(source) << 8));
    }
    if (flags & Unsigned)
        for (uint32_t i = 0; i < length; i++) data[i] = static_cast<int16_t>(static_cast<uint16_t>(data[i]) + 0x8000);
    if (flags & Delta) {
        uint16_t sum = 0;
        for (uint32_t i = 0; i < length; i++) {
            sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(data[i]));
            data[i] = static_cast<int16_t>(sum);
        }
    }
    return data;
}

void finishChannelData(Song* song, Sample* s, int16_t* v) {
    int32_t length = s->length;
    uint32_t flags = s->sampleFlags;
    if ((flags & Loop) && (s->loopEnd == length || !(flags & SustainLoop))) {
        int32_t from;
        if (flags & PingPongLoop) {
            from = s->loopEnd - ((song->flags & NonXmMode) ? 2 : 1);
            if (from < 0) from = 0;
        } else {
            from = s->loopStart % s->loopEnd;
        }
        v[s->loopEnd] = v[from];
        return;
    }
    if ((flags & SustainLoop) && s->sustainEnd == length) {
        v[length] = v[(flags & PingPongSustain) ? length - 1 : s->sustainStart];
        return;
    }
    v[length] = 0;
    if (flags & Loop) return;
    int32_t n = v[length - 1] / 512;
    if (n < 0) n = -n;
    if (n > 1 && n < length)
        for (int32_t i = 1; i < n; i++) v[length - i] = static_cast<int16_t>(v[length - i] * i / n);
}

}  // namespace

char* MakeName(const uint8_t* bytes, uint32_t n) {
    uint32_t start = 0, end = n;
    while (start < end && bytes[start] <= 0x20) start++;
    while (end > start && bytes[end - 1] <= 0x20) end--;
    if (start == end) return nullptr;
    char* name = static_cast<char*>(malloc(end - start + 1));
    if (name == nullptr) return nullptr;
    for (uint32_t i = start; i < end; i++) name[i - start] = bytes[i] < 0x20 ? ' ' : static_cast<char>(bytes[i]);
    name[end - start] = 0;
    return name;
}

void FinishSample(Song* song, Sample* sample) {
    if (sample->length <= 0) return;
    if (sample->data != nullptr) finishChannelData(song, sample, sample->data);
    if (sample->dataRight != nullptr) finishChannelData(song, sample, sample->dataRight);
}

bool DecodeSamples(Song* song, const Source& module) {
    for (int32_t i = 0; i < song->sampleCount; i++) {
        Sample& s = song->samples[i];
        if (s.length <= 0) continue;
        if (s.dataOffset >= module.size) {
            s.length = 0;
            sanitizeSample(s);
            continue;
        }
        Source source = SourceFrom(module, s.dataOffset);
        // Never more frames than the data can hold: a header may claim gigabytes.
        uint32_t available = framesAvailable(source, s);
        if (static_cast<uint32_t>(s.length) > available) {
            s.length = static_cast<int32_t>(available);
            sanitizeSample(s);
            if (s.length == 0) continue;
        }
        s.data = DecodeSampleChannel(source, s);
        if (s.data == nullptr) return false;
        if ((s.sampleFlags & Stereo) && SourceAvailable(source) != 0) {
            s.dataRight = DecodeSampleChannel(source, s);
            if (s.dataRight == nullptr) return false;
        }
        FinishSample(song, &s);
    }
    return true;
}

void BuildFilterTables(Song* song) {
    const float cutoffScale = 0.001217f;
    const float dampingScale = -0.031143074855f;
    float rate = static_cast<float>(g.outputRate);
    bool extended = (song->flags & ExtendedFilterRange) != 0;
    for (int i = 0; i < 128; i++) {
        song->filterDampingTable[i] = powf(2.0f, dampingScale * static_cast<float>(i));
        float cutoff = rate * cutoffScale * powf(2.0f, -static_cast<float>(i) / (extended ? 20.0f : 24.0f));
        if (extended && cutoff < 0.5f) cutoff = 0.5f;
        song->filterCutoffTable[i] = cutoff;
    }
}

bool FinishSongRecords(Song* song) {
    song->channels = static_cast<Channel*>(calloc(song->channelCount, sizeof(Channel)));
    if (song->flags & InstrumentMode)
        song->backgroundChannels = static_cast<Channel*>(calloc(BackgroundVoiceCount, sizeof(Channel)));
    uint32_t volumes = static_cast<uint32_t>(song->channelCount + song->instrumentCount);
    song->userVolume = static_cast<uint8_t*>(malloc(volumes ? volumes : 1));
    if (!song->channels || !song->userVolume || ((song->flags & InstrumentMode) && !song->backgroundChannels))
        return false;
    memset(song->userVolume, 100, volumes);
    if (song->flags & ItMode) BuildFilterTables(song);
    return true;
}

Source UnwrapPackage(const Source& package) {
    Source source = package;
    if (source.size < 20 || memcmp(source.data, UmxTag, 4) != 0) return package;
    source.pos = 4;
    uint32_t version = SourceReadLe32(source);
    source.pos = 12;
    uint32_t names = SourceReadLe32(source);
    uint64_t p = SourceReadLe32(source);
    for (uint32_t i = 0; i < names; i++) {
        if (p >= source.size) return package;
        uint64_t length = 0;
        if (version < 64) {
            while (p + length < source.size && source.data[p + length] != 0) length++;
        } else {
            length = source.data[p];
        }
        p += length + 5;
    }
    p += version >= 62 ? 7 : 3;
    while (p < source.size && (source.data[p] & 0x80)) p++;
    p += 1;
    if (p >= source.size) return package;  // nothing left: the package stays as it is
    return SourceFrom(package, p);
}

bool FormatPrecheck(const uint8_t* data, uint32_t size) {
    if (size >= 4 && memcmp(data, UmxTag, 4) == 0) return true;
    const Source source = SourceOpen(data, size);
    for (const FormatLoader* entry : Formats)
        if (entry->detect(source)) return true;
    return false;
}

namespace {

Song* BuildSong(const Source& file, bool skipSampleDecode) {
    const Source module = UnwrapPackage(file);
    Song* song = DetectAndLoad(module);
    if (song != nullptr && !skipSampleDecode && !DecodeSamples(song, module)) {
        FreeSong(song);
        song = nullptr;
        g.errorCode = ErrMemory;
    }
    if (song != nullptr && !FinishSongRecords(song)) {
        FreeSong(song);
        song = nullptr;
        g.errorCode = ErrMemory;
    }
    return song;
}

}  // namespace

void ApplyPlayFlags(uint32_t flags) {
    g.positionResetFlag = flags & MusicPositionReset;
    g.loopSong = (flags & MusicLoop) ? 1 : 0;
    g.mixFlags = (g.mixFlags & ~0x4003u) | (flags & MusicNoInterpolation ? 0x4000u : 0) | (flags & MusicRamp ? 0x1u : 0) |
                 (flags & MusicSensitiveRamp ? 0x2u : 0);
    if (g.outputChannels == 2) {
        g.mixFlags &= ~0x600u;
        if (flags & MusicSurround) g.mixFlags |= 0x200;
        else if (flags & MusicSurroundSpread) g.mixFlags |= 0x400;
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
            int32_t samples = song->instrumentCount < song->sampleCount ? song->instrumentCount : song->sampleCount;
            for (int32_t i = 0; i < samples; i++) song->samples[i].pan = centred ? 0x80 : -1;
            for (int32_t c = 0; c < song->channelCount; c++) {
                int32_t pan = centred ? 0x80 : ((c % 4 == 0 || c % 4 == 3) ? 0x40 : 0xC0);
                if (c < 64) song->channelPan[c] = static_cast<uint8_t>(pan);
                if (song->channels != nullptr) song->channels[c].pan = pan;
            }
        }
        if (flags & MusicStopBack) song->flags |= StopOnBackJump;
        else song->flags &= ~StopOnBackJump;
    }
    selectMixRoutines();
    computeGain();
    buildPanTable();
    if (g.mixFlags & 0x200) recomputeDelays();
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
        file = SourceOpen(static_cast<const uint8_t*>(source), length ? length : UnboundedSize);
    } else {
        uint32_t size = 0;
        if (!ReadModuleFile(source, offset, length, flags, &fileBuffer, &size)) return 0;
        file = SourceOpen(fileBuffer, size);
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
