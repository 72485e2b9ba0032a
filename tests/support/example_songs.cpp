// Small playable songs of every format (see example_songs.h).
#include "tests/support/example_songs.h"

#include <cmath>

#include "tests/support/it_writer.h"
#include "tests/support/s3m_writer.h"
#include "tests/support/xm_writer.h"

namespace testsupport {

namespace {

// A square wave of `frames` 8-bit frames, signed.
Bytes square8(int frames, int period, int8_t level) {
    // The byte count equals `frames`; every entry below is overwritten, so the zero fill only
    // sizes the buffer.
    Bytes data(static_cast<size_t>(frames), 0);
    for (int i = 0; i < frames; ++i)
        data[static_cast<size_t>(i)] = static_cast<uint8_t>((i / (period / 2)) % 2 ? -level : level);
    return data;
}

}  // namespace

// Three orders, 0, 1, 0, over two patterns that share one figure; only pattern 0 carries the speed
// and only pattern 1 the jump.
Bytes exampleMod() {
    ModFile m;
    m.title = "example mod";
    m.songLength = 3;
    m.orders[0] = 0;
    m.orders[1] = 1;
    m.orders[2] = 0;
    m.samples[0].name = "square";
    // 64 words are 128 bytes, which matches square8(128, ...), and the loop covers the whole wave.
    m.samples[0].lengthWords = 64;
    m.samples[0].loopLengthWords = 64;
    m.samples[0].data = square8(128, 32, 60);
    m.samples[1].name = "quiet";
    m.samples[1].lengthWords = 32;
    m.samples[1].volume = 40;
    m.samples[1].data = square8(64, 16, 30);
    // Four ascending periods. A smaller period is a higher pitch, and twice a period is an octave
    // lower.
    const uint16_t periods[4] = {428, 381, 339, 320};
    for (int p = 0; p < 2; ++p) {
        for (int row = 0; row < 64; row += 4) {
            // Cells are written as {sample, period, command, param}, as the effect comments show.
            // Channel 0 strikes sample 1 every 4 rows and steps through the four periods, so row
            // 12 gets 320.
            m.cell(p, row, 0) = {1, periods[(row / 4) % 4], 0, 0};
            // Channel 1 plays sample 2 two rows after channel 0, an octave lower, with its period
            // changing every 8 rows. For row 8 the index is (8 / 8) % 4 = 1, so row 10 gets 381 *
            // 2 = 762.
            m.cell(p, row + 2, 1) = {2, static_cast<uint16_t>(periods[(row / 8) % 4] * 2), 0xA,
                                     0x02};  // volume slide down
        }
        // These effects are inside the pattern loop, so both patterns carry them on the same rows.
        m.cell(p, 8, 2) = {1, 214, 0x4, 0x44};   // vibrato
        m.cell(p, 16, 3) = {1, 856, 0x3, 0x08};  // tone portamento
    }
    // The speed is set only at the song's first row.
    m.cell(0, 0, 3) = {0, 0, 0xF, 4};   // speed 4
    // Pattern 1's last row sends play back to order 0, so straight play returns to the start after
    // order 1.
    m.cell(1, 63, 2) = {0, 0, 0xB, 0};  // jump back to order 0
    return m.bytes();
}

Bytes exampleMtm() {
    MtmFile m;
    m.title = "example mtm";
    MtmSample s;
    s.name = "square";
    s.length = 128;
    s.loopStart = 0;
    s.loopEnd = 128;
    s.data = square8(128, 32, 50);
    // XOR with 0x80 turns the signed wave into offset-binary: 60 (0x3C) becomes 0xBC and -60
    // (0xC4) becomes 0x44.
    for (auto& b : s.data) b = static_cast<uint8_t>(b ^ 0x80);  // unsigned
    m.samples.push_back(s);
    MtmTrack track{};
    for (int row = 0; row < 64; row += 4)
        track[static_cast<size_t>(row)] = {static_cast<uint8_t>(24 + (row / 4) % 12), 1, 0, 0};
    m.tracks.push_back(track);
    // Pattern 0 is cleared, then its first two channels name track number 1; every other channel
    // keeps 0.
    m.patterns[0] = {};
    m.patterns[0][0] = 1;
    m.patterns[0][1] = 1;
    // Two orders both play pattern 0.
    m.orders = {0, 0};
    return m.bytes();
}

Bytes exampleS3m() {
    S3mFile s;
    s.title = "example s3m";
    s.speed = 4;
    S3mSample sample;
    sample.name = "square";
    sample.length = 256;
    sample.loopStart = 0;
    sample.loopEnd = 256;
    // Flag bit 0 is S3M's loop bit, which goes with the loop points set above.
    sample.flags = 1;
    sample.data = square8(256, 32, 60);
    for (auto& b : sample.data) b = static_cast<uint8_t>(b ^ 0x80);  // unsigned
    s.samples.push_back(sample);
    // 0xFE is S3M's marker order that play passes over, so the song plays patterns 0, 1 and then 0
    // again.
    s.orders = {0, 1, 0xFE, 0};
    for (int p = 0; p < 2; ++p) {
        for (int row = 0; row < 64; row += 2) {
            // Even rows alternate channels: channel 0 on rows divisible by 4, channel 1 on the
            // others.
            S3mEntry& e = s.entry(p, row, static_cast<uint8_t>(row % 4 == 0 ? 0 : 1));
            // The high nibble is the octave and the low nibble the semitone. (row / 2) % 12 keeps
            // the semitone within 0..11, so row 22 gives 0x4B.
            e.note = static_cast<uint8_t>(0x40 + (row / 2) % 12);  // octave 4
            e.instrument = 1;
            // The volume rises from 32 to 63 at row 62, which stays within S3M's 0..64.
            e.volume = static_cast<uint8_t>(32 + row / 2);
        }
        S3mEntry& slide = s.entry(p, 8, 2);
        // The slide starts at octave 5, semitone 0, above the octave-4 notes around it.
        slide.note = 0x50;
        slide.instrument = 1;
        slide.command = s3mCommand('E');  // portamento down
        slide.param = 0x04;
        S3mEntry& arp = s.entry(p, 20, 3);
        arp.note = 0x45;
        arp.instrument = 1;
        arp.command = s3mCommand('J');
        // Arpeggio parameter 0x37 alternates the note with notes 3 and 7 semitones above.
        arp.param = 0x37;
    }
    return s.bytes();
}

Bytes exampleXm() {
    XmFile x;
    x.title = "example xm";
    // Notes land only on channels 0, 2, 4 and 6, and the effect cells on 6 and 7. The other
    // channels stay silent.
    x.channels = 8;
    x.speed = 4;
    XmInstrument ins;
    ins.name = "square";
    XmSample sample;
    sample.name = "square";
    sample.type = 1;  // forward loop
    sample.loopStart = 0;
    sample.loopLength = 128;
    const Bytes wave = square8(128, 32, 60);
    // XM stores sample data delta-coded, so the signed square wave goes through xmDelta8 before it
    // is stored.
    sample.data = xmDelta8(std::vector<int8_t>(wave.begin(), wave.end()));
    ins.samples.push_back(sample);
    ins.volumeEnvelope.count = 3;
    // Points are {tick, value}. The level falls from 64 to 40 by tick 10 and is held there while
    // the key is down, because sustain is point 1; after key off it goes on to 20 at tick 40.
    ins.volumeEnvelope.points[0] = {0, 64};
    ins.volumeEnvelope.points[1] = {10, 40};
    ins.volumeEnvelope.points[2] = {40, 20};
    ins.volumeEnvelope.sustain = 1;
    ins.volumeEnvelope.type = 1 | 2;  // on, sustain
    ins.fadeout = 512;
    ins.vibratoType = 0;
    ins.vibratoDepth = 4;
    ins.vibratoRate = 8;
    x.instruments.push_back(ins);
    x.orders = {0, 1, 0};
    x.patterns.resize(2);
    for (int p = 0; p < 2; ++p) {
        XmPattern& pattern = x.pattern(static_cast<size_t>(p));
        for (int row = 0; row < 64; row += 2) {
            // Even rows map to channel row % 8, which is even. Row 10, for example, goes to
            // channel 2.
            XmCell& c = pattern.cell(row, row % 8);
            // XM note 1 is C-0, so 37 is C-3, and the wrap at 24 keeps notes within 37..60.
            c.note = static_cast<uint8_t>(37 + (row / 2) % 24);
            c.instrument = 1;
            // Volume-column values 0x10..0x50 set volume 0..64. Here the value runs from 0x30 up
            // to 0x3F at row 62.
            c.volume = static_cast<uint8_t>(0x10 + 32 + row / 4);
            // Rows 6, 22, 38 and 54 all map to channel 6, which gets a key off one row later. That
            // release lets the envelope pass its sustain point.
            if (row % 16 == 6) {
                pattern.cell(row + 1, row % 8).note = 97;  // key off
            }
        }
        // The fields are {note, instrument, volume, command, param}. Channel 7 receives no note
        // from the loop, so this is its only note.
        pattern.cell(4, 7) = {49, 1, 0, 0x1, 0x10};   // portamento up
        pattern.cell(12, 6) = {50, 1, 0, 0x8, 0x20};  // pan
    }
    return x.bytes();
}

Bytes exampleIt(bool instruments) {
    ItFile it;
    it.title = instruments ? "example it instruments" : "example it samples";
    it.speed = 4;
    // Flag 0x04 switches IT to instrument mode; without it the song addresses its samples
    // directly.
    if (instruments) it.flags |= 0x04;
    ItSample s;
    s.flags = 0x01 | 0x10;  // data, loop
    // Convert bit 0 marks the data as signed, which matches square8's output.
    s.convert = 0x01;
    s.length = 256;
    s.loopBegin = 0;
    s.loopEnd = 256;
    s.data = square8(256, 32, 60);
    it.samples.push_back(s);
    if (instruments) {
        ItInstrument ins;
        ins.newNoteAction = 2;  // note off
        ins.fadeout = 256;
        ins.volume.flags = 1;
        // Nodes are {value, tick}, as envelopeBytes writes them: 64 at tick 0, 32 at tick 8 and 0
        // at tick 30.
        ins.volume.nodes = {{64, 0}, {32, 8}, {0, 30}};
        it.instruments.push_back(ins);
    }
    // 0xFF ends the order list after patterns 0 and 1.
    it.orders = {0, 1, 0xFF};
    for (int p = 0; p < 2; ++p) {
        ItPattern pattern;
        for (int row = 0; row < 64; ++row) {
            // Even rows use channels row % 6, that is 0, 2 or 4. Pattern 1 sits an octave above
            // pattern 0, and the volume climbs from 40 to 55.
            if (row % 2 == 0) pattern.cell(row % 6, 48 + (row / 2) % 12 + 12 * p, 1, 40 + row / 4);
            // IT numbers its commands from A = 1, so 'H' - 'A' + 1 is 8 and 'D' gives 4.
            if (row == 10) pattern.cell(6, 60, 1, -1, 'H' - 'A' + 1, 0x44);  // vibrato
            if (row == 20) pattern.cell(7, 36, 1, -1, 'D' - 'A' + 1, 0x0F);  // volume slide
            // Every one of the 64 rows is ended here, so ItPattern::bytes adds no padding.
            pattern.endRow();
        }
        it.patterns.push_back(pattern);
    }
    return it.bytes();
}

Bytes exampleUmx() { return UmxPackage{}.wrap(exampleMod()); }

namespace {

// The tune of the MOD family's examples: a looped square wave and a short, quieter
// one (its loop from 0 reads the same in bytes and in words); channel c of pattern p plays a 4-note figure from its own pitch, and
// `command` (with `param`) every 8th row from row 4 of channel 0.
void amigaSamples(std::array<ModSample, 31>& samples) {
    samples[0].name = "square";
    samples[0].lengthWords = 64;
    samples[0].loopStartWords = 0;
    // 64 words, looped from 0 over all 64, so the loop is the whole 128-frame wave.
    samples[0].loopLengthWords = 64;
    samples[0].data = square8(128, 32, 60);
    samples[1].name = "short";
    samples[1].lengthWords = 400;
    samples[1].volume = 48;
    // 400 words make 800 frames, and no loop is set, so the sample plays once.
    samples[1].data = square8(800, 16, 40);
}

ModCell amigaTuneCell(int pattern, int row, int channel, uint8_t command, uint8_t param) {
    static const uint16_t periods[8] = {428, 381, 339, 320, 285, 254, 226, 214};
    // Rows 4, 12, 20 and so on of channel 0 carry only the command, with no note.
    if (channel == 0 && row % 8 == 4) return {0, 0, command, param};
    if (row % 4 != 0) return {};
    // Each channel and each pattern start at a different place in the eight periods. Pattern 1,
    // row 8, channel 2 gives (2 + 6 + 2) % 8 = 2, which is period 339.
    const int step = (row / 4 + channel * 3 + pattern * 2) % 8;
    // The sample alternates by channel and every 16 rows: channel 0 plays sample 1 on row 0 and
    // sample 2 on row 16. Odd channels double the period.
    return {static_cast<uint8_t>(1 + (channel + row / 16) % 2),
            static_cast<uint16_t>(periods[step] * (channel % 2 ? 2 : 1)), 0, 0};
}

}  // namespace

Bytes exampleSoundtracker(bool laterCommands) {
    ModFile m;
    m.title = laterCommands ? "later st" : "ultimate st";
    // Only 15 sample headers are written, so just the first 15 entries of m.samples matter.
    m.sampleHeaders = 15;
    m.restart = laterCommands ? 0 : 100;  // tempo byte: Amiga timer count
    m.songLength = 3;
    // Only order 1 is set here, to pattern 1.
    m.orders[1] = 1;
    amigaSamples(m.samples);
    for (int p = 0; p < 2; ++p)
        for (int row = 0; row < 64; ++row)
            for (int c = 0; c < 4; ++c)
                m.cell(p, row, c) = laterCommands ? amigaTuneCell(p, row, c, 0xC, 0x20)   // volume 32
                                                  : amigaTuneCell(p, row, c, 0x1, 0x37);  // arpeggio
    // Only the later-commands variant gets a speed command, in row 0 of channel 3.
    if (laterCommands) m.cell(0, 0, 3) = {0, 0, 0xF, 4};
    return m.bytes();
}

Bytes exampleModVariant(const std::string& signature, int channels) {
    // FLT8 keeps 8 channels as pairs of 4-channel patterns, so each tune pattern p becomes stored
    // patterns 2p (channels 0-3) and 2p + 1 (channels 4-7).
    const bool halves = signature == "FLT8";
    ModFile m;
    m.title = "example " + signature;
    m.signature = signature;
    // Signatures beginning with "FA0" get four extra bytes written after the signature.
    if (signature.rfind("FA0", 0) == 0) m.afterSignature = {0, 0x40, 0, 0};
    m.channels = halves ? 4 : channels;
    m.songLength = 3;
    // With halves, order 1 points at stored pattern 2, the first half of tune pattern 1.
    m.orders[1] = halves ? 2 : 1;
    m.patternsWritten = halves ? 4 : 2;
    amigaSamples(m.samples);
    m.samples[1].volume = 64;  // Mod's Grave keeps every sample at full volume
    for (int p = 0; p < 2; ++p)
        for (int row = 0; row < 64; ++row)
            for (int c = 0; c < channels; ++c) {
                const ModCell cell = amigaTuneCell(p, row, c, 0xA, 0x01);  // volume slide down
                if (halves)
                    m.cell(2 * p + c / 4, row, c % 4) = cell;
                else
                    m.cell(p, row, c) = cell;
            }
    // Speed 5 is set at the first row of pattern 0, in channel 1.
    m.cell(0, 0, 1) = {0, 0, 0xF, 5};
    return m.bytes();
}

// Digital Tracker's pattern loops: a loop with a jump on its row in pattern 0, and
// in pattern 1 two loops of one channel that would restart each other for ever.
Bytes exampleDigitalTrackerLoops() {
    ModFile m;
    m.title = "example FA04 loops";
    m.signature = "FA04";
    m.afterSignature = {0, 0x40, 0, 0};
    m.songLength = 3;
    // Orders 1 and 2 both play pattern 1, so the second pattern's loops are met twice.
    m.orders[1] = 1;
    m.orders[2] = 1;
    amigaSamples(m.samples);
    for (int p = 0; p < 2; ++p)
        for (int row = 0; row < 16; ++row) m.cell(p, row, 0) = amigaTuneCell(p, row, 0, 0, 0);
    m.cell(0, 0, 3) = {0, 0, 0xF, 3};
    // E60 marks row 2 as a loop start.
    m.cell(0, 2, 1) = {0, 0, 0xE, 0x60};
    m.cell(0, 4, 1) = {0, 0, 0xE, 0x62};
    // Row 4 holds both the loop end E62, which repeats twice, and a jump to order 1.
    m.cell(0, 4, 2) = {0, 0, 0xB, 1};
    m.cell(1, 1, 2) = {0, 0, 0xE, 0x62};
    m.cell(1, 5, 2) = {0, 0, 0xE, 0x61};
    // A pattern break on row 8 ends pattern 1 there, before its last rows.
    m.cell(1, 8, 3) = {0, 0, 0xD, 0};
    return m.bytes();
}

Bytes exampleTrackMod(const std::string& signature) {
    TrackModFile m;
    m.title = "example tracks";
    m.signature = signature;
    m.songLength = 3;
    amigaSamples(m.samples);
    // Positions 0 and 2 share their tracks; position 1 plays track 0 twice.
    for (int p = 0; p < 2; ++p)
        for (int c = 0; c < 4; ++c) {
            // Track numbers follow push order, 4p + c, so tracks 0-3 come from pattern 0 and 4-7
            // from pattern 1.
            ModTrack t{};
            for (int row = 0; row < 64; ++row) t[static_cast<size_t>(row)] = amigaTuneCell(p, row, c, 0xA, 0x01);
            m.tracks.push_back(t);
        }
    m.positions[0] = {0, 1, 2, 3};
    // Track 6 is never named by any position.
    m.positions[1] = {4, 5, 0, 7};
    m.positions[2] = {0, 1, 2, 3};
    // Track 0 is named by all three positions, so this first row, with speed 5, plays at the start
    // of each of them.
    m.tracks[0][0] = {1, 428, 0xF, 5};
    return m.bytes();
}

std::vector<ExampleSong> exampleSongs() {
    return {
        {"example.mod", exampleMod()},
        {"example.mtm", exampleMtm()},
        {"example.s3m", exampleS3m()},
        {"example.xm", exampleXm()},
        {"example-samples.it", exampleIt(false)},
        {"example-instruments.it", exampleIt(true)},
        {"example.umx", exampleUmx()},
        {"example-ultimate.mod", exampleSoundtracker(false)},
        {"example-15.mod", exampleSoundtracker(true)},
        {"example-flt8.mod", exampleModVariant("FLT8", 8)},
        {"example-fest.mod", exampleModVariant("FEST", 4)},
        {"example-fa08.mod", exampleModVariant("FA08", 8)},
        {"example-8ch-mk.mod", exampleModVariant("M.K.", 8)},
        {"example-mtn.mod", exampleTrackMod(std::string("MTN\0", 4))},
        {"example-it10.mod", exampleTrackMod("IT10")},
        {"example-fa04-loops.mod", exampleDigitalTrackerLoops()},
    };
}

Bytes busyXm(int channels, int orders, int speed) {
    XmFile x;
    x.title = "busy xm";
    x.channels = static_cast<uint16_t>(channels);
    x.speed = static_cast<uint16_t>(speed);
    x.bpm = 125;
    XmInstrument ins;
    ins.name = "busy";
    XmSample sample;
    sample.type = 1;
    sample.loopStart = 0;
    sample.loopLength = 200;
    std::vector<int8_t> wave(200);
    // This gives four saw cycles of 50 frames, each rising from -100 to 96 in steps of 4.
    for (int i = 0; i < 200; ++i) wave[static_cast<size_t>(i)] = static_cast<int8_t>((i % 50) * 4 - 100);  // saw
    sample.data = xmDelta8(wave);
    ins.samples.push_back(sample);
    x.instruments.push_back(ins);
    x.orders.clear();
    // At most four patterns are used, and orders cycle through them: 6 orders give 0, 1, 2, 3, 0,
    // 1.
    const int patterns = orders < 4 ? orders : 4;
    for (int o = 0; o < orders; ++o) x.orders.push_back(static_cast<uint8_t>(o % patterns));
    x.patterns.resize(static_cast<size_t>(patterns));
    for (int p = 0; p < patterns; ++p) {
        XmPattern& pattern = x.pattern(static_cast<size_t>(p));
        for (int row = 0; row < 64; ++row) {
            for (int c = 0; c < channels; ++c) {
                XmCell& cell = pattern.cell(row, c);
                cell.note = static_cast<uint8_t>(25 + (row * 7 + c * 5 + p * 3) % 36);
                cell.instrument = 1;
                // Volume-column values 0x20..0x4F set volumes 16..63.
                cell.volume = static_cast<uint8_t>(0x10 + 16 + (row + c) % 48);
                cell.command = 0x8;  // pan
                // Pan spreads evenly from 0 to 255: 4 channels give 0, 85, 170 and 255. A single
                // channel divides by 1 and stays at 0.
                cell.param = static_cast<uint8_t>((c * 255) / (channels > 1 ? channels - 1 : 1));
            }
        }
    }
    return x.bytes();
}

Bytes envelopePadsXm(bool flat) {
    XmFile x;
    x.title = "envelope pads";
    x.channels = 6;
    x.speed = 6;
    x.bpm = 125;
    std::vector<int8_t> wave(32, 100);
    if (!flat) {
        for (int i = 0; i < 32; ++i) {
            // The three partials can add up to at most 70 + 25 + 12 = 107, which fits int8.
            const double t = 2 * 3.14159265358979 * i / 32;
            wave[static_cast<size_t>(i)] =
                static_cast<int8_t>(std::lround(70 * std::sin(t) + 25 * std::sin(3 * t) + 12 * std::sin(5 * t)));
        }
    }
    // Each call appends an instrument, so the instruments get the numbers 1, 2 and 3 in call
    // order.
    const auto instrument = [&](const char* name, std::vector<std::array<uint16_t, 2>> points) {
        XmInstrument ins;
        ins.name = name;
        XmSample sample;
        sample.type = 1;  // forward loop over the whole wave
        sample.loopLength = 32;
        sample.data = xmDelta8(wave);
        ins.samples.push_back(sample);
        ins.volumeEnvelope.count = static_cast<uint8_t>(points.size());
        for (size_t i = 0; i < points.size(); ++i) ins.volumeEnvelope.points[i] = points[i];
        ins.volumeEnvelope.type = 1;  // on
        x.instruments.push_back(ins);
    };
    instrument("fade", {{0, 64}, {192, 8}});
    instrument("swell", {{0, 4}, {192, 64}});
    // The gate holds 64 for ticks 0-4, drops to 0, returns to 48 from tick 8 to 16 and ends at 0
    // at tick 17.
    instrument("gate", {{0, 64}, {4, 64}, {5, 0}, {7, 0}, {8, 48}, {16, 48}, {17, 0}});
    XmPattern& pattern = x.pattern(0);
    pattern.cell(0, 0) = {49, 1, 0, 0, 0};                                          // C-4
    pattern.cell(0, 1) = {56, 1, 0, 0, 0};                                          // G-4
    pattern.cell(32, 2) = {52, 2, 0, 0, 0};                                         // D#4
    pattern.cell(32, 3) = {59, 2, 0, 0, 0};                                         // A#4
    // Strikes come 4 rows, or 24 ticks at speed 6, apart. The gate's envelope therefore reaches 0
    // at tick 17, before the next strike.
    for (int row = 0; row < 64; row += 4) pattern.cell(row, 4) = {61, 3, 0, 0, 0};  // C-5
    return x.bytes();
}

}  // namespace testsupport
