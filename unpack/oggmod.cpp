// OggMod: an XM module whose samples are stored as Ogg Vorbis streams. Each such
// sample's data is a 32-bit little-endian length (the bytes of the sample as it
// was before encoding) and then the Ogg stream. The streams are decoded here and
// the module handed on as a plain XM whose samples are 16-bit PCM: the sample
// headers get the new length, 16-bit type, and their loop points in 16-bit
// units. A sample of two channels is stored as XM stores them, the left channel's
// frames and then the right's, each delta-coded from zero.
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

#include "unpack/inside.h"
#include "unpack/xmwalk.h"

namespace unpack {

namespace {

constexpr uint8_t Bits16 = 0x10;
constexpr uint8_t TwoChannels = 0x20;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An Ogg stream in memory, for libvorbisfile's callbacks.
struct Stream {
    const uint8_t* data;
    size_t size;
    size_t at;
};

size_t readStream(void* into, size_t unit, size_t count, void* source) {
    Stream* s = static_cast<Stream*>(source);
    if (unit == 0) return 0;
    const size_t n = std::min(count, (s->size - s->at) / unit);
    std::memcpy(into, s->data + s->at, n * unit);
    s->at += n * unit;
    return n;
}
int seekStream(void* source, ogg_int64_t offset, int whence) {
    Stream* s = static_cast<Stream*>(source);
    const ogg_int64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<ogg_int64_t>(s->at)
                                                  : static_cast<ogg_int64_t>(s->size);
    const ogg_int64_t to = base + offset;
    if (to < 0 || to > static_cast<ogg_int64_t>(s->size)) return -1;
    s->at = static_cast<size_t>(to);
    return 0;
}
long tellStream(void* source) { return static_cast<long>(static_cast<Stream*>(source)->at); }

// Decodes one Ogg stream into at most `most` signed 16-bit values: the channels one
// after another. False (with `why`) when it does not decode.
bool decode(const uint8_t* data, size_t size, size_t most, Budget& budget, std::vector<int16_t>* values, int* channels,
            std::string* why) {
    Stream stream{data, size, 0};
    OggVorbis_File file;
    const ov_callbacks callbacks{readStream, seekStream, nullptr, tellStream};
    if (ov_open_callbacks(&stream, &file, nullptr, 0, callbacks) != 0) {
        *why = "its Ogg Vorbis stream does not open";
        return false;
    }
    const vorbis_info* info = ov_info(&file, -1);
    *channels = info != nullptr ? info->channels : 0;
    if (*channels < 1 || *channels > 2) {
        ov_clear(&file);
        *why = "its Ogg Vorbis stream has " + std::to_string(*channels) + " channels";
        return false;
    }
    std::vector<int16_t> interleaved;
    char block[8192];
    int section = 0;
    bool ok = true;
    while (interleaved.size() < most) {
        const long got = ov_read(&file, block, sizeof block, 0, 2, 1, &section);
        if (got == OV_HOLE) continue;  // a gap in the stream: decoding goes on after it
        if (got < 0) {
            *why = "its Ogg Vorbis stream is damaged";
            ok = false;
            break;
        }
        if (got == 0) break;
        const size_t n = static_cast<size_t>(got) / 2;
        if (!budget.take(n * 2)) {
            ok = false;
            break;
        }
        const size_t before = interleaved.size();
        interleaved.resize(before + n);
        std::memcpy(interleaved.data() + before, block, n * 2);
    }
    ov_clear(&file);
    budget.give(interleaved.size() * 2);
    if (!ok) return false;
    if (interleaved.size() > most) interleaved.resize(most);
    if (*channels == 2) {
        const size_t frames = interleaved.size() / 2;
        values->resize(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            (*values)[i] = interleaved[2 * i];
            (*values)[frames + i] = interleaved[2 * i + 1];
        }
    } else {
        *values = std::move(interleaved);
    }
    return true;
}

}  // namespace

void ReadOggMod(const uint8_t* data, size_t size, const std::string& name, Budget& budget, Opened* out) {
    out->kind = "OggMod";
    XmLayout layout;
    if (!WalkXm(data, size, &layout)) {
        out->error = "its XM structure is damaged";
        return;
    }
    // The new data of each sample: its PCM, or its bytes as they are.
    struct NewSample {
        std::vector<uint8_t> bytes;
        bool decoded = false;
        uint32_t loopStart = 0, loopLength = 0;
        uint8_t type = 0;
    };
    std::vector<NewSample> samples(layout.samples.size());
    uint64_t grown = 0;
    for (size_t i = 0; i < layout.samples.size(); ++i) {
        const XmSampleAt& at = layout.samples[i];
        if (!at.ogg) continue;
        const uint8_t* header = data + at.header;
        const uint8_t type = header[14];
        const uint32_t pcmBytes = le32(data + at.data);
        const size_t most = (type & Bits16) ? pcmBytes / 2 : pcmBytes;
        std::vector<int16_t> values;
        int channels = 1;
        std::string why;
        if (!decode(data + at.data + 4, at.length - 4, most, budget, &values, &channels, &why)) {
            if (!budget.exceeded) out->error = "sample " + std::to_string(i + 1) + ": " + why;
            return;
        }
        NewSample& s = samples[i];
        s.decoded = true;
        s.type =
            static_cast<uint8_t>((type & ~0x30) | Bits16 | ((type & TwoChannels) || channels == 2 ? TwoChannels : 0));
        // 8-bit loop points count bytes that are now two each.
        const uint64_t scale = (type & Bits16) ? 1 : 2;
        s.loopStart = static_cast<uint32_t>(std::min<uint64_t>(le32(header + 4) * scale, 0xFFFFFFFEu));
        s.loopLength = static_cast<uint32_t>(std::min<uint64_t>(le32(header + 8) * scale, 0xFFFFFFFEu));
        // Delta-coded 16-bit values, each channel from zero.
        const size_t half = (s.type & TwoChannels) ? values.size() / 2 : values.size();
        if (!budget.take(values.size() * 2)) return;
        s.bytes.resize(values.size() * 2);
        int16_t previous = 0;
        for (size_t k = 0; k < values.size(); ++k) {
            if (k == half) previous = 0;
            const uint16_t delta = static_cast<uint16_t>(values[k] - previous);
            previous = values[k];
            s.bytes[2 * k] = static_cast<uint8_t>(delta);
            s.bytes[2 * k + 1] = static_cast<uint8_t>(delta >> 8);
        }
        grown += s.bytes.size();
    }
    Output module(budget);
    if (!module.reserve(size + static_cast<size_t>(grown))) {
        for (NewSample& s : samples) budget.give(s.bytes.size());
        return;
    }
    // Copy the module, putting each decoded sample in place of its stream; then
    // mend the headers, which all come before their data.
    // Where each header lands: after every replaced sample whose data ends before it.
    std::vector<size_t> headerAt(layout.samples.size());
    int64_t shift = 0;
    for (size_t i = 0, j = 0; i < layout.samples.size(); ++i) {
        const size_t header = layout.samples[i].header;
        for (; j < layout.samples.size() && layout.samples[j].data + layout.samples[j].length <= header; ++j)
            if (samples[j].decoded)
                shift += static_cast<int64_t>(samples[j].bytes.size()) - static_cast<int64_t>(layout.samples[j].length);
        headerAt[i] = static_cast<size_t>(static_cast<int64_t>(header) + shift);
    }
    size_t from = 0;
    for (size_t i = 0; i < layout.samples.size(); ++i) {
        const XmSampleAt& at = layout.samples[i];
        if (!samples[i].decoded) continue;
        module.put(data + from, at.data - from);
        module.put(samples[i].bytes.data(), samples[i].bytes.size());
        from = at.data + at.length;
    }
    module.put(data + from, size - from);
    for (size_t i = 0; i < layout.samples.size(); ++i) {
        if (!samples[i].decoded) continue;
        uint8_t* header = module.data() + headerAt[i];
        putLe32(header, static_cast<uint32_t>(samples[i].bytes.size()));
        putLe32(header + 4, samples[i].loopStart);
        putLe32(header + 8, samples[i].loopLength);
        header[14] = samples[i].type;
        header[17] = 0;  // no packing
        budget.give(samples[i].bytes.size());
    }
    std::string inner = WithoutPackedExtension(name);
    const size_t dot = inner.find_last_of('.');
    if (dot != std::string::npos && inner.compare(dot, std::string::npos, ".oxm") == 0) inner.replace(dot, 4, ".xm");
    out->files.push_back({inner, module.release()});
}

}  // namespace unpack
