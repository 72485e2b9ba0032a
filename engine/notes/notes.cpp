// Notes and instruments: row notes, note triggers, periods and rates, key-off,
// new-note actions, background voices, sample starts and the volume product.
#include "engine/notes/notes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/mix/mixer.h"
#include "engine/notes/filterupdate.h"
#include "engine/records/tables.h"

namespace engine {

namespace {

// Each helper below reads the song through this accessor, so they all expect a current song to be
// set before they are called.
inline Song* song() { return g.currentSong; }

// The sample an instrument maps a note to, or nullptr.
Sample* mappedSample(const Instrument* instrument, int32_t note) {
    // Keys run from 0 to 119, the 120 entries the key map holds; any other note, or a missing
    // instrument, maps to nothing.
    if (instrument == nullptr || note < 0 || note > 119) return nullptr;
    const uint32_t index = instrument->keyMap[note].sample;
    // 0xFFFF in a key-map entry marks a key with no sample, and an index at or past sampleCount is
    // refused as well, so the returned pointer always lies inside the song's sample array.
    if (index == 0xFFFF || index >= static_cast<uint32_t>(song()->sampleCount) || song()->samples == nullptr)
        return nullptr;
    return &song()->samples[index];
}

// The instrument's first mapped sample, or nullptr.
Sample* firstMappedSample(const Instrument* instrument) {
    if (instrument == nullptr) return nullptr;
    // Scans the keys in ascending order and returns the sample of the lowest mapped key; this is
    // the sample whose volume VolumeFromFirstSample songs use.
    for (int32_t k = 0; k < 120; ++k)
        if (Sample* s = mappedSample(instrument, k)) return s;
    return nullptr;
}

// The key map's note for a key (IT songs play the mapped note).
int32_t mappedNote(const Instrument* instrument, int32_t note) {
    // Outside key-map songs, and for out-of-range keys, the note passes through unchanged, so
    // callers can use this call under every rule set.
    if (!follows(NotesThroughKeyMap) || instrument == nullptr || note < 0 || note > 119) return note;
    return instrument->keyMap[note].note;
}

// Where a note starts whose sample offset lies past the sample's end, or -1 when
// the note is cut.
int32_t offsetPastEnd(const Sample* s) {
    // The checks run in order of priority: a looped sample under the loop-start rule restarts at
    // its loop start, then the zero rule restarts at frame 0, and only when neither applies is -1
    // returned so that the caller cuts the note.
    if ((s->sampleFlags & Loop) && follows(OffsetPastEndFromLoopStart)) return s->loopStart;
    if (follows(OffsetPastEndFromZero)) return 0;
    return -1;
}

// Middle-C-rate rule (S3M and Amiga-style IT periods). `fraction`, when given,
// receives the 1/65536 period units that the whole period leaves out.
int32_t middleCPeriod(int32_t note, int32_t rate, int32_t* fraction = nullptr) {
    // Notes are clamped to 0..131, so octave stays within 0..10 and the shift below never goes
    // past 10 bits.
    if (note < 0) note = 0;
    if (note > 131) note = 131;
    // A sample without a middle-C rate plays at the standard rate.
    if (rate <= 0) rate = 8363;
    // The table entry depends only on the semitone; each index step of 64 moves one semitone, and
    // the octave is applied afterwards as a right shift.
    const int32_t octave = note / 12, semitone = note % 12;
    const double scaled = static_cast<double>(linearFreqFloat[768 - 64 * semitone]) *
                          static_cast<double>(229079296.0f) / static_cast<double>(rate);
    const int64_t period = static_cast<int64_t>(scaled);
    if (fraction != nullptr) {
        // The remainder that the integer shift drops, in whole period units: scaled / 2^octave
        // minus the truncated period; scaled by 65536 and clamped, it fits periodFraction's
        // 0..65535 range.
        const double left = scaled / static_cast<double>(int64_t{1} << octave) - static_cast<double>(period >> octave);
        *fraction = std::clamp(static_cast<int32_t>(left * 65536.0), 0, 65535);
    }
    return static_cast<int32_t>(period >> octave);
}

// Amiga rule: the period table interpolated by the finetune's low nibble.
int32_t amigaPeriod(int32_t note, int32_t finetune) {
    // Negative finetunes are raised to 0, and notes are held to 0..131 as in middleCPeriod.
    if (note < 0) note = 0;
    if (note > 131) note = 131;
    if (finetune < 0) finetune = 0;
    const int32_t octave = note / 12, semitone = note % 12;
    // The table holds 8 entries per semitone; the finetune's high nibble picks the entry. For
    // example note 13 with finetune 0x28 gives octave 1, semitone 1 and j = 8 + 2 = 10.
    int32_t j = 8 * semitone + (finetune >> 4);
    // The index is capped at 110, so the j + 1 read below never goes past entry 111.
    if (j > 110) j = 110;
    int32_t p0 = periodTable[j];
    if (finetune & 15) {
        const int32_t p1 = periodTable[j + 1];
        // The low nibble interpolates linearly toward the next entry. In the example, nibble 8
        // lands halfway between entries 10 and 11, and the shift by octave 1 then halves the
        // result.
        p0 = p0 + (p1 - p0) * (finetune & 15) / 16;
    }
    return p0 >> octave;
}

// MOD/XM path of triggerNote.
void triggerModXm(Channel* c, uint32_t mode) {
    // Both SelectSample and RestartEnvelopes pick the sample again from the row instrument and the
    // current note; when neither bit is set, only the volume part further down runs.
    if (mode & (SelectSample | RestartEnvelopes)) {
        c->instrument = c->rowInstrument;
        Instrument* instrument = c->instrument;
        Sample* s = nullptr;
        bool startIt = true;
        // A retrigger may keep the channel's current sample without looking at the key map, so the
        // period and relative note stay as they are.
        if ((mode & KeepSample) && follows(RetriggerKeepsSample)) {
            s = c->sample;
        } else {
            s = mappedSample(instrument, c->note);
            // A mapped sample without data never starts, but it may stay on the channel, so
            // ResetVolume below still takes its volume and pan.
            if (s != nullptr && s->data == nullptr) {
                c->sample = ((instrument->flags & KeepEmptySample) || follows(EmptySampleKeepsDefaults)) ? s : nullptr;
                s = nullptr;
            } else if (s == nullptr) {
                // A missing instrument only keeps the old sample when InvalidInstrumentKeepsSample
                // applies; in every other case the channel drops its sample.
                if (instrument != nullptr || !follows(InvalidInstrumentKeepsSample)) c->sample = nullptr;
            } else if (follows(UnreachableNoteKeepsOldSample) && s->relativeNote + c->note >= 119) {
                // The note is out of reach: the old sample keeps playing.
                c->note = g.prevNote;
                // The note is reset to the one from before this row, and startIt stays false, so
                // the old voice goes on and no TickStartSample is raised.
                c->vibratoHold = 0;
                startIt = false;
                s = c->sample;
            } else {
                // For example a relative note of 5 with note 116 gives 121, which is at least 119,
                // so the note becomes 114 and the sum stops at 119.
                if (follows(HighNoteClampsToTopKey) && s->relativeNote + c->note >= 119)
                    c->note = 119 - s->relativeNote;
                c->sample = s;
                c->relativeNote = s->relativeNote;
                c->finetune = s->finetune;
                // The period comes from relativeNote plus note, and the sample's finetune is
                // stored before it, because setNotePeriod reads c->finetune.
                setNotePeriod(c, c->relativeNote + c->note);
            }
        }
        if (s == nullptr) {
            // With no sample, the auto-vibrato and both envelopes are switched off and the voice
            // is cut.
            c->autoVibOn = c->panEnvOn = c->volEnvOn = 0;
            c->cutNow = 1;
        } else {
            if (startIt) {
                c->vibratoHold = 0;
                // An offset at or past the sample's end either restarts where offsetPastEnd says
                // or cuts the note; the cut returns early, so the envelope flags and the volume
                // reset below are skipped.
                if (c->startOffset >= s->length) {
                    const int32_t restart = offsetPastEnd(s);
                    if (restart >= 0) {
                        c->startOffset = restart;
                    } else {
                        c->sample = nullptr;
                        c->autoVibOn = 0;
                        c->cutNow = 1;
                        return;
                    }
                }
                // Only a flag is set here; the voice itself begins later, in startSample, which
                // reads c->startOffset.
                c->tickEvents |= TickStartSample;
            }
            if (instrument != nullptr) {
                c->volEnvOn = instrument->volumeEnvelope.envFlags & EnvEnabled;
                c->panEnvOn = instrument->panEnvelope.envFlags & EnvEnabled;
            }
            // keyOn receives the instrument, which may be null here.
            if (mode & RestartEnvelopes) keyOn(c, instrument);
        }
    }
    // ResetVolume reads c->sample as the selection above left it, so the order of the two blocks
    // matters.
    if (mode & ResetVolume) {
        Sample* s = c->sample;
        if (s == nullptr) {
            if (follows(EmptyNoteCentresPan)) c->pan = 0x80;
            // Without a sample both volumes become 0, so updateVolume below yields silence.
            c->volume = c->baseVolume = 0;
        } else {
            // A negative sample pan means the sample has no pan of its own, and the channel pan
            // stays as it is.
            if (s->pan >= 0) c->pan = s->pan;
            Sample* first = nullptr;
            if (follows(VolumeFromFirstSample) && c->rowInstrument != nullptr)
                first = firstMappedSample(c->rowInstrument);
            c->volume = c->baseVolume = first != nullptr ? first->volume : s->volume;
        }
        if (!(mode & KeepEnvelopes)) {
            // With no instrument on the channel (an invalid number's note left none) the
            // envelopes stand still; the row's instrument still puts them back to their
            // start, and its next note plays them from there.
            const bool held = c->instrument == nullptr && follows(LoneInstrumentResetsHeldEnvelopes);
            // The mode has no KeepEnvelopes bit, so the envelopes are restarted and the fade,
            // retrigger counter and tremor are put back to their start values.
            keyOn(c, held ? c->rowInstrument : c->instrument);
            // The volume ramp and instrument-applied events are raised only when the channel
            // really has an instrument, not when held envelopes were reset from the row
            // instrument.
            if (c->instrument != nullptr) c->tickEvents |= TickRampVolume | TickInstrumentApplied;
            c->vibratoHold = 0;
            c->fadeVolume = 0x7EF4;
            c->retrigCounter = 1;
            c->tremorState = 0;
        }
        // Recomputes outVolume from the values just set.
        updateVolume(c);
    }
}

// The IT duplicate check over the background voices.
void duplicateCheck(Channel* c) {
    const Instrument* instrument = c->instrument;
    // Nothing is checked when the instrument has its check switched off or the song has no
    // background voices.
    if (instrument == nullptr || instrument->duplicateCheckType == DuplicateOff ||
        song()->backgroundChannels == nullptr)
        return;
    for (int32_t i = 0; i < BackgroundVoiceCount; ++i) {
        Channel* b = &song()->backgroundChannels[i];
        // Only active background voices that came from the same channel and play the same
        // instrument are candidates.
        if (!b->voiceActive || b->channelIndex != c->channelIndex || b->instrument != c->instrument) continue;
        bool match = false;
        // The check type decides what counts as a duplicate: the same note, the same sample, or
        // any voice of the instrument at all.
        switch (instrument->duplicateCheckType) {
        case DuplicateNote: match = b->note == c->note; break;
        case DuplicateSample: match = b->sample == c->sample; break;
        case DuplicateInstrument: match = true; break;
        default: break;
        }
        if (!match) continue;
        switch (instrument->duplicateCheckAction) {
        case DuplicateCut: b->cutNow = 1; break;
        case DuplicateNoteOff: keyOff(b); break;
        // Clearing KeyNotFading starts the fade-out but leaves the key held.
        case DuplicateFade: b->keyState &= ~KeyNotFading; break;
        default: break;
        }
    }
}

// S3M/IT path of triggerNote.
void triggerS3mIt(Channel* c, uint32_t mode) {
    // Worked out before the row instrument is stored on the line below; prevVoiceActive is the
    // channel's active state, which rowNotesS3mIt saves before any new-note action clears it.
    const bool sameInstrument = g.prevVoiceActive != 0 && c->instrument == c->rowInstrument;
    c->instrument = c->rowInstrument;
    Instrument* instrument = c->instrument;
    if (mode & (SelectSample | RestartEnvelopes)) {
        c->panbrelloOn = 0;
        // Notes above 119 (fade, cut or off) map to no sample.
        Sample* s = c->note > 119 ? nullptr : mappedSample(instrument, c->note);
        if (s != nullptr && s->data == nullptr) s = nullptr;
        if (s == nullptr) {
            c->sample = nullptr;
            c->autoVibOn = c->panEnvOn = c->volEnvOn = 0;
            c->cutNow = 1;
        } else {
            c->sample = s;
            c->finetune = s->finetune;
            const int32_t t = mappedNote(instrument, c->note);
            // The period comes from the key map's note, while c->note keeps the key as played.
            setNotePeriod(c, t);
            // The offset is moved by offsetPastEnd if it can be; the test below then catches both
            // the -1 case and a restart point that still lies past the end.
            if (c->startOffset >= s->length) {
                const int32_t restart = offsetPastEnd(s);
                if (restart >= 0) c->startOffset = restart;
            }
            if (c->startOffset >= s->length) {
                c->sample = nullptr;
                c->cutNow = 1;
                c->autoVibOn = 0;
            } else {
                c->tickEvents |= TickStartSample;
                // The sample's auto-vibrato settings are started on every note that starts.
                startAutoVibrato(c, s->vibratoType, s->vibratoSweep, s->vibratoDepth, s->vibratoSpeed, 0);
            }
            // The instrument's new-note action is stored now and read by applyNewNoteAction when
            // the next note arrives.
            c->newNoteAction = static_cast<int32_t>(instrument->newNoteAction);
            if (!(mode & SkipDuplicateCheck) && follows(InstrumentVoices)) {
                // The top bit of the instrument's cutoff and resonance marks a value that is set;
                // the low seven bits are applied to the channel, and the filter is recomputed from
                // them.
                if (instrument->filterCutoff & 0x80) c->filterCutoff = instrument->filterCutoff & 0x7F;
                if (instrument->filterResonance & 0x80) c->filterResonance = instrument->filterResonance & 0x7F;
                updateFilter(c, c->filterCutoff);
                // Runs after c->note and c->sample hold the new values, because the check compares
                // them with each background voice.
                duplicateCheck(c);
            }
        }
    }
    // Panbrello goes on only when the previous voice was active with this same instrument.
    if (!sameInstrument) c->panbrelloOn = 0;
    // The mapping is looked up again because this part also runs for modes that selected no
    // sample.
    Sample* s = c->note > 119 ? nullptr : mappedSample(instrument, c->note);
    // A note without an instrument or a mapped sample is cut before any volume or pan is set.
    if (instrument == nullptr || s == nullptr) {
        c->cutNow = 1;
        return;
    }
    if (song()->samples == nullptr) {
        c->pan = 0x80;
        c->volume = c->baseVolume = 0;
    } else {
        if (!(mode & KeepEnvelopes))
            c->pan = s->pan >= 0 ? s->pan : instrument->defaultPan >= 0 ? instrument->defaultPan : c->defaultPan;
        if (!(mode & KeepVolume)) {
            c->instrumentVolume = s->globalVolume;
            if (follows(InstrumentVoices)) {
                // The instrument and sample global volumes are multiplied and shifted right by 7;
                // for example 128 and 64 give 64.
                c->instrumentVolume =
                    static_cast<int32_t>((instrument->globalVolume * static_cast<uint32_t>(s->globalVolume)) >> 7);
                // The random volume takes off a share of 0 to randomVolume-1 percent; with
                // randomVolume 25 and a draw of 10, 64 becomes 64 * 90 / 100 = 57.
                if (instrument->randomVolume != 0)
                    c->instrumentVolume =
                        (100 - static_cast<int32_t>(static_cast<uint32_t>(engineRandom()) % instrument->randomVolume)) *
                        c->instrumentVolume / 100;
            }
            c->volume = c->baseVolume = s->volume;
        }
        if (follows(InstrumentVoices) && !(mode & KeepEnvelopes)) {
            // The offset is proportional to the note's distance from the centre; note 72 with
            // centre 60 and separation 4 gives (12 * 4) / 2 = 24.
            c->pitchPanOffset = instrument->pitchPanSeparation != 0
                                    ? (c->note - instrument->pitchPanCentre) * instrument->pitchPanSeparation / 2
                                    : 0;
            if (instrument->randomPan != 0 && c->pan >= 0) {
                const int32_t r = static_cast<int32_t>(instrument->randomPan);
                // Adds a random value in the range -r..r-1 to a pan that is set, then clamps the
                // result to 0..255.
                c->pan +=
                    static_cast<int32_t>(static_cast<uint32_t>(engineRandom()) % static_cast<uint32_t>(2 * r)) - r;
                if (c->pan < 0) c->pan = 0;
                if (c->pan > 255) c->pan = 255;
            }
            // Lists the three envelopes with their start values, so that one loop can restart or
            // carry each of them; the pitch envelope takes the higher start value when it drives
            // the filter.
            struct {
                EnvelopeState* state;
                const Envelope* envelope;
                int32_t start;
            } envelopes[3] = {
                {&c->volEnv, &instrument->volumeEnvelope, 64},
                {&c->panEnv, &instrument->panEnvelope, 32},
                {&c->pitchEnv, &instrument->pitchEnvelope,
                 (instrument->pitchEnvelope.envFlags & EnvFilter) ? 2048 : 1024},
            };
            for (auto& e : envelopes) {
                // When the same instrument plays on, a carry envelope keeps its position and only
                // loses its ended flag so that it can walk again; every other envelope restarts,
                // with its start value passed negated.
                if (sameInstrument && (e.envelope->envFlags & EnvCarry))
                    e.state->flags &= static_cast<uint8_t>(~EnvWalkEnded);
                else
                    startEnvelope(c, e.state, e.envelope, -e.start);
            }
            c->volEnvOn = instrument->volumeEnvelope.envFlags & EnvEnabled;
        }
        // The fade rate is taken from the instrument even when KeepEnvelopes is set.
        c->fadeOutRate = static_cast<int32_t>(instrument->fadeout);
    }
    // The fade starts from full, and the key is held; under instrument rules it is also not
    // fading.
    c->fadeVolume = 0x7FFF;
    c->keyState = follows(InstrumentVoices) ? KeyHeld | KeyNotFading : KeyHeld;
    updateVolume(c);
}

// S3M/IT rules of applyRowNotes, after the row has been read.
int32_t rowNotesS3mIt(Channel* c, int32_t n, int32_t i, int32_t noteKind, bool porta) {
    // A row with neither a note nor an instrument leaves the channel alone.
    if (n == 0 && i == 0) return 0;
    g.prevVoiceActive = c->voiceActive;
    // A row with an instrument and no note uses the current note; since note values are stored
    // plus 1, m is note + 1 in both cases.
    const int32_t m = n != 0 ? n : c->note + 1;
    if (m >= NoteFade + 1) {  // note fade, cut or off
        // A lone instrument under tone portamento brings the note back to life.
        if (n == 0 && i != 0 && porta && c->voiceActive && c->rowInstrument == c->instrument &&
            c->noteBeforeOff < NoteFade && follows(PortaInstrumentRevivesNote)) {
            // The note held before the off is restored and its volume reset; the tone portamento
            // then carries on from the live voice.
            c->note = c->noteBeforeOff;
            triggerNote(c, ResetVolume);
            return 0;
        }
        // Under portamento the note stays as it is; otherwise the special value is stored, and the
        // last real note is kept in noteBeforeOff first.
        if (!porta) {
            if (c->note < NoteFade) c->noteBeforeOff = c->note;
            c->note = m - 1;
        }
        // Only an instrument given together with a note-off goes on; it puts back the previous
        // note and retriggers only when OffWithInstrumentRetriggers applies.
        if (!(i != 0 && noteKind == 1)) return 0;
        c->note = g.prevNote;
        if (follows(OffWithInstrumentRetriggers)) triggerNote(c, ResetVolume);
        return 0;
    }
    // A note that the row instrument does not map returns 1 without changing the channel; every
    // other path returns 0.
    if (follows(InstrumentVoices) && mappedSample(c->rowInstrument, m - 1) == nullptr) return 1;
    if (porta && c->instrument != nullptr && c->voiceActive) {
        // An instrument without a note under portamento only resets volume, and possibly the
        // envelopes; the pitch target is not changed.
        if (n == 0) {
            if (i != 0)
                triggerNote(c,
                            follows(PortaInstrumentAloneRestartsEnvelopes) ? ResetVolume : ResetVolume | KeepEnvelopes);
            return 0;
        }
        if (c->rowInstrument == c->instrument) {
            // The slide target is the key map's note for the new key, with the finetune kept.
            const int32_t t = mappedNote(c->rowInstrument, m - 1);
            c->portaTarget = noteToPeriod(t, c->finetune);
            // The new note is stored only for the length of the trigger, so the volume and
            // envelope defaults match it; the old note is then put back so the slide starts from
            // the sounding pitch. A released key skips this when PortaNoteLeavesKeyReleased
            // applies.
            if (i != 0 && !((c->keyState & KeyHeld) == 0 && follows(PortaNoteLeavesKeyReleased))) {
                const int32_t kept = c->note;
                c->note = m - 1;
                triggerNote(c,
                            follows(PortaInstrumentAloneRestartsEnvelopes) ? ResetVolume | KeepEnvelopes : ResetVolume);
                c->note = kept;
            }
        } else if (follows(PortaNewInstrumentSwitchesSample)) {
            const int32_t keptPeriod = c->period;
            const int32_t keptNote = c->note;
            // The old voice is faded out and marked inactive, so the new instrument's sample
            // starts fresh; the duplicate check is skipped for it.
            fadeOutVoice(c);
            c->voiceActive = 0;
            c->note = m - 1;
            triggerNote(c, SelectSample | ResetVolume | SkipDuplicateCheck);
            // The new sample's period becomes the target, and the old period is restored, so the
            // portamento slides from the old pitch to the new one.
            c->portaTarget = c->period;
            c->period = c->notePeriod = keptPeriod;
            if (!follows(PortaInstrumentAloneRestartsEnvelopes)) c->note = keptNote;
        } else {
            if (i != 0) triggerNote(c, ResetVolume);
            c->portaTarget = noteToPeriod(mappedNote(c->rowInstrument, m - 1), c->finetune);
        }
        // A target equal to the current period is cleared, so no slide is run.
        if (c->portaTarget == c->period) c->portaTarget = 0;
        c->tonePortaDirection = 0;
        return 0;
    }
    c->portaTarget = 0;
    if (n != 0) {
        // The new-note action runs before c->note changes, so a background copy keeps the old
        // note; the action also clears voiceActive.
        applyNewNoteAction(c);
        c->note = n - 1;
        // KeepVolume keeps the current volume for a note without an instrument; the instrument
        // test below resets it when one is given.
        triggerNote(c, SelectSample | ResetVolume | KeepVolume);
        c->vibratoPos = 0;
    }
    if (i == 0) return 0;
    // The same instrument on a live voice only resets volume, and the envelopes too unless
    // InstrumentKeepsEnvelopes applies; a new instrument goes through the new-note action and a
    // full trigger.
    if (c->voiceActive && c->instrument == c->rowInstrument) {
        triggerNote(c, follows(InstrumentKeepsEnvelopes) ? ResetVolume | KeepEnvelopes : ResetVolume);
        return 0;
    }
    applyNewNoteAction(c);
    triggerNote(c, SelectSample | ResetVolume);
    return 0;
}

// MOD/XM rules of applyRowNotes, after the row has been read.
int32_t rowNotesModXm(Channel* c, int32_t n, int32_t i, int32_t noteKind, bool porta, int32_t finetuneOverride,
                      bool offsetGiven, bool portaSaved, Instrument* savedRowInstrument) {
    // Note-off, cut and fade cells clear n, so no pitch work below treats them as a note.
    if (noteKind != 0) n = 0;
    if (n != 0) {
        // Under this rule a note without portamento, or with portamento but no instrument on the
        // channel, drops any slide target and plays as a plain note.
        if (follows(NoteCancelsPortaTarget) && (!porta || c->instrument == nullptr)) {
            c->portaTarget = 0;
            porta = false;
        } else if (porta) {
            // A stopped voice is triggered again first, so the portamento has a sample to slide.
            if (follows(StoppedVoiceRestarts) && !c->voiceActive && c->note != 0) triggerNote(c, SelectSample);
            if (follows(PortaNewInstrumentSwitchesSample) && c->rowInstrument != c->instrument) {
                const int32_t keptNote = c->note, keptPeriod = c->period;
                fadeOutVoice(c);
                c->voiceActive = 0;
                c->note = n - 1;
                triggerNote(c, SelectSample | ResetVolume);
                // As in the S3M/IT branch, the new sample's period becomes the target while the
                // old period and note are restored.
                c->portaTarget = c->period;
                c->period = c->notePeriod = keptPeriod;
                c->note = keptNote;
            }
            // The target includes the sample's relative note; for example relativeNote 2 with cell
            // value 49 (note 48) targets note 50.
            c->portaTarget = noteToPeriod(c->relativeNote + n - 1, c->finetune);
            if (c->portaTarget == c->period) c->portaTarget = 0;
            c->tonePortaDirection = 0;
        }
    }
    // True on the ticks after the first of a delayed note, and also when the row repeats; the
    // delayed note is triggered here and not on tick 0.
    const bool delayedTick = c->noteDelay != 0 && (seq.tick != 0 || seq.rowRepeating);
    if (delayedTick) {
        if (noteKind == 0) {
            if (n != 0) c->note = n - 1;
            // RestartEnvelopes selects the sample again and restarts the envelopes; a delayed
            // note-off retriggers only when a volume envelope is running.
            triggerNote(c, RestartEnvelopes);
        } else if (c->volEnvOn) {
            triggerNote(c, ResetVolume);
        }
    } else if (n != 0 && !porta) {
        c->note = n - 1;
        triggerNote(c, SelectSample);
        // The finetune from the extended command replaces the sample's after the trigger, so the
        // period is computed again with it.
        if (finetuneOverride >= 0) {
            c->finetune = finetuneOverride;
            setNotePeriod(c, c->relativeNote + c->note);
        }
    }
    if (i != 0) {
        // A lone instrument on a stopped voice starts the sample again; when the instrument
        // changes, the start point comes from the first mapped sample: its loop start if it loops
        // or is empty, else 0.
        if (follows(StoppedVoiceRestarts) && n == 0 && c->note != 0) {
            if (c->voiceActive) {
                triggerNote(c, ResetVolume);
            } else {
                if (c->rowInstrument != c->instrument) {
                    const Sample* s = firstMappedSample(c->rowInstrument);
                    c->startOffset = (s != nullptr && ((s->sampleFlags & Loop) || s->length == 0)) ? s->loopStart : 0;
                }
                triggerNote(c, SelectSample | ResetVolume);
            }
        } else if (noteKind == 0) {
            triggerNote(c, ResetVolume);
        } else if (follows(OffWithInstrumentKeepsEnvelopes)) {
            triggerNote(c, ResetVolume | KeepEnvelopes);
            if (delayedTick && follows(DelayedOffRestartsTremor)) c->tremorState = 0;
        }
        // The invert-loop position goes back to the sample's loop start whenever an instrument is
        // given.
        if (follows(InvertLoop) && c->sample != nullptr) c->invertPos = c->sample->loopStart;
    }
    // Puts back the row instrument that the tone-portamento command swapped out in applyRowNotes.
    if (follows(TonePortaKeepsInstrument) && portaSaved) c->rowInstrument = savedRowInstrument;
    // An offset on a row that raised no tick event moves the playing voice directly.
    if (offsetGiven && c->tickEvents == 0 && follows(LoneOffsetMovesVoice)) c->voicePos = c->startOffset;
    return 0;
}

}  // namespace

// Gives the instrument's 1-based position in the song's array, so 0 means no instrument; the
// song's first instrument gives 1.
uint32_t instrumentNumber(const Instrument* instrument) {
    const Song* s = song();
    if (instrument == nullptr || s == nullptr || s->instruments == nullptr) return 0;
    return static_cast<uint32_t>(instrument - s->instruments) + 1;
}

int32_t noteToPeriod(int32_t note, int32_t finetune) {
    // Linear periods step 64 per note. For example note 60 with finetune 32 gives (145 - 60) * 64
    // - 16 = 5424, and a higher note gives a smaller period.
    if (follows(LinearPeriods)) return (145 - note) * 64 - (finetune >> 1);
    // Under the middle-C rule the finetune argument is the sample's rate; octave-low note numbers
    // are moved up 12 first.
    if (follows(MiddleCPeriods)) return middleCPeriod(follows(NoteNumbersOctaveLow) ? note + 12 : note, finetune);
    return amigaPeriod(note, finetune);
}

void setNotePeriod(Channel* c, int32_t note) {
    c->period = c->notePeriod = noteToPeriod(note, c->finetune);
    // The fraction is cleared first and filled only under exact middle-C pitch, so that
    // periodToFrequency's fine path stays off for every other rule set.
    c->periodFraction = 0;
    if (follows(ExactMiddleCPitch) && follows(MiddleCPeriods) && !follows(LinearPeriods))
        middleCPeriod(follows(NoteNumbersOctaveLow) ? note + 12 : note, c->finetune, &c->periodFraction);
}

int32_t periodToFrequency(const Channel* channel, int32_t period) {
    int32_t rate;
    if (!follows(LinearPeriods)) {
        const int32_t c = follows(PalClock) ? 14187578 : 14317456;
        // With a fraction, the clock and the period are both scaled by 65536, so the 1/65536
        // remainder still changes the pitch.
        if (channel != nullptr && channel->periodFraction != 0 && period >= 1)
            return static_cast<int32_t>((static_cast<int64_t>(c) << 16) /
                                        ((static_cast<int64_t>(period) << 16) + channel->periodFraction));
        // Periods below 2 are read as 1, so the division never takes zero.
        return c / (period > 1 ? period : 1);
    }
    if (follows(TenOctaveLinearTable)) {
        // x is clamped to 0..9983, so x / 768 stays between 0 and 12 and the shift never turns
        // negative.
        int32_t x = 9216 - period;
        if (x < 0) x = 0;
        if (x > 9983) x = 9983;
        rate = (linearFreqTable[x % 768] >> 8) >> (12 - x / 768);
    } else {
        int32_t y = 15360 - period;
        // A period above 15360 gives 0; the upper clamp keeps y / 768 at no more than 28.
        if (y < 0) return 0;
        if (y > 28 * 768 + 767) y = 28 * 768 + 767;
        rate = linearFreqTable[y % 768] >> (28 - y / 768);
    }
    // The linear path reads the channel's finetune; an odd value raises the rate by
    // semitoneFineStep.
    if (channel->finetune & 1)
        rate = static_cast<int32_t>(static_cast<double>(rate) * static_cast<double>(semitoneFineStep));
    return rate;
}

void updateVolume(Channel* c) {
    uint32_t out;
    const uint32_t volume = static_cast<uint32_t>(c->volume), fade = static_cast<uint32_t>(c->fadeVolume);
    const uint32_t global = static_cast<uint32_t>(seq.globalVolume);
    // Under ChannelVolumeScales the channel and instrument volumes also scale the product, with
    // shifts of 9 and 17; the simpler rule shifts by 13.
    if (follows(ChannelVolumeScales))
        out = ((((volume * fade * global) >> 9) * static_cast<uint32_t>(c->channelVolume) *
                static_cast<uint32_t>(c->instrumentVolume))) >>
              17;
    else
        out = (volume * fade * global) >> 13;
    // The result is limited to 16383 before it is stored.
    c->outVolume = static_cast<int32_t>(out > 16383 ? 16383 : out);
}

void keyOff(Channel* c) {
    // Without instrument rules the key state is cleared at once; otherwise only the held bit is
    // dropped while the volume envelope runs without a loop or end. In every other case both bits
    // clear, which includes the fade bit.
    if (!follows(InstrumentVoices))
        c->keyState = 0;
    else if (c->volEnvOn && !(c->volEnv.flags & (EnvLoop | EnvWalkEnded)))
        c->keyState &= ~KeyHeld;
    else
        c->keyState = 0;
    // A sustain loop belongs to the sample: the key releases it in sample mode too.
    const Sample* s = c->sample;
    if ((c->voiceFlags & VoiceSustainLoop) && s != nullptr) {
        // Releasing a sustain loop drops every loop and direction flag, then copies back the
        // sample's normal loop bits, so the voice goes on into the sample's main loop or to its
        // end.
        c->voiceFlags &=
            ~static_cast<uint32_t>(VoiceLoop | VoicePingPong | VoiceSustainLoop | VoicePingPongSustain | VoiceWrapped);
        c->voiceFlags |= s->sampleFlags & (Loop | PingPongLoop);
        if (!(s->sampleFlags & PingPongLoop)) c->voiceFlags &= ~static_cast<uint32_t>(VoiceBackwards);
        if (s->sampleFlags & Loop) {
            c->voiceLoopStart = s->loopStart;
            c->voiceLoopEnd = s->loopEnd;
            // A position already past the new loop end jumps to the loop start, so the mixer is
            // not left outside the loop.
            if (c->voicePos > c->voiceLoopEnd) c->voicePos = c->voiceLoopStart;
        }
    }
}

void noteOff(Channel* c) {
    keyOff(c);
    if (follows(KeyOffClampsEnvelope) && c->volEnvOn && c->instrument != nullptr) {
        const Envelope& e = c->instrument->volumeEnvelope;
        const int32_t next = c->volEnv.pointIndex + 1;
        // When the envelope has passed its next point, its position is pulled back to one tick
        // before that point; the index is checked against pointCount and against 25.
        if (next >= 0 && next < e.pointCount && next < 25 && c->volEnv.position > e.points[next].tick)
            c->volEnv.position = e.points[next].tick - 1;
    }
    // A key-off with no instrument in the row, on a channel whose instrument has no running volume
    // envelope, silences the voice at once, with a volume ramp.
    if (follows(KeyOffSilencesWithoutEnvelope) && c->rowInstrumentNo == 0 && c->instrument != nullptr && !c->volEnvOn) {
        c->volume = c->baseVolume = 0;
        updateVolume(c);
        c->tickEvents |= TickRampVolume;
    }
}

Channel* copyToBackground(Channel* c) {
    Song* s = song();
    if (s->backgroundChannels == nullptr) return nullptr;
    // Voices with no instrument or sample, or with any volume at zero, are not copied, so silent
    // notes take up no background slot.
    if (c->instrument == nullptr || c->sample == nullptr || c->channelVolume == 0 || c->instrumentVolume == 0 ||
        c->volume == 0)
        return nullptr;
    for (int32_t i = 0; i < BackgroundVoiceCount; ++i) {
        Channel* b = &s->backgroundChannels[i];
        if (b->voiceActive) continue;
        // The whole Channel record is copied into the first free slot, so the background voice
        // keeps its sample, position, envelopes and filter state; when all slots are busy the note
        // is not carried over.
        memcpy(b, c, sizeof(Channel));
        return b;
    }
    return nullptr;
}

void applyNewNoteAction(Channel* c) {
    if (follows(InstrumentVoices) && c->voiceActive) {
        Channel* b;
        // Continue, note-off and fade each move the old voice to the background first; the last
        // two then key off or fade the copy, and any other action fades out the channel's own
        // voice.
        switch (c->newNoteAction) {
        case ActionContinue: copyToBackground(c); break;
        case ActionNoteOff:
            if ((b = copyToBackground(c)) != nullptr) keyOff(b);
            break;
        case ActionFade:
            if ((b = copyToBackground(c)) != nullptr) b->keyState &= ~KeyNotFading;
            break;
        default: fadeOutVoice(c); break;
        }
    } else if (c->voiceActive) {
        // Without instruments the old note is cut: fade it out first.
        fadeOutVoice(c);
    }
    // Every path ends with the foreground voice inactive, so the next trigger starts a new voice
    // instead of taking the old one over.
    c->voiceActive = 0;
}

void triggerNote(Channel* c, uint32_t mode) {
    // The rule set alone decides which trigger path runs; both read the same mode bits.
    if (follows(ScreamTrackerNoteStep))
        triggerS3mIt(c, mode);
    else
        triggerModXm(c, mode);
}

int32_t applyRowNotes(Channel* c) {
    // Every row starts with the key-off flag cleared and the reading cursor put back at the start
    // of the row's cells.
    c->keyOffRead = 0;
    c->rowCmdsRead = c->rowCmds;
    if (c->rowCmds == nullptr) return 0;
    // Unless offsets add up, each row starts from offset 0.
    if (!follows(OffsetsAccumulate)) c->startOffset = 0;
    int32_t n = 0, i = 0, noteKind = 0, finetuneOverride = -1;
    bool porta = false, offsetGiven = false, portaSaved = false;
    int32_t offsetRemembered = 0;
    Instrument* savedRowInstrument = nullptr;
    uint8_t v;
    bool keyOffNow = false;
    // A first pass looks for a key-off-at-zero command anywhere in the row, so a note cell read
    // before it is still affected; the cursor is rewound afterwards for the main pass.
    if (follows(KeyOffAtZeroIsNoteOff) || follows(KeyOffAtZeroReadWithRow)) {
        for (uint8_t type; (type = readRowPair(c, &v)) != CellNone;)
            if (type == FxKeyOffAt && v == 0) keyOffNow = true;
        c->rowCmdsRead = c->rowCmds;
    }
    for (uint8_t type; (type = readRowPair(c, &v)) != CellNone;) {
        switch (type) {
        case CellNote:
            g.prevNote = c->note;
            if (keyOffNow && follows(KeyOffAtZeroIsNoteOff)) v = NoteOff;
            if (v == NoteOff) {
                noteOff(c);
                noteKind = 1;
            } else if (v == NoteFade) {
                c->keyState &= ~KeyNotFading;
                noteKind = 3;
            } else if (v == NoteCut) {
                c->cutNow = 1;
                noteKind = 2;
            }
            // n and i hold the values plus 1, so 0 stands for an empty cell; special notes keep
            // their value as well.
            n = v + 1;
            break;
        case CellInstrument:
            c->startOffset = 0;
            i = v + 1;
            // Instrument numbers at or past instrumentCount leave no row instrument.
            c->rowInstrument = v < song()->instrumentCount ? &song()->instruments[v] : nullptr;
            break;
        case FxTonePorta:
        case FxTonePortaVolSlide:
            if (c->noteDelay == 0 || (seq.tick == 0 && !seq.rowRepeating) || follows(TonePortaNeedsVoice)) {
                // Under TonePortaNeedsVoice the portamento only counts while a voice plays, and
                // the row instrument is swapped for the channel's once, to be restored in
                // rowNotesModXm.
                porta = c->voiceActive || !follows(TonePortaNeedsVoice);
                if (follows(TonePortaKeepsInstrument) && !portaSaved) {
                    portaSaved = true;
                    savedRowInstrument = c->rowInstrument;
                    c->rowInstrument = c->instrument;
                }
            }
            break;
        case FxSampleOffset:
            if (follows(TonePortaSkipsOffsetMemory)) {
                // Remembered below, unless the row holds a tone portamento.
                offsetRemembered = v;
                // Under this rule a value of 0 reuses the stored parameter, and the new value is
                // stored only after the whole row is read.
                c->startOffset = v != 0 ? v * 256 : c->offsetParam;
                offsetGiven = true;
                break;
            }
            // The parameter is the value times 256; for example 0x20 gives 8192, and
            // HighOffsetKept keeps the upper bits already set.
            if (v != 0) c->offsetParam = v * 256 | (follows(HighOffsetKept) ? (c->offsetParam & 0xF0000) : 0);
            if (follows(OffsetsAccumulate)) {
                // Offsets add up from row to row; beyond any sample's end they all
                // mean the same, so the sum stops there instead of growing without end.
                c->startOffset += 2 * c->offsetParam;
                if (c->startOffset > MaxSampleFrames) c->startOffset = MaxSampleFrames;
            } else
                c->startOffset = c->offsetParam;
            offsetGiven = true;
            break;
        case FxModExtended:
            if ((v & 0xF0) == 0x50) {
                // An E5x command gives a finetune of x * 16, so 0x53 gives 48; the signed rule
                // flips the top bit (48 becomes 176), and the offset rule adds 0x80.
                finetuneOverride = (v & 0xF) * 16;
                if (follows(SignedFinetuneCommand)) finetuneOverride ^= 0x80;
                if (follows(FinetuneCommandOffset)) finetuneOverride += 0x80;
            }
            break;
        default: break;
        }
    }
    // The offset is remembered only on rows without a tone portamento.
    if (offsetRemembered != 0 && !porta) c->offsetParam = offsetRemembered * 256;
    if (keyOffNow && follows(KeyOffAtZeroReadWithRow)) {
        // A row without a note keys off here as a note-off cell would, before the
        // row's instrument and volume; a row whose note became the note-off is done too.
        if (n == 0) {
            g.prevNote = c->note;
            noteOff(c);
            noteKind = 1;
            n = NoteOff + 1;
        }
        // Set on both paths, whether the key-off was made from the command or a note cell turned
        // into the note-off.
        c->keyOffRead = noteKind == 1;
    }
    if (follows(ScreamTrackerNoteStep)) return rowNotesS3mIt(c, n, i, noteKind, porta);
    return rowNotesModXm(c, n, i, noteKind, porta, finetuneOverride, offsetGiven, portaSaved, savedRowInstrument);
}

int32_t startSample(Channel* c) {
    const Sample* s = c->sample;
    // Nothing starts without a sample, with an offset at or past its end, or with no data; the
    // return is 0 in those cases and 1 otherwise.
    if (s == nullptr || c->startOffset >= s->length || s->data == nullptr) return 0;
    startVoice(c, s, c->startOffset);
    // The voice's left and right volumes start at zero.
    c->voiceVolLeft = c->voiceVolRight = 0;
    c->voiceActive = 1;
    if (c->tickEvents & TickStartBackwards) {
        if (c->startOffset == 0) {
            // A backward start at offset 0 begins at the last frame of the loop, or of the whole
            // sample, with the fraction at its highest value.
            c->voicePos = ((c->voiceFlags & VoiceLoop) ? c->voiceLoopEnd : c->voiceLength) - 1;
            c->voicePosFrac = 0x7FFF;
        }
        c->voiceFlags |= VoiceBackwards;
    }
    return 1;
}

}  // namespace engine
