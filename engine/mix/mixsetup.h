// The mixer's settings: gain, pan table, routine selection and surround delays
// (mixer.cpp). The play flags, the output and the entry points set them.
#pragma once

namespace engine {

// Gain and pan table, routines, delays, a clear accumulation buffer, and every
// voice's gains at zero.
void resetMixer();
// outputShift and voiceGain from the channel count, the song's mix volume and the
// amplification.
void computeGain();
// panTable from the pan separation.
void buildPanTable();
// The mix routines for the interpolation setting, output channels and processor,
// and the output conversion.
void selectMixRoutines();
// The surround delays of every sounding voice.
void recomputeDelays();

}  // namespace engine
