// Resonant filter control: the filter macros (Zxx) that set a channel's cutoff,
// resonance and filter mode.
#include "engine/effects/effects.h"
#include "engine/notes/filterupdate.h"

namespace engine {

namespace {

// Filter macro kinds, as kept in filterMacroKind, macroKind and the high byte of
// a filterMacros entry.
constexpr int32_t MacroCutoff = 1;
constexpr int32_t MacroResonance = 2;
constexpr int32_t MacroFilterMode = 3;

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
    if (follows(*song, ResonantFilters)) updateFilter(ch, ch->filterCutoff);
}

}  // namespace engine
