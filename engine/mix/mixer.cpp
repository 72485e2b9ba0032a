// The voice mixer: per-tick voice set-up, span mixing with loops, ping-pong loops and
// sample ends, gain ramps, surround delay, the LED filter and the output conversion.
#include "engine/mix/mixer.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "engine/mix/mixroutines.h"
#include "engine/mix/mixsetup.h"
#include "engine/records/state.h"
#include "engine/songinfo.h"

namespace engine {

namespace {

bool stereoOutput() { return g.outputChannels == 2; }

bool surroundMode() { return stereoOutput() && (g.mixFlags & SurroundModes) != 0; }

int32_t clampPan(int32_t pan) { return pan < 0 ? 0 : (pan > 255 ? 255 : pan); }

// The pan a surround mode works from: with the spread mode the pitch moves it.
int32_t mappedPan(const Channel* v) {
    const int32_t pan = clampPan(v->outPan);
    if (g.mixFlags & MusicSurroundSpread) {
        const int32_t freq = v->voiceFrequency < 0 ? 0 : v->voiceFrequency;
        int32_t i = ((freq >> 6) + pan) % 511 - 255;
        if (i < 0) i = -i;
        return g.panTable[i];
    }
    return g.panTable[pan];
}

void setDelay(Channel* v, int32_t p) {
    v->delayPan = p;
    const int64_t offset = p >= 128 ? p - 127 : p - 128;
    v->delayFrames = static_cast<int32_t>((offset * static_cast<int64_t>(g.outputRate)) >> 13);
}

// The largest delay (frames) setDelay can produce at the current rate.
int32_t maxDelay() { return static_cast<int32_t>((128 * static_cast<int64_t>(g.outputRate) + 8191) >> 13); }

void endVoice(Channel* v) { v->voiceActive = 0; }

void reverse(Channel* v) {
    v->voiceStep = -v->voiceStep;
    v->voiceFlags ^= VoiceBackwards;
    v->voiceFlags |= VoiceWrapped;
    v->voicePosFrac ^= 0x7FFF;
}

// The sample the instrument named on the latest row brings to the sample swap, or
// null when there is none.
Sample* swapTarget(const Channel* v, const Song& song) {
    const Instrument* next = v->rowInstrument;
    if (next == nullptr) return nullptr;
    const uint16_t index = next->keyMap[0].sample;
    if (index == 0xFFFF || static_cast<int32_t>(index) >= song.sampleCount) return nullptr;
    return &song.samples[index];
}

// The Amiga-style sample swap: when the voice reaches the end of its sample or loop,
// the instrument named on the latest row takes over. Returns 1 when the voice goes
// on, 0 when it ended.
int swapSample(Channel* v, Song& song) {
    Instrument* next = v->rowInstrument;
    Sample* s = swapTarget(v, song);
    if (s == nullptr) return 0;
    v->sample = s;
    if ((s->sampleFlags & Loop) == 0 && s->length != 0) return 0;
    if (next == v->instrument) {
        const int32_t len = v->voiceLoopEnd - v->voiceLoopStart;
        if (len <= 0) return 0;
        if (v->voicePos >= v->voiceLoopEnd) {
            v->voicePos = v->voiceLoopStart + (v->voicePos - v->voiceLoopStart) % len;
            v->voiceFlags |= VoiceWrapped;
        }
        v->voiceLoopEnd = s->loopEnd;
        return 1;
    }
    // Another instrument: its sample starts at its loop start, like a note start
    // except that the gains carry on, so that the swap is heard without a gap.
    v->instrument = next;
    v->startOffset = s->loopStart;
    if (s->data == nullptr || v->startOffset < 0 || v->startOffset >= s->length) return 0;
    startVoice(v, s, v->startOffset);
    return 1;
}

}  // namespace

void startVoice(Channel* v, const Sample* s, int32_t offset) {
    v->voiceFlags = s->sampleFlags;
    v->voiceData = s->data;
    v->voiceDataRight = s->dataRight;
    v->voiceLength = s->length;
    if (v->voiceFlags & SustainLoop) {
        // The sustain loop plays while the key is held: its bounds and kind are the loop's.
        v->voiceFlags = (v->voiceFlags & ~static_cast<uint32_t>(VoiceLoop | VoicePingPong)) |
                        ((v->voiceFlags >> 4) & (VoiceLoop | VoicePingPong));
        v->voiceLoopStart = s->sustainStart;
        v->voiceLoopEnd = s->sustainEnd;
    } else {
        v->voiceLoopStart = s->loopStart;
        v->voiceLoopEnd = s->loopEnd;
    }
    v->voicePos = offset;
    v->voicePosFrac = 0;
    v->filterY1 = v->filterY2 = v->filterY1Right = v->filterY2Right = 0.0f;
}

// Loop handling at a span boundary: reflects ping-pong loops, wraps forward loops,
// swaps samples under the Amiga rule and ends finished voices. Returns 0 when the
// voice has ended.
int32_t advanceLoop(Channel* v) {
    Song* song = g.currentSong;
    for (;;) {
        if (v->voiceFlags & VoiceBackwards) {
            if (v->voicePos >= v->voiceLoopStart) return 1;
            v->voicePos = 2 * v->voiceLoopStart - v->voicePos -
                          ((song == nullptr || follows(*song, PingPongStartExtraFrame)) ? 1 : 0);
            if ((v->voiceFlags & VoiceLoop) == 0) {
                endVoice(v);
                return 0;
            }
            reverse(v);
            continue;
        }
        if (v->voiceFlags & VoicePingPong) {
            if (v->voicePos < v->voiceLoopEnd) return 1;
            v->voicePos = 2 * v->voiceLoopEnd - v->voicePos - 1 -
                          ((song != nullptr && follows(*song, PingPongEndFrameOnce)) ? 1 : 0);
            reverse(v);
            continue;
        }
        const bool looped = (v->voiceFlags & VoiceLoop) != 0;
        const int32_t end = looped ? v->voiceLoopEnd : v->voiceLength;
        if (v->voicePos < end) return 1;
        if (song != nullptr && follows(*song, AmigaSampleSwap) && (v->voiceFlags & VoiceFading) == 0) {
            if (!swapSample(v, *song)) {
                endVoice(v);
                return 0;
            }
            return 1;
        }
        if (looped) {
            const int32_t len = v->voiceLoopEnd - v->voiceLoopStart;
            if (len <= 0) {
                endVoice(v);
                return 0;
            }
            v->voicePos = v->voiceLoopStart + (v->voicePos - v->voiceLoopStart) % len;
            v->voiceFlags |= VoiceWrapped;
            return 1;
        }
        endVoice(v);
        return 0;
    }
}

namespace {

// Loop bounds a voice can be mixed with safely: inside the sample, start before end.
// Anything else plays as a one-shot sample.
void sanitizeLoop(Channel* v) {
    if (v->voiceFlags & VoicePingPong) v->voiceFlags |= VoiceLoop;
    if ((v->voiceFlags & VoiceLoop) &&
        (v->voiceLoopStart < 0 || v->voiceLoopEnd <= v->voiceLoopStart || v->voiceLoopEnd > v->voiceLength)) {
        v->voiceFlags &= ~static_cast<uint32_t>(VoiceLoop | VoicePingPong);
    }
}

// Where a voice's frames go in the accumulation buffer. Without a delay the
// routine writes interleaved frames from `left` and `right` stays null; a delayed
// voice (surround modes, a voice not panned to surround) writes each side on its
// own, one of them delayFrames frames late.
struct VoiceTarget {
    int32_t* left;
    int32_t* right;
};

VoiceTarget voiceTarget(const Channel* v, int32_t* buffer, bool delayed) {
    VoiceTarget t = {buffer, nullptr};
    if (!delayed) return t;
    int32_t d = v->delayFrames;
    const int32_t limit = maxDelay();
    if (d > limit) d = limit;
    if (d < -limit) d = -limit;
    if (d > 0) {
        t.left = buffer + 2 * d;
        t.right = buffer + 1;
    } else {
        t.right = buffer + 1 + 2 * -d;
    }
    return t;
}

// Cuts `frames` so that every write stays inside the buffer, whatever the caller
// asked, and moves the buffer's filled mark past what the voice will write.
uint32_t framesInsideBuffer(const VoiceTarget& t, uint32_t frames, bool delayed, int32_t stride) {
    int32_t* const buffer = g.mixBuffer;
    const uint32_t startEntry = static_cast<uint32_t>((t.right && t.right > t.left ? t.right : t.left) - buffer);
    const uint32_t room = g.mixBufferLength > startEntry ? g.mixBufferLength - startEntry : 0;
    // Delayed voices write one entry per destination and frame, two entries apart.
    const uint32_t maxFrames = delayed ? (room + 1) / 2 : room / stride;
    if (frames > maxFrames) frames = maxFrames;
    const uint32_t endEntry = startEntry + frames * stride;
    if (endEntry > g.mixBufferFilled) g.mixBufferFilled = endEntry > g.mixBufferLength ? g.mixBufferLength : endEntry;
    return frames;
}

// Frames of the next span: at most `remaining`, up to the loop end, the sample end
// or (backwards) the loop start, and up to the end of a volume ramp. 0 when the
// voice has nothing left to play: it is outside its sample or cannot reach the
// next frame.
uint32_t spanFrames(const Channel* v, uint32_t remaining) {
    // Positions that would read outside the sample end the voice.
    if (v->voicePos < 0 || v->voicePos >= v->voiceLength) return 0;
    const int32_t step = v->voiceStep;
    uint32_t span = remaining;
    if (step != 0) {
        const bool forward = step > 0;
        const bool looped = (v->voiceFlags & VoiceLoop) != 0;
        int32_t distance =
            forward ? (looped ? v->voiceLoopEnd : v->voiceLength) - v->voicePos : v->voicePos - v->voiceLoopStart;
        if (distance > 65535) distance = 65535;
        if (distance < 0) distance = 0;
        const int64_t num =
            (static_cast<int64_t>(distance) << 15) + (forward ? -1 - v->voicePosFrac : v->voicePosFrac - 1);
        const int64_t magnitude = forward ? static_cast<int64_t>(step) : -static_cast<int64_t>(step);
        const int64_t n = num / magnitude + 1;
        if (n < 1) return 0;
        if (n < span) span = static_cast<uint32_t>(n);
    }
    if (v->rampFramesLeft > 0 && static_cast<uint32_t>(v->rampFramesLeft) < span)
        span = static_cast<uint32_t>(v->rampFramesLeft);
    return span;
}

// ---- seams of the kernels that read several frames ------------------------------
//
// A kernel reads frames on both sides of the position. Inside the frames that
// memory holds as the voice plays them it reads the sample data; where it would
// reach past a loop end, a ping-pong turn or the sample's end (or, once the voice
// has looped, before the loop start) it reads a window instead: the frames the
// voice really plays there, unrolled, with silence beyond the end.

// Frames a seam window holds: a span that reads more is cut.
constexpr int32_t SeamWindowFrames = 1024;

// The sample frames whose memory is what the voice plays there, for a voice moving
// forwards or backwards.
struct Reach {
    int64_t lo, hi;
};

Reach reachOf(const Channel* v) {
    const uint32_t flags = v->voiceFlags;
    const bool looped = (flags & VoiceLoop) != 0;
    const bool wrapped = (flags & VoiceWrapped) != 0;
    Reach r = {0, v->voiceLength - 1};
    if (v->voiceStep >= 0) {
        if (looped) r.hi = v->voiceLoopEnd - 1;
        if (looped && wrapped) r.lo = v->voiceLoopStart;
    } else {
        r.lo = v->voiceLoopStart;
        if ((flags & VoicePingPong) && wrapped) r.hi = v->voiceLoopEnd - 1;
    }
    return r;
}

int64_t floorMod(int64_t a, int64_t m) {
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// How a ping-pong loop turns, as advanceLoop does it: whether the frames at its
// ends are played twice.
struct Turns {
    bool endTwice;
    bool startTwice;
};

Turns turnsOf(const Song* song) {
    return {song == nullptr || !follows(*song, PingPongEndFrameOnce),
            song == nullptr || follows(*song, PingPongStartExtraFrame)};
}

// The frame a ping-pong loop plays at memory frame k: the loop mirrored at both ends.
int64_t mirrored(const Channel* v, int64_t k, Turns turns) {
    const int64_t ls = v->voiceLoopStart, len = v->voiceLoopEnd - v->voiceLoopStart;
    const int64_t mirror = 2 * len - 2 + (turns.endTwice ? 1 : 0);
    const int64_t period = mirror + (turns.startTwice ? 1 : 0);
    const int64_t m = floorMod(k - ls, period);
    return m < len ? ls + m : ls + mirror - m;
}

int64_t periodic(const Channel* v, int64_t k) {
    const int64_t ls = v->voiceLoopStart, len = v->voiceLoopEnd - v->voiceLoopStart;
    return ls + floorMod(k - ls, len);
}

// What the voice plays at memory frame k, outside its reach.
int32_t seamFrame(const Channel* v, const int16_t* data, int64_t k, const Reach& r, Turns turns) {
    const uint32_t flags = v->voiceFlags;
    const bool looped = (flags & VoiceLoop) != 0;
    const bool pingPong = (flags & VoicePingPong) != 0;
    const bool wrapped = (flags & VoiceWrapped) != 0;
    int64_t frame = k;
    if (k >= r.lo && k <= r.hi) {
        frame = k;
    } else if (v->voiceStep >= 0) {
        // Ahead: the loop goes on, or silence. Behind: the loop once it has looped.
        if (looped && (k > r.hi || wrapped)) frame = pingPong ? mirrored(v, k, turns) : periodic(v, k);
    } else if (k < r.lo) {
        // Ahead, backwards: the turn at the loop start, or silence.
        if (!looped) return 0;
        if (pingPong) {
            frame = mirrored(v, k, turns);
        } else {
            frame = 2 * static_cast<int64_t>(v->voiceLoopStart) - 1 - k + (turns.startTwice ? 0 : 1);
            if (frame >= v->voiceLoopEnd) frame = periodic(v, frame);
        }
    } else if (pingPong && wrapped) {
        frame = mirrored(v, k, turns);
    }
    return frame >= 0 && frame < v->voiceLength ? data[frame] : 0;
}

// The most output frames a span at `step` (17.15, either sign, not 0) can play
// from one seam window.
int64_t windowSpan(const MixKernel* k, int64_t step) {
    if (step < 0) step = -step;
    return ((static_cast<int64_t>(SeamWindowFrames - k->taps - 1) << 15) / step) + 1;
}

// The sample frame read at the position `n` output frames into the span.
int64_t frameAfter(const Channel* v, int64_t n) {
    return v->voicePos + ((v->voicePosFrac + static_cast<int64_t>(v->voiceStep) * n) >> 15);
}

// The first n >= 0 at which the frame read n output frames into the span has come
// to `target` in the voice's direction: at or above it forwards, at or below it
// backwards. INT64_MAX when it never does.
int64_t framesUntil(const Channel* v, int64_t target) {
    const int64_t step = v->voiceStep, frac = v->voicePosFrac;
    const int64_t gap = target - v->voicePos;
    if (step > 0) {
        const int64_t need = (gap << 15) - frac;  // fraction units still to go
        return need <= 0 ? 0 : (need + step - 1) / step;
    }
    if (step < 0) {
        const int64_t need = frac - ((gap + 1) << 15);
        return need < 0 ? 0 : need / -step + 1;
    }
    return gap == 0 ? 0 : INT64_MAX;
}

// Cuts a span so that it reads either only frames inside the voice's reach or only
// one window's worth; `windowed` tells which. The frame read moves one way through
// the span, so where it enters and leaves the reach follows from the step.
uint32_t seamSpan(const Channel* v, const MixKernel* k, const Reach& r, uint32_t span, bool* windowed) {
    const int64_t before = kernelBefore(k), after = kernelAfter(k);
    // The frames whose kernel lies inside the reach.
    const int64_t lo = r.lo + before, hi = r.hi - after;
    const bool forward = v->voiceStep >= 0;
    const int64_t first = v->voicePos;
    if (first >= lo && first <= hi) {
        *windowed = false;
        // The frames before the position leaves the reach.
        const int64_t n = framesUntil(v, forward ? hi + 1 : lo - 1);
        return n < span ? static_cast<uint32_t>(n) : span;
    }
    *windowed = true;
    int64_t n = span;
    // Outside on the near side: frames until the position is in.
    if (lo <= hi && (forward ? first < lo : first > hi)) n = std::min(n, framesUntil(v, forward ? lo : hi));
    // As many as one window holds.
    if (v->voiceStep != 0) n = std::min(n, windowSpan(k, v->voiceStep));
    return static_cast<uint32_t>(n < 1 ? 1 : n);
}

// Whether reaching the loop end wraps the voice to the loop start and nothing else:
// a forward loop, without a sample swap taking over there.
bool wrapsPlainly(const Channel* v) {
    if (v->voiceStep <= 0 || (v->voiceFlags & (VoiceLoop | VoicePingPong)) != VoiceLoop) return false;
    const Song* song = g.currentSong;
    if (song == nullptr || !follows(*song, AmigaSampleSwap) || (v->voiceFlags & VoiceFading) != 0) return true;
    // Under the swap, only the playing instrument named again with the same loop.
    const Sample* s = swapTarget(v, *song);
    return v->rowInstrument == v->instrument && s != nullptr && s == v->sample && (s->sampleFlags & Loop) != 0 &&
           s->loopEnd == v->voiceLoopEnd;
}

// A windowed span that ends at the end of a plainly wrapping loop goes on past it:
// its window holds the loop unrolled, and the wrap after the span lands where the
// voice would be. It runs until the position, wrapped, reads from memory again (a
// loop shorter than the kernel never does), within `most` frames. The caller keeps
// a frame back for a span of its own, so that the voice's last position comes out
// wrapped as span-by-span wraps leave it: loop bounds may change before the next mix.
uint32_t acrossLoopEnd(const Channel* v, const MixKernel* k, uint32_t span, uint32_t most) {
    if (frameAfter(v, span) < v->voiceLoopEnd || !wrapsPlainly(v)) return span;
    const int64_t before = kernelBefore(k), after = kernelAfter(k);
    const int64_t len = v->voiceLoopEnd - v->voiceLoopStart;
    // Unrolled, the frames behind a wrapped position are loop frames only when the
    // loop is longer than the kernel reaches back, or the voice has looped before.
    if (len < before && (v->voiceFlags & VoiceWrapped) == 0) return span;
    int64_t n = most;
    if (len - 1 >= before + after) n = std::min(n, framesUntil(v, v->voiceLoopEnd + before));
    n = std::min(n, windowSpan(k, v->voiceStep));
    if (v->rampFramesLeft > 0) n = std::min<int64_t>(n, v->rampFramesLeft);
    return n > span ? static_cast<uint32_t>(n) : span;
}

// The frames a windowed span reads, from memory frame `lo` on.
void fillSeamWindow(const Channel* v, const int16_t* data, int16_t* window, int64_t lo, int64_t count, const Reach& r,
                    Turns turns) {
    // The frames inside the reach are the sample's own: copied; the others worked out.
    const int64_t end = lo + count;
    int64_t inLo = std::max(lo, r.lo), inHi = std::min(end, r.hi + 1);
    if (inLo >= inHi) inLo = inHi = end;
    for (int64_t k = lo; k < inLo; ++k) window[k - lo] = static_cast<int16_t>(seamFrame(v, data, k, r, turns));
    if (inHi > inLo) memcpy(window + (inLo - lo), data + inLo, static_cast<size_t>(inHi - inLo) * sizeof(int16_t));
    int64_t k = inHi;
    if (v->voiceStep >= 0 && (v->voiceFlags & (VoiceLoop | VoicePingPong)) == VoiceLoop) {
        // Ahead of a forward loop, the loop over and over: copied a pass at a time.
        const int64_t ls = v->voiceLoopStart, len = v->voiceLoopEnd - v->voiceLoopStart;
        while (k < end) {
            const int64_t frame = ls + floorMod(k - ls, len);
            const int64_t run = std::min(end - k, ls + len - frame);
            memcpy(window + (k - lo), data + frame, static_cast<size_t>(run) * sizeof(int16_t));
            k += run;
        }
    }
    for (; k < end; ++k) window[k - lo] = static_cast<int16_t>(seamFrame(v, data, k, r, turns));
}

// The kernel of the voice's resampler, or null for nearest and linear.
const MixKernel* kernelOf(const Channel* v) {
    switch (interpolationFor(g.mixFlags)) {
    case MixCubic: return cubicKernel();
    case MixSinc: return sincKernel(v->voiceStep);
    default: return nullptr;
    }
}

// Renders one span of a voice through the mix routine its kind selects: filtered
// or not, ramping or not, delayed or not; a stereo sample as two halves, each on
// its own side (with mono output both at half gain on the one channel). A kernel's
// span reads from memory, or (windowed) from seam windows of the frames played.
void mixSpan(Channel* v, const VoiceTarget& t, uint32_t span, bool stereo, bool surroundPan, bool delayed, bool ramp,
             const MixKernel* kernel, bool windowed) {
    MixCall call;
    call.kernel = kernel;
    call.frac = static_cast<uint32_t>(v->voicePosFrac);
    call.step = v->voiceStep;
    call.frames = span;
    call.a0 = v->filterA0;
    call.b0 = v->filterB0;
    call.b1 = v->filterB1;
    call.highPassMask = v->filterHighPass;
    const bool filtered = v->filterOn != 0;
    const int32_t gainL = v->voiceVolLeft;
    const int32_t gainR = surroundPan ? -v->voiceVolLeft : v->voiceVolRight;
    const int32_t rampL = ramp ? v->rampStepLeft : 0;
    const int32_t rampR = ramp ? (surroundPan ? -v->rampStepLeft : v->rampStepRight) : 0;
    // Unfiltered at gains that round to zero, every product is zero: the span adds
    // nothing (the caller moves the voice on all the same).
    if (!filtered && !ramp && (gainL >> 15) == 0 && (gainR >> 15) == 0) return;

    call.begin = v->voiceData;
    call.end = v->voiceData + v->voiceLength + 1;
    call.data = v->voiceData + v->voicePos;
    int16_t windowLeft[SeamWindowFrames], windowRight[SeamWindowFrames];
    int64_t windowStart = 0, windowCount = 0;
    Reach reach = {0, 0};
    const Turns turns = turnsOf(g.currentSong);
    if (windowed) {
        const int64_t last = frameAfter(v, span - 1);
        windowStart = (last < v->voicePos ? last : v->voicePos) - kernelBefore(kernel);
        windowCount = (last < v->voicePos ? v->voicePos : last) + kernelAfter(kernel) - windowStart + 1;
        reach = reachOf(v);
        fillSeamWindow(v, v->voiceData, windowLeft, windowStart, windowCount, reach, turns);
        call.begin = windowLeft;
        call.end = windowLeft + windowCount;
        call.data = windowLeft + (v->voicePos - windowStart);
    }
    call.left = t.left;
    call.y1 = &v->filterY1;
    call.y2 = &v->filterY2;
    if (v->voiceDataRight == nullptr) {
        call.right = t.right;
        call.gainL = gainL;
        call.gainR = gainR;
        call.rampL = rampL;
        call.rampR = rampR;
        g.mixRoutines[(filtered ? 4 : 0) + (delayed ? 2 : 0) + (ramp ? 1 : 0)](&call);
        return;
    }
    const int slot = MixHalf + (filtered ? 2 : 0) + (ramp ? 1 : 0);
    call.right = nullptr;
    call.gainR = 0;
    call.rampR = 0;
    call.gainL = stereo ? gainL : gainL / 2;
    call.rampL = stereo ? rampL : rampL / 2;
    g.mixRoutines[slot](&call);
    call.data = v->voiceDataRight + v->voicePos;
    call.begin = v->voiceDataRight;
    call.end = v->voiceDataRight + v->voiceLength + 1;
    if (windowed) {
        fillSeamWindow(v, v->voiceDataRight, windowRight, windowStart, windowCount, reach, turns);
        call.begin = windowRight;
        call.end = windowRight + windowCount;
        call.data = windowRight + (v->voicePos - windowStart);
    }
    call.left = stereo ? (delayed ? t.right : t.left + 1) : t.left;
    call.gainL = stereo ? gainR : gainL / 2;
    call.rampL = stereo ? rampR : rampL / 2;
    call.y1 = &v->filterY1Right;
    call.y2 = &v->filterY2Right;
    g.mixRoutines[slot](&call);
}

// Moves a voice past a span it has played: its volume ramp and its position.
void advanceVoice(Channel* v, uint32_t span, bool ramp) {
    if (ramp) {
        v->voiceVolLeft = wrapAdd(v->voiceVolLeft, static_cast<int32_t>(static_cast<int64_t>(v->rampStepLeft) * span));
        v->voiceVolRight =
            wrapAdd(v->voiceVolRight, static_cast<int32_t>(static_cast<int64_t>(v->rampStepRight) * span));
        v->rampFramesLeft -= static_cast<int32_t>(span);
    }
    const int64_t t = static_cast<int64_t>(v->voiceStep) * span;
    const int64_t frac = v->voicePosFrac + (t & 0x7FFF);
    v->voicePos += static_cast<int32_t>((t >> 15) + (frac >> 15));
    v->voicePosFrac = static_cast<int32_t>(frac & 0x7FFF);
}

}  // namespace

// Mixes `frames` frames of one voice into the accumulation buffer from its start,
// span by span: each span ends where the voice meets a loop point, the sample end
// or the end of a volume ramp.
void mixVoice(Channel* v, uint32_t frames) {
    int32_t* const buffer = g.mixBuffer;
    if (buffer == nullptr || frames == 0) return;
    if (v->voiceData == nullptr || v->voiceLength <= 0) {
        endVoice(v);
        return;
    }
    if (g.mixRoutines[MixPlain] == nullptr) selectMixRoutines();
    sanitizeLoop(v);

    const bool stereo = stereoOutput();
    const int32_t stride = stereo ? 2 : 1;
    const bool surroundPan = stereo && v->outPan < 0;
    const bool delayed = surroundMode() && !surroundPan;
    VoiceTarget target = voiceTarget(v, buffer, delayed);
    uint32_t remaining = framesInsideBuffer(target, frames, delayed, stride);
    while (remaining != 0) {
        if (!advanceLoop(v)) return;
        sanitizeLoop(v);  // a sample swap may have brought new bounds
        uint32_t span = spanFrames(v, remaining);
        if (span == 0) {
            endVoice(v);
            return;
        }
        const MixKernel* kernel = kernelOf(v);
        bool windowed = false;
        if (kernel != nullptr) span = seamSpan(v, kernel, reachOf(v), span, &windowed);
        if (windowed) span = acrossLoopEnd(v, kernel, span, remaining - 1);
        const bool ramp = v->rampFramesLeft > 0;
        mixSpan(v, target, span, stereo, surroundPan, delayed, ramp, kernel, windowed);
        advanceVoice(v, span, ramp);
        target.left += span * stride;
        if (target.right) target.right += span * 2;
        remaining -= span;
    }
}

void computeGain() {
    const Song* song = g.currentSong;
    const int32_t n = song ? song->channelCount : 0;
    const int32_t mixVolume = song ? song->mixVolume : 0;
    int32_t x = static_cast<int32_t>(20.0 * log(static_cast<double>(n + 3)) + mixVolume + g.amplification - 40);
    if (x < 0) x = 0;
    const int32_t q = x / 20;
    const int32_t r = x % 20;
    g.outputShift = q;
    const int32_t base = (g.mixFlags & SurroundModes) ? 250 : 400;
    g.voiceGain = (base + (r + 1) * base / 20) / (n + 3);
}

bool SetStereoWidth(int32_t percent) {
    if (g.currentSong == nullptr || percent < 0 || percent > 200) return false;
    g.stereoWidth = percent;
    g.stereoWidthSet = percent != 100;
    return true;
}

void buildPanTable() {
    const int32_t s = g.panSeparation;
    for (int32_t i = 0; i < 128; ++i) {
        int32_t v = i + static_cast<int32_t>(sin(i * M_PI / 127.0) * 2.0 * (50 - s));
        if (v < 0) v = 0;
        if (v > 127) v = 127;
        g.panTable[i] = v;
        g.panTable[255 - i] = 255 - v;
    }
}

void selectMixRoutines() {
    fillMixRoutines(g.mixRoutines, interpolationFor(g.mixFlags), stereoOutput(), g.hasSimd != 0);
    g.convertRoutine = convertRoutineFor(g.outputBytesPerSample);
}

void recomputeDelays() {
    Song* song = g.currentSong;
    if (song == nullptr || song->channels == nullptr) return;
    for (int32_t c = 0; c < song->channelCount; ++c) {
        Channel* v = &song->channels[c];
        if (v->voiceActive && v->outPan >= 0) setDelay(v, mappedPan(v));
    }
}

void resetMixer() {
    computeGain();
    buildPanTable();
    if (surroundMode()) recomputeDelays();
    selectMixRoutines();
    if (g.mixBuffer) memset(g.mixBuffer, 0, g.mixBufferLength * sizeof(int32_t));
    g.mixBufferFilled = 0;
    g.tickFramesLeft = 0;
    Song* song = g.currentSong;
    if (song == nullptr) return;
    Channel* lists[2] = {song->channels, song->backgroundChannels};
    const int32_t counts[2] = {song->channelCount, BackgroundVoiceCount};
    for (int k = 0; k < 2; ++k) {
        if (lists[k] == nullptr) continue;
        for (int32_t i = 0; i < counts[k]; ++i) {
            lists[k][i].voiceVolLeft = lists[k][i].voiceVolRight = 0;
            lists[k][i].rampFramesLeft = 0;
        }
    }
}

void setupVoiceTick(Channel* v) {
    // Step.
    const uint32_t rate = g.outputRate ? g.outputRate : 1;
    const int64_t freq = v->voiceFrequency > 0 ? v->voiceFrequency : 0;
    int64_t step = (freq * 65536 + rate) / (2 * static_cast<int64_t>(rate));
    if (step > 0x7FFFFFFF) step = 0x7FFFFFFF;
    v->voiceStep = static_cast<int32_t>((v->voiceFlags & VoiceBackwards) ? -step : step);

    // Pan factors.
    int32_t fL, fR;
    if (v->outPan < 0 || !stereoOutput()) {
        fL = 128;
        fR = 0;
    } else if (!surroundMode()) {
        const int32_t p = g.panTable[clampPan(v->outPan)];
        fR = p;
        fL = 255 - p;
    } else {
        const int32_t p = mappedPan(v);
        if (v->tickEvents & TickStartSample) setDelay(v, p);
        const int32_t a = v->delayPan;
        if (a > p) {
            fL = 255 + ((a - p) >> 2);
            fR = 255 - (a - p);
        } else {
            fL = 255 - (p - a);
            fR = 255 + ((p - a) >> 2);
        }
    }

    // Volume, with the listener's per-channel and per-instrument percentages.
    int32_t volume = v->outVolume < 0 ? 0 : (v->outVolume > 16383 ? 16383 : v->outVolume);
    int32_t vol = volume * g.voiceGain;
    const Song* song = g.currentSong;
    if (song && song->userVolume) {
        if (v->channelIndex >= 0 && v->channelIndex < song->channelCount) {
            const int32_t percent = song->userVolume[v->channelIndex];
            if (percent != 100) vol = vol * percent / 100;
        }
        if (v->instrument && song->instruments) {
            const int64_t index = v->instrument - song->instruments;
            if (index >= 0 && index < song->instrumentCount) {
                const int32_t percent = song->userVolume[song->channelCount + index];
                if (percent != 100) vol = vol * percent / 100;
            }
        }
    }
    const int32_t targetL = vol * fL;
    const int32_t targetR = vol * fR;

    if ((g.mixFlags & RampModes) == 0) {
        v->voiceVolLeft = targetL;
        v->voiceVolRight = targetR;
        v->rampFramesLeft = 0;
        return;
    }
    int32_t len;
    if (v->tickEvents & TickStartSample) {
        v->voiceVolLeft = v->voiceVolRight = 0;
        if (g.mixFlags & MusicSensitiveRamp) {
            int32_t high = 0;
            if (v->voiceData && v->voicePos >= 0 && v->voicePos < v->voiceLength) high = v->voiceData[v->voicePos] >> 8;
            if (high < 0) high = -high;
            len = static_cast<int32_t>((static_cast<int64_t>(high) * rate) >> 14) + 1;
        } else {
            len = static_cast<int32_t>(g.rampFrames);
        }
    } else if ((v->tickEvents & TickRampVolume) || (song != nullptr && follows(*song, VolumeStepsAtTickStart))) {
        // A sudden change, or a tracker that sets every change at once.
        len = static_cast<int32_t>(g.rampFrames);
    } else {
        len = static_cast<int32_t>(g.tickFramesLeft);
    }
    if (len <= 0) {
        v->voiceVolLeft = targetL;
        v->voiceVolRight = targetR;
        v->rampFramesLeft = 0;
        return;
    }
    v->rampStepLeft = static_cast<int32_t>((static_cast<int64_t>(targetL) - v->voiceVolLeft) / len);
    v->rampStepRight = static_cast<int32_t>((static_cast<int64_t>(targetR) - v->voiceVolRight) / len);
    v->rampFramesLeft = (v->rampStepLeft == 0 && v->rampStepRight == 0) ? 0 : len;
}

void fadeOutVoice(Channel* v) {
    if (!v->voiceActive || (v->voiceVolLeft == 0 && v->voiceVolRight == 0)) return;
    if ((g.mixFlags & RampModes) == 0 || g.rampFrames == 0) return;
    const int32_t frames = static_cast<int32_t>(g.rampFrames);
    v->rampStepLeft = -v->voiceVolLeft / frames;
    v->rampStepRight = -v->voiceVolRight / frames;
    v->rampFramesLeft = frames;
    v->voiceFlags |= VoiceFading;
    mixVoice(v, g.rampFrames);
    v->voiceFlags &= ~static_cast<uint32_t>(VoiceFading);
    v->voiceVolLeft = v->voiceVolRight = 0;
    v->rampFramesLeft = 0;
    v->rampStepLeft = v->rampStepRight = 0;
}

void mixChunk(void* destination, uint32_t frames) {
    if (g.mixBuffer == nullptr) return;
    if (g.convertRoutine == nullptr || g.mixRoutines[MixPlain] == nullptr) selectMixRoutines();
    const uint32_t channels = stereoOutput() ? 2 : 1;
    uint32_t maxFrames = g.mixBufferLength / channels;
    if (surroundMode()) maxFrames /= 2;
    if (frames > maxFrames) frames = maxFrames;

    Song* song = g.currentSong;
    if (song) {
        if (song->channels) {
            for (int32_t c = 0; c < song->channelCount; ++c) {
                if (song->channels[c].voiceActive) mixVoice(&song->channels[c], frames);
            }
        }
        if (song->backgroundChannels) {
            for (int32_t c = 0; c < BackgroundVoiceCount; ++c) {
                if (song->backgroundChannels[c].voiceActive) mixVoice(&song->backgroundChannels[c], frames);
            }
        }
    }

    const uint32_t entries = frames * channels;
    if (seq.ledFilterOn && song && follows(*song, LedFilter)) {
        const float k = g.ledFilterCoef;
        const float k1 = 1.0f - k;
        float* states[2] = {&seq.ledFilterStateLeft, &seq.ledFilterStateRight};
        for (uint32_t ch = 0; ch < channels; ++ch) {
            float state = *states[ch];
            for (uint32_t i = ch; i < entries; i += channels) {
                state = k * state + k1 * static_cast<float>(g.mixBuffer[i]);
                g.mixBuffer[i] = mix::roundNearest(state);
            }
            *states[ch] = state;
        }
        if (entries > g.mixBufferFilled) g.mixBufferFilled = entries;
    }

    if (g.stereoWidthSet && channels == 2) {
        const int64_t width = g.stereoWidth;
        for (uint32_t i = 0; i + 1 < entries; i += 2) {
            const int64_t left = g.mixBuffer[i], right = g.mixBuffer[i + 1];
            const int64_t middle = (left + right) * 100, side = (left - right) * width;
            g.mixBuffer[i] = static_cast<int32_t>(std::clamp<int64_t>((middle + side) / 200, INT32_MIN, INT32_MAX));
            g.mixBuffer[i + 1] = static_cast<int32_t>(std::clamp<int64_t>((middle - side) / 200, INT32_MIN, INT32_MAX));
        }
    }

    if (destination) g.convertRoutine(destination, g.mixBuffer, entries, g.outputShift);

    // Bring the sound already mixed for later frames to the front.
    const uint32_t filled = g.mixBufferFilled;
    if (filled > entries) {
        memmove(g.mixBuffer, g.mixBuffer + entries, (filled - entries) * sizeof(int32_t));
        memset(g.mixBuffer + (filled - entries), 0, entries * sizeof(int32_t));
        g.mixBufferFilled = filled - entries;
    } else {
        memset(g.mixBuffer, 0, filled * sizeof(int32_t));
        g.mixBufferFilled = 0;
    }
}

}  // namespace engine
