// AVX2 variants of the linear-interpolation and table (cubic, sinc) mix routines
// (plain and ramp; mono, stereo and surround). Eight frames per step, the same
// integer arithmetic as the scalar routines, so the results are identical; the last
// few frames go to the scalar routine.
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

template <class Interp, bool Ramp, class Out>
constexpr MixRoutine scalarTwin() {
    if constexpr (Ramp) {
        return mix::mixInteger<Interp, mix::RampGain, Out>;
    } else {
        return mix::mixInteger<Interp, mix::FixedGain, Out>;
    }
}

// Adds l0..l7 to every other entry of d[0..15]. The odd entries get 0 added, so the
// caller makes sure d[15] lies inside the buffer.
__attribute__((target("avx2"))) inline void addEven(int32_t* d, __m256i l) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_unpacklo_epi32(l, zero);  // l0 0 l1 0 | l4 0 l5 0
    const __m256i hi = _mm256_unpackhi_epi32(l, zero);  // l2 0 l3 0 | l6 0 l7 0
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), _mm256_permute2x128_si256(lo, hi, 0x20)));
    _mm256_storeu_si256(p + 1, _mm256_add_epi32(_mm256_loadu_si256(p + 1), _mm256_permute2x128_si256(lo, hi, 0x31)));
}

// Eight table-weighted frames: one 128-bit multiply-add per eight taps and frame,
// then the per-frame sums side by side.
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
    __attribute__((target("avx2"))) __m128i frame(const int16_t* data, uint32_t f) const {
        const int16_t* p = data + (static_cast<int32_t>(f) >> 15) - before;
        const int16_t* w = rows + mix::Table::phase(f) * taps;
        __m128i acc = _mm_setzero_si128();
        int32_t j = 0;
        for (; j + 8 <= taps; j += 8) {
            acc = _mm_add_epi32(acc,
                                _mm_sra_epi32(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)),
                                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j))),
                                              shift));
        }
        if (j < taps) {
            acc = _mm_add_epi32(acc,
                                _mm_sra_epi32(_mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j)),
                                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + j))),
                                              shift));
        }
        return acc;
    }
    __attribute__((target("avx2"))) __m128i four(const int16_t* data, uint32_t f, uint32_t step) const {
        const __m128i a = frame(data, f), b = frame(data, f + step), c = frame(data, f + 2 * step),
                      d = frame(data, f + 3 * step);
        return _mm_hadd_epi32(_mm_hadd_epi32(a, b), _mm_hadd_epi32(c, d));
    }
    __attribute__((target("avx2"))) __m256i samples(const int16_t* data, uint32_t f, uint32_t step) const {
        const __m256i sums = _mm256_set_m128i(four(data, f + 4 * step, step), four(data, f, step));
        return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(0x4000)), 15);
    }
};

template <class Interp, bool Ramp, Layout L>
__attribute__((target("avx2"))) void mixAvx2(const MixCall* c) {
    constexpr MixRoutine scalar = L == LayoutStereo ? scalarTwin<Interp, Ramp, mix::StereoOut>()
                                  : L == LayoutMono ? scalarTwin<Interp, Ramp, mix::MonoOut>()
                                                    : scalarTwin<Interp, Ramp, mix::SurroundOut>();
    // A surround block touches one entry past its last frame: keep a frame in hand.
    constexpr uint32_t block = L == LayoutSurround ? 9 : 8;
    const int16_t* const data = c->data;
    uint32_t f = c->frac;
    int32_t* d = c->left;
    int32_t* dr = c->right;
    uint32_t n = c->frames;
    int32_t curL = c->gainL, curR = c->gainR;

    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i stepLane = _mm256_mullo_epi32(_mm256_set1_epi32(c->step), lane);
    const __m256i rampLaneL = _mm256_mullo_epi32(_mm256_set1_epi32(c->rampL), lane);
    const __m256i rampLaneR = _mm256_mullo_epi32(_mm256_set1_epi32(c->rampR), lane);
    const __m256i fraction = _mm256_set1_epi32(0x7FFF);
    const uint32_t step8 = static_cast<uint32_t>(c->step) * 8u;
    const uint32_t rampL8 = static_cast<uint32_t>(c->rampL) * 8u, rampR8 = static_cast<uint32_t>(c->rampR) * 8u;
    const __m256i fixedL = _mm256_set1_epi32(curL >> 15), fixedR = _mm256_set1_epi32(curR >> 15);
    const bool slow = c->step > 0x8000 || c->step < -0x8000;
    const uint32_t step7 = static_cast<uint32_t>(c->step) * 7u;

    [[maybe_unused]] const TableSampler table(std::is_same_v<Interp, mix::Table> ? c->kernel : nullptr);

    while (n >= block) {
        __m256i s;
        if constexpr (std::is_same_v<Interp, mix::Table>) {
            s = table.samples(data, f, static_cast<uint32_t>(c->step));
        } else {
            const __m256i fv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(f)), stepLane);
            const __m256i index = _mm256_srai_epi32(fv, 15);
            const __m256i weight = _mm256_and_si256(fv, fraction);
            __m256i s0, s1;
            // At most one frame per output frame, the eight frames read lie within nine
            // consecutive sample frames: two small loads and two lane permutes fetch them.
            const int32_t base = slow ? 0 : (static_cast<int32_t>(c->step >= 0 ? f : f + step7) >> 15);
            if (!slow && data + base >= c->begin && data + base + 9 <= c->end) {
                const __m256i rel = _mm256_sub_epi32(index, _mm256_set1_epi32(base));
                const __m256i here =
                    _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + base)));
                const __m256i next =
                    _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + base + 1)));
                s0 = _mm256_permutevar8x32_epi32(here, rel);
                s1 = _mm256_permutevar8x32_epi32(next, rel);
            } else {
                // One 32-bit load per frame brings the frame and its right neighbour.
                const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(data), index, 2);
                s0 = _mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16);
                s1 = _mm256_srai_epi32(pair, 16);
            }
            s = _mm256_add_epi32(s0, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(s1, s0), weight), 15));
        }
        __m256i gl = fixedL, gr = fixedR;
        if constexpr (Ramp) {
            gl = _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(curL), rampLaneL), 15);
            gr = _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(curR), rampLaneR), 15);
        }
        const __m256i l = _mm256_mullo_epi32(s, gl);
        if constexpr (L == LayoutSurround) {
            addEven(d, l);
            addEven(dr, _mm256_mullo_epi32(s, gr));
            d += 16;
            dr += 16;
        } else if constexpr (L == LayoutStereo) {
            const __m256i r = _mm256_mullo_epi32(s, gr);
            const __m256i lo = _mm256_unpacklo_epi32(l, r);  // l0 r0 l1 r1 | l4 r4 l5 r5
            const __m256i hi = _mm256_unpackhi_epi32(l, r);  // l2 r2 l3 r3 | l6 r6 l7 r7
            const __m256i first = _mm256_permute2x128_si256(lo, hi, 0x20);
            const __m256i second = _mm256_permute2x128_si256(lo, hi, 0x31);
            __m256i* p = reinterpret_cast<__m256i*>(d);
            _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), first));
            _mm256_storeu_si256(p + 1, _mm256_add_epi32(_mm256_loadu_si256(p + 1), second));
            d += 16;
        } else {
            __m256i* p = reinterpret_cast<__m256i*>(d);
            _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), l));
            d += 8;
        }
        f += step8;
        if constexpr (Ramp) {
            curL = static_cast<int32_t>(static_cast<uint32_t>(curL) + rampL8);
            curR = static_cast<int32_t>(static_cast<uint32_t>(curR) + rampR8);
        }
        n -= 8;
    }
    if (n != 0) {
        MixCall rest = *c;
        rest.frac = f;
        rest.left = d;
        rest.right = dr;
        rest.gainL = curL;
        rest.gainR = curR;
        rest.frames = n;
        scalar(&rest);
    }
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

}  // namespace

void fillSimdMixRoutines(MixRoutine* slots, MixInterpolation interpolation, bool stereo) {
    if (interpolation == MixNearest || !cpuHasAvx2()) return;
    if (interpolation == MixLinear) {
        fillAvx2<mix::Linear>(slots, stereo);
    } else {
        fillAvx2<mix::Table>(slots, stereo);
    }
}

}  // namespace engine
