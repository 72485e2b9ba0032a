// AVX2 variants of the linear-interpolation and table (cubic, sinc) mix routines
// (plain and ramp; mono, stereo and surround). Eight frames per step, the same
// integer arithmetic as the scalar routines, so the results are identical; the last
// few frames of a span make one more block of their own.
#include <cpuid.h>
#include <immintrin.h>

#include <type_traits>

#include "engine/mix/mixroutines.h"

namespace engine {

namespace {

bool cpuHasAvx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) return false;  // the system saves the YMM registers
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}

enum Layout { LayoutMono, LayoutStereo, LayoutSurround };

// Adds l0..l7 to every other entry of d[0..15]. The odd entries get 0 added, so the
// caller makes sure d[15] lies inside the buffer.
__attribute__((target("avx2"), always_inline)) inline void addEven(int32_t* d, __m256i l) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_unpacklo_epi32(l, zero);  // l0 0 l1 0 | l4 0 l5 0
    const __m256i hi = _mm256_unpackhi_epi32(l, zero);  // l2 0 l3 0 | l6 0 l7 0
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), _mm256_permute2x128_si256(lo, hi, 0x20)));
    _mm256_storeu_si256(p + 1, _mm256_add_epi32(_mm256_loadu_si256(p + 1), _mm256_permute2x128_si256(lo, hi, 0x31)));
}

// Eight table-weighted frames, two frames side by side in each 256-bit multiply-add
// (eight taps of one frame in the low half, of another in the high half), then the
// per-frame sums gathered by horizontal adds. The common eight-tap kernel has a path
// of its own with no loop over the taps.
struct TableSampler {
    const int16_t* rows;
    int32_t taps;
    int32_t before;
    __m128i shift;
    __attribute__((target("avx2"))) explicit TableSampler(const MixKernel* k)
        : rows(k ? k->fixed : nullptr),
          taps(k ? k->taps : 0),
          before(k ? kernelBefore(k) : 0),
          shift(_mm_cvtsi32_si128(k ? k->shift : 0)) {}
    static __attribute__((target("avx2"), always_inline)) inline __m256i both(const int16_t* a, const int16_t* b) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
    }
    static __attribute__((target("avx2"), always_inline)) inline __m256i bothHalf(const int16_t* a, const int16_t* b) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), 1);
    }
    // The shifted pair sums of frame a (low half) and frame b (high half), from their
    // first sample frames and their kernel rows.
    template <int32_t Taps, bool Shifted>
    __attribute__((target("avx2"), always_inline)) __m256i pair(const int16_t* pa, const int16_t* pb, const int16_t* wa,
                                                                const int16_t* wb) const {
        if constexpr (Taps == 8 && !Shifted) {
            return _mm256_madd_epi16(both(pa, pb), both(wa, wb));
        } else if constexpr (Taps == 8) {
            return _mm256_sra_epi32(_mm256_madd_epi16(both(pa, pb), both(wa, wb)), shift);
        } else if constexpr (Taps == 4) {
            return _mm256_sra_epi32(_mm256_madd_epi16(bothHalf(pa, pb), bothHalf(wa, wb)), shift);
        } else {
            __m256i acc = _mm256_setzero_si256();
            int32_t j = 0;
            for (; j + 8 <= taps; j += 8) {
                acc = _mm256_add_epi32(
                    acc, _mm256_sra_epi32(_mm256_madd_epi16(both(pa + j, pb + j), both(wa + j, wb + j)), shift));
            }
            if (j < taps) {
                acc = _mm256_add_epi32(
                    acc,
                    _mm256_sra_epi32(_mm256_madd_epi16(bothHalf(pa + j, pb + j), bothHalf(wa + j, wb + j)), shift));
            }
            return acc;
        }
    }
    template <int32_t Taps, bool Shifted>
    __attribute__((target("avx2"), always_inline)) __m256i eight(const int16_t* data, __m256i fv) const {
        // Each frame's first sample frame and kernel row, worked out side by side.
        alignas(32) int32_t first[8], row[8];
        const int32_t n = Taps != 0 ? Taps : taps;
        _mm256_store_si256(reinterpret_cast<__m256i*>(first),
                           _mm256_sub_epi32(_mm256_srai_epi32(fv, 15), _mm256_set1_epi32(before)));
        _mm256_store_si256(
            reinterpret_cast<__m256i*>(row),
            _mm256_mullo_epi32(_mm256_srli_epi32(_mm256_and_si256(fv, _mm256_set1_epi32(0x7FFF)), 15 - KernelPhaseBits),
                               _mm256_set1_epi32(n)));
        // Halves of (a, b): frames (0, 4), (1, 5), (2, 6), (3, 7); two rounds of
        // horizontal adds leave frames 0..3 in the low half and 4..7 in the high.
        const __m256i h0 = pair<Taps, Shifted>(data + first[0], data + first[4], rows + row[0], rows + row[4]);
        const __m256i h1 = pair<Taps, Shifted>(data + first[1], data + first[5], rows + row[1], rows + row[5]);
        const __m256i h2 = pair<Taps, Shifted>(data + first[2], data + first[6], rows + row[2], rows + row[6]);
        const __m256i h3 = pair<Taps, Shifted>(data + first[3], data + first[7], rows + row[3], rows + row[7]);
        const __m256i h01 = _mm256_hadd_epi32(h0, h1);
        const __m256i h23 = _mm256_hadd_epi32(h2, h3);
        return _mm256_hadd_epi32(h01, h23);
    }
    // `fv`: the eight frames' positions. Taps: the kernel's taps, or 0 for any;
    // Shifted: false when the kernel's shift is known to be 0.
    template <int32_t Taps, bool Shifted>
    __attribute__((target("avx2"), always_inline)) __m256i samples(const int16_t* data, __m256i fv) const {
        return _mm256_srai_epi32(_mm256_add_epi32(eight<Taps, Shifted>(data, fv), _mm256_set1_epi32(0x4000)), 15);
    }
};

// Sign-extended sample frames data[base + i], i = 0..7.
__attribute__((target("avx2"), always_inline)) inline __m256i frames8(const int16_t* data) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
}

// Taps: for the table routines the kernel's taps when the caller knows them, else 0;
// Shifted: false when the caller knows the kernel's shift is 0.
template <class Interp, bool Ramp, Layout L, int32_t Taps, bool Shifted = true>
__attribute__((target("avx2"), always_inline)) inline void mixLoop(const MixCall* c) {
    // A surround block touches one entry past its last frame: keep a frame in hand.
    constexpr uint32_t block = L == LayoutSurround ? 9 : 8;
    const int16_t* const data = c->data;
    const int16_t* const begin = c->begin;
    const int16_t* const end = c->end;
    const int32_t step = c->step;
    uint32_t f = c->frac;
    int32_t* d = c->left;
    int32_t* dr = c->right;
    uint32_t n = c->frames;
    int32_t curL = c->gainL, curR = c->gainR;

    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i stepLane = _mm256_mullo_epi32(_mm256_set1_epi32(step), lane);
    const __m256i rampLaneL = _mm256_mullo_epi32(_mm256_set1_epi32(c->rampL), lane);
    const __m256i rampLaneR = _mm256_mullo_epi32(_mm256_set1_epi32(c->rampR), lane);
    const __m256i fraction = _mm256_set1_epi32(0x7FFF);
    const uint32_t step8 = static_cast<uint32_t>(step) * 8u;
    const uint32_t rampL8 = static_cast<uint32_t>(c->rampL) * 8u, rampR8 = static_cast<uint32_t>(c->rampR) * 8u;
    const __m256i fixedL = _mm256_set1_epi32(curL >> 15), fixedR = _mm256_set1_epi32(curR >> 15);
    // Stereo output: the frames side by side with their gains, left and right in turn.
    const __m256i firstFour = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i lastFour = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    const __m256i fixedLR = _mm256_setr_epi32(curL >> 15, curR >> 15, curL >> 15, curR >> 15, curL >> 15, curR >> 15,
                                              curL >> 15, curR >> 15);
    const __m256i rampLR =
        _mm256_setr_epi32(c->rampL, c->rampR, c->rampL, c->rampR, c->rampL, c->rampR, c->rampL, c->rampR);
    const __m256i rampLaneLR = _mm256_mullo_epi32(rampLR, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
    const __m256i rampFourLR = _mm256_slli_epi32(rampLR, 2);
    const __m256i rampEightLR = _mm256_slli_epi32(rampLR, 3);
    // The ramping gains of the block's frames, stepped on by eight frames a block (the
    // same wrapping sums as the scalar gains): stereo output holds the first four frames'
    // left and right gains side by side, the other layouts eight frames' left and right.
    [[maybe_unused]] __m256i rampCurLR =
        _mm256_add_epi32(_mm256_setr_epi32(curL, curR, curL, curR, curL, curR, curL, curR), rampLaneLR);
    [[maybe_unused]] __m256i rampCurL = _mm256_add_epi32(_mm256_set1_epi32(curL), rampLaneL);
    [[maybe_unused]] __m256i rampCurR = _mm256_add_epi32(_mm256_set1_epi32(curR), rampLaneR);
    const __m256i rampEightL = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(c->rampL) * 8u));
    const __m256i rampEightR = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(c->rampR) * 8u));
    // The eight frames a block reads lie within 9 consecutive sample frames up to one
    // frame per output frame, within 17 up to two: small loads and lane permutes
    // fetch them. Faster voices gather.
    const uint32_t magnitude = step < 0 ? -static_cast<uint32_t>(step) : static_cast<uint32_t>(step);
    const int32_t reach = magnitude <= 0x8000 ? 9 : magnitude <= 0x10000 ? 17 : 0;
    const uint32_t step7 = static_cast<uint32_t>(step) * 7u;

    [[maybe_unused]] const TableSampler table(std::is_same_v<Interp, mix::Table> ? c->kernel : nullptr);

    while (n >= block) {
        __m256i s;
        const __m256i fv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(f)), stepLane);
        if constexpr (std::is_same_v<Interp, mix::Table>) {
            s = table.samples<Taps, Shifted>(data, fv);
        } else {
            const __m256i index = _mm256_srai_epi32(fv, 15);
            const __m256i weight = _mm256_and_si256(fv, fraction);
            __m256i s0, s1;
            const int32_t base = static_cast<int32_t>(step >= 0 ? f : f + step7) >> 15;
            if (reach != 0 && data + base >= begin && data + base + reach <= end) {
                const __m256i rel = _mm256_sub_epi32(index, _mm256_set1_epi32(base));
                s0 = _mm256_permutevar8x32_epi32(frames8(data + base), rel);
                s1 = _mm256_permutevar8x32_epi32(frames8(data + base + 1), rel);
                if (reach == 17) {
                    const __m256i far = _mm256_cmpgt_epi32(rel, _mm256_set1_epi32(7));
                    s0 = _mm256_blendv_epi8(s0, _mm256_permutevar8x32_epi32(frames8(data + base + 8), rel), far);
                    s1 = _mm256_blendv_epi8(s1, _mm256_permutevar8x32_epi32(frames8(data + base + 9), rel), far);
                }
            } else {
                // One 32-bit load per frame brings the frame and its right neighbour.
                const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(data), index, 2);
                s0 = _mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16);
                s1 = _mm256_srai_epi32(pair, 16);
            }
            s = _mm256_add_epi32(s0, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(s1, s0), weight), 15));
        }
        if constexpr (L == LayoutStereo) {
            __m256i g0 = fixedLR, g1 = fixedLR;
            if constexpr (Ramp) {
                g0 = _mm256_srai_epi32(rampCurLR, 15);
                g1 = _mm256_srai_epi32(_mm256_add_epi32(rampCurLR, rampFourLR), 15);
                rampCurLR = _mm256_add_epi32(rampCurLR, rampEightLR);
            }
            const __m256i first = _mm256_mullo_epi32(_mm256_permutevar8x32_epi32(s, firstFour), g0);
            const __m256i second = _mm256_mullo_epi32(_mm256_permutevar8x32_epi32(s, lastFour), g1);
            __m256i* p = reinterpret_cast<__m256i*>(d);
            _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), first));
            _mm256_storeu_si256(p + 1, _mm256_add_epi32(_mm256_loadu_si256(p + 1), second));
            d += 16;
        } else {
            __m256i gl = fixedL, gr = fixedR;
            if constexpr (Ramp) {
                gl = _mm256_srai_epi32(rampCurL, 15);
                gr = _mm256_srai_epi32(rampCurR, 15);
                rampCurL = _mm256_add_epi32(rampCurL, rampEightL);
                rampCurR = _mm256_add_epi32(rampCurR, rampEightR);
            }
            const __m256i l = _mm256_mullo_epi32(s, gl);
            if constexpr (L == LayoutSurround) {
                addEven(d, l);
                addEven(dr, _mm256_mullo_epi32(s, gr));
                d += 16;
                dr += 16;
            } else {
                __m256i* p = reinterpret_cast<__m256i*>(d);
                _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), l));
                d += 8;
            }
        }
        f += step8;
        if constexpr (Ramp) {
            curL = static_cast<int32_t>(static_cast<uint32_t>(curL) + rampL8);
            curR = static_cast<int32_t>(static_cast<uint32_t>(curR) + rampR8);
        }
        n -= 8;
    }
    // The last frames (fewer than a block) as one more block whose spare lanes repeat
    // the last frame's position, so that they read nothing the span does not; only
    // the frames of the span are added.
    if (n != 0) {
        const __m256i used = _mm256_min_epi32(lane, _mm256_set1_epi32(static_cast<int32_t>(n) - 1));
        const __m256i fv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(f)),
                                            _mm256_mullo_epi32(_mm256_set1_epi32(step), used));
        __m256i s;
        if constexpr (std::is_same_v<Interp, mix::Table>) {
            s = table.samples<Taps, Shifted>(data, fv);
        } else {
            const __m256i pair =
                _mm256_i32gather_epi32(reinterpret_cast<const int*>(data), _mm256_srai_epi32(fv, 15), 2);
            const __m256i s0 = _mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16);
            const __m256i s1 = _mm256_srai_epi32(pair, 16);
            s = _mm256_add_epi32(
                s0,
                _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(s1, s0), _mm256_and_si256(fv, fraction)), 15));
        }
        alignas(32) int32_t l[8], r[8];
        __m256i gl = fixedL, gr = fixedR;
        if constexpr (Ramp) {
            gl = _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(curL), rampLaneL), 15);
            gr = _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(curR), rampLaneR), 15);
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(l), _mm256_mullo_epi32(s, gl));
        _mm256_store_si256(reinterpret_cast<__m256i*>(r), _mm256_mullo_epi32(s, gr));
        for (uint32_t k = 0; k < n; ++k) {
            if constexpr (L == LayoutStereo) {
                d[2 * k] = wrapAdd(d[2 * k], l[k]);
                d[2 * k + 1] = wrapAdd(d[2 * k + 1], r[k]);
            } else if constexpr (L == LayoutSurround) {
                d[2 * k] = wrapAdd(d[2 * k], l[k]);
                dr[2 * k] = wrapAdd(dr[2 * k], r[k]);
            } else {
                d[k] = wrapAdd(d[k], l[k]);
            }
        }
    }
}

template <class Interp, bool Ramp, Layout L>
__attribute__((target("avx2"))) void mixAvx2(const MixCall* c) {
    if constexpr (std::is_same_v<Interp, mix::Table>) {
        // The eight-tap sinc (the one voices at or below one frame per frame use) and
        // the four-tap cubic get loops of their own.
        if (c->kernel->taps == 8 && c->kernel->shift == 0) return mixLoop<Interp, Ramp, L, 8, false>(c);
        if (c->kernel->taps == 8) return mixLoop<Interp, Ramp, L, 8>(c);
        if (c->kernel->taps == 4) return mixLoop<Interp, Ramp, L, 4>(c);
    }
    mixLoop<Interp, Ramp, L, 0>(c);
}

template <class Interp>
void fillAvx2(MixRoutine* slots, bool stereo) {
    if (stereo) {
        slots[MixPlain] = mixAvx2<Interp, false, LayoutStereo>;
        slots[MixRamp] = mixAvx2<Interp, true, LayoutStereo>;
        slots[MixSurround] = mixAvx2<Interp, false, LayoutSurround>;
        slots[MixSurroundRamp] = mixAvx2<Interp, true, LayoutSurround>;
    } else {
        slots[MixPlain] = slots[MixSurround] = slots[MixHalf] = mixAvx2<Interp, false, LayoutMono>;
        slots[MixRamp] = slots[MixSurroundRamp] = slots[MixHalfRamp] = mixAvx2<Interp, true, LayoutMono>;
    }
}

// 16-bit output sixteen entries at a time, clipped by the saturating pack like the
// scalar limits; the rest as the scalar routine does it.
__attribute__((target("avx2"))) void convertAvx2(void* destination, const int32_t* source, uint32_t entries,
                                                 int32_t outputShift) {
    int32_t shift = 16 - outputShift;
    if (shift < 0) shift = 0;
    if (shift > 31) shift = 31;
    const __m128i count = _mm_cvtsi32_si128(shift);
    int16_t* out = static_cast<int16_t*>(destination);
    uint32_t i = 0;
    for (; i + 16 <= entries; i += 16) {
        const __m256i a = _mm256_sra_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i)), count);
        const __m256i b = _mm256_sra_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 8)), count);
        // The pack works per 128-bit half: put the four quarters back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
    }
    if (i < entries) scalarConvertRoutine(2)(out + i, source + i, entries - i, outputShift);
}

}  // namespace

ConvertRoutine simdConvertRoutine(int32_t bytesPerSample) {
    return bytesPerSample == 2 && cpuHasAvx2() ? convertAvx2 : nullptr;
}

void fillSimdMixRoutines(MixRoutine* slots, MixInterpolation interpolation, bool stereo) {
    if (interpolation == MixNearest || !cpuHasAvx2()) return;
    if (interpolation == MixLinear) {
        fillAvx2<mix::Linear>(slots, stereo);
    } else {
        fillAvx2<mix::Table>(slots, stereo);
    }
}

}  // namespace engine
