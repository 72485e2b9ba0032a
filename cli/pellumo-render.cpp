// pellumo-render: renders modules through the engine's Decode mode into WAV, FLAC or
// Ogg Vorbis files, or as raw PCM to standard output; describes modules (--info) or
// measures how fast they render (--bench). See pellumo-render --help and its manual.
#include <dlfcn.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cli/arguments.h"
#include "cli/common.h"
#include "cli/entries.h"
#include "cli/inputs.h"
#include "engine/engine.h"
#include "engine/songinfo.h"
#include "unpack/unpack.h"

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

// A module file's name without its module extension (or the old "mod." prefix), and
// without the extension of a compressed file or archive ("song.xm.gz" gives "song").
std::string stemOf(const std::string& path) {
    static const char* const kinds[] = {"mod", "s3m", "xm", "it", "mtm", "umx"};
    std::string base = baseName(path);
    for (const std::string& packed : unpack::PackedExtensions()) {
        if (extensionOf(base) == packed && base.size() > packed.size() + 1) {
            base = base.substr(0, base.size() - packed.size() - 1);
            break;
        }
    }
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
    std::string subsong;    // "", a number from 1, or "all"
    std::string startText;  // --start
    std::string endText;    // --end
    double start = 0;       // seconds into the song
    double end = -1;        // seconds into the song, -1: its end
    int separation = -1;    // --stereo-separation in percent, -1: the engine's own
    std::string muteText, soloText;
    std::vector<int32_t> mute, solo;  // channels from 1
    int repeat = 0;                   // times through after the first
    bool shuffle = false;
    int jobs = 0;  // 0: one per core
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

// The file a module's sound goes to: in a folder NAME.EXT (NAME-2.EXT when the name
// came before).
std::string outputPathFor(const std::string& module, const Options& o, Plan& plan) {
    if (plan.target == Target::File) return o.output;
    const std::string stem = stemOf(module);
    const std::string ext = extensionOf(plan.container);
    std::string name = stem + "." + ext;
    for (int n = 2; plan.used.count(name) != 0; ++n) name = stem + "-" + std::to_string(n) + "." + ext;
    plan.used.insert(name);
    return plan.folder + name;
}

std::string clockText(double seconds) {
    const long t = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", t / 60, t % 60);
    return text;
}

// The progress line on standard error, only when that is a terminal that can move
// its cursor: for one file its part rendered; for a batch the current file, the
// files done of all and the time left.
struct Progress {
    bool shown = false;
    size_t files = 1;  // jobs in the batch
    size_t done = 0;   // jobs finished
    std::string current;
    double part = 0;  // of the current job, 0..1
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last;

    void draw(bool force = false) {
        if (!shown) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        const int width = 30;
        const double whole = files > 1 ? (static_cast<double>(done) + part) / static_cast<double>(files) : part;
        const double fraction = std::min(1.0, std::max(0.0, whole));
        const int filled = static_cast<int>(fraction * width);
        char bar[width + 1];
        for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
        bar[width] = 0;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        std::string left = "--:--";
        if (fraction > 0.01 && elapsed > 0.5) left = clockText(elapsed * (1 - fraction) / fraction);
        char line[160];
        if (files > 1) {
            std::snprintf(line, sizeof line, " [%s] %zu/%zu files, %s left", bar, done, files, left.c_str());
        } else {
            std::snprintf(line, sizeof line, " [%s] %3d%%, %s left", bar, static_cast<int>(fraction * 100),
                          left.c_str());
        }
        std::string name = current;
        const size_t room = 78 > std::strlen(line) ? 78 - std::strlen(line) : 10;
        if (name.size() > room) name = "..." + name.substr(name.size() - (room - 3));
        std::fprintf(stderr, "\r%s%s\033[K", name.c_str(), line);
        std::fflush(stderr);
    }
    void finish() {
        if (!shown) return;
        part = files > 1 ? 0 : 1;
        draw(true);
        std::fputc('\n', stderr);
    }
    // A message on its own line while the bar is shown.
    void clearLine() {
        if (shown) std::fputs("\r\033[K", stderr);
    }
};

// Whether standard error is a terminal that the bar can be drawn on: one that
// understands moving to the line's start and clearing it ("dumb" ones do not).
bool barTerminal() {
    if (!isatty(2)) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// libsndfile, opened when the first sound file is written: raw output and --bench
// never load it, nor the codec libraries it pulls in.
struct SoundFileLibrary {
    decltype(&sf_open) open = nullptr;
    decltype(&sf_strerror) strerror = nullptr;
    decltype(&sf_set_string) setString = nullptr;
    decltype(&sf_write_short) writeShort = nullptr;
    decltype(&sf_close) close = nullptr;
};
SoundFileLibrary sndfile;

// Opens libsndfile once; false (after a message) when it is missing.
bool loadSoundFileLibrary() {
    if (sndfile.open != nullptr) return true;
    void* library = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
    const auto find = [&](auto& entry, const char* name) {
        entry = library != nullptr ? reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name))
                                   : nullptr;
        return entry != nullptr;
    };
    SoundFileLibrary found;
    if (find(found.strerror, "sf_strerror") && find(found.setString, "sf_set_string") &&
        find(found.writeShort, "sf_write_short") && find(found.close, "sf_close") && find(found.open, "sf_open")) {
        sndfile = found;
        return true;
    }
    const char* why = dlerror();
    std::fprintf(stderr, "%s: writing WAV, FLAC or Ogg files needs libsndfile.so.1: %s\n", Program,
                 why != nullptr ? why : "not found");
    if (library != nullptr) dlclose(library);
    return false;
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
        if (!loadSoundFileLibrary()) return false;
        file = sndfile.open(to.c_str(), SFM_WRITE, &info);
        if (file == nullptr) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", Program, to.c_str(), sndfile.strerror(nullptr));
            return false;
        }
        if (!title.empty()) sndfile.setString(file, SF_STR_TITLE, title.c_str());
        sndfile.setString(file, SF_STR_SOFTWARE, "Pellumo " PELLUMO_VERSION);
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
        if (sndfile.writeShort(file, samples, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
            std::fprintf(stderr, "%s: writing %s failed: %s\n", Program, path.c_str(), sndfile.strerror(file));
            return false;
        }
        return true;
    }
    // Closes the file; a file that failed is removed rather than left half written.
    bool close(bool ok) {
        if (file == nullptr) return ok;
        if (sndfile.close(file) != 0) {
            std::fprintf(stderr, "%s: could not finish %s\n", Program, path.c_str());
            ok = false;
        }
        file = nullptr;
        if (!ok) std::remove(path.c_str());
        return ok;
    }
};

// The name of subsong `number`'s file when a module gives several: NAME-N.EXT.
std::string subsongPath(const std::string& path, int number) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const std::string suffix = "-" + std::to_string(number);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

// Channel volumes for --mute and --solo; a channel the song lacks is named once.
void applyChannelChoices(const std::string& module, const Options& o, int32_t channels, bool warn) {
    if (!o.solo.empty()) {
        for (int32_t c = 0; c < channels; ++c) engine::MusicSetVolume(static_cast<uint32_t>(c), 0);
        for (int32_t c : o.solo)
            if (c <= channels) engine::MusicSetVolume(static_cast<uint32_t>(c - 1), 100);
    }
    for (int32_t c : o.mute)
        if (c <= channels) engine::MusicSetVolume(static_cast<uint32_t>(c - 1), 0);
    if (!warn) return;
    for (const std::vector<int32_t>* list : {&o.mute, &o.solo})
        for (int32_t c : *list)
            if (c > channels) {
                std::fprintf(stderr, "%s: %s: has %d channels, no channel %d\n", Program, module.c_str(), channels, c);
                return;
            }
}

// The module's songs and what the module says about itself, as JSON members.
std::string describeContents(const std::vector<engine::Subsong>& subsongs, uint32_t rate) {
    std::string text = ",\"subsongs\":[";
    for (size_t i = 0; i < subsongs.size(); ++i) {
        char item[96];
        std::snprintf(item, sizeof item, "%s{\"start_order\":%d,\"length_seconds\":%.3f}", i ? "," : "",
                      subsongs[i].startOrder, static_cast<double>(subsongs[i].frames) / rate);
        text += item;
    }
    return text + "]";
}

struct Job {
    std::string module;
    std::string path;  // where the sound goes ("" for --info, --bench and raw output)
};

// Renders one song of a loaded module into `sound` or `raw`; false when it failed.
bool renderSong(const Job& job, const Options& o, int32_t startOrder, uint64_t songBytes, SoundFile& sound, FILE* raw,
                Progress& progress, uint64_t* rendered) {
    const int channels = o.mono ? 1 : 2;
    const uint32_t frameBytes = channels * (o.eightBit ? 1 : 2);
    const uint64_t bytesPerSecond = static_cast<uint64_t>(o.rate) * frameBytes;
    const auto bytesAt = [&](double seconds) {
        return static_cast<uint64_t>(seconds * static_cast<double>(o.rate)) * frameBytes;
    };
    if (startOrder != 0) engine::MusicSetPosition(static_cast<uint32_t>(startOrder));

    // How much to render: --seconds from the start, else the song once through (and
    // again for each --repeat) as the length scan measured it, up to --end. A song
    // that jumps back to an earlier order would otherwise play on for ever; one the
    // scan found endless plays for an hour at most.
    const uint64_t skip = bytesAt(o.start);
    uint64_t until = 3600 * bytesPerSecond;
    if (songBytes != 0) until = songBytes * static_cast<uint64_t>(o.repeat + 1);
    if (o.end >= 0) until = std::min(until, bytesAt(o.end));
    if (o.seconds >= 0) until = skip + bytesAt(o.seconds);
    if (songBytes == 0 && o.seconds < 0) {
        progress.clearLine();
        std::fprintf(stderr, "%s: %s: the song never ends; rendering at most %s (see --seconds, --end)\n", Program,
                     job.module.c_str(), o.end >= 0 ? clockText(o.end).c_str() : "an hour");
    }
    if (skip >= until && until > 0) {
        progress.clearLine();
        std::fprintf(stderr, "%s: %s: --start %s is past the end (%s)\n", Program, job.module.c_str(),
                     clockText(o.start).c_str(), clockText(static_cast<double>(until) / bytesPerSecond).c_str());
        return false;
    }
    std::vector<int16_t> buffer(16384 * frameBytes / 2);
    const uint64_t bufferBytes = buffer.size() * 2;
    uint64_t at = 0;  // song bytes passed, the skipped ones too
    while (at < until) {
        // At the end of each pass the song starts over for the next --repeat.
        uint64_t want = std::min<uint64_t>(bufferBytes, until - at);
        if (o.repeat > 0 && songBytes != 0 && o.seconds < 0) {
            const uint64_t passEnd = (at / songBytes + 1) * songBytes;
            want = std::min(want, passEnd - at);
        }
        if (at < skip) want = std::min(want, skip - at);
        const int32_t got = engine::MusicDecode(buffer.data(), static_cast<uint32_t>(want));
        if (got <= 0 && o.repeat > 0 && songBytes != 0 && at % songBytes != 0 && o.seconds < 0) {
            // Ended early in this pass: the next pass starts here.
            at = (at / songBytes + 1) * songBytes;
            engine::MusicSetPosition(static_cast<uint32_t>(startOrder));
            continue;
        }
        if (got < 0) {
            const int32_t code = engine::GetErrorCode();
            if (code != engine::ErrNotPlaying) {
                progress.clearLine();
                std::fprintf(stderr, "%s: %s: rendering failed: %s (engine error %d)\n", Program, job.module.c_str(),
                             cli::ErrorWords(code), code);
                return false;
            }
            break;
        }
        if (got == 0) break;
        if (at >= skip) {
            if (raw != nullptr) {
                if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), raw) != static_cast<size_t>(got)) {
                    progress.clearLine();
                    std::fprintf(stderr, "%s: write failed: %s\n", Program, std::strerror(errno));
                    return false;
                }
            } else if (sound.file != nullptr && !sound.write(buffer.data(), static_cast<size_t>(got))) {
                return false;
            }
            *rendered += static_cast<uint64_t>(got);
        }
        at += static_cast<uint64_t>(got);
        if (o.repeat > 0 && songBytes != 0 && o.seconds < 0 && at % songBytes == 0 && at < until)
            engine::MusicSetPosition(static_cast<uint32_t>(startOrder));
        progress.part = static_cast<double>(at) / static_cast<double>(until);
        progress.draw();
    }
    return true;
}

// JSON members naming the file inside a compressed one: ,"member":"...","packed":"..."
std::string memberJson(const cli::Entry& entry) {
    if (entry.member.empty()) return "";
    return ",\"member\":" + cli::JsonString(entry.member) + ",\"packed\":" + cli::JsonString(entry.packed);
}

// Loads one module (a file, or a file inside a compressed one) and does what the
// options ask with it; false when it failed. `job.module` names it in messages.
bool processEntry(const Job& job, const cli::Entry& entry, const Options& o, Plan& plan, Progress& progress) {
    const std::string& module = job.module;
    const uint32_t loadFlags = o.flags | engine::MusicCalcLength;
    const auto load = [&]() {
        if (cli::LoadEntry(entry, loadFlags)) return true;
        const int32_t code = engine::GetErrorCode();
        const std::string why =
            entry.member.empty() ? cli::LoadFailure(module, code)
                                 : std::string(cli::ErrorWords(code)) + " (engine error " + std::to_string(code) + ")";
        progress.clearLine();
        std::fprintf(stderr, "%s: %s: %s\n", Program, module.c_str(), why.c_str());
        if (o.info) {
            std::printf("{\"file\":%s%s,\"error\":%s,\"engine_error\":%d}\n", cli::JsonString(entry.path).c_str(),
                        memberJson(entry).c_str(), cli::JsonString(why).c_str(), code);
        }
        return false;
    };
    if (!load()) return false;
    engine::SongSummary song{};
    engine::GetSongSummary(song);
    if (const std::string missing = cli::MissingSamples(song); !missing.empty()) {
        progress.clearLine();
        std::fprintf(stderr, "%s: %s: %s\n", Program, module.c_str(), missing.c_str());
    }
    const std::string title = cli::NameToUtf8(engine::MusicGetName(0));
    const int channels = o.mono ? 1 : 2;
    const uint32_t frameBytes = channels * (o.eightBit ? 1 : 2);
    const uint64_t bytesPerSecond = static_cast<uint64_t>(o.rate) * frameBytes;
    const int32_t lengthBytes = engine::MusicGetLength(1);
    const uint64_t songBytes = lengthBytes > 0 ? static_cast<uint64_t>(lengthBytes) : 0;

    // The songs to render: the first one, unless --subsong picks others.
    std::vector<engine::Subsong> subsongs;
    if (o.info || !o.subsong.empty()) {
        subsongs.resize(256);
        subsongs.resize(static_cast<size_t>(engine::FindSubsongs(subsongs.data(), 256)));
    }

    if (o.info) {
        std::printf(
            "{\"file\":%s%s,\"name\":%s,\"format\":%s,%s\"channels\":%d,\"orders\":%d,\"patterns\":%d,"
            "\"instruments\":%d,\"samples\":%d,\"samples_missing\":%d,\"length_seconds\":%.3f,"
            "\"interpolation\":\"%s\"%s%s}\n",
            cli::JsonString(entry.path).c_str(), memberJson(entry).c_str(), cli::JsonString(title).c_str(),
            cli::JsonString(entry.member.empty() ? cli::FormatOf(module, song)
                                                 : cli::FormatOf(entry.data, entry.size, song))
                .c_str(),
            song.packer != nullptr ? ("\"packer\":" + cli::JsonString(song.packer) + ",").c_str() : "", song.channels,
            song.orders, song.patterns, song.instruments, song.samples, song.samplesPastEnd + song.samplesCutShort,
            static_cast<double>(songBytes) / static_cast<double>(bytesPerSecond), cli::InterpolationName(o.flags),
            describeContents(subsongs, o.rate).c_str(), cli::NamesAsJson().c_str());
        engine::MusicFree();
        return true;
    }

    struct Pick {
        int number;  // from 1
        int32_t startOrder;
        uint64_t bytes;
    };
    std::vector<Pick> picks;
    if (o.subsong.empty()) {
        picks.push_back({1, 0, songBytes});
    } else if (o.subsong == "all") {
        for (size_t i = 0; i < subsongs.size(); ++i)
            picks.push_back({static_cast<int>(i + 1), subsongs[i].startOrder,
                             i == 0 ? songBytes : static_cast<uint64_t>(subsongs[i].frames) * frameBytes});
    } else {
        const size_t n = static_cast<size_t>(std::atoi(o.subsong.c_str()));
        if (n > subsongs.size()) {
            progress.clearLine();
            std::fprintf(stderr, "%s: %s: there is no subsong %zu: the module holds %zu (see --info)\n", Program,
                         module.c_str(), n, subsongs.size());
            engine::MusicFree();
            return false;
        }
        picks.push_back({static_cast<int>(n), subsongs[n - 1].startOrder,
                         n == 1 ? songBytes : static_cast<uint64_t>(subsongs[n - 1].frames) * frameBytes});
    }

    bool ok = true;
    bool loaded = true;
    for (const Pick& pick : picks) {
        if (!loaded && !load()) return false;
        loaded = false;
        if (o.separation >= 0) engine::SetStereoWidth(o.separation);
        applyChannelChoices(module, o, song.channels, &pick == &picks.front());

        SoundFile sound;
        FILE* raw = nullptr;
        std::string path = job.path;
        if (plan.target == Target::Stdout) {
            raw = stdout;
        } else if (plan.target != Target::None) {
            if (picks.size() > 1) path = subsongPath(path, pick.number);
            uint64_t limit = pick.bytes != 0 ? pick.bytes * static_cast<uint64_t>(o.repeat + 1) : 3600 * bytesPerSecond;
            if (o.seconds >= 0) limit = static_cast<uint64_t>(o.seconds * o.rate) * frameBytes;
            if (plan.container == Container::Wav && limit > 0xFFFFFFFFull - 65536) {
                progress.clearLine();
                std::fprintf(stderr, "%s: %s: %.0f s of sound do not fit a WAV file; write FLAC or raw PCM\n", Program,
                             module.c_str(), static_cast<double>(limit) / static_cast<double>(bytesPerSecond));
                engine::MusicFree();
                ok = false;
                continue;
            }
            if (!sound.open(path, plan.container, o.rate, channels, o.eightBit, title)) {
                engine::MusicFree();
                ok = false;
                continue;
            }
        }
        progress.current = baseName(module) + (picks.size() > 1 ? " #" + std::to_string(pick.number) : "");
        progress.part = 0;
        progress.draw(true);
        const auto start = std::chrono::steady_clock::now();
        uint64_t done = 0;
        bool songOk = renderSong(job, o, pick.startOrder, pick.bytes, sound, raw, progress, &done);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        engine::MusicFree();
        if (raw != nullptr && std::fflush(raw) != 0) {
            progress.clearLine();
            std::fprintf(stderr, "%s: write failed: %s\n", Program, std::strerror(errno));
            songOk = false;
        }
        songOk = sound.close(songOk);
        if (o.bench) {
            const double audio = static_cast<double>(done) / static_cast<double>(bytesPerSecond);
            if (o.modules.size() > 1) std::printf("%s: ", module.c_str());
            std::printf("%.2f s of sound in %.4f s: %.1fx real time (%s)\n", audio, elapsed,
                        elapsed > 0 ? audio / elapsed : 0.0, cli::InterpolationName(o.flags));
        }
        ok = ok && songOk;
    }
    return ok;
}

// The file a module inside a compressed file renders to, beside the file's own
// output: NAME-MEMBER.EXT.
std::string memberPath(const std::string& path, const std::string& stem) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "-" + stem;
    return path.substr(0, dot) + "-" + stem + path.substr(dot);
}

// Does what the options ask with each module a file holds: the file itself, or each
// module inside a compressed file (NAME-MEMBER.EXT when there are several).
bool processModule(const Job& job, const Options& o, Plan& plan, Progress& progress) {
    cli::Entries found = cli::OpenEntries(job.module);
    const auto note = [&](const std::string& text) {
        progress.clearLine();
        std::fprintf(stderr, "%s: %s: %s\n", Program, job.module.c_str(), text.c_str());
    };
    const auto refuse = [&]() {
        for (const std::string& n : found.notes) note(n);
        note(found.error);
        if (o.info)
            std::printf("{\"file\":%s,\"error\":%s}\n", cli::JsonString(job.module).c_str(),
                        cli::JsonString(found.error).c_str());
        return false;
    };
    if (!found.error.empty()) return refuse();
    cli::KeepModules(found, o.flags);
    if (!found.error.empty()) return refuse();
    for (const std::string& n : found.notes) note(n);
    bool ok = true;
    std::set<std::string> stems;
    for (const cli::Entry& entry : found.entries) {
        Job one = job;
        one.module = entry.label();
        if (found.entries.size() > 1 && !job.path.empty() && plan.target != Target::Stdout) {
            std::string stem = cli::MemberStem(entry.member);
            for (int n = 2; stems.count(stem) != 0; ++n) stem = cli::MemberStem(entry.member) + "-" + std::to_string(n);
            stems.insert(stem);
            one.path = memberPath(job.path, stem);
        }
        ok = processEntry(one, entry, o, plan, progress) && ok;
    }
    return ok;
}

// The command line: every option, its check and the help text around them.
void describeOptions(CLI::App& app, Options& o) {
    app.set_version_flag("--version", std::string(Program) + " " PELLUMO_VERSION);
    app.add_option("MODULE", o.modules,
                   "module files to render, one after another; a folder gives the modules in it\n"
                   "(and its subfolders), an M3U or PLS playlist the files it names, and -\n"
                   "reads such a list from standard input; a compressed file or an archive\n"
                   "(zip, mdz, gz, bz2, xz, 7z, rar, lha, arc, PowerPacker, XPK, MMCMP, ...)\n"
                   "gives the modules inside, told by content (NAME-MEMBER.EXT each)")
        ->required()
        ->type_name("");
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
    const CLI::Validator time(
        [](std::string& text) {
            double t;
            return cli::ParseTime(text, &t) ? std::string() : "wants seconds (90, 12.5) or minutes:seconds (1:30)";
        },
        "", "time");
    const CLI::Validator channelList(
        [](std::string& text) {
            std::vector<int32_t> c;
            return cli::ParseChannels(text, &c) ? std::string() : "wants channel numbers from 1 to 64, as 1,3,5-8";
        },
        "", "channels");
    app.add_option("--start", o.startText, "start TIME into the song (seconds, or minutes:seconds)")
        ->type_name("TIME")
        ->check(time);
    app.add_option("--end", o.endText, "stop at TIME into the song")->type_name("TIME")->check(time);
    app.add_option("--subsong", o.subsong,
                   "render song N of the module (from 1, as --info lists them), or all of them\n"
                   "(NAME-N.EXT each); default: the first")
        ->type_name("N|all")
        ->check(CLI::Validator(
            [](std::string& text) {
                if (text == "all") return std::string();
                if (!text.empty() && text.size() < 4 && text.find_first_not_of("0123456789") == std::string::npos &&
                    std::atoi(text.c_str()) >= 1)
                    return std::string();
                return std::string("wants a song number from 1, or all");
            },
            "", "subsong"));
    app.add_option("--repeat", o.repeat, "play each song N more times through (default 0)")
        ->type_name("N")
        ->check(CLI::Range(0, 1000));
    app.add_flag("--shuffle", o.shuffle, "render the modules in a random order");
    app.add_option("--stereo-separation", o.separation,
                   "how far apart the channels sit: 0 mono .. 200 (default 100, the engine's)")
        ->type_name("PERCENT")
        ->check(CLI::Range(0, 200));
    app.add_option("--mute", o.muteText, "silence these channels (from 1): 1,3,5-8")
        ->type_name("CHANNELS")
        ->check(channelList);
    app.add_option("--solo", o.soloText, "hear only these channels")->type_name("CHANNELS")->check(channelList);
    app.add_option("-j,--jobs", o.jobs, "render N modules at once into files (default: one per core)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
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
        "  pellumo-render --subsong all -j 2 -o out/ music/\n"
        "  pellumo-render -o - --rate 48000 song.it | aplay -f S16_LE -r 48000 -c 2\n");
}

}  // namespace

namespace {

// Report lines from the processes of a parallel render start with this byte; any
// other line they send is a message for standard error.
constexpr char ReportMark = '\001';

// Renders jobs [first, ...) taking every `step`-th, reporting each start and end on
// `report` when given (ReportMark then "S index" or "D index status"); false when
// any failed.
bool renderJobs(const std::vector<Job>& jobs, size_t first, size_t step, const Options& o, Plan& plan,
                Progress& progress, int report) {
    const uint32_t initFlags = (o.eightBit ? engine::InitEightBit : 0) | (o.mono ? engine::InitMono : 0);
    if (!engine::Init(engine::DeviceDecode, o.rate, initFlags)) {
        const int32_t code = engine::GetErrorCode();
        progress.clearLine();
        std::fprintf(stderr, "%s: the engine did not start: %s (engine error %d)\n", Program, cli::ErrorWords(code),
                     code);
        return false;
    }
    bool ok = true;
    for (size_t i = first; i < jobs.size(); i += step) {
        if (report >= 0) dprintf(report, "%cS %zu\n", ReportMark, i);
        const bool done = processModule(jobs[i], o, plan, progress);
        if (report >= 0) dprintf(report, "%cD %zu %d\n", ReportMark, i, done ? 0 : 1);
        progress.done += 1;
        ok = ok && done;
    }
    engine::Free();
    return ok;
}

// Renders the jobs in `workers` processes, each with its own engine, and shows
// their progress; false when any failed. The processes' messages come to this one
// through the pipe of their reports, so that each is printed on a line of its
// own with the bar cleared away first, never onto the bar.
bool renderInParallel(const std::vector<Job>& jobs, size_t workers, const Options& o, Plan& plan, Progress& progress) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return renderJobs(jobs, 0, 1, o, plan, progress, -1);
    std::vector<pid_t> children;
    for (size_t w = 0; w < workers; ++w) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            // A message is one write, shorter than the pipe's atomic size: lines
            // of two processes never mix.
            dup2(pipeFds[1], 2);
            Progress quiet;  // only the parent draws
            quiet.shown = false;
            const bool ok = renderJobs(jobs, w, workers, o, plan, quiet, pipeFds[1]);
            std::fflush(nullptr);
            _exit(ok ? 0 : 1);
        }
        if (pid > 0) children.push_back(pid);
    }
    close(pipeFds[1]);
    bool ok = !children.empty();
    FILE* reports = fdopen(pipeFds[0], "r");
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (reports != nullptr && (length = getline(&line, &capacity, reports)) > 0) {
        if (line[0] != ReportMark) {
            progress.clearLine();
            std::fputs(line, stderr);
            if (line[length - 1] != '\n') std::fputc('\n', stderr);
        } else {
            size_t index = 0;
            int status = 0;
            if (std::sscanf(line + 1, "S %zu", &index) == 1 && index < jobs.size()) {
                progress.current = baseName(jobs[index].module);
            } else if (std::sscanf(line + 1, "D %zu %d", &index, &status) == 2) {
                progress.done += 1;
                if (status != 0) ok = false;
            }
        }
        progress.draw(true);
    }
    std::free(line);
    if (reports != nullptr) std::fclose(reports);
    for (pid_t pid : children) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Renders tracker modules (MOD, S3M, XM, IT, MTM, UMX), also compressed or in archives,\n"
        "to WAV, FLAC or Ogg Vorbis files, or to raw PCM on standard output, through the\n"
        "Pellumo engine.",
        Program};
    describeOptions(app, o);
    if (const std::optional<int> status = cli::ParseArguments(app, argc, argv, Program)) return *status;
    parseFlags(o.flagsText, &o.flags);
    if (!o.interpolation.empty()) {
        o.flags = cli::WithInterpolation(o.flags, o.interpolation);
    } else if (app.count("--flags") == 0) {
        o.flags = cli::WithInterpolation(o.flags, cli::DefaultInterpolation);
    }
    if (!o.startText.empty()) cli::ParseTime(o.startText, &o.start);
    if (!o.endText.empty()) cli::ParseTime(o.endText, &o.end);
    if (!o.muteText.empty()) cli::ParseChannels(o.muteText, &o.mute);
    if (!o.soloText.empty()) cli::ParseChannels(o.soloText, &o.solo);
    if (o.end >= 0 && o.end <= o.start) {
        std::fprintf(stderr, "%s: --end must come after --start\n", Program);
        return 1;
    }

    cli::Inputs inputs = cli::ExpandInputs(o.modules);
    for (const std::string& problem : inputs.problems) std::fprintf(stderr, "%s: %s\n", Program, problem.c_str());
    if (inputs.files.empty()) {
        std::fprintf(stderr, "%s: no module to render\n", Program);
        return 1;
    }
    std::mt19937 random(std::random_device{}());
    std::vector<std::string> files;
    for (size_t i : cli::PlayOrder(inputs.files.size(), o.shuffle, random)) files.push_back(inputs.files[i]);
    o.modules = files;

    Plan plan;
    if (!makePlan(o, &plan)) return 1;
    // Before any worker starts, so that each finds the library loaded.
    if ((plan.target == Target::File || plan.target == Target::Folder) && !loadSoundFileLibrary()) return 1;
    // Each module's file is named before any is written, so that the names do not
    // hang on which process renders first.
    std::vector<Job> jobs;
    for (const std::string& module : o.modules) {
        Job job{module, ""};
        if (plan.target == Target::File || plan.target == Target::Folder) job.path = outputPathFor(module, o, plan);
        jobs.push_back(job);
    }

    Progress progress;
    progress.files = jobs.size();
    const bool batch = jobs.size() > 1 || o.subsong == "all";
    progress.shown = barTerminal() && !o.bench && !o.info && plan.target != Target::None &&
                     (plan.target != Target::Stdout || !batch);
    size_t workers = o.jobs > 0 ? static_cast<size_t>(o.jobs) : std::max(1u, std::thread::hardware_concurrency());
    workers = std::min(workers, jobs.size());
    // Raw PCM on standard output leaves straight from the render buffer, one write a
    // buffer, rather than topped up through a small stream buffer first.
    if (plan.target == Target::Stdout) std::setvbuf(stdout, nullptr, _IONBF, 0);
    bool ok;
    if (workers > 1 && (plan.target == Target::File || plan.target == Target::Folder)) {
        ok = renderInParallel(jobs, workers, o, plan, progress);
    } else {
        ok = renderJobs(jobs, 0, 1, o, plan, progress, -1);
    }
    progress.finish();
    return ok && inputs.problems.empty() ? 0 : 1;
}
