// The sequencer: ticks, rows and orders, song end and looping, and render.
#include "engine/play/sequencer.h"

#include <cstring>

#include "engine/effects/effects.h"
#include "engine/mix/mixer.h"
#include "engine/mix/mixsetup.h"
#include "engine/notes/notes.h"
#include "engine/platform/platform.h"
#include "engine/play/history.h"
#include "engine/records/state.h"
#include "engine/records/track.h"

namespace engine {

namespace {

// Every sync of a kind, with its parameter, for the scheduling below.
template <typename Match, typename Data>
void scheduleMatching(int32_t type, Match match, Data data) {
    for (uint32_t i = 0; i < g.syncCount; ++i) {
        Sync* sync = &g.syncList[i];
        if (sync->type == type && match(sync->parameter)) scheduleSync(sync, data(sync->parameter));
    }
}

void fireCommandSyncs(uint32_t value) {
    const uint32_t position =
        (static_cast<uint32_t>(seq.row & 0xFFFF) << 16) | static_cast<uint32_t>(seq.order & 0xFFFF);
    scheduleMatching(
        SyncCommand, [](uint32_t) { return true; },
        [&](uint32_t parameter) { return parameter != 0 ? value : position; });
}

void firePositionSyncs() {
    const uint32_t order = static_cast<uint32_t>(seq.order) & 0xFFFF, row = static_cast<uint32_t>(seq.row) & 0xFFFF;
    scheduleMatching(
        SyncPosition,
        [&](uint32_t parameter) {
            const uint32_t o = parameter & 0xFFFF, r = parameter >> 16;
            return (o == 0xFFFF || o == order) && (r == 0xFFFF || r == row);
        },
        [&](uint32_t) { return (row << 16) | order; });
}

void fireInstrumentSyncs(const Channel* c) {
    const uint32_t number = instrumentNumber(c->instrument);
    const uint32_t note = static_cast<uint32_t>(c->note) & 0xFFFF;
    scheduleMatching(
        SyncInstrument,
        [&](uint32_t parameter) {
            const uint32_t r = parameter >> 16;
            return (parameter & 0xFFFF) == number && (r == 0xFFFF || r == note);
        },
        [&](uint32_t) { return (static_cast<uint32_t>(c->baseVolume & 0xFFFF) << 16) | note; });
}

// Pattern loop, MOD/XM form (E6x, x > 0).
void modPatternLoop(const Song& song, Channel* c, int32_t x) {
    bool endless = false;
    if (c->loopCount > 0) {
        c->loopCount -= 1;
    } else {
        c->loopCount = x;
        endless = (c->loopSeenAt & 0xFFFF) == (static_cast<uint32_t>(seq.order + 1) & 0xFFFF) &&
                  (c->loopSeenAt >> 16) != static_cast<uint32_t>(seq.row);
    }
    // A loop that would never end: on with the next order, as a new pass of the song.
    if (c->loopCount != 0 && endless && follows(song, EndlessLoopGoesOn)) {
        c->loopCount = 0;
        if (seq.pendingOrder == 0) {
            seq.breakRow = 0;
            seq.pendingOrder = seq.order + PendingJump + PendingNewPass + 1;
        }
    } else if (c->loopCount != 0) {
        seq.pendingLoop = (endless ? PendingLoopEndless : PendingLoopBack) | (c->loopRow & 0xFFFF);
        // A start row ahead of this one (left by an earlier pattern) is a jump forward.
        const bool forward = c->loopRow > seq.row;
        if (follows(song, LoopBackSetsBreakRow) && !(forward && follows(song, ForwardLoopJumpLeavesBreakRow)))
            seq.breakRow = c->loopRow;
    }
    c->loopSeenAt = (static_cast<uint32_t>(seq.order + 1) & 0xFFFF) | (static_cast<uint32_t>(seq.row) << 16);
}

// Pattern loop, S3M/IT form (SBx); one state for all channels under SharedPatternLoop.
void itPatternLoop(const Song& song, Channel* c, int32_t x) {
    const bool shared = follows(song, SharedPatternLoop);
    int32_t* loopRow = shared ? &seq.globalLoopRow : &c->loopRow;
    int32_t* loopCount = shared ? &seq.globalLoopCount : &c->loopCount;
    if (x == 0) {
        *loopRow = seq.row;
        return;
    }
    if (*loopCount > 0)
        *loopCount -= 1;
    else
        *loopCount = x;
    if (*loopCount != 0) {
        seq.pendingLoop = PendingLoopBack | (*loopRow & 0xFFFF);
        seq.pendingOrder = 0;  // the loop wins over a jump or break on the same row
    } else {
        *loopRow = seq.row + 1;
    }
}

// The row's speed, tempo, break, jump, delay, loop and sync commands. delaySet
// says whether an S3M/IT pattern delay of an earlier channel was met on the row.
void applyRowFlow(const Song& song, Channel* c, int32_t scanning, bool* delaySet) {
    c->rowCmdsRead = c->rowCmds;
    uint8_t v;
    for (uint8_t type; (type = readRowPair(c, &v)) != CellNone;) {
        switch (type) {
        case FxPositionJump:
            if (follows(song, PositionJumpClearsBreakRow)) seq.breakRow = 0;
            seq.pendingOrder = v + PendingJump;
            break;
        case FxPatternBreak:
            if (follows(song, LoopOverridesBreak) && seq.pendingLoop != 0) break;
            seq.breakRow = follows(song, HexBreakRow) ? v : (v >> 4) * 10 + (v & 0xF);
            if (seq.pendingOrder == 0) seq.pendingOrder = seq.order + PendingJump + 1;
            break;
        case FxModExtended: {
            const int32_t x = v & 0xF;
            switch (v >> 4) {
            case 0x0:
                seq.ledFilterOn = 1 - (x & 1);
                seq.ledFilterStateLeft = seq.ledFilterStateRight = 0.0f;
                break;
            case 0x6:
                if (x == 0) {
                    c->loopRow = seq.row;
                    c->loopSeenAt = 0;
                } else {
                    modPatternLoop(song, c, x);
                }
                break;
            case 0x8:
                if (!scanning) fireCommandSyncs(static_cast<uint32_t>(x));
                break;
            case 0xE: seq.rowDelay = x; break;
            default: break;
            }
            break;
        }
        case FxSpeedTempo:
            if (v >= 0x20 && !follows(song, SpeedCommandOnly)) {
                seq.tempo = v;
                c->tempoMemory = v;
            } else if (v == 0 && follows(song, SpeedZeroIgnored)) {
                // MOD speed 0 is ignored under the default rules
            } else {
                seq.speed = v;
            }
            break;
        case FxSetSpeed: seq.speed = v; break;
        case FxS3mExtended: {
            const int32_t p = v != 0 ? v : c->lastExtParam;
            const int32_t x = p & 0xF;
            switch (p >> 4) {
            case 0x2:
                if (!scanning) fireCommandSyncs(static_cast<uint32_t>(x));
                break;
            case 0x6:
                // A fine delay of 0 ticks lengthens nothing.
                if (x != 0) seq.rowDelay = x + 0x100;
                break;
            case 0xB: itPatternLoop(song, c, x); break;
            case 0xE:
                // With FirstRowDelayWins the first SEx of the row counts, SE0 included.
                if (!*delaySet || !follows(song, FirstSexOfRowWins)) seq.rowDelay = x;
                *delaySet = true;
                break;
            default: break;
            }
            break;
        }
        case FxSync:
            if (!scanning) fireCommandSyncs(v);
            break;
        default: break;
        }
    }
}

// Looks for a note delay on the row; records the row's instrument column and the
// memory of the extended command. The memory is kept here, where every row is read
// once, rather than only by the effect pass: the length scan runs no effects, and a
// later S00 must repeat the same command there as in playback.
bool scanNoteDelay(Channel* c) {
    c->noteDelay = 0;
    c->rowInstrumentNo = 0;
    c->rowCmdsRead = c->rowCmds;
    uint8_t v;
    for (uint8_t type; (type = readRowPair(c, &v)) != CellNone;) {
        if (type == CellInstrument) {
            c->rowInstrumentNo = v + 1;
        } else if (type == FxModExtended && (v & 0xF0) == 0xD0) {
            c->noteDelay = (v & 0xF) + 1;
            return true;
        } else if (type == FxS3mExtended) {
            if (v != 0) c->lastExtParam = v;
            const int32_t p = c->lastExtParam;
            if ((p & 0xF0) == 0xD0) {
                c->noteDelay = (p & 0xF) + 1;
                return true;
            }
        }
    }
    return false;
}

// Points the channels at the current row of their tracks and, when flow is set,
// applies the row's flow commands.
void enterRow(const Song& song, int32_t scanning, bool flow) {
    const int32_t pattern = song.orders[seq.order];
    bool delaySet = false;
    for (int32_t i = 0; i < song.channelCount; ++i) {
        Channel* c = &song.channels[i];
        c->rowCmds = c->rowCmdsEnd = c->rowCmdsRead = nullptr;
        const uint32_t t = song.trackIndex[pattern * song.channelCount + i];
        if (t < static_cast<uint32_t>(song.trackCount) && song.tracks[t] != nullptr) {
            uint32_t n = 0;
            const uint8_t* pairs = findTrackRow(song.tracks[t], seq.row, &n, &c->trackCursor);
            if (pairs != nullptr && n > 0) {
                c->rowCmds = c->rowCmdsRead = pairs;
                c->rowCmdsEnd = pairs + 2 * n;
            }
        }
        if (!scanNoteDelay(c) && c->rowCmds != nullptr && flow) applyRowFlow(song, c, scanning, &delaySet);
    }
}

template <typename F>
void forEachVoice(Song& song, F f) {
    for (int32_t i = 0; i < song.channelCount; ++i) f(&song.channels[i]);
    if (song.backgroundChannels != nullptr)
        for (int32_t i = 0; i < BackgroundVoiceCount; ++i) f(&song.backgroundChannels[i]);
}

// First pass: a channel's row work.
void channelPass(Song& song, Channel* c) {
    c->cutNow = 0;
    c->tickEvents = 0;
    seq.effectTick = c->noteDelay == 0 ? seq.tick : seq.tick - c->noteDelay + 1;
    c->outPeriod = c->period;
    if (follows(song, DelayedNoteIdlesChannel) && seq.effectTick < 0 && !seq.rowRepeating) return;
    int32_t skipEffects = 0;
    if (seq.effectTick == 0 && (!seq.rowRepeating || c->noteDelay != 0)) skipEffects = applyRowNotes(c);
    if (c->autoVibOn) autoVibratoStep(c);
    if (follows(song, EnvelopeVolumeEveryTick) && c->volEnvOn) updateVolume(c);
    if (seq.effectTick != 0) invertLoopStep(c);
    if (!skipEffects) runEffects(c);
}

// Second pass: a channel's voice work.
void voicePass(Song& song, Channel* c) {
    if (follows(song, InstrumentVoices) && c->voiceActive && c->fadeVolume == 0) c->cutNow = 1;
    if (c->voiceActive && c->cutNow != 0) {
        fadeOutVoice(c);
        if (c->cutNow & 1) c->voiceActive = 0;
    }
    if (c->instrument == nullptr || c->sample == nullptr) return;
    if (c->tickEvents & TickStartSample) {
        if (!follows(song, InstrumentVoices)) fadeOutVoice(c);
        if (!(c->instrument->flags & NoSampleStart) && startSample(c)) fireInstrumentSyncs(c);
        if (follows(song, LoopFromStartPlaysWhole) && c->voiceLoopStart == 0) c->voiceLoopEnd = c->voiceLength;
    }
    if (follows(song, EnvelopesOnSilentChannels) || c->voiceActive) instrumentTick(c);
}

void runSongTick(Song& song) {
    for (int32_t i = 0; i < song.channelCount; ++i) channelPass(song, &song.channels[i]);
    for (int32_t i = 0; i < song.channelCount; ++i) voicePass(song, &song.channels[i]);
    if (song.backgroundChannels == nullptr) return;
    for (int32_t i = 0; i < BackgroundVoiceCount; ++i) {
        Channel* b = &song.backgroundChannels[i];
        if (!b->voiceActive) continue;
        if (b->cutNow == 0 && b->fadeVolume != 0) {
            b->outPeriod = b->period;
            instrumentTick(b);
        } else {
            fadeOutVoice(b);
            b->voiceActive = 0;
        }
    }
}

// One tick boundary of render.
void tickBoundary(Song& song, bool toOutput) {
    if (g.mixFlags & RampModes) {
        forEachVoice(song, [](Channel* c) {
            c->rampFramesLeft = 0;
            if (c->outVolume == 0) c->voiceVolLeft = c->voiceVolRight = 0;
        });
    }
    if (!runTick()) {
        forEachVoice(song, [](Channel* c) {
            fadeOutVoice(c);
            c->voiceActive = 0;
        });
    }
    if (toOutput)
        g.tickFramesLeft = framesPerTick();
    else
        g.renderPosition += tickLength(&song, seq.tempo, 1000);
    for (int32_t i = 0; i < song.channelCount; ++i) {
        Channel* c = &song.channels[i];
        if (c->voiceActive && toOutput) setupVoiceTick(c);
    }
    if (song.backgroundChannels != nullptr) {
        for (int32_t i = 0; i < BackgroundVoiceCount; ++i) {
            Channel* b = &song.backgroundChannels[i];
            if (!b->voiceActive) continue;
            if (b->voiceFrequency == 0)
                b->voiceActive = 0;
            else if (toOutput)
                setupVoiceTick(b);
        }
    }
    if (!seq.songEnded) {
        seq.tick += 1;
        if (seq.tick >= seq.speed) advanceRow(0);
    }
}

}  // namespace

int32_t orderRows(const Song& song, int32_t order) {
    if (order < 0 || order >= song.orderCount || order >= 256) return 0;
    const int32_t pattern = song.orders[order];
    if (pattern >= song.patternCount) return 0;
    return song.patternRows[pattern];
}

void pointChannelsAtRow() {
    const Song* song = g.currentSong;
    if (song == nullptr || song->channels == nullptr || seq.order < 0 || seq.order >= song->orderCount ||
        song->orders[seq.order] >= song->patternCount)
        return;
    enterRow(*song, 1, false);
}

uint32_t tickLength(const Song* song, int32_t tempo, uint32_t rate) {
    const uint32_t t = static_cast<uint32_t>(tempo > 0 ? tempo : 125);
    // Init takes any rate: at very low rates a tick would come out as 0 frames
    // and time would never advance, at very high ones the product would wrap.
    const bool timer = song != nullptr && (song->flags & AmigaTimerTempo) != 0;
    const uint64_t frames = timer ? static_cast<uint64_t>(rate) * t / AmigaTimerRate
                                  : (static_cast<uint64_t>(rate) * 125u) / (static_cast<uint64_t>(t) * 50u);
    return frames == 0 ? 1u : frames > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(frames);
}

uint32_t framesPerTick() { return tickLength(g.currentSong, seq.tempo, g.outputRate); }

void startSpeedAndTempo(const Song& song) {
    seq.speed = song.initialSpeed != 0 ? song.initialSpeed : 6;
    seq.tempo = song.initialTempo != 0 ? song.initialTempo : 125;
}

void setModPanning(Song& song, bool centred) {
    const int32_t samples = song.instrumentCount < song.sampleCount ? song.instrumentCount : song.sampleCount;
    for (int32_t i = 0; i < samples && song.samples != nullptr; ++i) song.samples[i].pan = centred ? 0x80 : -1;
    const int32_t channels = song.channelCount < 64 ? song.channelCount : 64;
    for (int32_t c = 0; c < channels; ++c) {
        const int32_t pan = centred ? 0x80 : modDefaultPan(c);
        song.channelPan[c] = static_cast<uint8_t>(pan);
        if (song.channels != nullptr) song.channels[c].pan = pan;
    }
}

void resetSong() {
    Song* song = g.currentSong;
    memset(&seq, 0, sizeof seq);
    if (song == nullptr) return;
    startSpeedAndTempo(*song);
    seq.pendingOrder = PendingStart;
    seq.globalVolume = song->globalVolume;
    seq.tick = seq.speed;
    if (song->channels != nullptr) memset(song->channels, 0, sizeof(Channel) * static_cast<size_t>(song->channelCount));
    if (follows(*song, AmigaChannelPans)) setModPanning(*song, false);
    if (song->backgroundChannels != nullptr)
        memset(song->backgroundChannels, 0, sizeof(Channel) * BackgroundVoiceCount);
    if (song->channels == nullptr) return;
    for (int32_t i = 0; i < song->channelCount; ++i) {
        Channel* c = &song->channels[i];
        c->channelIndex = i;
        // The header tables cover 64 channels; any beyond sit centred at full volume.
        c->channelVolume = i < 64 ? song->channelVolume[i] : 64;
        int32_t pan = i < 64 ? song->channelPan[i] : 0x80;
        if (follows(*song, ChannelPan7FSurround) && pan == 0x7F) pan = -1;
        if (follows(*song, ResonantFilters)) {
            c->macroKind = song->filterMacroKind[0];
            c->filterCutoff = 0x7F;
        }
        c->pan = c->defaultPan = pan;
    }
}

void advanceRow(int32_t scanning) {
    Song* song = g.currentSong;
    if (song == nullptr) return;
    seq.rowEvent = RowNext;
    seq.tick = 0;

    // Pattern delay and fine delay.
    if (seq.rowDelay != 0) {
        if (!seq.rowRepeating) {
            seq.rowRepeating = 1;
            if (seq.pendingOrder != 0) seq.breakRow += 1;
            if (seq.pendingLoop != 0) seq.pendingLoop += 1;
            if (seq.rowDelay & 0x100) {
                seq.tick = seq.speed - (seq.rowDelay & 0xFF);
                seq.rowDelay = 1;
            }
        } else {
            seq.rowRepeating += 1;  // counts the repeats
        }
        seq.rowDelay -= 1;
        return;
    }
    seq.rowRepeating = 0;

    // A loop that jumps back holds off the jump or break of its row.
    if (seq.pendingLoop != 0 && follows(*song, LoopPlaysBeforeJump) && !(seq.pendingOrder & PendingStart)) {
        seq.pendingOrder = 0;
        seq.breakRow = 0;
    }

    // A jump back ends the song.
    if (!scanning && follows(*song, BackJumpEndsSong) && seq.pendingOrder != 0 && !(seq.pendingOrder & PendingStart)) {
        const int32_t target = seq.pendingOrder & 0xFFFF;
        if (target < seq.order || (target == seq.order && seq.row > seq.breakRow)) {
            if (songEndReached(1)) return;
        }
    }

    seq.row += 1;
    if (seq.pendingLoop != 0) {
        seq.row = seq.pendingLoop & 0xFFFF;
        seq.rowEvent = ((seq.pendingLoop >> 16) & 0xFFFF) + RowSameOrder;  // RowPatternLoop or RowEndlessLoop
        seq.pendingLoop = 0;
    }
    if (seq.pendingOrder == 0 && seq.row >= seq.patternRows) seq.pendingOrder = seq.order + PendingJump + 1;

    if (seq.pendingOrder != 0) {
        const int32_t oldOrder = seq.order;
        const bool endMarkers = follows(*song, OrderFFEndsSong);
        seq.row = seq.breakRow;
        int32_t o = seq.pendingOrder & 0xFFFF;
        while (o < song->orderCount && song->orders[o] >= song->patternCount &&
               !(endMarkers && song->orders[o] == 0xFF))
            ++o;
        // The song's end: on from the restart order. Entering it counts as entering
        // another order even when it is the same one, so that the length scan sees a
        // new pass of the song whatever state a loop was left in.
        const bool wrapped = o >= song->orderCount || song->orders[o] >= song->patternCount;
        if (wrapped) {
            if (!scanning) songEndReached(0);
            o = song->restartOrder;
            while (o < song->orderCount && song->orders[o] >= song->patternCount) ++o;
            if (o >= song->orderCount) {
                seq.order = song->orderCount;
                seq.pendingOrder = 0;
                seq.breakRow = 0;
                return;
            }
        }
        seq.order = o;
        if (seq.pendingOrder & PendingNewPass) startSpeedAndTempo(*song);
        seq.globalLoopRow = 0;
        seq.rowEvent = seq.order == oldOrder && !wrapped ? RowSameOrder : RowNewOrder;
        if (seq.breakRow != 0 && seq.row >= orderRows(*song, seq.order)) seq.row = 0;
        seq.pendingOrder = 0;
        seq.breakRow = 0;
    }

    // An endless pattern loop ends the song.
    if (!scanning && seq.rowEvent == RowEndlessLoop && !g.loopSong) {
        if (songEndReached(0)) return;
    }
    // Once the song has ended the row entered at the restart order is never heard:
    // it fires no syncs.
    const int32_t quiet = scanning || seq.songEnded;
    if (!quiet) firePositionSyncs();
    seq.patternRows = orderRows(*song, seq.order);
    enterRow(*song, quiet, true);

    if (!scanning && seq.speed == 0 && !(seq.order == 0 && seq.row == 0)) {
        if (!songEndReached(0)) {
            resetSong();
            // The tick in progress still plays out; the top is entered at once, so
            // that the next tick is its first.
            const uint32_t left = g.tickFramesLeft;
            resetMixer();
            g.tickFramesLeft = left;
            advanceRow(0);
        }
    }
}

int32_t runTick() {
    Song* song = g.currentSong;
    if (song == nullptr) return 0;
    if (!seq.songEnded && seq.order < song->orderCount && seq.speed != 0) {
        runSongTick(*song);
        if (seq.tick == 0) recordPosition();
        return 1;
    }
    if (seq.tick == 0) {
        recordPosition();
        seq.tick += 1;
    }
    return 0;
}

uint32_t render(void* destination, uint32_t bytes) {
    Song* song = g.currentSong;
    if (song == nullptr || song->channels == nullptr) return 0;
    if (seq.pendingOrder & PendingStart) advanceRow(0);
    const bool toOutput = destination != nullptr;
    const uint32_t limit = toOutput ? bytes >> g.frameShift : platform::timeMs() + 200;
    if (limit == 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(destination);
    uint32_t chunk = g.mixBufferLength;
    if (g.outputChannels == 2) chunk /= 2;
    if (g.mixFlags & SurroundModes) chunk /= 2;
    if (chunk == 0) chunk = 1;
    uint32_t done = 0;
    while (done < limit) {
        if (seq.songEnded && g.tickFramesLeft == 0) break;
        if (!toOutput && static_cast<int32_t>(g.renderPosition - limit) >= 0) break;
        if (g.tickFramesLeft == 0) tickBoundary(*song, toOutput);
        if (!toOutput) continue;
        uint32_t n = limit - done < g.tickFramesLeft ? limit - done : g.tickFramesLeft;
        g.tickFramesLeft -= n;
        done += n;
        while (n > 0) {
            const uint32_t m = n < chunk ? n : chunk;
            mixChunk(out, m);
            out += m << g.frameShift;
            g.renderPosition += m << g.frameShift;
            n -= m;
        }
    }
    return done << g.frameShift;
}

}  // namespace engine
