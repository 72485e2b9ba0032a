// pellumo-play: plays modules in the terminal through the engine's sound output, one
// after another, with a status line and keys. See pellumo-play --help and its manual.
//
// Each song plays once through: the engine loops every song (load flags 0x206, as the
// window plays), and the player moves on when the song's end is heard (an end sync)
// or, for a song that jumps back to an earlier order instead of ending, when that
// jump is heard after the length the engine measured. A module holding several songs
// plays them in turn, each started at its own order.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/common.h"
#include "cli/entries.h"
#include "cli/inputs.h"
#include "engine/engine.h"
#include "engine/songinfo.h"

namespace {

constexpr const char* Program = "pellumo-play";
uint32_t Rate = 44100;
uint32_t BytesPerSecond = Rate * 4;
// The window's flags (sensitive ramping, looping, surround) and the length scan,
// with the resampler --interpolation chooses.
uint32_t PlayFlags = 0x206 | engine::MusicCalcLength;
constexpr int VolumeStep = 5;

using Clock = std::chrono::steady_clock;

// ---- terminal and signals ---------------------------------------------------------

int wakePipe[2] = {-1, -1};  // written by signal handlers and the end sync
int keyFd = 0;               // the keyboard: standard input, or the terminal when a list came that way
volatile sig_atomic_t pendingSignal = 0;
volatile sig_atomic_t resized = 0;
volatile sig_atomic_t suspendAsked = 0;

struct Terminal {
    bool keys = false;    // standard input is a terminal we put into key-by-key mode
    bool status = false;  // standard output is a terminal: the status line updates in place
    termios saved{};
    bool raw = false;

    void enter() {
        if (!keys) return;
        termios t = saved;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // keep ISIG: Ctrl-C stays a signal
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(keyFd, TCSADRAIN, &t) == 0) raw = true;
        if (status) std::fputs("\033[?25l", stdout);  // hide the cursor
        std::fflush(stdout);
    }
    void leave() {
        if (raw) tcsetattr(keyFd, TCSADRAIN, &saved);
        raw = false;
        if (status) std::fputs("\033[?25h", stdout);
        std::fflush(stdout);
    }
};
Terminal term;

void restoreTerminalAtExit() { term.leave(); }

void wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(wakePipe[1], &byte, 1);
}

void onSignal(int sig) {
    if (sig == SIGWINCH) {
        resized = 1;
    } else if (sig == SIGTSTP) {
        suspendAsked = 1;
    } else {
        pendingSignal = sig;
    }
    wake();
}

void installSignals() {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP}) sigaction(sig, &action, nullptr);
}

int terminalColumns() {
    winsize w{};
    if (ioctl(1, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
    return 80;
}

bool utf8Locale() {
    const char* set = nl_langinfo(CODESET);
    return set != nullptr && std::strcmp(set, "UTF-8") == 0;
}

// Text cut to fit `columns` terminal columns (in a UTF-8 locale, by the width of
// each character; elsewhere anything beyond ASCII shows as '?').
std::string fit(const std::string& text, int columns) {
    std::string out;
    int used = 0;
    if (!utf8Locale()) {
        for (unsigned char c : text) {
            if (used >= columns) break;
            out += c < 0x80 ? static_cast<char>(c) : '?';
            ++used;
        }
        return out;
    }
    std::mbstate_t state{};
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        wchar_t wc;
        const size_t n = std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &state);
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) break;
        const int w = std::max(0, wcwidth(wc));
        if (used + w > columns) break;
        out.append(p, n);
        used += w;
        p += n;
    }
    return out;
}

std::string clockText(double seconds) {
    if (seconds < 0) return "--:--";
    const long s = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// ---- songs --------------------------------------------------------------------------

struct Song {
    std::string path;
    cli::Entry entry;                // what is loaded: the file, or a module inside it
    std::shared_ptr<void> unpacked;  // holds the entry's bytes
    std::string title;
    std::string format;
    int number = 1;          // which of the module's songs, from 1
    int count = 1;           // how many songs the module holds
    int32_t startOrder = 0;  // where it starts
    int channels = 0;
    int orders = 0;
    double length = 0;           // seconds once through, 0 when not measured
    std::vector<float> rowTime;  // [order * 256 + row]: when the row is first heard, -1 never
    float timeOf(int order, int row) const {
        const size_t i = static_cast<size_t>(order) * 256 + static_cast<size_t>(row);
        return order >= 0 && row >= 0 && row < 256 && i < rowTime.size() ? rowTime[i] : -1;
    }
    // When the order is first heard: its first row that plays, or -1.
    float orderStart(int order) const {
        for (int row = 0; row < 256; ++row) {
            const float t = timeOf(order, row);
            if (t >= 0) return t;
        }
        return -1;
    }
};

// Measures a module's songs before they play: finds them, then renders each once
// through in Decode mode without sample data (the sequencer alone) and notes when
// each row is first heard, so the player knows the song time of any order it seeks
// to and can tell a jump back from playing on. `only` picks one song (from 1), 0 all.
// False, with the reason, when the file does not load or has no such song.
bool measureEntry(const cli::Entry& entry, int only, std::vector<Song>& songs, std::string& why) {
    const auto load = [&]() {
        if (cli::LoadEntry(entry, PlayFlags | engine::MusicNoSamples)) return true;
        why = entry.member.empty() ? cli::LoadFailure(entry.path, engine::GetErrorCode())
                                   : cli::ErrorWords(engine::GetErrorCode());
        return false;
    };
    if (!load()) return false;
    engine::SongSummary summary{};
    engine::GetSongSummary(summary);
    Song base;
    base.path = entry.label();
    base.entry = entry;
    base.title = cli::NameToUtf8(engine::MusicGetName(0));
    base.format =
        entry.member.empty() ? cli::FormatOf(entry.path, summary) : cli::FormatOf(entry.data, entry.size, summary);
    if (summary.packer != nullptr) base.format += std::string(" (") + summary.packer + ")";
    base.orders = engine::MusicGetLength(0);
    base.channels = summary.channels;
    const int32_t firstBytes = engine::MusicGetLength(1);
    std::vector<engine::Subsong> found(256);
    found.resize(static_cast<size_t>(engine::FindSubsongs(found.data(), 256)));
    if (found.empty()) found.push_back({0, 0});
    if (only > static_cast<int>(found.size())) {
        why = "there is no song " + std::to_string(only) + ": the module holds " + std::to_string(found.size());
        engine::MusicFree();
        return false;
    }
    const size_t before = songs.size();
    bool fresh = true;  // the module as loaded, at its start
    for (size_t k = 0; k < found.size(); ++k) {
        if (only != 0 && static_cast<int>(k) + 1 != only) continue;
        if (!fresh) {
            engine::MusicFree();
            if (!load()) break;
        }
        fresh = false;
        Song song = base;
        song.number = static_cast<int>(k) + 1;
        song.count = static_cast<int>(found.size());
        song.startOrder = found[k].startOrder;
        const uint64_t bytes = k == 0 ? static_cast<uint64_t>(firstBytes > 0 ? firstBytes : 0)
                                      : static_cast<uint64_t>(found[k].frames) * 4;
        song.length = static_cast<double>(bytes) / BytesPerSecond;
        song.rowTime.assign(static_cast<size_t>(std::max(song.orders, 1)) * 256, -1.0f);
        if (song.startOrder != 0) engine::MusicSetPosition(static_cast<uint32_t>(song.startOrder));
        // A song the scan found endless plays for an hour at most.
        const uint64_t limit = bytes > 0 ? bytes : 3600ull * BytesPerSecond;
        std::vector<uint8_t> buffer(Rate / 100 * 4);  // 10 ms
        for (uint64_t done = 0; done < limit;) {
            const int32_t position = engine::MusicGetPosition();
            const int order = position & 0xFFFF, row = (position >> 16) & 0xFFFF;
            const size_t i = static_cast<size_t>(order) * 256 + static_cast<size_t>(row);
            if (row < 256 && i < song.rowTime.size() && song.rowTime[i] < 0) {
                song.rowTime[i] = static_cast<float>(static_cast<double>(done) / BytesPerSecond);
            }
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), limit - done));
            const int32_t got = engine::MusicDecode(buffer.data(), want);
            if (got <= 0) break;
            done += static_cast<uint64_t>(got);
        }
        songs.push_back(std::move(song));
    }
    engine::MusicFree();
    return songs.size() > before;
}

// Measures a file's songs: a module's, or those of each module a compressed file
// holds, in turn. `only` picks one song of each module (from 1), 0 all. False, with
// the reason, when nothing in it loads.
bool measure(const std::string& path, int only, std::vector<Song>& songs, std::string& why) {
    cli::Entries entries = cli::OpenEntries(path);
    for (const std::string& note : entries.notes)
        std::fprintf(stderr, "\r\033[K%s: %s: %s\n", Program, path.c_str(), note.c_str());
    if (!entries.error.empty()) {
        why = entries.error;
        return false;
    }
    if (!engine::Init(engine::DeviceDecode, Rate, 0)) {
        why = std::string("the engine did not start: ") + cli::ErrorWords(engine::GetErrorCode());
        return false;
    }
    const size_t notesBefore = entries.notes.size();
    cli::KeepModules(entries, PlayFlags);
    if (!entries.error.empty()) {
        engine::Free();
        why = entries.error;
        return false;
    }
    for (size_t i = notesBefore; i < entries.notes.size(); ++i)
        std::fprintf(stderr, "\r\033[K%s: %s: %s\n", Program, path.c_str(), entries.notes[i].c_str());
    songs.clear();
    for (const cli::Entry& entry : entries.entries) {
        std::string entryWhy;
        if (measureEntry(entry, only, songs, entryWhy)) continue;
        if (entries.entries.size() == 1) {
            why = entryWhy;
        } else {
            std::fprintf(stderr, "\r\033[K%s: %s: %s\n", Program, entry.label().c_str(), entryWhy.c_str());
        }
    }
    engine::Free();
    for (Song& song : songs) song.unpacked = entries.storage;
    if (songs.empty() && why.empty()) why = "nothing in it plays";
    return !songs.empty();
}

// ---- playing --------------------------------------------------------------------

std::atomic<uint32_t> endHeard{0};  // the generation whose end sync arrived
uint32_t generation = 0;

void onSongEnd(uint32_t, uint32_t, uint32_t user) {
    endHeard.store(user);
    wake();
}

enum class Next { Following, Previous, Quit, Signal };

// What the command line asks of every song.
struct Settings {
    int32_t device = engine::DeviceDefault;
    int separation = -1;  // percent, -1: as the song mixes
    std::vector<int32_t> mute, solo;
    double start = 0;  // seconds into each song
};

struct Player {
    int volume = 100;
    bool paused = false;
    bool failedAny = false;
    Settings settings;
    bool shuffle = false;
    int repeat = 0;  // passes left after this one, -1 for ever
    bool shuffleToggled = false;

    // Song time as a stopwatch that runs while the song plays and is set on seeks.
    double baseTime = 0;
    Clock::time_point runningSince;
    bool running = false;
    Clock::time_point quietUntil;  // no jump-back check until then (after starts and seeks)

    double songTime() const {
        if (!running) return baseTime;
        return baseTime + std::chrono::duration<double>(Clock::now() - runningSince).count();
    }
    void startClock() {
        runningSince = Clock::now();
        running = true;
        quietUntil = runningSince + std::chrono::seconds(1);
    }
    void stopClock() {
        baseTime = songTime();
        running = false;
    }
    void setClock(double t) {
        baseTime = t;
        if (running) startClock();
        quietUntil = Clock::now() + std::chrono::seconds(1);
    }

    std::string shown;  // the status line last drawn

    void draw(const Song& song, bool force = false) {
        if (!term.status) return;
        const int32_t position = engine::MusicGetPosition();
        const int order = position >= 0 ? position & 0xFFFF : 0;
        const int row = position >= 0 ? (position >> 16) & 0xFFFF : 0;
        const double t = std::min(songTime(), song.length > 0 ? song.length : songTime());
        char facts[220];
        char which[32] = "";
        if (song.count > 1) std::snprintf(which, sizeof which, " | song %d/%d", song.number, song.count);
        // Shuffle and repeat show while they are on.
        char modes[40] = "";
        if (repeat < 0) {
            std::snprintf(modes, sizeof modes, "%s | repeat", shuffle ? " | shuffle" : "");
        } else if (repeat > 0) {
            std::snprintf(modes, sizeof modes, "%s | repeat %d", shuffle ? " | shuffle" : "", repeat);
        } else if (shuffle) {
            std::snprintf(modes, sizeof modes, " | shuffle");
        }
        std::snprintf(facts, sizeof facts, " | %s%s | order %d/%d row %2d | %s / %s | volume %3d%% | CPU %.2f%%%s",
                      song.format.c_str(), which, order, song.orders, row, clockText(t).c_str(),
                      song.length > 0 ? clockText(song.length).c_str() : "--:--", volume,
                      static_cast<double>(engine::GetCPU()), modes);
        const std::string state = paused ? "paused  " : "playing ";
        const int columns = terminalColumns() - 1;
        const std::string title = song.title.empty() ? "(no name)" : song.title;
        const int room = columns - static_cast<int>(state.size() + std::strlen(facts));
        const std::string line = fit(state + fit(title, std::max(room, 8)) + facts, columns);
        if (line == shown && !force) return;
        shown = line;
        std::printf("\r%s\033[K", line.c_str());
        std::fflush(stdout);
    }

    // Moves to the order before or after the one being heard. False when there is
    // none after the last: the song is over.
    bool seek(const Song& song, int step) {
        const int32_t position = engine::MusicGetPosition();
        int order = (position >= 0 ? position & 0xFFFF : 0) + step;
        // Orders that name no pattern (skip and end markers) cannot be played: pass them.
        // Orders this song never plays belong to another: pass them too.
        for (; order >= 0 && order < song.orders; order += step) {
            const float t = song.orderStart(order);
            if (t < 0) continue;
            if (engine::MusicSetPosition(static_cast<uint32_t>(order)) == 1) {
                setClock(t);
                return true;
            }
        }
        if (step < 0) {
            if (engine::MusicSetPosition(static_cast<uint32_t>(song.startOrder)) == 1) setClock(0);
            return true;
        }
        return false;
    }

    // Moves to the row heard last at `seconds` into the song (from the song's own
    // measure, so it works for any of a module's songs).
    void startAt(const Song& song, double seconds) {
        int best = -1;
        float bestTime = -1;
        for (size_t i = 0; i < song.rowTime.size(); ++i) {
            const float t = song.rowTime[i];
            if (t >= 0 && t <= seconds && t > bestTime) {
                bestTime = t;
                best = static_cast<int>(i);
            }
        }
        if (best < 0 || (song.length > 0 && seconds >= song.length)) {
            std::fprintf(stderr, "\r\033[K%s: %s: the song is only %s long; it plays from its start\n", Program,
                         song.path.c_str(), clockText(song.length).c_str());
            return;
        }
        const uint32_t order = static_cast<uint32_t>(best / 256), row = static_cast<uint32_t>(best % 256);
        if (engine::MusicSetPosition(order | (row << 16)) == 1) setClock(bestTime);
    }

    // The song message and the instrument and sample names, above the status line.
    void showDetails(const Song& song) {
        const std::string text = cli::DescribeNames("  ");
        if (term.status) std::printf("\r\033[K");
        std::printf("%s", text.empty() ? "  (the module holds no message and no names)\n" : text.c_str());
        std::fflush(stdout);
        shown.clear();
        draw(song, true);
    }

    void changeVolume(int delta) {
        volume = std::clamp(volume + delta, 0, 100);
        engine::SetVolume(static_cast<uint32_t>(volume));
    }

    void suspend() {
        const bool wasPlaying = !paused;
        if (wasPlaying) {
            engine::MusicPause();
            stopClock();
        }
        term.leave();
        std::printf("\n");
        std::fflush(stdout);
        signal(SIGTSTP, SIG_DFL);
        raise(SIGTSTP);
        // Continued.
        installSignals();
        term.enter();
        if (wasPlaying) {
            engine::MusicPlay();
            startClock();
        }
        shown.clear();
    }

    // Reads keys: true while the song goes on, else what comes next in `next`.
    bool keys(const Song& song, Next& next) {
        char buf[64];
        const ssize_t n = read(keyFd, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\033' && i + 2 < n && (buf[i + 1] == '[' || buf[i + 1] == 'O')) {
                const char k = buf[i + 2];
                i += 2;
                if (k == 'C' && !seek(song, +1)) {
                    next = Next::Following;
                    return false;
                }
                if (k == 'D') seek(song, -1);
                continue;
            }
            switch (c) {
            case ' ':
                if (paused) {
                    engine::MusicPlay();
                    startClock();
                } else {
                    engine::MusicPause();
                    stopClock();
                }
                paused = !paused;
                break;
            case '+':
            case '=': changeVolume(VolumeStep); break;
            case '-':
            case '_': changeVolume(-VolumeStep); break;
            case 'n':
            case 'N': next = Next::Following; return false;
            case 'p':
            case 'P': next = Next::Previous; return false;
            case 'q':
            case 'Q': next = Next::Quit; return false;
            case 's':
            case 'S':
                shuffle = !shuffle;
                shuffleToggled = true;
                break;
            case 'r':
            case 'R': repeat = repeat != 0 ? 0 : -1; break;
            case 'i':
            case 'I': showDetails(song); break;
            default: break;
            }
        }
        return true;
    }

    // Whether the song has been heard once through.
    bool over(const Song& song) {
        if (endHeard.load() == generation) return true;
        if (paused || song.length <= 0) {
            return song.length <= 0 && songTime() >= 3600;
        }
        const double t = songTime();
        if (t >= song.length + 2) return true;  // whatever the positions say
        if (t < song.length - 1 || Clock::now() < quietUntil) return false;
        // Past the measured length: a row heard now that was first heard long ago
        // means the song jumped back to play again.
        const int32_t position = engine::MusicGetPosition();
        // A row this song never plays: it ran into another song of the module.
        const float first = song.timeOf(position & 0xFFFF, (position >> 16) & 0xFFFF);
        return first < t - 2;
    }

    // Plays one measured song until it is over or a key or signal says otherwise.
    Next play(const Song& song) {
        if (!engine::Init(settings.device, Rate, 0)) {
            const int32_t code = engine::GetErrorCode();
            std::fprintf(stderr, "\r\033[K%s: no sound output: %s (engine error %d)\n", Program, cli::ErrorWords(code),
                         code);
            failedAny = true;
            return Next::Quit;
        }
        if (!cli::LoadEntry(song.entry, PlayFlags)) {
            std::fprintf(stderr, "\r\033[K%s: %s: %s\n", Program, song.path.c_str(),
                         song.entry.member.empty() ? cli::LoadFailure(song.path, engine::GetErrorCode()).c_str()
                                                   : cli::ErrorWords(engine::GetErrorCode()));
            failedAny = true;
            engine::Free();
            return Next::Following;
        }
        engine::SongSummary summary{};
        engine::GetSongSummary(summary);
        if (const std::string missing = cli::MissingSamples(summary); !missing.empty())
            std::fprintf(stderr, "\r\033[K%s: %s: %s\n", Program, song.path.c_str(), missing.c_str());
        ++generation;
        const uint32_t sync = engine::MusicSetSync(engine::SyncEnd, 0, onSongEnd, generation);
        engine::SetVolume(static_cast<uint32_t>(volume));
        if (settings.separation >= 0) engine::SetStereoWidth(settings.separation);
        if (!settings.solo.empty())
            for (int32_t c = 0; c < song.channels; ++c) engine::MusicSetVolume(static_cast<uint32_t>(c), 0);
        for (int32_t c : settings.solo)
            if (c <= song.channels) engine::MusicSetVolume(static_cast<uint32_t>(c - 1), 100);
        for (int32_t c : settings.mute)
            if (c <= song.channels) engine::MusicSetVolume(static_cast<uint32_t>(c - 1), 0);
        baseTime = 0;
        running = false;
        if (song.startOrder != 0) engine::MusicSetPosition(static_cast<uint32_t>(song.startOrder));
        if (settings.start > 0) startAt(song, settings.start);
        if (!paused) {  // paused before: the song waits at its start for Space
            engine::MusicPlay();
            startClock();
        }
        shown.clear();
        Next next = Next::Following;
        for (;;) {
            draw(song);
            pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {0, POLLIN, 0}};
            const int count = term.keys ? 2 : 1;
            if (poll(fds, count, 100) > 0) {
                if (fds[0].revents & POLLIN) {
                    char drain[64];
                    [[maybe_unused]] const ssize_t got = read(wakePipe[0], drain, sizeof drain);
                }
                if (count == 2 && (fds[1].revents & POLLIN) && !keys(song, next)) break;
            }
            if (pendingSignal) {
                next = Next::Signal;
                break;
            }
            if (suspendAsked) {
                suspendAsked = 0;
                suspend();
            }
            if (resized) {
                resized = 0;
                draw(song, true);
            }
            if (over(song)) break;
        }
        // The line keeps what was last heard (at the end the engine has already
        // wrapped to the song's start).
        if (term.status) std::printf("\n");
        std::fflush(stdout);
        if (sync != 0) engine::MusicRemoveSync(sync);
        engine::MusicFree();
        engine::Free();
        return next;
    }
};

}  // namespace

namespace {

// A device from --device: a name as pellumo-devices lists it, or its number.
bool findDevice(const std::string& text, int32_t* device) {
    if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos) {
        const int32_t n = std::atoi(text.c_str());
        if (n == -1 || engine::GetDeviceName(n) != nullptr) {
            *device = n;
            return true;
        }
        return false;
    }
    for (int32_t n = -1;; ++n) {
        const char* name = engine::GetDeviceName(n);
        if (name == nullptr && engine::GetErrorCode() == engine::ErrDevice) return false;
        if (name != nullptr && text == name) {
            *device = n;
            return true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> modules;
    int volume = 100;
    int subsong = 0;
    int repeat = 0;
    bool shuffle = false;
    std::string startText, deviceText, muteText, soloText;
    Settings settings;
    std::string interpolation = cli::DefaultInterpolation;
    CLI::App app{
        "Plays tracker modules (MOD, S3M, XM, IT, MTM, UMX), also compressed or in archives,\n"
        "in the terminal, one after another.\n"
        "Keys: Space pause/resume, Left/Right previous/next order, n/p next/previous song,\n"
        "+/- volume, s shuffle, r repeat, i message and names, q quit.",
        Program};
    app.set_version_flag("--version", std::string(Program) + " " PELLUMO_VERSION);
    app.add_option("MODULE", modules,
                   "module files to play; a folder gives the modules in it (and its subfolders),\n"
                   "an M3U or PLS playlist the files it names, - such a list on standard input;\n"
                   "a compressed file or an archive (zip, mdz, gz, bz2, xz, 7z, rar, lha, arc,\n"
                   "PowerPacker, XPK, MMCMP, ...) the modules inside, told by content")
        ->required()
        ->type_name("");
    app.add_option("--volume", volume, "starting volume in percent (default 100)")
        ->type_name("PERCENT")
        ->check(CLI::Range(0, 100));
    app.add_option("--subsong", subsong, "play only song N of each module (from 1; default: all in turn)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    app.add_flag("--shuffle", shuffle, "play the files in a random order, a new one each pass");
    app.add_option("--repeat", repeat, "play the whole list N more times; -1 for ever (default 0)")
        ->type_name("N")
        ->check(CLI::Range(-1, 1000000));
    app.add_option("--start", startText, "start each song TIME into it (seconds, or minutes:seconds)")
        ->type_name("TIME")
        ->check(CLI::Validator(
            [](std::string& text) {
                double t;
                return cli::ParseTime(text, &t) ? std::string() : "wants seconds (90) or minutes:seconds (1:30)";
            },
            "", "time"));
    app.add_option("--stereo-separation", settings.separation,
                   "how far apart the channels sit: 0 mono .. 200 (default 100, the engine's)")
        ->type_name("PERCENT")
        ->check(CLI::Range(0, 200));
    const CLI::Validator channelList(
        [](std::string& text) {
            std::vector<int32_t> c;
            return cli::ParseChannels(text, &c) ? std::string() : "wants channel numbers from 1 to 64, as 1,3,5-8";
        },
        "", "channels");
    app.add_option("--mute", muteText, "silence these channels (from 1): 1,3,5-8")
        ->type_name("CHANNELS")
        ->check(channelList);
    app.add_option("--solo", soloText, "hear only these channels")->type_name("CHANNELS")->check(channelList);
    app.add_option("--rate", Rate, "output rate in Hz (default 44100)")
        ->type_name("HZ")
        ->check(CLI::Range(8000u, 192000u));
    app.add_option("--device", deviceText, "the output device, by name or number as pellumo-devices lists it")
        ->type_name("NAME");
    cli::AddInterpolationOption(app, interpolation, "the resampler (default sinc)");
    app.get_formatter()->column_width(24);
    if (const std::optional<int> status = cli::ParseArguments(app, argc, argv, Program)) return *status;
    PlayFlags = cli::WithInterpolation(PlayFlags, interpolation);
    BytesPerSecond = Rate * 4;
    if (!startText.empty()) cli::ParseTime(startText, &settings.start);
    if (!muteText.empty()) cli::ParseChannels(muteText, &settings.mute);
    if (!soloText.empty()) cli::ParseChannels(soloText, &settings.solo);
    if (!deviceText.empty() && !findDevice(deviceText, &settings.device)) {
        std::fprintf(stderr, "%s: no output device %s; pellumo-devices lists them\n", Program, deviceText.c_str());
        return 1;
    }

    std::setlocale(LC_CTYPE, "");
    cli::Inputs inputs = cli::ExpandInputs(modules);
    for (const std::string& problem : inputs.problems) std::fprintf(stderr, "%s: %s\n", Program, problem.c_str());
    const std::vector<std::string>& files = inputs.files;
    if (files.empty()) {
        std::fprintf(stderr, "%s: nothing to play\n", Program);
        return 1;
    }
    if (inputs.readStandardInput) {
        // The list came on standard input: the keys come from the terminal, if any.
        keyFd = open("/dev/tty", O_RDONLY | O_NONBLOCK);
        if (keyFd < 0) keyFd = 0;
    }
    if (pipe(wakePipe) != 0) return 1;
    for (int fd : wakePipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    term.status = isatty(1);
    term.keys = isatty(keyFd) && tcgetattr(keyFd, &term.saved) == 0;
    installSignals();
    std::atexit(restoreTerminalAtExit);
    term.enter();
    if (term.status)
        std::printf("Space pause  Left/Right order  n/p song  +/- volume  s shuffle  r repeat  i names  q quit\n");

    Player player;
    player.volume = volume;
    player.settings = settings;
    player.shuffle = shuffle;
    player.repeat = repeat;
    player.failedAny = !inputs.problems.empty();
    std::mt19937 random(std::random_device{}());
    std::vector<size_t> order = cli::PlayOrder(files.size(), shuffle, random);
    std::vector<bool> bad(files.size(), false);
    const int total = static_cast<int>(files.size());
    int direction = +1;
    bool fromLast = false;  // going back: start a file at its last song
    bool endlessNamed = false;
    Next next = Next::Following;
    for (int i = 0;;) {
        if (i >= total) {
            // The end of a pass: another while repeating, in a new order when shuffled.
            const bool anyGood = std::find(bad.begin(), bad.end(), false) != bad.end();
            if (player.repeat == 0 || !anyGood) break;
            if (player.repeat > 0) player.repeat -= 1;
            order = cli::PlayOrder(files.size(), player.shuffle, random);
            i = 0;
            direction = +1;
            continue;
        }
        if (i < 0) {  // nothing before the first: go forwards again
            i = 0;
            direction = +1;
            fromLast = false;
            continue;
        }
        const size_t file = order[static_cast<size_t>(i)];
        std::vector<Song> songs;
        std::string why;
        if (bad[file] || !measure(files[file], subsong, songs, why)) {
            if (!bad[file]) {
                std::fprintf(stderr, "%s: %s: %s\n", Program, files[file].c_str(), why.c_str());
                bad[file] = true;
                player.failedAny = true;
            }
            if (std::find(bad.begin(), bad.end(), false) == bad.end()) break;
            i += direction;
            continue;
        }
        int k = fromLast ? static_cast<int>(songs.size()) - 1 : 0;
        fromLast = false;
        direction = +1;
        while (k >= 0 && k < static_cast<int>(songs.size())) {
            const Song& song = songs[static_cast<size_t>(k)];
            if (song.length <= 0 && !endlessNamed) {
                std::fprintf(stderr, "%s: %s: the song never ends; it plays for an hour at most (n goes on)\n", Program,
                             song.path.c_str());
                endlessNamed = player.repeat != 0;  // once is enough when it comes round again
            }
            if (song.count > 1) {
                std::printf("[%d/%d] %s (song %d of %d)\n", i + 1, total, song.path.c_str(), song.number, song.count);
            } else {
                std::printf("[%d/%d] %s\n", i + 1, total, song.path.c_str());
            }
            std::fflush(stdout);
            next = player.play(song);
            if (next == Next::Quit || next == Next::Signal) break;
            if (next == Next::Previous) {
                if (k == 0 && i == 0) continue;  // the first song again
                k -= 1;
            } else {
                k += 1;
            }
        }
        if (next == Next::Quit || next == Next::Signal) break;
        if (player.shuffleToggled) {
            // The rest of the pass follows the new setting: shuffled from here, or
            // in list order after the file just played.
            player.shuffleToggled = false;
            if (player.shuffle) {
                std::shuffle(order.begin() + i + 1, order.end(), random);
            } else {
                order = cli::PlayOrder(files.size(), false, random);
                i = static_cast<int>(file);
            }
        }
        if (k < 0) {
            direction = -1;
            fromLast = true;
        }
        i += direction;
    }
    term.leave();
    if (next == Next::Signal) {
        const int sig = pendingSignal;
        signal(sig, SIG_DFL);
        raise(sig);
    }
    return player.failedAny ? 1 : 0;
}
