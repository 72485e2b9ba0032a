// The filter update: the coefficients of a voice's two-pole resonant filter, which
// the filtered mix routines apply, from a cutoff index and the voice's resonance
// through the song's cutoff and damping tables.
#include "engine/notes/filterupdate.h"

#include "engine/records/state.h"

namespace engine {

namespace {

// The smallest cutoff coefficient the filter stays stable with: below it the
// corner frequency lies above what the output rate can carry (only reachable at
// low output rates), and the recursion would grow without bound.
constexpr double MinCutoffCoefficient = 0.5;

inline int32_t clampIndex(int32_t v) { return v < 0 ? 0 : (v > 127 ? 127 : v); }

}  // namespace

void updateFilter(Channel* ch, int32_t cutoff) {
    const Song* song = g.currentSong;
    const int32_t n = clampIndex(cutoff);
    const int32_t resonance = clampIndex(ch->filterResonance);
    // The coefficient tables exist for IT songs only; elsewhere nothing filters.
    if ((n == 127 && resonance == 0) || song == nullptr || !follows(*song, ResonantFilters)) {
        ch->filterOn = 0;
        return;
    }
    ch->filterOn = 1;
    double c = song->filterCutoffTable[n];
    const double r = song->filterDampingTable[resonance];
    if (!(c >= MinCutoffCoefficient)) c = MinCutoffCoefficient;

    double a;
    double b;
    if (follows(*song, WideFilterRange)) {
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
