// Song model: allocation of a song's tables and its release.
#include "engine/records/model.h"

#include <cstdlib>
#include <cstring>

namespace engine {

// A zero size is raised to 1 so that success always gives a non-null, zero-filled block; calloc of
// 0 bytes may return null.
void* AllocateZeroed(uint32_t size) { return calloc(1, size ? size : 1); }

// Saturates instead of wrapping: any count above 0x7FFFFFFF becomes 0x7FFFFFFF, so the int32
// result never turns negative.
int32_t clampFrames(uint64_t value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(value); }

// Saturates at 0xFFFFFFFF, the largest 32-bit offset.
uint32_t clampOffset(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// Shifts every sample's dataOffset by base: base 0x1000 and offset 0x20 give 0x1020, and sums past
// 32 bits stick at 0xFFFFFFFF.
void placeSampleDataAfter(Song& song, uint64_t base) {
    for (int32_t i = 0; i < song.sampleCount; i++)
        song.samples[i].dataOffset = clampOffset(base + song.samples[i].dataOffset);
}

void setBehaviours(Song& song) {
    const uint32_t f = song.flags;
    // XM here is any song without NonXmMode; MTM is a non-XM song that is none of MOD, S3M or IT.
    const bool mod = (f & ModMode) && (f & NonXmMode);  // MOD under its own rules
    const bool xm = !(f & NonXmMode);                   // XM, and MOD under XM rules
    const bool s3m = (f & S3mMode) != 0;
    const bool it = (f & ItMode) != 0;
    const bool mtm = (f & NonXmMode) && !(f & (ModMode | S3mMode | ItMode));
    const bool amiga = (f & ModExtraRule) != 0;  // MOD under the Amiga rules
    const bool ft2 = (f & Ft2Quirks) != 0;
    const bool itNew = it && (f & ItNewEffects);
    const bool itOld = it && !(f & ItNewEffects);
    const bool sharedPorta = (f & SharedPortaMemory) != 0;
    // All words are cleared first because set only ever sets bits; otherwise a song given other
    // flags would keep stale behaviours.
    for (uint64_t& word : song.behaviours) word = 0;
    const auto set = [&song](Behaviour b, bool on) {
        // Behaviour b lives in word b / 64 at bit b % 64, so behaviour 70 is bit 6 of word 1.
        if (on) song.behaviours[b / 64] |= uint64_t{1} << (b % 64);
    };
    set(LinearPeriods, (f & LinearSlides) != 0);
    set(MiddleCPeriods, s3m || it);
    set(ExactMiddleCPitch, (f & ExactNotePitch) != 0);
    set(NoteNumbersOctaveLow, s3m);
    set(PalClock, mod);
    set(TenOctaveLinearTable, xm);
    set(NotesThroughKeyMap, !s3m);
    set(AmigaPeriodRange, (f & AmigaLimits) != 0);
    set(SlideClampsPeriod, xm && !ft2);
    set(SlideBelowRangeCutsNote, !xm);
    set(ArpeggioClampsLinear, xm);
    set(ZeroPeriodCutsNote, !xm);
    set(SignedFinetuneCommand, !xm);
    set(FinetuneCommandOffset, mtm);
    set(ScreamTrackerNoteStep, s3m || it);
    set(InstrumentVoices, (f & InstrumentMode) != 0);
    set(RetriggerKeepsSample, !xm);
    set(UnreachableNoteKeepsOldSample, xm && !ft2);
    set(HighNoteClampsToTopKey, xm);
    set(OffsetPastEndFromLoopStart, mod || mtm || s3m || itOld || ft2);
    set(OffsetPastEndFromZero, mtm || itNew || ft2);
    set(EmptyNoteCentresPan, !mod);
    set(EmptySampleKeepsDefaults, xm);
    set(InvalidInstrumentKeepsSample, xm);
    set(LoneInstrumentResetsHeldEnvelopes, xm);
    set(VolumeFromFirstSample, mod);
    set(OffWithInstrumentRetriggers, s3m || itOld);
    set(OffWithInstrumentKeepsEnvelopes, xm);
    set(DelayedOffRestartsTremor, xm);
    set(InstrumentKeepsEnvelopes, itNew);
    set(PortaInstrumentAloneRestartsEnvelopes, sharedPorta);
    set(PortaInstrumentRevivesNote, it && !sharedPorta);
    set(PortaNoteLeavesKeyReleased, sharedPorta);
    set(PortaNewInstrumentSwitchesSample, s3m || sharedPorta || (mod && !amiga));
    set(NoteCancelsPortaTarget, !xm);
    set(TonePortaKeepsInstrument, xm);
    set(TonePortaNeedsVoice, it);
    set(StoppedVoiceRestarts, amiga);
    set(LoneOffsetMovesVoice, mtm);
    set(OffsetsAccumulate, amiga);
    set(HighOffsetKept, it);
    set(TonePortaSkipsOffsetMemory, xm);
    set(KeyOffClampsEnvelope, xm);
    set(KeyOffSilencesWithoutEnvelope, !it);
    set(ChannelVolumeScales, it);
    set(LoopFromStartPlaysWhole, amiga);
    set(AmigaSampleSwap, amiga);
    set(PingPongStartExtraFrame, xm || it);
    set(PingPongEndFrameOnce, it);
    set(PositionJumpClearsBreakRow, (f & JumpClearsBreakRow) != 0);
    set(LoopBackSetsBreakRow, xm);
    set(ForwardLoopJumpLeavesBreakRow, xm);
    set(SharedPatternLoop, s3m);
    set(LoopOverridesBreak, it);
    set(HexBreakRow, it);
    set(SpeedZeroIgnored, mod || (f & SpeedZeroKeepsSpeed));
    set(SpeedCommandOnly, (f & NoiseTracker) != 0);
    set(OrderFFEndsSong, s3m || it);
    set(BackJumpEndsSong, (f & StopOnBackJump) != 0);
    set(LoopPlaysBeforeJump, (f & LoopHoldsJump) != 0);
    set(EndlessLoopGoesOn, (f & EndlessLoopMovesOn) != 0);
    set(FirstSexOfRowWins, (f & FirstRowDelayWins) != 0);
    set(DelayedNoteIdlesChannel, it);
    set(EnvelopeSilenceAtTickStart, (f & EnvelopeSilenceAtTick) != 0);
    set(VolumeStepsAtTickStart, mod);
    set(EnvelopeVolumeEveryTick, xm);
    set(EnvelopesOnSilentChannels, xm);
    set(PanStageSpreads, it);
    set(AutoVibratoScalesPeriod, it);
    set(AutoVibratoDepthSweeps, it);
    set(AmigaChannelPans, (f & ModMode) != 0);
    set(ChannelPan7FSurround, it);
    set(ResonantFilters, it);
    set(WideFilterRange, (f & ExtendedFilterRange) != 0);
    set(LedFilter, amiga);
    set(InvertLoop, amiga);
    set(NoZeroParameterMemory, mod);
    set(NoZeroFinePortaMemory, amiga);
    set(PanCommandsIgnored, amiga);
    set(ArpeggioMemory, s3m || it);
    set(ArpeggioFromRowEnd, xm);
    set(TonePortaSharesMemory, sharedPorta);
    set(TonePortaOnDelayRepeats, !it);
    set(FineSlidesOnDelayRepeats, !xm);
    set(VolumeRestoredEachTick, !xm);
    set(VolumeSlidesOnFirstTick, (f & FastVolumeSlides) != 0);
    set(DoubleNibbleSlideIgnored, !s3m);
    set(GlobalVolumeTo128, it);
    set(GlobalVolumeLateForEarlierChannels, xm);
    set(PanCommandHalfRange, s3m);
    set(S5xSetsFinetune, s3m);
    set(TremoloIdleOnFirstTick, !(s3m || it));
    set(TremoloMovesOnFirstTick, itNew);
    set(TremoloHalfDepth, s3m || it);
    set(VibratoMovesFirst, it);
    set(VibratoHalfDepth, itNew);
    set(RetrigCountsFromNote, it);
    set(TremorPhaseCounter, itNew);
    set(GlobalVolumePerChannelRules, (f & GlobalVolumeItRules) != 0);
    set(KeyOffCountsDelayRepeats, xm);
    set(KeyOffAtZeroIsNoteOff, (f & K00NoteIsKeyOff) != 0);
    set(KeyOffAtZeroReadWithRow, xm);
#ifdef PELLUMO_BEHAVIOUR_MUTATION
    // Mutation builds only: flip one behaviour to see that some test notices.
    const char* flip = getenv("PELLUMO_FLIP_BEHAVIOUR");
    // Only a value whose first character is a digit is read, and atoi takes its leading digits.
    if (flip != nullptr && *flip >= '0' && *flip <= '9') {
        const int b = atoi(flip);
        // Flips the bit with XOR; a number at or past BehaviourCount flips nothing.
        if (b < BehaviourCount) song.behaviours[b / 64] ^= uint64_t{1} << (b % 64);
    }
#endif
}

bool AllocatePatternTables(Song& song) {
    if (song.patternCount < 1 || song.channelCount < 1) return false;
    // Every (pattern, channel) pair takes one 16-bit track index: 255 patterns of 256 channels
    // (65280) fit, but 256 of 256 (65536) do not.
    int64_t entries = static_cast<int64_t>(song.patternCount) * song.channelCount;
    // Track numbers are 16-bit: every (pattern, channel) must be addressable.
    if (entries > 0xFFFF) return false;
    // A song with no track count gets one track per pair, and below, entry i names track i.
    if (song.trackCount == 0) song.trackCount = static_cast<int32_t>(entries);
    if (song.trackCount < 1 || song.trackCount > 0x10000) return false;
    // On a failed allocation the pointers already made stay in song, so FreeSong can release them;
    // tracks is zero-filled, so its unset entries are freed as null.
    song.trackIndex = static_cast<uint16_t*>(malloc(entries * sizeof(uint16_t)));
    song.patternRows = static_cast<uint16_t*>(malloc(song.patternCount * sizeof(uint16_t)));
    song.tracks = static_cast<uint8_t**>(calloc(song.trackCount, sizeof(uint8_t*)));
    if (!song.trackIndex || !song.patternRows || !song.tracks) return false;
    for (int64_t i = 0; i < entries; i++) song.trackIndex[i] = static_cast<uint16_t>(i);
    // Each pattern starts with 64 rows.
    for (int32_t p = 0; p < song.patternCount; p++) song.patternRows[p] = 64;
    return true;
}

bool AllocateInstruments(Song& song) {
    if (song.instrumentCount < 0 || song.sampleCount < 0) return false;
    // A count of 0 still gets one zeroed element, so both pointers are non-null whenever this
    // returns true.
    song.instruments =
        static_cast<Instrument*>(calloc(song.instrumentCount ? song.instrumentCount : 1, sizeof(Instrument)));
    song.samples = static_cast<Sample*>(calloc(song.sampleCount ? song.sampleCount : 1, sizeof(Sample)));
    if (!song.instruments || !song.samples) return false;
    for (int32_t i = 0; i < song.instrumentCount; i++) {
        Instrument& ins = song.instruments[i];
        // Each instrument's 120 key-map entries start on the sample with the instrument's own
        // index, and defaultPan is set to -1 rather than calloc's 0.
        for (int k = 0; k < 120; k++) ins.keyMap[k].sample = static_cast<uint16_t>(i);
        ins.defaultPan = -1;
    }
    return true;
}

// Frees every block the song owns, then the song itself; free of null does nothing, so a song left
// half-built by a failed allocation can be freed too, and per-track and per-sample data is reached
// only when its array exists.
void FreeSong(Song* song) {
    if (song == nullptr) return;
    free(song->trackIndex);
    free(song->patternRows);
    if (song->tracks != nullptr) {
        for (int32_t t = 0; t < song->trackCount; t++) free(song->tracks[t]);
        free(song->tracks);
    }
    free(song->instruments);
    if (song->samples != nullptr) {
        for (int32_t s = 0; s < song->sampleCount; s++) {
            free(song->samples[s].data);
            free(song->samples[s].dataRight);
        }
        free(song->samples);
    }
    free(song->name);
    free(song->message);
    free(song->channels);
    free(song->backgroundChannels);
    free(song->seekSnapshots);
    free(song->userVolume);
    free(song);
}

void copyName(char (&to)[32], const uint8_t* bytes, uint32_t n) {
    // The empty string is set first so that a blank name or a failed allocation leaves `to` empty.
    to[0] = 0;
    // At most 31 bytes are read, leaving room for the terminator.
    char* made = MakeName(bytes, n < sizeof to ? n : sizeof to - 1);
    if (made == nullptr) return;
    strncpy(to, made, sizeof to - 1);
    to[sizeof to - 1] = 0;
    free(made);
}

char* MakeName(const uint8_t* bytes, uint32_t n) {
    // Trims every byte at or below 0x20 from both ends, spaces and NULs alike, and turns control
    // bytes inside into spaces: the bytes "  AB", 0x01, "C ", 0 become "AB C".
    uint32_t start = 0, end = n;
    while (start < end && bytes[start] <= 0x20) start++;
    while (end > start && bytes[end - 1] <= 0x20) end--;
    // An all-blank or empty input returns null rather than an empty string; the caller frees a
    // non-null result.
    if (start == end) return nullptr;
    char* name = static_cast<char*>(malloc(end - start + 1));
    if (name == nullptr) return nullptr;
    for (uint32_t i = start; i < end; i++) name[i - start] = bytes[i] < 0x20 ? ' ' : static_cast<char>(bytes[i]);
    name[end - start] = 0;
    return name;
}

}  // namespace engine
