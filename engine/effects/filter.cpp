// Resonant filter control: the filter macros (Zxx) and the coefficients of the
// per-voice two-pole filter that the filtered mix routines apply.
#include "engine/effects/effects.h"
#include "engine/internal.h"

namespace engine {

namespace {

// Filter macro kinds, as kept in filterMacroKind, macroKind and the high byte of
// a filterMacros entry.
constexpr int32_t MacroCutoff = 1;
constexpr int32_t MacroResonance = 2;
constexpr int32_t MacroFilterMode = 3;

// The smallest cutoff coefficient the filter stays stable with: below it the
// corner frequency lies above what the output rate can carry (only reachable at
// low output rates), and the recursion would grow without bound.
constexpr double MinCutoffCoefficient = 0.5;

inline int32_t clampIndex(int32_t v) { return v < 0 ? 0 : (v > 127 ? 127 : v); }

}  // namespace

void fxFilterMacro(Channel* ch, uint8_t value) {
    if (!isFirstTick()) return;
    const Song* song = g.currentSong;
    if (value < 0x80) {
        if (ch->macroKind == MacroCutoff) {
            ch->filterCutoff = value;
        } else if (ch->macroKind == MacroResonance) {
            ch->filterResonance = value;
        } else {
            return;
        }
    } else {
        const uint16_t entry = song->filterMacros[value - 0x80];
        const int32_t kind = entry >> 8;
        const int32_t v = entry & 0xFF;
        if (kind == MacroCutoff) {
            ch->filterCutoff = v & 0x7F;
        } else if (kind == MacroResonance) {
            ch->filterResonance = v & 0x7F;
        } else if (kind == MacroFilterMode) {
            ch->filterHighPass = (v & 0xF0) == 0x10 ? -1 : 0;
        } else {
            return;
        }
    }
    if (song->flags & ItMode) updateFilter(ch, ch->filterCutoff);
}

void updateFilter(Channel* ch, int32_t cutoff) {
    const Song* song = g.currentSong;
    const int32_t n = clampIndex(cutoff);
    const int32_t resonance = clampIndex(ch->filterResonance);
    // The coefficient tables exist for IT songs only; elsewhere nothing filters.
    if ((n == 127 && resonance == 0) || song == nullptr || (song->flags & ItMode) == 0) {
        ch->filterOn = 0;
        return;
    }
    ch->filterOn = 1;
    double c = song->filterCutoffTable[n];
    const double r = song->filterDampingTable[resonance];
    if (!(c >= MinCutoffCoefficient)) c = MinCutoffCoefficient;

    double a;
    double b;
    if (song->flags & ExtendedFilterRange) {
        const double d = (2.0 * r - (1.0 - 2.0 * r) / c) * c;
        const double e = c * c;
        a = 1.0 / (1.0 + d + e);
        b = 2.0 * e + d;
    } else {
        const double e = c * c;
        const double f = c * r;
        a = 1.0 / (e + f + r);
        b = 2.0 * e + f + r - 1.0;
    }
    const float a0 = static_cast<float>(a);
    const float b0 = static_cast<float>(b * a);
    ch->filterA0 = a0;
    ch->filterB0 = b0;
    ch->filterB1 = static_cast<float>(1.0 - a - b * a);
    if (ch->filterHighPass != 0) ch->filterA0 = static_cast<float>(1.0 - a);
}

}  // namespace engine
