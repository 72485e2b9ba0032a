// Volume, panning, channel-volume, global-volume, tempo-slide, retrigger and
// tremor effects.
#include "engine/effects/effects.h"
#include "engine/mix/mixer.h"
#include "engine/notes/notes.h"

namespace engine {

namespace {

// Every change of the note volume ends here.
void setBaseVolume(Channel* ch, int32_t v) {
    ch->baseVolume = clampInt(v, 0, 64);
    ch->volume = ch->baseVolume;
    updateVolume(ch);
}

void setPanFromSlide(Channel* ch, int32_t pan) {
    ch->pan = clampInt(pan, 0, 255);
    ch->defaultPan = ch->pan;
}

// The pan slide of the XM effect column and volume column.
void xmPanSlide(Channel* ch, int32_t v) {
    const int32_t x = v >> 4;
    const int32_t y = v & 0xF;
    setPanFromSlide(ch, x != 0 ? ch->pan + x : ch->pan - y);
}

// Index of the channel in the song's channel array (its channelIndex, kept in range).
int32_t indexOf(const Channel* ch) {
    const int32_t count = g.currentSong->channelCount;
    return clampInt(ch->channelIndex, 0, count);
}

void updateChannelVolumes(int32_t from, int32_t to) {
    Channel* channels = g.currentSong->channels;
    if (channels == nullptr) return;
    for (int32_t c = from; c < to; ++c) updateVolume(&channels[c]);
}

void tremorAudible(Channel* ch, bool audible) {
    ch->volume = audible ? ch->baseVolume : 0;
    updateVolume(ch);
    ch->tickEvents |= TickRampVolume;
}

// The on/off counter shared by the XM tremor and the S3M tremor without the new
// IT effects: positive counts down the audible phase, negative counts up the
// silent one.
void tremorCounterStep(Channel* ch, int32_t x, int32_t y) {
    if (ch->tremorState > 0) {
        if (--ch->tremorState == 0) ch->tremorState = -1 - y;
    } else {
        if (++ch->tremorState >= 0) ch->tremorState = x + 1;
    }
}

// True on the first tick when the row holds an effect pair besides the multi
// retrigger (a volume-column volume, for instance).
bool rowHasOtherEffect(const Channel* ch) {
    for (const uint8_t* p = ch->rowCmds; p != nullptr && p + 1 < ch->rowCmdsEnd; p += 2) {
        if (p[0] == CellNone) break;
        if (p[0] >= FxArpeggio && p[0] != FxMultiRetrig) return true;
    }
    return false;
}

void reapplyRowVolumes(Channel* ch) {
    for (const uint8_t* p = ch->rowCmds; p != nullptr && p + 1 < ch->rowCmdsEnd; p += 2) {
        if (p[0] == CellNone) break;
        if (p[0] == FxSetVolume) {
            ch->baseVolume = ch->volume = p[1] < 64 ? p[1] : 64;
            updateVolume(ch);
        }
    }
}

}  // namespace

// ---- Volume ----------------------------------------------------------------------------

void modVolSlide(Channel* ch, uint8_t value) {
    if (value != 0) {
        ch->volSlideMemory = value;
    } else {
        if (follows(NoZeroParameterMemory)) return;
        value = static_cast<uint8_t>(ch->volSlideMemory);
    }
    if (isFirstTick()) return;
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    setBaseVolume(ch, x != 0 ? ch->baseVolume + x : ch->baseVolume - y);
}

void fxVolSlide(Channel* ch, uint8_t value) {
    if (isLaterTick()) modVolSlide(ch, value);
}

void fxSetVolume(Channel* ch, uint8_t value) {
    if (!isTickZero()) return;
    if (seq.rowRepeating != 0 && ch->noteDelay == 0) return;
    ch->baseVolume = ch->volume = value < 64 ? value : 64;
    updateVolume(ch);
    ch->tickEvents |= TickRampVolume;
}

void fxVolColVolSlide(Channel* ch, uint8_t value) {
    if (!isLaterTick()) return;
    setBaseVolume(ch, (value >> 4) != 0 ? ch->baseVolume + (value >> 4) : ch->baseVolume - (value & 0xF));
}

void fxVolColFineVolSlide(Channel* ch, uint8_t value) {
    if (!isFirstTick()) return;
    setBaseVolume(ch, (value >> 4) != 0 ? ch->baseVolume + (value >> 4) : ch->baseVolume - (value & 0xF));
}

void fxS3mVolSlide(Channel* ch, uint8_t value) {
    value = recallParameter(ch->s3mVolSlideMemory, value);
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    const bool fast = follows(VolumeSlidesOnFirstTick);
    int32_t v = ch->baseVolume;
    if (x != 0 && y == 0xF) {
        if (isTickZero()) v += x;  // fine up (0xFF included)
    } else if (y != 0 && x == 0xF) {
        if (isTickZero()) v -= y;  // fine down
    } else if (y != 0 && x != 0 && follows(DoubleNibbleSlideIgnored)) {
        // Both nibbles set: no slide under IT rules.
    } else if (y != 0) {
        if (isNonZeroTick() || fast || y == 0xF) v -= y;
    } else {
        if (isNonZeroTick() || fast || x == 0xF) v += x;
    }
    setBaseVolume(ch, v);
}

void fxItVolColVolSlide(Channel* ch, uint8_t value) {
    int32_t v = value;
    const int32_t digit = v % 10;
    if (digit != 0) {
        ch->itVolColMemory = digit;
    } else {
        v += ch->itVolColMemory;  // the memory fills the missing digit of the group
    }
    int32_t b = ch->baseVolume;
    if (v < 10) {
        if (isFirstTick()) b += v;
    } else if (v < 20) {
        if (isFirstTick()) b -= v - 10;
    } else if (v < 30) {
        if (isLaterTick()) b += v - 20;
    } else {
        if (isLaterTick()) b -= v - 30;
    }
    setBaseVolume(ch, b);
}

// ---- Channel and global volume --------------------------------------------------------

void fxSetChannelVolume(Channel* ch, uint8_t value) {
    if (!isFirstTick()) return;
    ch->channelVolume = value < 64 ? value : 64;
    updateVolume(ch);
}

void fxChannelVolSlide(Channel* ch, uint8_t value) {
    value = recallParameter(ch->channelVolSlideMemory, value);
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    const bool slides = isNonZeroTick() || follows(VolumeSlidesOnFirstTick);
    int32_t v = ch->channelVolume;
    if (x == 0) {
        if (slides) v -= y;
    } else if (y == 0) {
        if (slides) v += x;
    } else if (y == 0xF) {
        if (isTickZero()) v += x;  // fine up; 0xFF raises by 15
    } else if (x == 0xF) {
        if (isTickZero()) v -= y;  // fine down
    }
    ch->channelVolume = clampInt(v, 0, 64);
    updateVolume(ch);
}

void fxS3mGlobalVolSlide(Channel* ch, uint8_t value) {
    value = recallParameter(follows(GlobalVolumePerChannelRules) ? ch->globalVolSlideMemory : seq.globalVolSlideMemory,
                            value);
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    const bool slides = isNonZeroTick() || follows(VolumeSlidesOnFirstTick);
    int32_t v = seq.globalVolume;
    if (x == 0) {
        if (slides) v -= y;
    } else if (y == 0) {
        if (slides) v += x;
    } else if (x == 0xF) {
        if (isTickZero()) v -= y;  // fine down; 0xFF lowers by 15
    } else if (y == 0xF) {
        if (isTickZero()) v += x;  // fine up
    }
    // The global volume's range is 0..128 under IT rules and 0..64 otherwise, as
    // for the set command: an S3M song's full global volume is 64 (Scream Tracker's
    // own range), and a slide up stops there rather than doubling the song's
    // loudness beyond anything its own set command could reach.
    seq.globalVolume = clampInt(v, 0, follows(GlobalVolumeTo128) ? 128 : 64);
    updateChannelVolumes(0, g.currentSong->channelCount);
}

void fxSetGlobalVolume(Channel* ch, uint8_t value) {
    if (!isFirstTick()) return;
    const int32_t limit = follows(GlobalVolumeTo128) ? 128 : 64;
    if (value > limit && follows(GlobalVolumePerChannelRules)) return;
    const int32_t count = g.currentSong->channelCount;
    const int32_t index = indexOf(ch);
    // Under XM rules the channels already processed this tick keep the old value.
    const bool late = follows(GlobalVolumeLateForEarlierChannels);
    if (late) updateChannelVolumes(0, index);
    seq.globalVolume = value < limit ? value : limit;
    updateChannelVolumes(late ? index : 0, count);
}

void fxXmGlobalVolSlide(Channel* ch, uint8_t value) {
    if (!isLaterTick()) return;
    if (value != 0) seq.globalVolSlideMemory = value;
    const int32_t m = seq.globalVolSlideMemory;
    const int32_t index = indexOf(ch);
    updateChannelVolumes(0, index);
    const int32_t up = (m >> 4) & 0xF;
    seq.globalVolume = clampInt(up != 0 ? seq.globalVolume + up : seq.globalVolume - (m & 0xF), 0, 64);
    updateChannelVolumes(index, g.currentSong->channelCount);
}

// ---- Panning ------------------------------------------------------------------------------

void fxSetPan(Channel* ch, uint8_t value) {
    if (follows(PanCommandsIgnored) || !isFirstTick()) return;
    int32_t pan = value;
    if (follows(PanCommandHalfRange)) pan = value == 0xA4 ? -1 : (2 * value < 255 ? 2 * value : 255);
    ch->pan = ch->defaultPan = pan;
}

void fxXmPanSlide(Channel* ch, uint8_t value) {
    if (!isLaterTick()) return;
    value = recallParameter(ch->panSlideMemory, value);
    xmPanSlide(ch, value);
}

void fxVolColPanSlide(Channel* ch, uint8_t value) {
    if (isLaterTick()) xmPanSlide(ch, value);
}

void fxS3mPanSlide(Channel* ch, uint8_t value) {
    value = recallParameter(ch->panSlideMemory, value);
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    int32_t pan = ch->pan;
    if (x == 0) {
        if (isNonZeroTick()) pan += 4 * y;  // right
    } else if (y == 0) {
        if (isNonZeroTick()) pan -= 4 * x;  // left
    } else if (y == 0xF) {
        if (isTickZero()) pan -= 4 * x;  // fine left; 0xFF moves left by 60
    } else if (x == 0xF) {
        if (isTickZero()) pan += 4 * y;  // fine right
    }
    setPanFromSlide(ch, pan);
}

void fxPanbrello(Channel* ch, uint8_t value) {
    if (value & 0xF) ch->panbrelloDepth = value & 0xF;
    if (value >> 4) ch->panbrelloSpeed = value >> 4;
    ch->panbrelloOn = 1;
    panbrelloStep(ch);
}

// ---- Modulation, envelopes, key-off ----------------------------------------------------

void fxTremolo(Channel* ch, uint8_t value) {
    if (isFirstTick() && follows(TremoloIdleOnFirstTick)) return;
    if (value & 0xF) ch->tremoloDepth = value & 0xF;
    if (value >> 4) ch->tremoloSpeed = static_cast<uint8_t>(4 * (value >> 4));
    tremoloStep(ch);
}

void fxKeyOffAt(Channel* ch, uint8_t value) {
    // With the repeats counted, a delayed row's ticks run on through its repeats.
    const int32_t tick = follows(KeyOffCountsDelayRepeats) ? seq.rowRepeating * seq.speed + seq.effectTick
                         : seq.rowRepeating != 0           ? -1
                                                           : seq.effectTick;
    if (tick != value || (value == 0 && ch->keyOffRead)) return;
    keyOff(ch);
    if (ch->instrument != nullptr && ch->volEnvOn == 0) {
        ch->baseVolume = ch->volume = 0;
        updateVolume(ch);
        ch->tickEvents |= TickRampVolume;
    }
}

void fxSetEnvelopePos(Channel* ch, uint8_t value) {
    if (!isFirstTick() || ch->instrument == nullptr) return;
    setEnvelopePosition(ch, &ch->volEnv, &ch->instrument->volumeEnvelope, value);
}

// ---- Tempo ---------------------------------------------------------------------------------

void fxTempoSlide(Channel* ch, uint8_t value) {
    value = recallParameter(ch->tempoMemory, value);
    // After a tempo set the memory holds a tempo (0x20 and up): no slide.
    if (isTickZero() || ch->tempoMemory > 0x1F) return;
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    if (x == 0) seq.tempo = seq.tempo - y < 32 ? 32 : seq.tempo - y;
    if (x == 1) seq.tempo = seq.tempo + y > 255 ? 255 : seq.tempo + y;
}

// ---- Retrigger -------------------------------------------------------------------------------

void applyRetrigVolume(Channel* ch) {
    int32_t v = ch->baseVolume;
    const int32_t code = ch->retrigVolumeCode;
    if (code >= 1 && code <= 5) {
        v -= 1 << (code - 1);
    } else if (code >= 9 && code <= 13) {
        v += 1 << (code - 9);
    } else if (code == 6) {
        v = v * 2 / 3;
    } else if (code == 7) {
        v >>= 1;
    } else if (code == 14) {
        v = v * 3 / 2;
    } else if (code == 15) {
        v *= 2;
    }
    setBaseVolume(ch, v);
}

void fxMultiRetrig(Channel* ch, uint8_t value) {
    if (isFirstTick() && rowHasOtherEffect(ch)) return;
    if (value & 0xF) ch->retrigInterval = value & 0xF;
    if (value >> 4) ch->retrigVolumeCode = value >> 4;
    if (ch->retrigCounter >= ch->retrigInterval) {
        ch->startOffset = 0;
        triggerNote(ch, SelectSample | KeepSample);
        ch->retrigCounter = 0;
        applyRetrigVolume(ch);
        reapplyRowVolumes(ch);
    }
    ch->retrigCounter += 1;
}

void fxS3mRetrig(Channel* ch, uint8_t value) {
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    if (follows(RetrigCountsFromNote)) {
        if (value != 0) {
            ch->retrigInterval = static_cast<uint8_t>(y < 1 ? 1 : y);
            ch->retrigVolumeCode = static_cast<uint8_t>(x);
        }
        if (ch->tickEvents & TickStartSample) {
            ch->retrigCounter = ch->retrigInterval;
        } else if (ch->voiceActive) {
            if (--ch->retrigCounter <= 0) {
                ch->startOffset = 0;
                ch->tickEvents = TickStartSample;
                applyRetrigVolume(ch);
                fadeOutVoice(ch);
                ch->retrigCounter = ch->retrigInterval;
            }
        }
        return;
    }
    if (y != 0) ch->retrigInterval = static_cast<uint8_t>(y);
    if (x != 0) ch->retrigVolumeCode = static_cast<uint8_t>(x);
    const int32_t t = seq.effectTick;
    const int32_t interval = ch->retrigInterval;
    const bool fires =
        (t == 0 && seq.rowRepeating != 0) || (t != 0 && interval != 0 && ch->voiceActive && t % interval == 0);
    if (fires) {
        ch->startOffset = 0;
        ch->tickEvents = TickStartSample;
        applyRetrigVolume(ch);
        ch->retrigCounter = interval;
    }
}

// ---- Tremor ------------------------------------------------------------------------------------

void fxXmTremor(Channel* ch, uint8_t value) {
    value = recallParameter(ch->tremorMemory, value);
    tremorAudible(ch, ch->tremorState >= 0);
    // The counter rests on the last tick of a row unless a pattern delay follows.
    if (seq.tick >= seq.speed - 1 && seq.rowDelay == 0) return;
    tremorCounterStep(ch, value >> 4, value & 0xF);
}

void fxS3mTremor(Channel* ch, uint8_t value) {
    value = recallParameter(ch->tremorMemory, value);
    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    if (!follows(TremorPhaseCounter)) {
        tremorCounterStep(ch, x, y);
        tremorAudible(ch, ch->tremorState >= 0);
        return;
    }
    // High half: phase length, bit 31 set while silent; low half: ticks counted.
    const uint32_t state = static_cast<uint32_t>(ch->tremorState);
    const int32_t count = static_cast<int32_t>(state & 0xFFFF);
    if (ch->tremorState > 0 && count >= static_cast<int16_t>(state >> 16)) {
        ch->tremorState = static_cast<int32_t>(static_cast<uint32_t>(y | 0x8000) << 16);
    } else if (ch->tremorState <= 0 && count >= static_cast<int32_t>((state >> 16) & 0x7FFF)) {
        ch->tremorState = x << 16;
    }
    tremorAudible(ch, ch->tremorState >= 0);
    ch->tremorState = static_cast<int32_t>(static_cast<uint32_t>(ch->tremorState) + 1);
}

}  // namespace engine
