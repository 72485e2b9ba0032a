// Load time: parsing plus sample decoding of the largest public MOD, from memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

// Only files ending in .mod or .MOD count, and any whose first 17 bytes are the XM signature is
// skipped; the largest remaining file by size wins. Its bytes are returned and its file name goes
// into name; when the folder is missing or holds no match, the result is empty and name is left
// unchanged.
std::vector<uint8_t> largestMod(std::string& name) {
    namespace fs = std::filesystem;
    // PELLUMO_MODULES, else the modules folder of a build tree run from the top or the build root.
    const char* env = std::getenv("PELLUMO_MODULES");
    fs::path dir = env ? fs::path(env) : fs::is_directory("modules") ? fs::path("modules") : fs::path("build/modules");
    fs::path best;
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::string ext = entry.path().extension().string();
            if (ext != ".mod" && ext != ".MOD") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // The buffer starts zeroed, so a file shorter than 17 bytes keeps trailing zeros and
            // can never equal the signature.
            char head[17] = {};
            in.read(head, 17);
            if (std::string(head, 17) == "Extended Module: ") continue;  // an XM under a .mod name
            // A file of equal size does not replace the current best, so the first one found
            // stays.
            if (best.empty() || entry.file_size() > fs::file_size(best)) best = entry.path();
        }
    }
    if (best.empty()) return {};
    name = best.filename().string();
    std::ifstream in(best, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_LoadLargestMod(benchmark::State& state) {
    std::string name;
    std::vector<uint8_t> bytes = largestMod(name);
    if (bytes.empty()) {
        state.SkipWithError("no public MOD: run scripts/fetch-test-modules");
        return;
    }
    engine::Init(engine::DeviceDecode, 44100, 0);
    for (auto _ : state) {
        // Each iteration both parses from memory and frees, so the time covers a full load and its
        // release.
        if (!engine::MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0x206)) {
            state.SkipWithError("load failed");
            break;
        }
        engine::MusicFree();
    }
    engine::Free();
    state.SetLabel(name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    // kIsRate divides by elapsed time and kInvert flips the result, giving seconds per 102400
    // bytes: a 409600-byte file loaded 1000 times in 2 s counts 4000 units, 2000 per second, shown
    // as 0.5 ms.
    state.counters["s_per_100KB"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * bytes.size() / 102400.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadLargestMod)->Unit(benchmark::kMicrosecond);

}  // namespace
