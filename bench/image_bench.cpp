// The engine image: how long ImageInit takes (map, copy, bind, fix up, protect,
// attach), and what the gate adds to an engine call.
#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "imageload/engine_image.h"
#include "imageload/image.h"

namespace {

void BM_ImageInit(benchmark::State& state) {
    for (auto _ : state) {
        imageload::ImageState image{};
        const uintptr_t base = imageload::ImageInit(image, engine_image::Package, 0);
        benchmark::DoNotOptimize(base);
        state.PauseTiming();
        if (base == 0) state.SkipWithError("ImageInit failed");
        imageload::ImageFree(image);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImageInit)->Unit(benchmark::kMicrosecond);

void BM_ImageInitAndFree(benchmark::State& state) {
    for (auto _ : state) {
        imageload::ImageState image{};
        benchmark::DoNotOptimize(imageload::ImageInit(image, engine_image::Package, 0));
        imageload::ImageFree(image);
    }
}
BENCHMARK(BM_ImageInitAndFree)->Unit(benchmark::kMicrosecond);

// GetVersion does next to nothing, so the gate's own cost shows: patching the
// operands, checking and decoding the stub, and the native call.
void BM_GateCallNoArguments(benchmark::State& state) {
    imageload::ImageState image{};
    if (imageload::ImageInit(image, engine_image::Package, 0) == 0) {
        state.SkipWithError("ImageInit failed");
        return;
    }
    uint32_t result = 0;
    for (auto _ : state) {
        imageload::GateCall(image, imageload::EntryGetVersion, nullptr, 0, result);
        benchmark::DoNotOptimize(result);
    }
    imageload::ImageFree(image);
}
BENCHMARK(BM_GateCallNoArguments);

// Five operands patched; MusicLoad without Init fails at once.
void BM_GateCallFiveArguments(benchmark::State& state) {
    imageload::ImageState image{};
    if (imageload::ImageInit(image, engine_image::Package, 0) == 0) {
        state.SkipWithError("ImageInit failed");
        return;
    }
    const uint32_t args[5] = {0, 0, 0, 0, 0x206};
    uint32_t result = 0;
    for (auto _ : state) {
        imageload::GateCall(image, imageload::EntryMusicLoad, args, 5, result);
        benchmark::DoNotOptimize(result);
    }
    imageload::ImageFree(image);
}
BENCHMARK(BM_GateCallFiveArguments);

// The same entry called directly in the engine library, for comparison.
void BM_DirectCallNoArguments(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(engine::GetVersion());
}
BENCHMARK(BM_DirectCallNoArguments);

void BM_DirectCallFiveArguments(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(engine::MusicLoad(0, nullptr, 0, 0, 0x206));
}
BENCHMARK(BM_DirectCallFiveArguments);

}  // namespace
