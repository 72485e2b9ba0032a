// pellumo-render: renders modules through the engine's Decode mode into WAV, FLAC or
// Ogg Vorbis files, or as raw PCM to standard output; describes modules (--info) or
// measures how fast they render (--bench). See pellumo-render --help and its manual.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/common.h"
#include "engine/engine.h"
#include "engine/songinfo.h"

namespace {

constexpr const char* Program = "pellumo-render";

enum class Container { Wav, Flac, Ogg };

struct ContainerName {
    const char* name;
    Container container;
};
// The names --format takes and the file extensions that choose a container.
const ContainerName Containers[] = {
    {"wav", Container::Wav}, {"flac", Container::Flac}, {"ogg", Container::Ogg}, {"oga", Container::Ogg}};

const char* extensionOf(Container c) {
    switch (c) {
    case Container::Flac: return "flac";
    case Container::Ogg: return "ogg";
    default: return "wav";
    }
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a path's last part, lower case, or "" when it has none.
std::string extensionOf(const std::string& path) {
    const std::string base = baseName(path);
    const size_t dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return "";
    return lower(base.substr(dot + 1));
}

bool containerNamed(const std::string& name, Container* out) {
    for (const ContainerName& c : Containers) {
        if (name == c.name) {
            *out = c.container;
            return true;
        }
    }
    return false;
}

// A module file's name without its module extension (or the old "mod." prefix).
std::string stemOf(const std::string& path) {
    static const char* const kinds[] = {"mod", "s3m", "xm", "it", "mtm", "umx"};
    const std::string base = baseName(path);
    const std::string ext = extensionOf(base);
    for (const char* kind : kinds) {
        if (ext == kind && base.size() > ext.size() + 1) return base.substr(0, base.size() - ext.size() - 1);
    }
    const size_t dot = base.find('.');
    if (dot != std::string::npos && dot + 1 < base.size()) {
        const std::string prefix = lower(base.substr(0, dot));
        for (const char* kind : kinds) {
            if (prefix == kind) return base.substr(dot + 1);
        }
    }
    return base.empty() ? "module" : base;
}

bool parseFlags(const std::string& text, uint32_t* out) {
    const char* p = text.c_str();
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == 0 || *p == '-' || *p == '+' || std::isspace(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, base);
    if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

struct Options {
    std::vector<std::string> modules;
    std::string output;
    std::string format;
    uint32_t rate = 44100;
    bool mono = false;
    bool eightBit = false;
    std::string flagsText = "0x1";
    uint32_t flags = 0x1;
    std::string interpolation;  // empty: sinc, unless --flags says
    double seconds = -1;
    bool info = false;
    bool bench = false;
};

enum class Target { None, Stdout, File, Folder };

struct Plan {
    Target target = Target::None;
    Container container = Container::Wav;
    std::string folder;          // Target::Folder: ends in '/'
    std::set<std::string> used;  // names written into the folder so far
};

// Where the sound goes, from the options; false (after a message) when they disagree.
bool makePlan(const Options& o, Plan* plan) {
    if (o.info || o.bench) return true;
    if (o.output.empty()) {
        std::fprintf(stderr, "%s: nothing to do: give -o FILE, -o DIR/, -o -, --info or --bench\n", Program);
        return false;
    }
    Container chosen = Container::Wav;
    const bool formatGiven = !o.format.empty();
    if (formatGiven) containerNamed(lower(o.format), &chosen);
    if (o.output == "-") {
        if (formatGiven) {
            std::fprintf(stderr, "%s: -o - writes raw PCM; --format is for files\n", Program);
            return false;
        }
        if (isatty(1)) {
            std::fprintf(stderr, "%s: standard output is a terminal; send the raw PCM into a pipe or a file\n",
                         Program);
            return false;
        }
        plan->target = Target::Stdout;
        return true;
    }
    struct stat info;
    const bool isFolder = stat(o.output.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (o.output.back() == '/' || isFolder) {
        if (!isFolder && mkdir(o.output.c_str(), 0777) != 0) {
            std::fprintf(stderr, "%s: cannot make the folder %s: %s\n", Program, o.output.c_str(),
                         std::strerror(errno));
            return false;
        }
        plan->target = Target::Folder;
        plan->folder = o.output.back() == '/' ? o.output : o.output + "/";
        plan->container = chosen;
        return true;
    }
    if (o.modules.size() > 1) {
        std::fprintf(stderr, "%s: %zu modules need a folder to write into: -o DIR/ (or -o - for raw PCM)\n", Program,
                     o.modules.size());
        return false;
    }
    const std::string ext = extensionOf(o.output);
    Container named = Container::Wav;
    const bool known = containerNamed(ext, &named);
    if (formatGiven) {
        if (known && named != chosen) {
            std::fprintf(stderr, "%s: %s is named as %s but --format asks for %s\n", Program, o.output.c_str(),
                         extensionOf(named), extensionOf(chosen));
            return false;
        }
    } else if (!ext.empty() && !known) {
        std::fprintf(stderr, "%s: cannot tell the format of %s: name it .wav, .flac or .ogg, or give --format\n",
                     Program, o.output.c_str());
        return false;
    } else {
        chosen = named;  // no extension: WAV
    }
    plan->target = Target::File;
    plan->container = chosen;
    return true;
}

std::string outputPathFor(const std::string& module, const Options& o, Plan& plan) {
    if (plan.target == Target::File) return o.output;
    const std::string stem = stemOf(module);
    const std::string ext = extensionOf(plan.container);
    std::string name = stem + "." + ext;
    for (int n = 2; plan.used.count(name) != 0; ++n) name = stem + "-" + std::to_string(n) + "." + ext;
    plan.used.insert(name);
    return plan.folder + name;
}

void progress(const std::string& label, uint64_t done, uint64_t total, double seconds) {
    const int width = 40;
    const double part = total ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
    const int filled = static_cast<int>(part * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = 0;
    if (total) {
        std::fprintf(stderr, "\r%s [%s] %3d%% %7.1f s", label.c_str(), bar, static_cast<int>(part * 100), seconds);
    } else {
        std::fprintf(stderr, "\r%s %7.1f s", label.c_str(), seconds);
    }
    std::fflush(stderr);
}

// One sound file being written through libsndfile.
struct SoundFile {
    SNDFILE* file = nullptr;
    std::string path;
    bool eightBit = false;
    std::vector<int16_t> wide;  // 8-bit output widened to the 16-bit samples libsndfile takes

    bool open(const std::string& to, Container c, uint32_t rate, int channels, bool eight, const std::string& title) {
        path = to;
        eightBit = eight;
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = channels;
        switch (c) {
        case Container::Wav: info.format = SF_FORMAT_WAV | (eight ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16); break;
        case Container::Flac: info.format = SF_FORMAT_FLAC | (eight ? SF_FORMAT_PCM_S8 : SF_FORMAT_PCM_16); break;
        case Container::Ogg: info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
        }
        file = sf_open(to.c_str(), SFM_WRITE, &info);
        if (file == nullptr) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", Program, to.c_str(), sf_strerror(nullptr));
            return false;
        }
        if (!title.empty()) sf_set_string(file, SF_STR_TITLE, title.c_str());
        sf_set_string(file, SF_STR_SOFTWARE, "Pellumo " PELLUMO_VERSION);
        return true;
    }
    bool write(const void* pcm, size_t bytes) {
        const int16_t* samples = static_cast<const int16_t*>(pcm);
        size_t count = bytes / 2;
        if (eightBit) {
            const uint8_t* u = static_cast<const uint8_t*>(pcm);
            wide.resize(bytes);
            for (size_t i = 0; i < bytes; ++i) wide[i] = static_cast<int16_t>((u[i] - 128) * 256);
            samples = wide.data();
            count = bytes;
        }
        if (sf_write_short(file, samples, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
            std::fprintf(stderr, "%s: writing %s failed: %s\n", Program, path.c_str(), sf_strerror(file));
            return false;
        }
        return true;
    }
    // Closes the file; a file that failed is removed rather than left half written.
    bool close(bool ok) {
        if (file == nullptr) return ok;
        if (sf_close(file) != 0) {
            std::fprintf(stderr, "%s: could not finish %s\n", Program, path.c_str());
            ok = false;
        }
        file = nullptr;
        if (!ok) std::remove(path.c_str());
        return ok;
    }
};

// Loads one module and does what the options ask with it; false when it failed.
bool processModule(const std::string& module, const Options& o, Plan& plan) {
    if (!engine::MusicLoad(0, module.c_str(), 0, 0, o.flags | engine::MusicCalcLength)) {
        const int32_t code = engine::GetErrorCode();
        const std::string why = cli::LoadFailure(module, code);
        std::fprintf(stderr, "%s: %s: %s\n", Program, module.c_str(), why.c_str());
        if (o.info) {
            std::printf("{\"file\":%s,\"error\":%s,\"engine_error\":%d}\n", cli::JsonString(module).c_str(),
                        cli::JsonString(why).c_str(), code);
        }
        return false;
    }
    engine::SongSummary song{};
    engine::GetSongSummary(song);
    const std::string title = cli::NameToUtf8(engine::MusicGetName(0));
    const int channels = o.mono ? 1 : 2;
    const uint32_t frameBytes = channels * (o.eightBit ? 1 : 2);
    const uint64_t bytesPerSecond = static_cast<uint64_t>(o.rate) * frameBytes;
    const int32_t lengthBytes = engine::MusicGetLength(1);
    const uint64_t songBytes = lengthBytes > 0 ? static_cast<uint64_t>(lengthBytes) : 0;

    if (o.info) {
        std::printf(
            "{\"file\":%s,\"name\":%s,\"format\":%s,\"channels\":%d,\"orders\":%d,\"patterns\":%d,"
            "\"instruments\":%d,\"samples\":%d,\"length_seconds\":%.3f,\"interpolation\":\"%s\"}\n",
            cli::JsonString(module).c_str(), cli::JsonString(title).c_str(),
            cli::JsonString(cli::FormatOf(module, song)).c_str(), song.channels, song.orders, song.patterns,
            song.instruments, song.samples, static_cast<double>(songBytes) / static_cast<double>(bytesPerSecond),
            cli::InterpolationName(o.flags));
        engine::MusicFree();
        return true;
    }

    // How much to render: --seconds, else the song once through as the length scan
    // measured it (a song that jumps back to an earlier order would otherwise play
    // on for ever). A song the scan found endless plays for an hour at most.
    uint64_t limit = 3600 * bytesPerSecond;
    if (o.seconds >= 0) {
        limit = static_cast<uint64_t>(o.seconds * static_cast<double>(o.rate)) * frameBytes;
    } else if (songBytes != 0) {
        limit = songBytes;
    } else {
        std::fprintf(stderr, "%s: %s: the song's length is unknown; rendering at most an hour (see --seconds)\n",
                     Program, module.c_str());
    }

    SoundFile sound;
    FILE* raw = nullptr;
    if (plan.target == Target::Stdout) {
        raw = stdout;
    } else if (plan.target != Target::None) {
        const std::string path = outputPathFor(module, o, plan);
        if (plan.container == Container::Wav && limit > 0xFFFFFFFFull - 65536) {
            std::fprintf(stderr, "%s: %s: %.0f s of sound do not fit a WAV file; write FLAC or raw PCM\n", Program,
                         module.c_str(), static_cast<double>(limit) / static_cast<double>(bytesPerSecond));
            engine::MusicFree();
            return false;
        }
        if (!sound.open(path, plan.container, o.rate, channels, o.eightBit, title)) {
            engine::MusicFree();
            return false;
        }
    }

    const bool showProgress = isatty(2) && !o.bench;
    const std::string label = baseName(module);
    std::vector<int16_t> buffer(16384 * frameBytes / 2);
    const uint64_t bufferBytes = buffer.size() * 2;
    uint64_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    auto lastShown = start;
    bool ok = true;
    while (done < limit) {
        const uint64_t want = std::min<uint64_t>(bufferBytes, limit - done);
        const int32_t got = engine::MusicDecode(buffer.data(), static_cast<uint32_t>(want));
        if (got < 0) {
            const int32_t code = engine::GetErrorCode();
            if (code != engine::ErrNotPlaying) {
                std::fprintf(stderr, "%s: %s: rendering failed: %s (engine error %d)\n", Program, module.c_str(),
                             cli::ErrorWords(code), code);
                ok = false;
            }
            break;
        }
        if (got == 0) break;
        if (raw != nullptr) {
            if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), raw) != static_cast<size_t>(got)) {
                std::fprintf(stderr, "%s: write failed: %s\n", Program, std::strerror(errno));
                ok = false;
                break;
            }
        } else if (sound.file != nullptr && !sound.write(buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        done += static_cast<uint64_t>(got);
        if (showProgress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastShown > std::chrono::milliseconds(100)) {
                lastShown = now;
                progress(label, done, limit, static_cast<double>(done) / static_cast<double>(bytesPerSecond));
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    engine::MusicFree();
    if (showProgress) {
        progress(label, ok ? limit : done, limit, static_cast<double>(done) / static_cast<double>(bytesPerSecond));
        std::fputc('\n', stderr);
    }
    if (raw != nullptr && std::fflush(raw) != 0) {
        std::fprintf(stderr, "%s: write failed: %s\n", Program, std::strerror(errno));
        ok = false;
    }
    ok = sound.close(ok);
    if (o.bench) {
        const double audio = static_cast<double>(done) / static_cast<double>(bytesPerSecond);
        if (o.modules.size() > 1) std::printf("%s: ", module.c_str());
        std::printf("%.2f s of sound in %.4f s: %.1fx real time (%s)\n", audio, elapsed,
                    elapsed > 0 ? audio / elapsed : 0.0, cli::InterpolationName(o.flags));
    }
    return ok;
}

// The command line: every option, its check and the help text around them.
void describeOptions(CLI::App& app, Options& o) {
    app.set_version_flag("--version", std::string(Program) + " " PELLUMO_VERSION);
    app.add_option("MODULE", o.modules, "module files to render, one after another")->required()->type_name("");
    auto* output = app.add_option("-o,--output", o.output,
                                  "write FILE (.wav, .flac or .ogg picks the format);\n"
                                  "a folder (ending in /) gets DIR/NAME.EXT per module;\n"
                                  "- writes raw little-endian PCM to standard output")
                       ->type_name("FILE|DIR/|-");
    app.add_option("--format", o.format, "file format: wav, flac or ogg (default: from the name, else wav)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"wav", "flac", "ogg", "oga"}, CLI::ignore_case));
    app.add_option("--rate", o.rate, "output rate in Hz (default 44100)")
        ->type_name("HZ")
        ->check(CLI::Range(1000u, 1000000u));
    app.add_flag("--mono", o.mono, "one channel instead of two");
    app.add_flag("--8bit", o.eightBit, "8-bit samples instead of 16-bit (unsigned in raw PCM)");
    cli::AddInterpolationOption(app, o.interpolation,
                                "the resampler (default sinc; with --flags, the one the flags choose)");
    app.add_option("--flags", o.flagsText,
                   "the engine's play flags, decimal or 0x-hex, exactly as given\n"
                   "(default 0x20001: volume ramping, sinc)")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string& text) {
                uint32_t v;
                return parseFlags(text, &v) ? std::string() : "wants a number, decimal or 0x-hex, below 2^32";
            },
            "", "flags"));
    app.add_option("--seconds", o.seconds, "stop after S seconds (default: the song once through)")
        ->type_name("S")
        ->check(CLI::Range(0.0, 1e6));
    auto* info = app.add_flag("--info", o.info, "print one JSON object a line describing each module, render nothing");
    auto* bench =
        app.add_flag("--bench", o.bench, "render without writing and print the speed as a multiple of real time");
    info->excludes(bench)->excludes(output);
    bench->excludes(output);
    app.get_formatter()->column_width(24);
    app.footer(
        "Examples:\n"
        "  pellumo-render -o song.flac song.xm\n"
        "  pellumo-render --format ogg -o out/ *.mod *.it\n"
        "  pellumo-render --info *.s3m\n"
        "  pellumo-render -o - --rate 48000 song.it | aplay -f S16_LE -r 48000 -c 2\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Renders tracker modules (MOD, S3M, XM, IT, MTM, UMX) to WAV, FLAC or Ogg Vorbis files,\n"
        "or to raw PCM on standard output, through the Pellumo engine.",
        Program};
    describeOptions(app, o);
    if (const std::optional<int> status = cli::ParseArguments(app, argc, argv, Program)) return *status;
    parseFlags(o.flagsText, &o.flags);
    if (!o.interpolation.empty()) {
        o.flags = cli::WithInterpolation(o.flags, o.interpolation);
    } else if (app.count("--flags") == 0) {
        o.flags = cli::WithInterpolation(o.flags, cli::DefaultInterpolation);
    }

    Plan plan;
    if (!makePlan(o, &plan)) return 1;

    const uint32_t initFlags = (o.eightBit ? engine::InitEightBit : 0) | (o.mono ? engine::InitMono : 0);
    if (!engine::Init(engine::DeviceDecode, o.rate, initFlags)) {
        const int32_t code = engine::GetErrorCode();
        std::fprintf(stderr, "%s: the engine did not start: %s (engine error %d)\n", Program, cli::ErrorWords(code),
                     code);
        return 1;
    }
    int status = 0;
    for (const std::string& module : o.modules) {
        if (!processModule(module, o, plan)) status = 1;
    }
    engine::Free();
    return status;
}
