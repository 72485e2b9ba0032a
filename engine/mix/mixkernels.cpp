// The kernel tables, each built on first use: a kernel's rows are only ever read
// once it is complete.
#include "engine/mix/mixkernels.h"

#include <math.h>

#include <atomic>

namespace engine {

namespace {

// The sinc kernels: how much faster than the output each one follows, and its taps
// (8 per frame per frame, rounded up to a multiple of 4).
constexpr int SincBands = 13;
constexpr float SincFactors[SincBands] = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 2.5f, 3.0f,
                                          3.5f, 4.0f,  5.0f, 6.0f,  7.0f, 8.0f};
constexpr int32_t SincTaps[SincBands] = {8, 12, 12, 16, 16, 20, 24, 28, 32, 40, 48, 56, 64};
constexpr int32_t SincTapsTotal = 376;
// The factors as steps in 17.15 (all exact).
struct SincLimits {
    int32_t step[SincBands];
    constexpr SincLimits() : step() {
        for (int b = 0; b < SincBands; ++b) step[b] = static_cast<int32_t>(SincFactors[b] * 32768.0f);
    }
};
constexpr SincLimits sincLimits;
// The cut-off, as a fraction of half the sample's own rate divided by the factor,
// and the Kaiser window's shape.
constexpr double SincCutoff = 0.9;
constexpr double KaiserBeta = 9.0;
constexpr int32_t CubicTaps = 4;

alignas(32) int16_t fixedStore[(SincTapsTotal + CubicTaps) * KernelPhases];
alignas(32) float realStore[(SincTapsTotal + CubicTaps) * KernelPhases];
MixKernel kernels[SincBands + 1];
// Per kernel: 0 not built, 1 being built, 2 ready.
std::atomic<int32_t> built[SincBands + 1];

// Modified Bessel function of the first kind, order 0.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / 2.0) / k;
        sum += term * term;
        if (term * term < sum * 1e-17) break;
    }
    return sum;
}

double catmullRom(int32_t tap, double t) {
    const double t2 = t * t, t3 = t2 * t;
    switch (tap) {
    case 0: return -0.5 * t3 + t2 - 0.5 * t;
    case 1: return 1.5 * t3 - 2.5 * t2 + 1.0;
    case 2: return -1.5 * t3 + 2.0 * t2 + 0.5 * t;
    default: return 0.5 * t3 - 0.5 * t2;
    }
}

// Fills one kernel's rows from rowWeights(t, w), which gives the weights of the
// taps at fraction t: normalised to sum 1, then rounded to 1.15 fixed point with as
// many more bits as the largest weight leaves room for, the rounding error put on
// each row's largest weight. A symmetric kernel (weight(j, t) = weight(taps-1-j, 1-t)
// exactly) works out the first half of its rows and mirrors them into the second.
template <class RowWeights>
void fillRows(MixKernel* k, int16_t* fixed, float* real, int32_t taps, bool symmetric, RowWeights rowWeights) {
    double most = 0.0;
    const auto normalise = [&](int32_t p, const double* w) {
        double sum = 0.0;
        for (int32_t j = 0; j < taps; ++j) sum += w[j];
        for (int32_t j = 0; j < taps; ++j) {
            real[p * taps + j] = static_cast<float>(w[j] / sum);
            most = fmax(most, fabs(w[j] / sum));
        }
    };
    const int32_t computed = symmetric ? KernelPhases / 2 : KernelPhases - 1;
    for (int32_t p = 0; p <= computed; ++p) {
        double w[64];
        rowWeights(static_cast<double>(p) / KernelPhases, w);
        normalise(p, w);
        if (symmetric && p != 0 && p != KernelPhases - p) {
            double mirrored[64];
            for (int32_t j = 0; j < taps; ++j) mirrored[j] = w[taps - 1 - j];
            normalise(KernelPhases - p, mirrored);
        }
    }
    int32_t shift = 0;
    while (shift < 8 && most * static_cast<double>(1 << (16 + shift)) <= 32767.0) ++shift;
    const double scale = static_cast<double>(1 << (15 + shift));
    const int32_t whole = 1 << (15 + shift);
    for (int32_t p = 0; p < KernelPhases; ++p) {
        const float* w = real + p * taps;
        int32_t total = 0, largest = 0;
        for (int32_t j = 0; j < taps; ++j) {
            long v = lround(w[j] * scale);
            if (v > 32767) v = 32767;
            if (v < -32767) v = -32767;
            fixed[p * taps + j] = static_cast<int16_t>(v);
            total += static_cast<int32_t>(v);
            if (fabsf(w[j]) > fabsf(w[largest])) largest = j;
        }
        const int32_t mended = fixed[p * taps + largest] + (whole - total);
        if (mended <= 32767 && mended >= -32767) fixed[p * taps + largest] = static_cast<int16_t>(mended);
    }
    k->fixed = fixed;
    k->real = real;
    k->taps = taps;
    k->shift = shift;
}

void buildSinc(int band) {
    int32_t offset = 0;
    for (int b = 0; b < band; ++b) offset += SincTaps[b];
    const int32_t taps = SincTaps[band];
    const double cutoff = SincCutoff / SincFactors[band];
    const double half = taps / 2.0;
    const double norm = besselI0(KaiserBeta);
    // A row's windows, the Bessel series of all its taps summed side by side (each
    // tap's terms exactly as one at a time would sum them).
    fillRows(&kernels[band], fixedStore + offset * KernelPhases, realStore + offset * KernelPhases, taps, true,
             [&](double t, double* w) {
                 double arg[64], sum[64], term[64];
                 bool open[64];
                 for (int32_t j = 0; j < taps; ++j) {
                     const double x = (j - (taps / 2 - 1)) - t;
                     const double r = x / half;
                     open[j] = r > -1.0 && r < 1.0;
                     w[j] = !open[j] ? 0.0 : x == 0.0 ? 1.0 : sin(M_PI * cutoff * x) / (M_PI * cutoff * x);
                     arg[j] = open[j] ? KaiserBeta * sqrt(1.0 - r * r) : 0.0;
                     sum[j] = term[j] = 1.0;
                 }
                 for (int k = 1; k < 50; ++k) {
                     bool any = false;
                     for (int32_t j = 0; j < taps; ++j) {
                         if (!open[j]) continue;
                         term[j] *= (arg[j] / 2.0) / k;
                         sum[j] += term[j] * term[j];
                         if (term[j] * term[j] < sum[j] * 1e-17) open[j] = false;
                         any = true;
                     }
                     if (!any) break;
                 }
                 for (int32_t j = 0; j < taps; ++j) w[j] = w[j] * sum[j] / norm;
             });
}

void buildCubic() {
    fillRows(&kernels[SincBands], fixedStore + SincTapsTotal * KernelPhases, realStore + SincTapsTotal * KernelPhases,
             CubicTaps, false, [](double t, double* w) {
                 for (int32_t j = 0; j < CubicTaps; ++j) w[j] = catmullRom(j, t);
             });
}

// Builds kernel `index` once; a second caller meanwhile waits for the first.
template <class Build>
const MixKernel* ready(int index, Build build) {
    std::atomic<int32_t>& state = built[index];
    if (state.load(std::memory_order_acquire) != 2) {
        int32_t expected = 0;
        if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            build();
            state.store(2, std::memory_order_release);
        } else {
            while (state.load(std::memory_order_acquire) != 2) {}
        }
    }
    return &kernels[index];
}

}  // namespace

const MixKernel* cubicKernel() { return ready(SincBands, buildCubic); }

const MixKernel* sincKernel(int32_t step) {
    const int64_t magnitude = step < 0 ? -static_cast<int64_t>(step) : step;
    int band = 0;
    while (band < SincBands - 1 && sincLimits.step[band] < magnitude) ++band;
    return ready(band, [band] { buildSinc(band); });
}

}  // namespace engine
