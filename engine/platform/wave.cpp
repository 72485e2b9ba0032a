// Wave output over ALSA PCM.
//
// Each open device owns one writer thread. The caller queues whole buffers; the
// writer hands their bytes to ALSA in small pieces (non-blocking writes, waiting
// in poll() without holding the device lock), keeping only a little sound in
// ALSA, so that a volume change, applied as the bytes are handed over, is heard
// soon. A buffer stays queued until the device has played all of it; only then
// is its done bit set. Every ALSA call on the stream is made under the device
// lock, so the caller's thread may reset, pause or ask for the position at any
// time. The play position is the byte count handed to ALSA since the last reset
// minus what ALSA still holds (snd_pcm_delay), so it counts only sound the
// device has actually played.
#include <alsa/asoundlib.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/platform/platform.h"

namespace platform {

namespace {

constexpr int QueueCapacity = 64;
constexpr unsigned DeviceBufferUs = 1000000;  // what the device may hold
constexpr unsigned TargetMs = 70;             // what the writer keeps in it
constexpr unsigned TopUpMs = 10;              // how long it waits when the device takes nothing
constexpr unsigned MinTopUpMs = 2;            // how often it tops up, and the least it hands over
constexpr uint64_t StartupNs = 1000000000u;   // how long a start is watched by the clock

}  // namespace

// A queued buffer and where its sound lies in the stream since the last reset.
struct QueuedBuffer {
    WaveHeader* header;
    uint64_t start;  // stream byte of its first frame
    uint32_t bytes;  // its whole frames, in bytes
};

struct WaveDevice {
    snd_pcm_t* pcm;
    pthread_mutex_t mutex;
    Thread writer;
    int wakeRead, wakeWrite;
    uint32_t bytesPerFrame;
    uint32_t rate;
    uint32_t bits;
    uint32_t channels;
    snd_pcm_uframes_t targetFrames;    // sound kept queued in the device
    snd_pcm_uframes_t minTopUpFrames;  // a smaller shortfall waits for the next round
    uint8_t* scratch;                  // targetFrames frames at the stream's volume
    int canPause;

    // Guarded by mutex.
    QueuedBuffer queue[QueueCapacity];  // every buffer not yet played, in stream order
    int queueHead, queueCount;
    int feedIndex;            // queue entries (from the head) handed to ALSA whole
    uint32_t feedOffset;      // bytes of the entry at feedIndex already handed over
    uint64_t appended;        // stream bytes queued since the last reset
    uint64_t written;         // bytes handed to ALSA since the last reset
    uint64_t lastPosition;    // the position never runs backwards between resets
    uint64_t heldPosition;    // the position while paused
    uint64_t lastWriteNs;     // when the writer last handed sound over
    uint64_t lastWriteDelay;  // frames the device held just after that
    uint64_t startNs;         // when the stream started after its last prepare (0: not yet)
    uint64_t startWritten;    // `written` at that moment
    int paused;
    int hwPaused;
    int devicePauseAllowed;
    int quit;
    uint32_t volume;
    uint32_t underruns;
    uint32_t writes;
};

bool waveHeaderDone(const WaveHeader* header) {
    return (__atomic_load_n(&header->flags, __ATOMIC_ACQUIRE) & WaveHeaderDone) != 0;
}

static void markDone(WaveHeader* header) {
    __atomic_store_n(&header->queued, 0u, __ATOMIC_RELAXED);
    __atomic_fetch_or(&header->flags, WaveHeaderDone, __ATOMIC_RELEASE);
}

// ---- Device list -------------------------------------------------------------

// Copies the name of playback PCM number `index` (0-based) into `out` and
// returns 1, or returns the number of playback PCMs when index < 0. ALSA's
// "default" (listed while a sound server stands behind it) is device -1 and is
// left out of the numbered ones.
static int32_t listDevices(int32_t index, char* out, size_t capacity) {
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return index < 0 ? 0 : -1;
    int32_t count = 0;
    int32_t found = -1;
    for (void** hint = hints; *hint != nullptr; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* ioid = snd_device_name_get_hint(*hint, "IOID");
        bool playback =
            name != nullptr && strcmp(name, "default") != 0 && (ioid == nullptr || strcmp(ioid, "Output") == 0);
        if (playback) {
            if (count == index && out != nullptr) {
                size_t n = strlen(name);
                if (n >= capacity) n = capacity - 1;
                memcpy(out, name, n);
                out[n] = 0;
                found = 1;
            }
            ++count;
        }
        free(name);
        free(ioid);
    }
    snd_device_name_free_hint(hints);
    return index < 0 ? count : found;
}

uint32_t waveDeviceCount() { return static_cast<uint32_t>(listDevices(-1, nullptr, 0)); }

uint32_t waveGetCaps(int32_t device, WaveCaps* caps) {
    if (caps == nullptr) return WaveError;
    WaveCaps result;
    memset(&result, 0, sizeof result);
    if (device == -1) {
        strcpy(result.name, "default");
    } else if (device < 0 || listDevices(device, result.name, sizeof result.name) != 1) {
        return WaveBadDevice;
    }
    result.channels = 2;
    result.formats = 0xFFF;   // every standard rate, 8 and 16 bits, mono and stereo
    result.support = 0x000C;  // volume, separate left and right volume
    *caps = result;
    return WaveOk;
}

// ---- Writer thread ---------------------------------------------------------------

static void wake(WaveDevice* dev) {
    char byte = 1;
    ssize_t r = write(dev->wakeWrite, &byte, 1);
    (void)r;  // a full pipe already wakes the writer
}

static void drainWake(WaveDevice* dev) {
    char bytes[64];
    while (read(dev->wakeRead, bytes, sizeof bytes) > 0) {}
}

static int32_t scale(int32_t sample, uint32_t level) {
    // level 0xFFFF is unity.
    int64_t factor = static_cast<int64_t>(level) + (level >> 15);
    return static_cast<int32_t>((static_cast<int64_t>(sample) * factor) / 65536);
}

// Copies `frames` frames from `source` into the scratch buffer at the volume.
static const uint8_t* applyVolume(WaveDevice* dev, const uint8_t* source, uint32_t frames) {
    if (dev->volume == 0xFFFFFFFFu) return source;
    uint32_t left = dev->volume & 0xFFFF;
    uint32_t right = dev->volume >> 16;
    uint32_t samples = frames * dev->channels;
    if (dev->bits == 16) {
        const int16_t* in = reinterpret_cast<const int16_t*>(source);
        int16_t* out = reinterpret_cast<int16_t*>(dev->scratch);
        for (uint32_t i = 0; i < samples; ++i) {
            uint32_t level = (dev->channels == 2 && (i & 1)) ? right : left;
            out[i] = static_cast<int16_t>(scale(in[i], level));
        }
    } else {
        uint8_t* out = dev->scratch;
        for (uint32_t i = 0; i < samples; ++i) {
            uint32_t level = (dev->channels == 2 && (i & 1)) ? right : left;
            out[i] = static_cast<uint8_t>(scale(static_cast<int32_t>(source[i]) - 128, level) + 128);
        }
    }
    return dev->scratch;
}

static QueuedBuffer* entryAt(WaveDevice* dev, int index) {
    return &dev->queue[(dev->queueHead + index) % QueueCapacity];
}

// Every buffer whose last frame lies at or before `played` is done.
static void markPlayed(WaveDevice* dev, uint64_t played) {
    while (dev->queueCount > 0 && dev->feedIndex > 0) {
        QueuedBuffer* head = entryAt(dev, 0);
        if (head->start + head->bytes > played) break;
        dev->queueHead = (dev->queueHead + 1) % QueueCapacity;
        dev->queueCount--;
        dev->feedIndex--;
        markDone(head->header);
    }
}

// Hands everything from `from` again: the stream is stopped and emptied, and the
// feed goes back to that byte. Buffers before it are marked played first.
static void dropAndRewind(WaveDevice* dev, uint64_t from) {
    snd_pcm_drop(dev->pcm);
    snd_pcm_prepare(dev->pcm);
    dev->startNs = 0;
    markPlayed(dev, from);
    dev->written = from;
    dev->feedIndex = dev->queueCount;
    dev->feedOffset = 0;
    for (int i = 0; i < dev->queueCount; ++i) {
        QueuedBuffer* entry = entryAt(dev, i);
        if (from < entry->start + entry->bytes || entry->bytes == 0) {
            dev->feedIndex = i;
            dev->feedOffset = from > entry->start ? static_cast<uint32_t>(from - entry->start) : 0;
            break;
        }
    }
}

// The buffer being handed over is gone from the device's view (the device is
// lost): count it as handed, so that the queue still drains.
static void skipFeedEntry(WaveDevice* dev, uint32_t remainBytes) {
    dev->written += remainBytes;
    dev->feedIndex++;
    dev->feedOffset = 0;
}

// What one step of feeding asks of the writer: `Again` to look again at once
// (an entry was finished or skipped), `Soon` to look again after MinTopUpMs
// (the device holds about the target, or was just topped up), `Later` to wait
// for TopUpMs or a wake (nothing to feed, or the device would take nothing).
enum class FeedStep { Again, Soon, Later };

// One step of feeding under the lock.
//
// The writer keeps about `targetFrames` of sound in the device and tops it up
// on a short timer, instead of filling the device's whole buffer and waiting for
// room: the buffer is opened much larger than the target, because ALSA's
// PulseAudio plugin stops reporting free room when its buffer is filled to the
// brim and only recovers after an underrun. The plugin's delay shrinks smoothly
// with the clock, so a shortfall of a few frames is always there; the writer
// hands over only when it has grown to `minTopUpFrames` (or the entry ends),
// looking every MinTopUpMs, so it neither spins nor holds the lock for long.
static FeedStep feed(WaveDevice* dev) {
    if (dev->paused || dev->feedIndex >= dev->queueCount) return FeedStep::Later;
    QueuedBuffer* entry = entryAt(dev, dev->feedIndex);
    uint32_t remainBytes = entry->bytes - dev->feedOffset;
    if (remainBytes == 0) {
        dev->feedIndex++;
        dev->feedOffset = 0;
        return FeedStep::Again;
    }
    uint32_t remainFrames = remainBytes / dev->bytesPerFrame;
    snd_pcm_state_t state = snd_pcm_state(dev->pcm);
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED || state == SND_PCM_STATE_SETUP ||
        state == SND_PCM_STATE_DISCONNECTED) {
        // Run dry with sound still to come: an underrun.
        if (state == SND_PCM_STATE_XRUN) dev->underruns++;
        dev->startNs = 0;
        if (state == SND_PCM_STATE_DISCONNECTED || snd_pcm_prepare(dev->pcm) < 0) {
            skipFeedEntry(dev, remainBytes);
            return FeedStep::Again;
        }
        state = snd_pcm_state(dev->pcm);
    }
    snd_pcm_sframes_t queued = 0;
    if (state == SND_PCM_STATE_RUNNING && (snd_pcm_delay(dev->pcm, &queued) < 0 || queued < 0)) queued = 0;
    uint64_t now = counterNow();
    if (dev->startNs != 0 && now - dev->startNs < StartupNs) {
        // Just after a start the PulseAudio plugin may report almost nothing held
        // until its first timing update; the device cannot have played more than
        // the time since the start, so it holds at least the rest.
        uint64_t elapsed = (now - dev->startNs) * dev->rate / 1000000000u;
        uint64_t handed = (dev->written - dev->startWritten) / dev->bytesPerFrame;
        if (handed > elapsed && static_cast<snd_pcm_sframes_t>(handed - elapsed) > queued)
            queued = static_cast<snd_pcm_sframes_t>(handed - elapsed);
    }
    if (static_cast<snd_pcm_uframes_t>(queued) >= dev->targetFrames) return FeedStep::Soon;
    snd_pcm_uframes_t shortfall = dev->targetFrames - static_cast<snd_pcm_uframes_t>(queued);
    if (shortfall < dev->minTopUpFrames && shortfall < remainFrames) return FeedStep::Soon;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(dev->pcm);
    if (avail < 0) {
        if (avail == -EPIPE) dev->underruns++;
        dev->startNs = 0;
        snd_pcm_recover(dev->pcm, static_cast<int>(avail), 1);
        return FeedStep::Later;
    }
    snd_pcm_uframes_t frames = shortfall;
    if (frames > remainFrames) frames = remainFrames;
    if (frames > static_cast<snd_pcm_uframes_t>(avail)) frames = static_cast<snd_pcm_uframes_t>(avail);
    if (frames == 0) return FeedStep::Later;
    const uint8_t* data = applyVolume(dev, entry->header->data + dev->feedOffset, static_cast<uint32_t>(frames));
    if (dev->startNs == 0) {
        dev->startNs = now;
        dev->startWritten = dev->written;
    }
    snd_pcm_sframes_t n = snd_pcm_writei(dev->pcm, data, frames);
    if (n == -EAGAIN) return FeedStep::Later;
    if (n < 0) {
        if (n == -EPIPE) dev->underruns++;
        dev->startNs = 0;
        if (snd_pcm_recover(dev->pcm, static_cast<int>(n), 1) < 0) {
            skipFeedEntry(dev, remainBytes);
            return FeedStep::Again;
        }
        return FeedStep::Later;
    }
    dev->written += static_cast<uint64_t>(n) * dev->bytesPerFrame;
    dev->writes++;
    dev->feedOffset += static_cast<uint32_t>(n) * dev->bytesPerFrame;
    dev->lastWriteNs = counterNow();
    dev->lastWriteDelay = static_cast<uint64_t>(queued) + static_cast<uint64_t>(n);
    if (dev->feedOffset >= entry->bytes) {
        dev->feedIndex++;
        dev->feedOffset = 0;
    }
    return FeedStep::Soon;
}

static uint64_t position(WaveDevice* dev);

static void writerMain(void* arg) {
    WaveDevice* dev = static_cast<WaveDevice*>(arg);
    threadSetPriority(PriorityTimeCritical);
    pthread_mutex_lock(&dev->mutex);
    while (!dev->quit) {
        FeedStep step = feed(dev);
        bool playing = !dev->paused && dev->queueCount > 0;
        // Buffers turn done as they are played, so the writer looks at the
        // position as long as any is queued.
        if (playing) markPlayed(dev, position(dev));
        if (step == FeedStep::Again) continue;
        int timeoutMs = !playing                 ? 250
                        : step == FeedStep::Soon ? static_cast<int>(MinTopUpMs)
                                                 : static_cast<int>(TopUpMs);
        pthread_mutex_unlock(&dev->mutex);
        pollfd wakeFd;
        wakeFd.fd = dev->wakeRead;
        wakeFd.events = POLLIN;
        wakeFd.revents = 0;
        poll(&wakeFd, 1, timeoutMs);
        pthread_mutex_lock(&dev->mutex);
        drainWake(dev);
    }
    pthread_mutex_unlock(&dev->mutex);
}

// ---- Opening and closing -------------------------------------------------------------

static uint32_t mapOpenError(int err) {
    switch (err) {
    case -EBUSY:
    case -EAGAIN: return WaveAllocated;
    case -ENOENT:
    case -ENODEV:
    case -ENXIO: return WaveNoDriver;
    case -ENOMEM: return WaveNoMemory;
    default: return static_cast<uint32_t>(err);
    }
}

// Applies the format; returns WaveOk or a refusal.
static uint32_t configure(WaveDevice* dev, const WaveFormat* format) {
    snd_pcm_t* pcm = dev->pcm;
    snd_pcm_hw_params_t* hw = nullptr;
    if (snd_pcm_hw_params_malloc(&hw) < 0) return WaveNoMemory;
    uint32_t result = WaveBadFormat;
    unsigned rate = format->samplesPerSec;
    snd_pcm_format_t sampleFormat = format->bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    unsigned bufferTime = DeviceBufferUs, periodTime = 25000;
    snd_pcm_uframes_t bufferFrames = 0, periodFrames = 0;
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err < 0) {
        result = mapOpenError(err);
        goto done;
    }
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) goto done;
    if (snd_pcm_hw_params_set_format(pcm, hw, sampleFormat) < 0) goto done;
    if (snd_pcm_hw_params_set_channels(pcm, hw, format->channels) < 0) goto done;
    if (snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0) goto done;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferTime, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodTime, nullptr);
    err = snd_pcm_hw_params(pcm, hw);
    if (err < 0) {
        result = err == -EINVAL ? static_cast<uint32_t>(WaveBadFormat) : mapOpenError(err);
        goto done;
    }
    snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames);
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
    if (bufferFrames == 0) bufferFrames = 1;
    if (periodFrames == 0 || periodFrames > bufferFrames) periodFrames = bufferFrames;
    // Keep TargetMs queued, but leave a period of room in a small device buffer.
    dev->targetFrames = static_cast<snd_pcm_uframes_t>(rate) * TargetMs / 1000;
    if (dev->targetFrames + periodFrames > bufferFrames)
        dev->targetFrames = bufferFrames > periodFrames ? bufferFrames - periodFrames : bufferFrames;
    if (dev->targetFrames == 0) dev->targetFrames = 1;
    dev->minTopUpFrames = static_cast<snd_pcm_uframes_t>(rate) * MinTopUpMs / 1000;
    if (dev->minTopUpFrames > dev->targetFrames / 2) dev->minTopUpFrames = dev->targetFrames / 2;
    if (dev->minTopUpFrames == 0) dev->minTopUpFrames = 1;
    dev->canPause = snd_pcm_hw_params_can_pause(hw);
    {
        snd_pcm_sw_params_t* sw = nullptr;
        if (snd_pcm_sw_params_malloc(&sw) == 0) {
            if (snd_pcm_sw_params_current(pcm, sw) == 0) {
                snd_pcm_sw_params_set_start_threshold(pcm, sw, 1);
                snd_pcm_sw_params(pcm, sw);
            }
            snd_pcm_sw_params_free(sw);
        }
    }
    result = WaveOk;
done:
    snd_pcm_hw_params_free(hw);
    return result;
}

static void destroy(WaveDevice* dev) {
    if (dev->pcm != nullptr) snd_pcm_close(dev->pcm);
    if (dev->wakeRead >= 0) close(dev->wakeRead);
    if (dev->wakeWrite >= 0) close(dev->wakeWrite);
    pthread_mutex_destroy(&dev->mutex);
    free(dev->scratch);
    free(dev);
}

uint32_t waveOpen(WaveDevice** out, int32_t device, const WaveFormat* format) {
    *out = nullptr;
    char name[256];
    if (device == -1) {
        strcpy(name, "default");
    } else if (device < 0 || listDevices(device, name, sizeof name) != 1) {
        return WaveBadDevice;
    }
    if (format->formatTag != 1 || (format->bitsPerSample != 8 && format->bitsPerSample != 16) ||
        (format->channels != 1 && format->channels != 2) || format->samplesPerSec == 0)
        return WaveBadFormat;

    WaveDevice* dev = static_cast<WaveDevice*>(calloc(1, sizeof(WaveDevice)));
    if (dev == nullptr) return WaveNoMemory;
    pthread_mutex_init(&dev->mutex, nullptr);
    dev->wakeRead = dev->wakeWrite = -1;
    dev->volume = 0xFFFFFFFFu;
    // Off by default: through the PulseAudio plugin the device's pause (a cork)
    // upsets the delay it reports after resuming, so that the position jumps by
    // up to 200 ms; stopping and handing over again from the held position
    // keeps it exact on every device.
    dev->devicePauseAllowed = 0;
    dev->bits = format->bitsPerSample;
    dev->rate = format->samplesPerSec;
    dev->channels = format->channels;
    dev->bytesPerFrame = format->channels * format->bitsPerSample / 8;

    // The sound library may start threads of its own for the stream (the
    // PulseAudio plugin runs the connection to the server on one); a new thread
    // takes the scheduling of the thread that starts it, so the stream is opened
    // at the writer's priority: sound must not wait for a thread the busy
    // machine can put off.
    SavedScheduling saved;
    schedulingSave(&saved);
    threadSetPriority(PriorityTimeCritical);
    int err = snd_pcm_open(&dev->pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        schedulingRestore(&saved);
        dev->pcm = nullptr;
        destroy(dev);
        return mapOpenError(err);
    }
    uint32_t result = configure(dev, format);
    schedulingRestore(&saved);
    if (result != WaveOk) {
        destroy(dev);
        return result;
    }
    int pipeFds[2];
    dev->scratch = static_cast<uint8_t*>(malloc(dev->targetFrames * dev->bytesPerFrame));
    if (dev->scratch == nullptr || pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        destroy(dev);
        return WaveNoMemory;
    }
    dev->wakeRead = pipeFds[0];
    dev->wakeWrite = pipeFds[1];
    if (!threadStart(&dev->writer, writerMain, dev)) {
        destroy(dev);
        return WaveNoMemory;
    }
    *out = dev;
    return WaveOk;
}

uint32_t waveClose(WaveDevice* dev) {
    if (dev == nullptr) return WaveBadDevice;
    pthread_mutex_lock(&dev->mutex);
    bool busy = dev->queueCount > 0;
    if (!busy) dev->quit = 1;
    pthread_mutex_unlock(&dev->mutex);
    if (busy) return WaveStillPlaying;
    wake(dev);
    threadJoin(&dev->writer);
    snd_pcm_drop(dev->pcm);
    destroy(dev);
    return WaveOk;
}

// ---- Buffers ------------------------------------------------------------------------------

uint32_t wavePrepare(WaveDevice* dev, WaveHeader* header) {
    if (dev == nullptr || header == nullptr) return WaveError;
    header->flags |= WaveHeaderPrepared;
    return WaveOk;
}

uint32_t waveUnprepare(WaveDevice* dev, WaveHeader* header) {
    if (dev == nullptr || header == nullptr) return WaveError;
    if (__atomic_load_n(&header->queued, __ATOMIC_RELAXED)) return WaveStillPlaying;
    __atomic_fetch_and(&header->flags, ~WaveHeaderPrepared, __ATOMIC_RELAXED);
    return WaveOk;
}

uint32_t waveWrite(WaveDevice* dev, WaveHeader* header) {
    if (dev == nullptr || header == nullptr) return WaveError;
    if (!(__atomic_load_n(&header->flags, __ATOMIC_ACQUIRE) & WaveHeaderPrepared)) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    if (dev->queueCount == QueueCapacity || header->queued) {
        pthread_mutex_unlock(&dev->mutex);
        return WaveError;
    }
    __atomic_store_n(&header->queued, 1u, __ATOMIC_RELAXED);
    __atomic_fetch_and(&header->flags, ~WaveHeaderDone, __ATOMIC_RELAXED);
    QueuedBuffer* entry = entryAt(dev, dev->queueCount);
    entry->header = header;
    entry->start = dev->appended;
    // A trailing partial frame cannot be played.
    entry->bytes = header->length / dev->bytesPerFrame * dev->bytesPerFrame;
    dev->appended += entry->bytes;
    dev->queueCount++;
    pthread_mutex_unlock(&dev->mutex);
    wake(dev);
    return WaveOk;
}

// ---- Position and transport -------------------------------------------------------

// Bytes played since the last reset. Called with the lock held.
static uint64_t position(WaveDevice* dev) {
    if (dev->paused) return dev->heldPosition;
    snd_pcm_sframes_t delay = 0;
    snd_pcm_state_t state = snd_pcm_state(dev->pcm);
    if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING) {
        if (snd_pcm_delay(dev->pcm, &delay) < 0 || delay < 0) delay = 0;
    } else if (state == SND_PCM_STATE_PREPARED) {
        // Written but not started: nothing has been played yet.
        delay = static_cast<snd_pcm_sframes_t>(dev->written / dev->bytesPerFrame);
    }
    uint64_t held = static_cast<uint64_t>(delay) * dev->bytesPerFrame;
    uint64_t pos = held >= dev->written ? 0 : dev->written - held;
    uint64_t now = counterNow();
    if (dev->startNs != 0 && now - dev->startNs < StartupNs) {
        // Nothing can have been played faster than real time since the start
        // (the plugin's first reports may claim so).
        uint64_t elapsed = (now - dev->startNs) * dev->rate / 1000000000u;
        uint64_t most = dev->startWritten + elapsed * dev->bytesPerFrame;
        if (pos > most) pos = most;
    }
    if (dev->feedIndex >= dev->queueCount) {
        // Running dry, the PulseAudio plugin keeps reporting some sound held
        // forever. What was handed over last is certainly played once its
        // playing time has passed.
        double seconds = static_cast<double>(now - dev->lastWriteNs) / 1e9;
        uint64_t elapsed = static_cast<uint64_t>(seconds * dev->rate);
        uint64_t left = dev->lastWriteDelay > elapsed ? dev->lastWriteDelay - elapsed : 0;
        left *= dev->bytesPerFrame;
        uint64_t clocked = left >= dev->written ? 0 : dev->written - left;
        if (clocked > pos) pos = clocked;
    }
    if (pos < dev->lastPosition) pos = dev->lastPosition;
    dev->lastPosition = pos;
    return pos;
}

uint32_t wavePosition(WaveDevice* dev, uint32_t* bytes) {
    if (dev == nullptr || bytes == nullptr) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    uint64_t pos = position(dev);
    if (!dev->paused) markPlayed(dev, pos);
    *bytes = static_cast<uint32_t>(pos);
    pthread_mutex_unlock(&dev->mutex);
    return WaveOk;
}

uint32_t waveReset(WaveDevice* dev) {
    if (dev == nullptr) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    snd_pcm_drop(dev->pcm);
    snd_pcm_prepare(dev->pcm);
    while (dev->queueCount > 0) {
        markDone(entryAt(dev, 0)->header);
        dev->queueHead = (dev->queueHead + 1) % QueueCapacity;
        dev->queueCount--;
    }
    dev->feedIndex = 0;
    dev->feedOffset = 0;
    dev->appended = 0;
    dev->written = 0;
    dev->lastPosition = 0;
    dev->heldPosition = 0;
    dev->lastWriteDelay = 0;
    dev->startNs = 0;
    dev->paused = 0;
    dev->hwPaused = 0;
    pthread_mutex_unlock(&dev->mutex);
    wake(dev);
    return WaveOk;
}

uint32_t wavePause(WaveDevice* dev) {
    if (dev == nullptr) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    if (!dev->paused) {
        uint64_t held = position(dev);
        markPlayed(dev, held);
        dev->heldPosition = held;
        dev->paused = 1;
        snd_pcm_state_t state = snd_pcm_state(dev->pcm);
        bool running = state == SND_PCM_STATE_RUNNING;
        if (running && dev->canPause && dev->devicePauseAllowed && snd_pcm_pause(dev->pcm, 1) == 0) {
            dev->hwPaused = 1;
        } else if (dev->written > held) {
            // No pause in this device (or one that refused): stop it, and hand
            // over again from the held position when restarted, so that the sound
            // it still held is played after the pause instead of lost.
            dropAndRewind(dev, held);
        } else if (state == SND_PCM_STATE_XRUN) {
            snd_pcm_prepare(dev->pcm);  // ran dry just before: start afresh on restart
            dev->startNs = 0;
        }
    }
    pthread_mutex_unlock(&dev->mutex);
    return WaveOk;
}

uint32_t waveRestart(WaveDevice* dev) {
    if (dev == nullptr) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    if (dev->paused) {
        if (dev->hwPaused && snd_pcm_pause(dev->pcm, 0) < 0) {
            dropAndRewind(dev, dev->heldPosition);
        } else if (dev->hwPaused) {
            // Played on from the held position: the clock runs again from here,
            // whatever the plugin's first reports after the pause claim.
            dev->startNs = counterNow();
            dev->startWritten = dev->heldPosition;
        }
        dev->hwPaused = 0;
        dev->paused = 0;
        dev->lastPosition = dev->heldPosition;
        dev->lastWriteNs = counterNow();
        dev->lastWriteDelay = (dev->written - dev->heldPosition) / dev->bytesPerFrame;
    }
    pthread_mutex_unlock(&dev->mutex);
    wake(dev);
    return WaveOk;
}

uint32_t waveUseDevicePause(WaveDevice* dev, bool allowed) {
    if (dev == nullptr) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    dev->devicePauseAllowed = allowed ? 1 : 0;
    pthread_mutex_unlock(&dev->mutex);
    return WaveOk;
}

uint32_t waveGetStatus(WaveDevice* dev, WaveStatus* status) {
    if (dev == nullptr || status == nullptr) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    status->underruns = dev->underruns;
    status->heldMs =
        dev->rate ? static_cast<uint32_t>(static_cast<uint64_t>(dev->targetFrames) * 1000u / dev->rate) : 0;
    status->devicePause = static_cast<uint32_t>(dev->hwPaused);
    status->writes = dev->writes;
    pthread_mutex_unlock(&dev->mutex);
    return WaveOk;
}

// ---- Volume -----------------------------------------------------------------------------

uint32_t waveSetVolume(WaveDevice* dev, uint32_t volume) {
    if (dev == nullptr) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    dev->volume = volume;
    pthread_mutex_unlock(&dev->mutex);
    return WaveOk;
}

uint32_t waveGetVolume(WaveDevice* dev, uint32_t* volume) {
    if (dev == nullptr || volume == nullptr) return WaveError;
    pthread_mutex_lock(&dev->mutex);
    *volume = dev->volume;
    pthread_mutex_unlock(&dev->mutex);
    return WaveOk;
}

}  // namespace platform
