// Render throughput in multiples of real time (counter "x_realtime"), at 44100 Hz
// stereo 16-bit with linear interpolation and volume ramping:
//   BM_MixVoices/N      the mixer alone, N looping voices set up every tick the way the
//                       sequencer does (pitches, pans and volumes moving)
//   BM_Resampler/NAME/N the same with each resampler (none, linear, cubic, sinc), N
//                       voices around middle C, or (N = 1000 + voices) an octave and
//                       a half higher, where the sinc takes more taps
//   BM_RenderResampler/NAME  the 32-channel demo through Decode mode with each resampler
//   BM_RenderModule/... whole songs through Decode mode: the demo module and every
//                       module found in $PELLUMO_MODULES (default build/modules)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/mix/mixer.h"
#include "engine/mix/mixsetup.h"
#include "engine/records/state.h"

using namespace engine;

namespace {

constexpr uint32_t Rate = 44100;
constexpr uint32_t TickFrames = 882;  // tempo 125
std::vector<uint8_t> demo32();

void mixVoices(benchmark::State& state, uint32_t flags, int count, int32_t pitch) {
    std::memset(static_cast<void*>(&g), 0, sizeof g);
    g.hasSimd = platform::cpuHasSimd() ? 1 : 0;  // as the attach entry sets it
    g.outputRate = Rate;
    g.outputChannels = 2;
    g.outputBytesPerSample = 2;
    g.mixBufferLength = (Rate >> 6) * 4 + 4;
    std::vector<int32_t> buffer(g.mixBufferLength);
    g.mixBuffer = buffer.data();
    g.rampFrames = Rate / 200;
    g.mixFlags = flags;
    g.amplification = 50;
    g.panSeparation = 50;
    std::vector<Channel> channels(count);
    Song song{};
    song.channelCount = count;
    song.channels = channels.data();
    std::vector<uint8_t> userVolume(count, 100);
    song.userVolume = userVolume.data();
    g.currentSong = &song;
    resetMixer();

    // A looping sample with some movement in it.
    std::vector<int16_t> data(20001);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<int16_t>(12000 * std::sin(i * 0.05) + 6000 * std::sin(i * 0.31));
    }
    for (int c = 0; c < count; ++c) {
        Channel& v = channels[c];
        v.channelIndex = c;
        v.voiceActive = 1;
        v.voiceData = data.data();
        v.voiceLength = 20000;
        v.voiceLoopStart = 2000 + 37 * c;
        v.voiceLoopEnd = 20000;
        v.voiceFlags = VoiceLoop;
        v.outPan = (c * 67) % 256;
    }
    std::vector<int16_t> out(TickFrames * 2);
    uint64_t frames = 0;
    uint32_t tick = 0;
    for (auto _ : state) {
        for (int c = 0; c < count; ++c) {
            Channel& v = channels[c];
            // Pitches around middle C with vibrato, volumes sliding now and then.
            v.voiceFrequency = (8363 + 700 * c + static_cast<int32_t>((tick * 37 + c * 11) % 64) * 8) * pitch;
            v.outVolume = 8000 + static_cast<int32_t>(((tick / 6 + c) % 8) * 1000);
            v.tickEvents = (tick + c) % 24 == 0 ? TickStartSample : 0;
        }
        g.tickFramesLeft = TickFrames;
        for (int c = 0; c < count; ++c) setupVoiceTick(&channels[c]);
        mixChunk(out.data(), TickFrames);
        benchmark::DoNotOptimize(out.data());
        frames += TickFrames;
        ++tick;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / Rate, benchmark::Counter::kIsRate);
    g.currentSong = nullptr;
    g.mixBuffer = nullptr;
}
void BM_MixVoices(benchmark::State& state) { mixVoices(state, MusicRamp, static_cast<int>(state.range(0)), 1); }
BENCHMARK(BM_MixVoices)->Arg(4)->Arg(8)->Arg(32);

struct Resampler {
    const char* name;
    uint32_t flags;
};
constexpr Resampler Resamplers[] = {
    {"none", MusicNoInterpolation}, {"linear", 0}, {"cubic", MusicCubic}, {"sinc", MusicSinc}};

// Renders a whole module (once through, no looping) per iteration. A path starting
// with "memory:" names a module built here.
void renderModule(benchmark::State& state, std::string path, uint32_t flags) {
    std::vector<uint8_t> memory;
    if (path == "memory:demo32") {
        memory = demo32();
        if (memory.empty()) {
            state.SkipWithError("no demo module");
            return;
        }
    }
    if (!Init(DeviceDecode, Rate, 0)) {
        state.SkipWithError("Init failed");
        return;
    }
    std::vector<uint8_t> out(16384 * 4);
    uint64_t bytes = 0;
    int32_t channels = 0;
    for (auto _ : state) {
        state.PauseTiming();
        MusicFree();
        const int32_t loaded = memory.empty() ? MusicLoad(0, path.c_str(), 0, 0, flags | MusicCalcLength)
                                              : MusicLoad(1, memory.data(), 0, static_cast<uint32_t>(memory.size()),
                                                          flags | MusicCalcLength);
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("the module does not load");
            break;
        }
        channels = g.currentSong->channelCount;
        // Once through as measured: a song that jumps back would play for ever.
        const int32_t length = MusicGetLength(1);
        uint64_t left = length > 0 ? static_cast<uint64_t>(length) : uint64_t{Rate} * 4 * 600;
        while (left > 0) {
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(out.size(), left));
            const int32_t got = MusicDecode(out.data(), want);
            if (got <= 0) break;
            bytes += static_cast<uint64_t>(got);
            left -= static_cast<uint64_t>(got);
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(bytes) / (Rate * 4.0), benchmark::Counter::kIsRate);
    state.counters["channels"] = channels;
    MusicFree();
    Free();
}

std::string sourceRoot();

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

// The demo module widened to 32 channels ("32CH"): every row's four cells repeated
// eight times, so 32 voices sound as densely as the demo's four.
std::vector<uint8_t> demo32() {
    const std::vector<uint8_t> mod = readFile(sourceRoot() + "/assets/demo.mod");
    if (mod.size() < 1084) return {};
    int patterns = 0;
    for (int i = 0; i < 128; ++i) patterns = std::max(patterns, mod[952 + i] + 1);
    std::vector<uint8_t> out(mod.begin(), mod.begin() + 1084);
    std::memcpy(out.data() + 1080, "32CH", 4);
    for (int p = 0; p < patterns; ++p) {
        for (int row = 0; row < 64; ++row) {
            const uint8_t* cells = mod.data() + 1084 + (p * 64 + row) * 16;
            for (int copy = 0; copy < 8; ++copy) out.insert(out.end(), cells, cells + 16);
        }
    }
    out.insert(out.end(), mod.begin() + 1084 + patterns * 64 * 16, mod.end());
    return out;
}

// The mixing thread's load (cpuLoad, percent) while the demo module plays in Device
// mode on the default output; needs a sound device (the test scripts' sound server).
void BM_DeviceCpuLoad(benchmark::State& state) {
    if (!Init(DeviceDefault, Rate, 0)) {
        state.SkipWithError("no sound device");
        return;
    }
    const std::string demo = sourceRoot() + "/assets/demo.mod";
    if (!MusicLoad(0, demo.c_str(), 0, 0, 0x206) || !MusicPlay()) {
        Free();
        state.SkipWithError("the demo module does not play");
        return;
    }
    double sum = 0, peak = 0;
    int samples = 0;
    for (auto _ : state) {
        for (int i = 0; i < 40; ++i) {  // four seconds, read as the window's timer does
            usleep(100000);
            if (i < 10) continue;  // let the running average settle
            const double load = GetCPU();
            sum += load;
            peak = std::max(peak, load);
            ++samples;
        }
    }
    state.counters["cpuLoad_percent"] = samples ? sum / samples : 0;
    state.counters["cpuLoad_peak"] = peak;
    MusicFree();
    Free();
}
BENCHMARK(BM_DeviceCpuLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

std::string sourceRoot() {
    if (const char* s = std::getenv("PELLUMO_SOURCE")) return s;
    std::string here = __FILE__;  // <root>/bench/render_bench.cpp
    for (int i = 0; i < 2 && here.find('/') != std::string::npos; ++i) here.erase(here.rfind('/'));
    return here;
}

void registerModules() {
    for (const Resampler& r : Resamplers) {
        for (const int arg : {8, 32, 1008}) {
            benchmark::RegisterBenchmark((std::string("BM_Resampler/") + r.name + "/" + std::to_string(arg)).c_str(),
                                         [r, arg](benchmark::State& state) {
                                             mixVoices(state, MusicRamp | r.flags, arg % 1000, arg >= 1000 ? 3 : 1);
                                         });
        }
        benchmark::RegisterBenchmark((std::string("BM_RenderResampler/") + r.name).c_str(), renderModule,
                                     std::string("memory:demo32"), MusicRamp | r.flags)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_RenderModule/demo.mod", renderModule, sourceRoot() + "/assets/demo.mod", MusicRamp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RenderModule/demo-32-channels", renderModule, std::string("memory:demo32"),
                                 MusicRamp)
        ->Unit(benchmark::kMillisecond);
    const char* env = std::getenv("PELLUMO_MODULES");
    const std::string dir = env ? env : sourceRoot() + "/build/modules";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        benchmark::RegisterBenchmark(("BM_RenderModule/" + n).c_str(), renderModule, dir + "/" + n, MusicRamp)
            ->Unit(benchmark::kMillisecond);
    }
}

const int registered = (registerModules(), 0);

}  // namespace
