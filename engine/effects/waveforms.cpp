// Vibrato, tremolo and panbrello generators.
//
// A generator position is 8-bit and wraps; positions 128..255 are the second,
// negative half of the period and the table index is the low 7 bits.
#include "engine/effects/effects.h"
#include "engine/notes/notes.h"
#include "engine/records/tables.h"

namespace engine {

namespace {

enum Waveform : int32_t { WaveSine = 0, WaveRamp = 1, WaveSquare = 2, WaveRandom = 3 };

// Magnitude of the sine, ramp or square waveform at position p.
int32_t waveMagnitude(int32_t waveform, uint8_t p) {
    const int32_t i = p & 0x7F;
    switch (waveform) {
    case WaveSine: return sineTable[i];
    case WaveRamp: return p >= 128 ? 256 - 2 * i : 2 * i;
    default: return 256;
    }
}

}  // namespace

int32_t vibratoStep(Channel* ch) {
    const bool it = follows(VibratoMovesFirst);
    const bool itNew = follows(VibratoHalfDepth);
    const uint8_t speed = ch->vibratoSpeed;
    if (it && (itNew || !isFirstTick())) ch->vibratoPos = static_cast<uint8_t>(ch->vibratoPos + speed);

    const uint8_t p = ch->vibratoPos;
    const bool negative = p >= 128;
    const int32_t i = p & 0x7F;
    int32_t u = 0;
    switch (ch->waveControl & 3) {
    case WaveSine: u = sineTable[i]; break;
    case WaveRamp:
        u = itNew ? 256 - 2 * i : 2 * i;
        if (negative) u = 256 - u;
        break;
    case WaveSquare: u = (it && negative) ? 0 : 256; break;
    default: u = engineRandom() % 257; break;
    }
    int32_t r = (ch->vibratoDepth * u) >> 5;
    if (itNew) r = -(r >> 1);

    // Outside IT rules a vibrato row's first tick repeats the previous offset.
    if (!it && isFirstTick()) return ch->vibratoDelta;

    if (negative) r = -r;
    ch->vibratoDelta = r;
    if (!it) ch->vibratoPos = static_cast<uint8_t>(ch->vibratoPos + speed);
    return ch->vibratoDelta;
}

void tremoloStep(Channel* ch) {
    if (isFirstTick() && !follows(TremoloMovesOnFirstTick)) return;

    const uint8_t p = ch->tremoloPos;
    const int32_t waveform = (ch->waveControl >> 4) & 3;
    const int32_t u = waveform == WaveRandom ? engineRandom() % 256 : waveMagnitude(waveform, p);
    int32_t r = (ch->tremoloDepth * u) >> 6;
    if (follows(TremoloHalfDepth)) r >>= 1;

    const int32_t v = p >= 128 ? ch->baseVolume - r : ch->baseVolume + r;
    ch->volume = clampInt(v, 0, 64);
    updateVolume(ch);
    ch->tremoloPos = static_cast<uint8_t>(p + ch->tremoloSpeed);
}

void panbrelloStep(Channel* ch) {
    const int32_t waveform = ch->panbrelloWaveform & 3;
    const int32_t depth = ch->panbrelloDepth;
    const uint8_t speed = ch->panbrelloSpeed;
    if (waveform == WaveRandom) {
        // A new random offset every `speed` ticks (every tick for speed 0).
        if (ch->panbrelloPos < speed) {
            ch->panbrelloPos = static_cast<uint8_t>(ch->panbrelloPos + 1);
            return;
        }
        ch->panbrelloDelta = (depth * (engineRandom() % 513 - 256)) >> 5;
        ch->panbrelloPos = 1;
        return;
    }
    const uint8_t p = ch->panbrelloPos;
    const int32_t r = (depth * waveMagnitude(waveform, p)) >> 5;
    ch->panbrelloDelta = p >= 128 ? -r : r;
    ch->panbrelloPos = static_cast<uint8_t>(p + speed);
}

}  // namespace engine
