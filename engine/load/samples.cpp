// Sample decoding: 8- and 16-bit, signed, unsigned and delta data, 4-bit ADPCM and
// IT compression, mono and stereo, into signed 16-bit frames; then the guard frame
// the interpolating mixer reads after the last one, and a short fade at the end of
// a sample that does not loop.
#include "engine/load/samples.h"

#include <cstdlib>

namespace engine {

namespace {

// Frames of `sample` that the bytes after the cursor can supply.
uint32_t framesAvailable(const Source& source, const Sample& sample) {
    uint64_t bytes = sourceAvailable(source);
    if (sample.sampleFlags & Adpcm4) return bytes > 16 ? static_cast<uint32_t>((bytes - 16) * 2) : 0;
    if (sample.sampleFlags & ItCompressed) return bytes >= 0x20000000u ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes * 8);
    if (sample.sampleFlags & Bits16) return static_cast<uint32_t>((bytes + 1) / 2);
    return static_cast<uint32_t>(bytes);
}

// Decodes one channel of a sample from the cursor. Frames the data does not hold
// (a file cut short) stay 0; the declared length is kept. `decoded` receives the
// frames the data held.
int16_t* DecodeSampleChannel(Source& source, const Sample& sample, uint32_t* decoded) {
    const uint32_t length = static_cast<uint32_t>(sample.length);
    int16_t* data = static_cast<int16_t*>(calloc(length + 1, sizeof(int16_t)));
    if (data == nullptr) return nullptr;
    const uint32_t available = framesAvailable(source, sample);
    uint32_t present = length < available ? length : available;
    uint32_t flags = sample.sampleFlags;
    // The data bytes are taken as one bounded run and walked raw.
    if (flags & Adpcm4) {
        int8_t table[16];
        SourceRead(source, table, 16);
        const SourceBytes packed = SourceTake(source, present / 2 + present % 2);
        int32_t value = 0;
        for (uint32_t i = 0, k = 0; i < present; i += 2, k++) {
            const uint8_t b = k < packed.size ? packed.data[k] : 0;
            value += table[b & 0x0F];
            value = value < -128 ? -128 : (value > 127 ? 127 : value);
            data[i] = static_cast<int16_t>(value * 256);
            value += table[b >> 4];
            value = value < -128 ? -128 : (value > 127 ? 127 : value);
            data[i + 1] = static_cast<int16_t>(value * 256);  // i + 1 <= length: the guard at worst
        }
    } else if (flags & ItCompressed) {
        present = itDecompress(source, data, length, flags);
    } else if (flags & Bits16) {
        const SourceBytes bytes = SourceTake(source, 2ull * present > 0xFFFFFFFFull ? 0xFFFFFFFFu : 2 * present);
        const uint32_t whole = bytes.size / 2;
        for (uint32_t i = 0; i < whole; i++)
            data[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes.data[2 * i] | (bytes.data[2 * i + 1] << 8)));
        if (bytes.size % 2 != 0) data[whole] = bytes.data[bytes.size - 1];  // a half frame: its high byte is 0
    } else {
        const SourceBytes bytes = SourceTake(source, present);
        for (uint32_t i = 0; i < bytes.size; i++)
            data[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes.data[i] << 8));
    }
    *decoded = present;
    // The missing frames stay silent: the conversions run over the frames read.
    if (flags & Unsigned)
        for (uint32_t i = 0; i < present; i++) data[i] = static_cast<int16_t>(static_cast<uint16_t>(data[i]) + 0x8000);
    if (flags & Delta) {
        uint16_t sum = 0;
        for (uint32_t i = 0; i < present; i++) {
            sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(data[i]));
            data[i] = static_cast<int16_t>(sum);
        }
    }
    return data;
}

int32_t insideSample(int32_t frame, int32_t length) { return frame < 0 ? 0 : (frame > length ? length : frame); }

void finishChannelData(Song& song, Sample* s, int16_t* v) {
    int32_t length = s->length;
    uint32_t flags = s->sampleFlags;
    if ((flags & Loop) && (s->loopEnd == length || !(flags & SustainLoop))) {
        int32_t from;
        if (flags & PingPongLoop) {
            from = s->loopEnd - ((song.flags & NonXmMode) ? 2 : 1);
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

void sanitizeSample(Sample& s) {
    if (s.length < 0) s.length = 0;
    if (s.length > MaxSampleFrames) s.length = MaxSampleFrames;
    // Every bound inside the sample, even of a loop that is off: a voice playing
    // backwards stops at the loop start, and the start of a loop is where an
    // offset beyond the end or an Amiga sample swap begins.
    s.loopStart = insideSample(s.loopStart, s.length);
    s.loopEnd = insideSample(s.loopEnd, s.length);
    s.sustainStart = insideSample(s.sustainStart, s.length);
    s.sustainEnd = insideSample(s.sustainEnd, s.length);
    if (s.loopStart >= s.loopEnd) s.sampleFlags &= ~(Loop | PingPongLoop);
    if (s.sustainStart >= s.sustainEnd) s.sampleFlags &= ~(SustainLoop | PingPongSustain);
    if (s.volume < 0) s.volume = 0;
    if (s.volume > 64) s.volume = 64;
}

void FinishSample(Song& song, Sample* sample) {
    if (sample->length <= 0) return;
    if (sample->data != nullptr) finishChannelData(song, sample, sample->data);
    if (sample->dataRight != nullptr) finishChannelData(song, sample, sample->dataRight);
}

bool DecodeSamples(Song& song, const Source& module) {
    // Sample data never overlaps in a real module, so only one sample can run past
    // the end of a file cut short; its missing frames are kept as silence. Beyond
    // one longest sample's worth of such frames a sample keeps only what is there.
    uint32_t silenceLeft = LongestSample;
    for (int32_t i = 0; i < song.sampleCount; i++) {
        Sample& s = song.samples[i];
        if (s.length <= 0) continue;
        // Data past the file's end is missing; no tracker writes a longer sample,
        // so such a header is broken.
        if (s.dataOffset >= module.size || s.length > LongestSample) {
            if (s.length <= LongestSample) song.samplesPastEnd++;
            s.length = 0;
            sanitizeSample(s);
            continue;
        }
        Source source = sourceFrom(module, s.dataOffset);
        const uint32_t available = framesAvailable(source, s);
        const uint32_t missing =
            static_cast<uint32_t>(s.length) > available ? static_cast<uint32_t>(s.length) - available : 0;
        if (missing <= silenceLeft) {
            silenceLeft -= missing;
        } else {
            s.length = static_cast<int32_t>(available);
            sanitizeSample(s);
            if (s.length == 0) {
                song.samplesCutShort++;
                continue;
            }
        }
        uint32_t decoded = 0;
        s.data = DecodeSampleChannel(source, s, &decoded);
        if (s.data == nullptr) return false;
        bool whole = missing == 0 && decoded >= static_cast<uint32_t>(s.length);
        if (s.sampleFlags & Stereo) {
            whole = whole && sourceAvailable(source) != 0;
            if (sourceAvailable(source) != 0) {
                s.dataRight = DecodeSampleChannel(source, s, &decoded);
                if (s.dataRight == nullptr) return false;
                whole = whole && decoded >= static_cast<uint32_t>(s.length);
            }
        }
        if (!whole) song.samplesCutShort++;
        FinishSample(song, &s);
    }
    return true;
}

}  // namespace engine
