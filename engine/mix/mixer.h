// The voice mixer: what the sequencer, notes, envelopes and effects ask of it for
// one voice (mixer.cpp). A voice is a Channel record.
#pragma once
#include <cstdint>

#include "engine/records/channel.h"

namespace engine {

// Points a voice at a sample from frame `offset` on: data, length, loop bounds (the
// sustain loop's while the sample has one), position, and a clear filter history.
// Gains and the sounding flag are left to the caller.
void startVoice(Channel* voice, const Sample* sample, int32_t offset);
// Sets up a sounding voice for the new tick: step, pan factors, gains and ramp.
void setupVoiceTick(Channel* voice);
// Mixes `frames` frames of every sounding voice and converts them to the output
// format at destination (null: mixed and dropped).
void mixChunk(void* destination, uint32_t frames);
// Ramps a sounding voice down to silence ahead of the current position.
void fadeOutVoice(Channel* voice);
// Mixes `frames` frames of one voice into mixBuffer from its start.
void mixVoice(Channel* voice, uint32_t frames);
// Loop handling at a span boundary; returns 0 when the voice has ended.
int32_t advanceLoop(Channel* voice);

}  // namespace engine
