// The filter update: a voice's resonant-filter coefficients from a cutoff and its
// resonance (filterupdate.cpp). Notes, envelopes and the filter macros use it.
#pragma once
#include <cstdint>

#include "engine/records/channel.h"

namespace engine {

// Turns a cutoff index 0..127 and the channel's resonance into filter coefficients;
// cutoff 127 with resonance 0 (or a song without IT rules) turns the filter off.
void updateFilter(Channel* channel, int32_t cutoff);

}  // namespace engine
