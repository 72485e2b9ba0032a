// The extended sub-commands: MOD/XM E-commands and S3M/IT S-commands.
#include "engine/effects/effects.h"
#include "engine/notes/notes.h"
#include "engine/records/tables.h"

namespace engine {

namespace {

// Middle-C rates of the S3M set-finetune command (S5x), by its value.
constexpr int32_t s3mFinetuneRates[16] = {7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280,
                                          8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757};

// Waveform number of a waveform-select command: 3 (random) picks sine, ramp or
// square anew each time, keeping the keep-position bit.
uint8_t selectedWaveform(int32_t y) {
    if ((y & 3) == 3) return static_cast<uint8_t>((y & 4) | (engineRandom() % 3));
    return static_cast<uint8_t>(y);
}

// Fine slides act on the note tick, and on a pattern-delay repeat's where the rule says so.
bool fineSlideTick() { return isTickZero() && (seq.rowRepeating == 0 || follows(FineSlidesOnDelayRepeats)); }

void finePorta(Channel* ch, int32_t y, int32_t* memory, int32_t sign) {
    if (y != 0) {
        *memory = 4 * y;
    } else if (follows(NoZeroFinePortaMemory)) {
        return;
    }
    if (!fineSlideTick()) return;
    ch->period = slidePeriod(ch->period, sign * *memory);
    ch->vibratoHold = 0;
}

void fineVolume(Channel* ch, int32_t y, int32_t* memory, int32_t sign) {
    if (!fineSlideTick()) return;
    if (y != 0) {
        *memory = y;
    } else if (follows(NoZeroParameterMemory)) {
        return;
    }
    ch->baseVolume = clampInt(ch->baseVolume + sign * *memory, 0, 64);
    ch->volume = ch->baseVolume;
    updateVolume(ch);
}

bool retriggerFires(int32_t y) {
    const int32_t t = seq.effectTick;
    if (seq.rowRepeating == 0 && t == y) return true;
    if (y > 0 && t != 0 && t % y == 0) return true;
    return y > 0 && t == 0 && seq.rowRepeating != 0;
}

void setEnvelopeRunning(EnvelopeState* state, const Envelope* definition, bool on) {
    if (!on) {
        state->flags &= static_cast<uint8_t>(~EnvEnabled);
    } else if (definition != nullptr && definition->pointCount > 0) {
        state->flags |= EnvEnabled;
    }
}

// S70..S7C: past-note actions on this channel's background voices, the new-note
// action of its next note, and the envelope switches.
void pastNoteControl(Channel* ch, int32_t y) {
    if (y <= 2) {
        Channel* voices = g.currentSong->backgroundChannels;
        if (voices == nullptr) return;
        for (int32_t i = 0; i < BackgroundVoiceCount; ++i) {
            Channel* voice = &voices[i];
            if (!voice->voiceActive || voice->channelIndex != ch->channelIndex) continue;
            if (y == 0) voice->cutNow = 1;
            if (y == 1) keyOff(voice);
            if (y == 2) voice->keyState &= ~KeyNotFading;
        }
        return;
    }
    if (y <= 6) {
        ch->newNoteAction = y - 3;
        return;
    }
    const Instrument* ins = ch->instrument;
    switch (y) {
    case 7:
        ch->volEnvOn = 0;
        setEnvelopeRunning(&ch->volEnv, nullptr, false);
        break;
    case 8:
        // An instrument without volume envelope points has nothing to run.
        if (ins != nullptr && ins->volumeEnvelope.pointCount > 0) {
            setEnvelopeRunning(&ch->volEnv, &ins->volumeEnvelope, true);
            ch->volEnvOn = 1;
        }
        break;
    case 9: setEnvelopeRunning(&ch->panEnv, nullptr, false); break;
    case 0xA: setEnvelopeRunning(&ch->panEnv, ins ? &ins->panEnvelope : nullptr, true); break;
    case 0xB: setEnvelopeRunning(&ch->pitchEnv, nullptr, false); break;
    case 0xC: setEnvelopeRunning(&ch->pitchEnv, ins ? &ins->pitchEnvelope : nullptr, true); break;
    default: break;
    }
}

}  // namespace

void modExtended(Channel* ch, uint8_t value) {
    const int32_t y = value & 0xF;
    switch (value >> 4) {
    case 0x1: finePorta(ch, y, &ch->finePortaUpMemory, -1); break;
    case 0x2: finePorta(ch, y, &ch->finePortaDownMemory, +1); break;
    case 0x3: ch->glissando = y; break;
    case 0x4: ch->waveControl = static_cast<uint8_t>((ch->waveControl & 0xF0) | selectedWaveform(y)); break;
    case 0x7: ch->waveControl = static_cast<uint8_t>((ch->waveControl & 0x0F) | (selectedWaveform(y) << 4)); break;
    case 0x8:
        if (follows(PanCommandsIgnored) || !isFirstTick()) break;
        ch->pan = ch->defaultPan = 16 * y;
        ch->pitchPanOffset = 0;
        break;
    case 0x9:
        if (!retriggerFires(y)) break;
        ch->startOffset = 0;
        triggerNote(ch, RestartEnvelopes | KeepSample);
        break;
    case 0xA: fineVolume(ch, y, &ch->fineVolUpMemory, +1); break;
    case 0xB: fineVolume(ch, y, &ch->fineVolDownMemory, -1); break;
    case 0xC:
        if (seq.effectTick < y) break;
        ch->baseVolume = ch->volume = 0;
        updateVolume(ch);
        ch->tickEvents |= TickRampVolume;  // a cut is heard at once, not faded across the tick
        break;
    case 0xF:
        if (!isTickZero()) break;
        ch->invertSpeed = y;
        if (y != 0) invertLoopStep(ch);
        break;
    // Filter, finetune, pattern loop, note delay and pattern delay are read
    // when the row is entered.
    default: break;
    }
}

void s3mExtended(Channel* ch, uint8_t value) {
    value = recallParameter(ch->lastExtParam, value);
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    if (x == 0xC) {
        if (seq.effectTick >= y) ch->cutNow = 1;
        return;
    }
    if (!isTickZero()) return;
    switch (x) {
    case 0x1: modExtended(ch, static_cast<uint8_t>(0x30 | y)); break;
    case 0x3: modExtended(ch, static_cast<uint8_t>(0x40 | y)); break;
    case 0x4: modExtended(ch, static_cast<uint8_t>(0x70 | y)); break;
    case 0x5:
        ch->panbrelloWaveform = static_cast<uint8_t>(y);
        // Under S3M rules S5x is the set-finetune command: a note started on
        // this row plays at the middle-C rate the command names.
        if (follows(S5xSetsFinetune) && isFirstTick() && (ch->tickEvents & TickStartSample) && ch->note >= 0 &&
            ch->note < 120) {
            ch->finetune = s3mFinetuneRates[y];
            setNotePeriod(ch, ch->note);
        }
        break;
    case 0x7:
        if (follows(InstrumentVoices) && y <= 0xC) pastNoteControl(ch, y);
        break;
    case 0x8: modExtended(ch, static_cast<uint8_t>(0x80 | y)); break;
    case 0x9:
        if (y == 1) {
            ch->pan = ch->defaultPan = -1;  // surround
        } else if (y == 0xE) {
            ch->voiceFlags &= ~static_cast<uint32_t>(VoiceBackwards);
        } else if (y == 0xF) {
            if (ch->tickEvents & TickStartSample) ch->tickEvents |= TickStartBackwards;
            ch->voiceFlags |= VoiceBackwards;
        }
        break;
    case 0xA: ch->offsetParam = (ch->offsetParam & 0xFFFF) | (y << 16); break;
    case 0xF: ch->macroKind = g.currentSong->filterMacroKind[y]; break;
    // Sync points, fine pattern delay, pattern loop, note delay and pattern
    // delay belong to the row start; S5x of S3M songs to the note step.
    default: break;
    }
}

}  // namespace engine
