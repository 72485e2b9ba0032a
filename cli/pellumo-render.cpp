// pellumo-render: renders a module through the engine's Decode mode.
//
//   pellumo-render [options] MODULE
//     -o FILE        write a WAV file; "-o -" writes raw little-endian PCM to stdout
//     --rate HZ      output rate (default 44100)
//     --mono         one channel instead of two
//     --8bit         unsigned 8-bit samples instead of signed 16-bit
//     --flags N      the MusicFlag word, decimal or 0x-hex (default 0x1)
//     --seconds S    stop after S seconds
//     --info         print one JSON object describing the module and stop
//     --bench        render without writing and print the speed in multiples of real time
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/songinfo.h"

namespace {

const char* errorWords(int32_t code) {
    switch (code) {
        case engine::ErrOk: return "no error";
        case engine::ErrFailed: return "the module is damaged or unsupported";
        case engine::ErrMemory: return "out of memory";
        case engine::ErrFileOpen: return "the module file cannot be opened";
        case engine::ErrDriver: return "the output device is busy or has no driver";
        case engine::ErrNoSync: return "no such sync";
        case engine::ErrFormat: return "the output format is not supported";
        case engine::ErrPosition: return "invalid position";
        case engine::ErrNotInit: return "output not initialised";
        case engine::ErrAlready: return "already initialised or a module is already loaded";
        case engine::ErrSyncType: return "sync type not recognised";
        case engine::ErrParameter: return "illegal parameter";
        case engine::ErrDevice: return "no such output device";
        case engine::ErrNotPlaying: return "nothing left to decode";
        case engine::ErrNoMusic: return "no module loaded";
        case engine::ErrNoSyncThread: return "the sync thread is not running";
        case engine::ErrIndex: return "index out of range or not in decode mode";
        case engine::ErrDecodeMode: return "not available in decode mode";
        case engine::ErrUnknownFormat: return "module format not recognised";
        default: return "unknown error";
    }
}

int fail(const char* what) {
    const int32_t code = engine::GetErrorCode();
    std::fprintf(stderr, "pellumo-render: %s failed: %s (engine error %d)\n", what, errorWords(code), code);
    engine::Free();
    return 1;
}

int usage(const char* message) {
    if (message) std::fprintf(stderr, "pellumo-render: %s\n", message);
    std::fprintf(stderr,
                 "usage: pellumo-render [-o FILE|-o -] [--rate HZ] [--mono] [--8bit] [--flags N]\n"
                 "                      [--seconds S] [--info] [--bench] MODULE\n");
    return 1;
}

bool parseUnsigned(const char* text, uint64_t max, uint64_t* out) {
    if (text == nullptr || *text == 0) return false;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
        if (*text == 0) return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno != 0 || *end != 0 || text[0] == '-' || v > max) return false;
    *out = v;
    return true;
}

// The container or format of the module file, from its first bytes.
std::string formatOf(const char* path, const engine::SongSummary& song) {
    uint8_t head[1084] = {};
    FILE* f = std::fopen(path, "rb");
    size_t n = 0;
    if (f) {
        n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    const std::string inner = song.rules;
    if (n >= 4 && head[0] == 0xC1 && head[1] == 0x83 && head[2] == 0x2A && head[3] == 0x9E) return "UMX/" + inner;
    if (n >= 17 && std::memcmp(head, "Extended Module: ", 17) == 0) return "XM";
    if (n >= 3 && std::memcmp(head, "MTM", 3) == 0) return "MTM";
    if (n >= 48 && std::memcmp(head + 44, "SCRM", 4) == 0) return "S3M";
    if (n >= 4 && std::memcmp(head, "IMPM", 4) == 0) return "IT";
    return inner;
}

void jsonString(FILE* out, const char* s) {
    std::fputc('"', out);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            std::fprintf(out, "\\%c", *p);
        } else if (*p < 0x20 || *p >= 0x7F) {
            std::fprintf(out, "\\u%04x", *p);  // names are 8-bit text of unknown code page
        } else {
            std::fputc(*p, out);
        }
    }
    std::fputc('"', out);
}

void putLe(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> wavHeader(uint32_t rate, uint32_t channels, uint32_t bytesPerSample, uint32_t dataBytes) {
    std::vector<uint8_t> h;
    const char* riff = "RIFF";
    h.insert(h.end(), riff, riff + 4);
    putLe(h, 36 + dataBytes, 4);
    const char* wavefmt = "WAVEfmt ";
    h.insert(h.end(), wavefmt, wavefmt + 8);
    putLe(h, 16, 4);
    putLe(h, 1, 2);  // PCM
    putLe(h, channels, 2);
    putLe(h, rate, 4);
    putLe(h, rate * channels * bytesPerSample, 4);
    putLe(h, channels * bytesPerSample, 2);
    putLe(h, bytesPerSample * 8, 2);
    const char* data = "data";
    h.insert(h.end(), data, data + 4);
    putLe(h, dataBytes, 4);
    return h;
}

void progress(uint64_t done, uint64_t total, double seconds) {
    const int width = 40;
    const double part = total ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    const int filled = static_cast<int>(std::min(1.0, part) * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = 0;
    if (total) {
        std::fprintf(stderr, "\r[%s] %3d%% %7.1f s", bar, static_cast<int>(std::min(1.0, part) * 100), seconds);
    } else {
        std::fprintf(stderr, "\r%7.1f s", seconds);
    }
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* output = nullptr;
    const char* module = nullptr;
    uint64_t rate = 44100, flags = 0x1;
    bool mono = false, eightBit = false, info = false, bench = false;
    double seconds = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pellumo-render: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "-o") {
            if (!(output = value("-o"))) return usage(nullptr);
        } else if (a == "--rate") {
            if (!parseUnsigned(value("--rate"), 1000000, &rate) || rate < 1000) return usage("--rate wants 1000..1000000");
        } else if (a == "--flags") {
            if (!parseUnsigned(value("--flags"), 0xFFFFFFFFu, &flags)) return usage("--flags wants a number");
        } else if (a == "--seconds") {
            const char* v = value("--seconds");
            char* end = nullptr;
            if (!v) return usage(nullptr);
            seconds = std::strtod(v, &end);
            if (*end != 0 || !(seconds >= 0) || seconds > 1e6) return usage("--seconds wants a number of seconds");
        } else if (a == "--mono") {
            mono = true;
        } else if (a == "--8bit") {
            eightBit = true;
        } else if (a == "--info") {
            info = true;
        } else if (a == "--bench") {
            bench = true;
        } else if (a == "-h" || a == "--help") {
            usage(nullptr);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else if (module == nullptr) {
            module = argv[i];
        } else {
            return usage("more than one module given");
        }
    }
    if (module == nullptr) return usage("no module given");
    if (!info && !bench && output == nullptr) return usage("nothing to do: give -o FILE, -o -, --info or --bench");

    const uint32_t initFlags = (eightBit ? engine::InitEightBit : 0) | (mono ? engine::InitMono : 0);
    if (!engine::Init(engine::DeviceDecode, static_cast<uint32_t>(rate), initFlags)) return fail("Init");
    const uint32_t loadFlags = static_cast<uint32_t>(flags) | engine::MusicCalcLength;
    if (!engine::MusicLoad(0, module, 0, 0, loadFlags)) return fail("MusicLoad");
    engine::SongSummary song{};
    engine::GetSongSummary(song);
    const uint32_t frameBytes = (mono ? 1 : 2) * (eightBit ? 1 : 2);
    const uint64_t bytesPerSecond = rate * frameBytes;
    const int32_t lengthBytes = engine::MusicGetLength(1);
    const uint64_t songBytes = lengthBytes > 0 ? static_cast<uint64_t>(lengthBytes) : 0;

    if (info) {
        std::printf("{\"name\":");
        jsonString(stdout, engine::MusicGetName(0));
        std::printf(",\"format\":");
        jsonString(stdout, formatOf(module, song).c_str());
        std::printf(",\"channels\":%d,\"orders\":%d,\"patterns\":%d,\"instruments\":%d,\"samples\":%d,"
                    "\"length_seconds\":%.3f}\n",
                    song.channels, song.orders, song.patterns, song.instruments, song.samples, static_cast<double>(songBytes) / static_cast<double>(bytesPerSecond));
        engine::Free();
        return 0;
    }

    // How much to render: --seconds, else the song once through as the length scan
    // measured it (a song that jumps back to an earlier order would otherwise play
    // on for ever). A song the scan found endless plays for an hour at most.
    uint64_t limit = 3600 * bytesPerSecond;
    if (seconds >= 0) {
        limit = static_cast<uint64_t>(seconds * static_cast<double>(rate)) * frameBytes;
    } else if (songBytes != 0) {
        limit = songBytes;
    } else {
        std::fprintf(stderr, "pellumo-render: the song's length is unknown; rendering at most an hour (see --seconds)\n");
    }
    const uint64_t expected = limit;

    FILE* out = nullptr;
    bool wav = false;
    if (!bench) {
        if (std::strcmp(output, "-") == 0) {
            out = stdout;
        } else {
            out = std::fopen(output, "wb");
            if (out == nullptr) {
                std::fprintf(stderr, "pellumo-render: cannot write %s: %s\n", output, std::strerror(errno));
                engine::Free();
                return 1;
            }
            wav = true;
            const std::vector<uint8_t> h = wavHeader(static_cast<uint32_t>(rate), mono ? 1 : 2, eightBit ? 1 : 2, 0);
            std::fwrite(h.data(), 1, h.size(), out);
        }
    }

    const bool showProgress = isatty(2) && !bench;
    std::vector<uint8_t> buffer(16384 * frameBytes);
    uint64_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    auto lastShown = start;
    int status = 0;
    bool freed = false;  // fail() frees the engine
    while (done < limit) {
        const uint64_t want = std::min<uint64_t>(buffer.size(), limit - done);
        const int32_t got = engine::MusicDecode(buffer.data(), static_cast<uint32_t>(want));
        if (got < 0) {
            if (engine::GetErrorCode() != engine::ErrNotPlaying) {
                status = fail("MusicDecode");
                freed = true;
            }
            break;
        }
        if (got == 0) break;
        if (out && std::fwrite(buffer.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
            std::fprintf(stderr, "pellumo-render: write failed: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        done += static_cast<uint64_t>(got);
        if (showProgress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastShown > std::chrono::milliseconds(100)) {
                lastShown = now;
                progress(done, expected, static_cast<double>(done) / static_cast<double>(bytesPerSecond));
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (showProgress) {
        progress(expected ? expected : done, expected, static_cast<double>(done) / static_cast<double>(bytesPerSecond));
        std::fputc('\n', stderr);
    }
    if (wav) {
        if (done > 0xFFFFFFFFull - 36) {
            std::fprintf(stderr, "pellumo-render: more than 4 GiB of sound does not fit a WAV file\n");
            status = 1;
        }
        const std::vector<uint8_t> h =
            wavHeader(static_cast<uint32_t>(rate), mono ? 1 : 2, eightBit ? 1 : 2, static_cast<uint32_t>(done));
        if (std::fseek(out, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), out) != h.size()) status = 1;
        if (std::fclose(out) != 0) status = 1;
        if (status) std::fprintf(stderr, "pellumo-render: could not finish %s\n", output);
    } else if (out) {
        if (std::fflush(out) != 0) status = 1;
    }
    if (bench) {
        const double audio = static_cast<double>(done) / static_cast<double>(bytesPerSecond);
        std::printf("%.2f s of sound in %.4f s: %.1fx real time\n", audio, elapsed,
                    elapsed > 0 ? audio / elapsed : 0.0);
    }
    if (!freed) engine::Free();
    return status;
}
