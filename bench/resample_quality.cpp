// How clean each resampler is: a module of one looped 32-frame sine cycle (16-bit)
// plays one note per pattern, at steps from about 1/8 to 7 sample frames per output
// frame; for every note the program measures the energy outside the played tone, in
// dB below the tone, over 65536 frames of its steady part (a Kaiser window; the bins
// near the tone and near DC are the tone's and not counted).
//
//   resample_quality                    the four resamplers of the engine, one column each
//   resample_quality --write FILE.xm    writes the module, for other players
//   resample_quality --analyze FILE...  the same figures for raw 16-bit stereo 44100 Hz
//                                       renders of that module (one column per file)
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

constexpr uint32_t Rate = 44100;
constexpr int CycleFrames = 32;
constexpr int Rows = 32;
constexpr int Speed = 6;
constexpr int Tempo = 125;
constexpr uint32_t TickFrames = Rate * 5 / (Tempo * 2);                            // 882
constexpr uint32_t NoteFrames = static_cast<uint32_t>(Rows * Speed) * TickFrames;  // per pattern
constexpr uint32_t SkipFrames = 16384;
constexpr uint32_t WindowFrames = 65536;
// The notes, as semitones above the sample's C-4 (8363 Hz): five semitones apart,
// so that no step is a simple ratio.
constexpr int FirstNote = -7;
constexpr int NoteStep = 5;
constexpr int NoteCount = 15;
constexpr int RelativeNote = 24;  // the sample sounds two octaves up: keeps the notes inside XM's range

double stepOf(int n) { return 8363.0 * std::pow(2.0, (FirstNote + NoteStep * n) / 12.0) / Rate; }

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void putText(std::vector<uint8_t>& b, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(i < std::strlen(s) ? static_cast<uint8_t>(s[i]) : 0);
}

// The module: one channel, one instrument with the sine, one pattern per note.
std::vector<uint8_t> sineModule() {
    std::vector<uint8_t> b;
    putText(b, "Extended Module: ", 17);
    putText(b, "sine steps", 20);
    b.push_back(0x1A);
    putText(b, "pellumo", 20);
    put16(b, 0x0104);
    put32(b, 276);
    put16(b, NoteCount);  // song length
    put16(b, 0);          // restart
    put16(b, 2);          // channels (XM needs an even count)
    put16(b, NoteCount);  // patterns
    put16(b, 1);          // instruments
    put16(b, 1);          // linear frequencies
    put16(b, Speed);
    put16(b, Tempo);
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i < NoteCount ? i : 0));
    for (int n = 0; n < NoteCount; ++n) {
        std::vector<uint8_t> cells;
        // C-4 is note 49 of the file; the sample's relative note is taken off again.
        const int note = 49 + FirstNote + NoteStep * n - RelativeNote;
        cells.push_back(0x80 | 0x01 | 0x02);
        cells.push_back(static_cast<uint8_t>(note));
        cells.push_back(1);
        for (int i = 1; i < 2 * Rows; ++i) cells.push_back(0x80);
        put32(b, 9);
        b.push_back(0);
        put16(b, Rows);
        put16(b, static_cast<uint32_t>(cells.size()));
        b.insert(b.end(), cells.begin(), cells.end());
    }
    // The instrument: 263 header bytes, then one sample header.
    const size_t start = b.size();
    put32(b, 263);
    putText(b, "sine", 22);
    b.push_back(0);
    put16(b, 1);
    put32(b, 40);
    while (b.size() < start + 263) b.push_back(0);
    put32(b, CycleFrames * 2);  // bytes
    put32(b, 0);                // loop start
    put32(b, CycleFrames * 2);  // loop length
    b.push_back(64);            // volume
    b.push_back(0);             // finetune
    b.push_back(0x01 | 0x10);   // forward loop, 16-bit
    b.push_back(128);           // panning
    b.push_back(static_cast<uint8_t>(RelativeNote));
    b.push_back(0);
    putText(b, "sine", 22);
    int16_t last = 0;
    for (int i = 0; i < CycleFrames; ++i) {
        const int16_t v = static_cast<int16_t>(std::lround(32767.0 * std::sin(2.0 * M_PI * i / CycleFrames)));
        put16(b, static_cast<uint16_t>(v - last));
        last = v;
    }
    return b;
}

void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> u = 1.0;
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> x = a[i + k], y = a[i + k + len / 2] * u;
                a[i + k] = x + y;
                a[i + k + len / 2] = x - y;
                u *= w;
            }
        }
    }
}

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200; ++k) {
        term *= (x / 2.0) / k;
        sum += term * term;
    }
    return sum;
}

// dB of the tone over everything else, for `frames` stereo 16-bit frames from `pcm`.
double toneOverRest(const int16_t* pcm) {
    constexpr double Beta = 20.0;
    constexpr size_t Guard = 24;  // bins around the tone and DC
    std::vector<std::complex<double>> a(WindowFrames);
    const double norm = besselI0(Beta);
    for (size_t i = 0; i < WindowFrames; ++i) {
        const double r = 2.0 * i / (WindowFrames - 1) - 1.0;
        const double w = besselI0(Beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        a[i] = w * (pcm[2 * i] + pcm[2 * i + 1]) / 2.0;
    }
    fft(a);
    size_t peak = Guard;
    for (size_t k = Guard; k < WindowFrames / 2; ++k)
        if (std::norm(a[k]) > std::norm(a[peak])) peak = k;
    double tone = 0.0, rest = 0.0;
    for (size_t k = Guard; k < WindowFrames / 2; ++k) {
        const size_t d = k > peak ? k - peak : peak - k;
        (d <= Guard ? tone : rest) += std::norm(a[k]);
    }
    return 10.0 * std::log10(tone / std::max(rest, 1e-30));
}

std::vector<double> measure(const std::vector<int16_t>& pcm) {
    std::vector<double> db;
    for (int n = 0; n < NoteCount; ++n) {
        const size_t from = static_cast<size_t>(n) * NoteFrames + SkipFrames;
        db.push_back(from + WindowFrames <= pcm.size() / 2 ? toneOverRest(pcm.data() + 2 * from) : NAN);
    }
    return db;
}

std::vector<int16_t> render(const std::vector<uint8_t>& module, uint32_t flags) {
    std::vector<int16_t> pcm;
    if (!engine::MusicLoad(1, module.data(), 0, static_cast<uint32_t>(module.size()), flags)) return pcm;
    pcm.resize(static_cast<size_t>(NoteCount) * NoteFrames * 2 + 8192);
    size_t done = 0;
    while (done < pcm.size()) {
        const int32_t got = engine::MusicDecode(pcm.data() + done, static_cast<uint32_t>((pcm.size() - done) * 2));
        if (got <= 0) break;
        done += static_cast<size_t>(got) / 2;
    }
    pcm.resize(done);
    engine::MusicFree();
    return pcm;
}

void print(const std::vector<std::string>& names, const std::vector<std::vector<double>>& columns) {
    std::printf("%8s", "step");
    for (const std::string& n : names) std::printf(" %12s", n.c_str());
    std::printf("\n");
    for (int n = 0; n < NoteCount; ++n) {
        std::printf("%8.3f", stepOf(n));
        for (const auto& c : columns) std::printf(" %12.1f", c[n]);
        std::printf("\n");
    }
    std::printf("%8s", "worst");
    for (const auto& c : columns) {
        double worst = INFINITY;
        for (double v : c) worst = std::min(worst, v);
        std::printf(" %12.1f", worst);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<uint8_t> module = sineModule();
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        FILE* f = std::fopen(argv[2], "wb");
        if (f == nullptr || std::fwrite(module.data(), 1, module.size(), f) != module.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "resample_quality: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
    if (argc >= 3 && std::strcmp(argv[1], "--analyze") == 0) {
        for (int i = 2; i < argc; ++i) {
            FILE* f = std::fopen(argv[i], "rb");
            if (f == nullptr) {
                std::fprintf(stderr, "resample_quality: cannot read %s\n", argv[i]);
                return 1;
            }
            std::vector<int16_t> pcm;
            int16_t block[4096];
            size_t got;
            while ((got = std::fread(block, 2, 4096, f)) > 0) pcm.insert(pcm.end(), block, block + got);
            std::fclose(f);
            std::string name = argv[i];
            const size_t slash = name.find_last_of('/');
            if (slash != std::string::npos) name = name.substr(slash + 1);
            names.push_back(name.substr(0, 12));
            columns.push_back(measure(pcm));
        }
        print(names, columns);
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: resample_quality [--write FILE.xm | --analyze RAW...]\n");
        return 2;
    }
    if (!engine::Init(engine::DeviceDecode, Rate, 0)) {
        std::fprintf(stderr, "resample_quality: Init failed (%d)\n", engine::GetErrorCode());
        return 1;
    }
    const struct {
        const char* name;
        uint32_t flags;
    } modes[] = {{"none", engine::MusicNoInterpolation},
                 {"linear", 0},
                 {"cubic", engine::MusicCubic},
                 {"sinc", engine::MusicSinc}};
    for (const auto& m : modes) {
        names.push_back(m.name);
        columns.push_back(measure(render(module, m.flags)));
    }
    engine::Free();
    print(names, columns);
    return 0;
}
