// pellumo-play: plays modules in the terminal through the engine's sound output, one
// after another, with a status line and keys. See pellumo-play --help and its manual.
//
// Each song plays once through: the engine loops every song (load flags 0x206, as the
// window plays), and the player moves on when the song's end is heard (an end sync)
// or, for a song that jumps back to an earlier order instead of ending, when that
// jump is heard after the length the engine measured.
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
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/common.h"
#include "engine/engine.h"
#include "engine/songinfo.h"

namespace {

constexpr const char* Program = "pellumo-play";
constexpr uint32_t Rate = 44100;
constexpr uint32_t BytesPerSecond = Rate * 4;
// The window's flags (sensitive ramping, looping, surround) and the length scan,
// with the resampler --interpolation chooses.
uint32_t playFlags = 0x206 | engine::MusicCalcLength;
constexpr int VolumeStep = 5;

using Clock = std::chrono::steady_clock;

// ---- terminal and signals ---------------------------------------------------------

int wakePipe[2] = {-1, -1};  // written by signal handlers and the end sync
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
        if (tcsetattr(0, TCSADRAIN, &t) == 0) raw = true;
        if (status) std::fputs("\033[?25l", stdout);  // hide the cursor
        std::fflush(stdout);
    }
    void leave() {
        if (raw) tcsetattr(0, TCSADRAIN, &saved);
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
    std::string title;
    std::string format;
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

// Measures a song before it plays: renders it once through in Decode mode without
// sample data (the sequencer alone) and notes when each row is first heard, so the
// player knows the song time of any order it seeks to and can tell a jump back from
// playing on. False, with the reason, when the file does not load.
bool measure(const std::string& path, Song& song, std::string& why) {
    if (!engine::Init(engine::DeviceDecode, Rate, 0)) {
        why = std::string("the engine did not start: ") + cli::ErrorWords(engine::GetErrorCode());
        return false;
    }
    if (!engine::MusicLoad(0, path.c_str(), 0, 0, playFlags | engine::MusicNoSamples)) {
        why = cli::LoadFailure(path, engine::GetErrorCode());
        engine::Free();
        return false;
    }
    engine::SongSummary summary{};
    engine::GetSongSummary(summary);
    song.path = path;
    song.title = cli::NameToUtf8(engine::MusicGetName(0));
    song.format = cli::FormatOf(path, summary);
    song.orders = engine::MusicGetLength(0);
    const int32_t bytes = engine::MusicGetLength(1);
    song.length = bytes > 0 ? static_cast<double>(bytes) / BytesPerSecond : 0;
    song.rowTime.assign(static_cast<size_t>(std::max(song.orders, 1)) * 256, -1.0f);
    // A song the scan found endless plays for an hour at most.
    const uint64_t limit = bytes > 0 ? static_cast<uint64_t>(bytes) : 3600ull * BytesPerSecond;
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
    engine::MusicFree();
    engine::Free();
    return true;
}

// ---- playing --------------------------------------------------------------------

std::atomic<uint32_t> endHeard{0};  // the generation whose end sync arrived
uint32_t generation = 0;

void onSongEnd(uint32_t, uint32_t, uint32_t user) {
    endHeard.store(user);
    wake();
}

enum class Next { Following, Previous, Quit, Signal };

struct Player {
    int volume = 100;
    bool paused = false;
    bool failedAny = false;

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
        char facts[160];
        std::snprintf(facts, sizeof facts, " | %s | order %d/%d row %2d | %s / %s | volume %3d%% | CPU %.2f%%",
                      song.format.c_str(), order, song.orders, row, clockText(t).c_str(),
                      song.length > 0 ? clockText(song.length).c_str() : "--:--", volume,
                      static_cast<double>(engine::GetCPU()));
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
        for (; order >= 0 && order < song.orders; order += step) {
            if (engine::MusicSetPosition(static_cast<uint32_t>(order)) == 1) {
                const float t = song.orderStart(order);
                if (t >= 0) setClock(t);
                return true;
            }
        }
        if (step < 0) {
            if (engine::MusicSetPosition(0) == 1) setClock(0);
            return true;
        }
        return false;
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
        const ssize_t n = read(0, buf, sizeof buf);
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
        const float first = song.timeOf(position & 0xFFFF, (position >> 16) & 0xFFFF);
        return first >= 0 && first < t - 2;
    }

    // Plays one measured song until it is over or a key or signal says otherwise.
    Next play(const Song& song) {
        if (!engine::Init(engine::DeviceDefault, Rate, 0)) {
            const int32_t code = engine::GetErrorCode();
            std::fprintf(stderr, "\r\033[K%s: no sound output: %s (engine error %d)\n", Program, cli::ErrorWords(code),
                         code);
            failedAny = true;
            return Next::Quit;
        }
        if (!engine::MusicLoad(0, song.path.c_str(), 0, 0, playFlags)) {
            std::fprintf(stderr, "\r\033[K%s: %s: %s\n", Program, song.path.c_str(),
                         cli::LoadFailure(song.path, engine::GetErrorCode()).c_str());
            failedAny = true;
            engine::Free();
            return Next::Following;
        }
        ++generation;
        const uint32_t sync = engine::MusicSetSync(engine::SyncEnd, 0, onSongEnd, generation);
        engine::SetVolume(static_cast<uint32_t>(volume));
        baseTime = 0;
        running = false;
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

int main(int argc, char** argv) {
    std::vector<std::string> modules;
    int volume = 100;
    std::string interpolation = cli::DefaultInterpolation;
    CLI::App app{
        "Plays tracker modules (MOD, S3M, XM, IT, MTM, UMX) in the terminal, one after another.\n"
        "Keys: Space pause/resume, Left/Right previous/next order, n/p next/previous file,\n"
        "+/- volume, q quit.",
        Program};
    app.set_version_flag("--version", std::string(Program) + " " PELLUMO_VERSION);
    app.add_option("MODULE", modules, "module files to play")->required()->type_name("");
    app.add_option("--volume", volume, "starting volume in percent (default 100)")
        ->type_name("PERCENT")
        ->check(CLI::Range(0, 100));
    cli::AddInterpolationOption(app, interpolation, "the resampler (default sinc)");
    app.get_formatter()->column_width(24);
    if (const std::optional<int> status = cli::ParseArguments(app, argc, argv, Program)) return *status;
    playFlags = cli::WithInterpolation(playFlags, interpolation);

    std::setlocale(LC_CTYPE, "");
    if (pipe(wakePipe) != 0) return 1;
    for (int fd : wakePipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    term.status = isatty(1);
    term.keys = isatty(0) && tcgetattr(0, &term.saved) == 0;
    installSignals();
    std::atexit(restoreTerminalAtExit);
    term.enter();
    if (term.status) std::printf("Space pause  Left/Right order  n/p file  +/- volume  q quit\n");

    Player player;
    player.volume = volume;
    std::vector<bool> bad(modules.size(), false);
    int direction = +1;
    Next next = Next::Following;
    int total = static_cast<int>(modules.size());
    for (int i = 0; i >= 0 && i < total;) {
        Song song;
        std::string why;
        if (bad[static_cast<size_t>(i)] || !measure(modules[static_cast<size_t>(i)], song, why)) {
            if (!bad[static_cast<size_t>(i)]) {
                std::fprintf(stderr, "%s: %s: %s\n", Program, modules[static_cast<size_t>(i)].c_str(), why.c_str());
                bad[static_cast<size_t>(i)] = true;
                player.failedAny = true;
            }
            i += direction != 0 ? direction : +1;
            if (i < 0) {  // nothing playable before the first: go forwards again
                i = 0;
                direction = +1;
                while (i < total && bad[static_cast<size_t>(i)]) ++i;
            }
            continue;
        }
        std::printf("[%d/%d] %s\n", i + 1, total, song.path.c_str());
        std::fflush(stdout);
        next = player.play(song);
        if (next == Next::Quit || next == Next::Signal) break;
        direction = next == Next::Previous ? -1 : +1;
        if (next == Next::Previous && i == 0) direction = 0;  // the first file again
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
