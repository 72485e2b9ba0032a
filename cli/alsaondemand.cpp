// The ALSA calls of the sound output, for the command-line programs: each one opens
// libasound.so.2 on first use and calls through to it. Rendering to a file or to
// standard output never touches the sound output, so those runs start without loading
// and relocating the sound library, which for a short song costs more than the song.
// Without the library, every call fails as a missing driver would.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>

namespace {

// Opens the library once, on the first lookup from any wrapper; the function-local static is
// initialised a single time even when threads race. If dlopen fails, the null handle is kept and
// no later call tries to load the library again, so every lookup gives null from then on. The
// lookup goes through the library's own handle, so it finds the library's functions and not the
// same-named wrappers below.
void* alsaSymbol(const char* name) {
    static void* const library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? dlsym(library, name) : nullptr;
}

}  // namespace

// Calls the library's `name` with the arguments, or gives `fail` without it.
#define ALSA_CALL(name, fail, ...)                                                             \
    [&] {                                                                                      \
        static const auto call = reinterpret_cast<decltype(&::name)>(alsaSymbol(#name));      \
        return call != nullptr ? call(__VA_ARGS__) : fail;                                     \
    }()

extern "C" {

// Each wrapper expands ALSA_CALL into its own lambda, with its own static pointer, so each
// function looks up its symbol on its first call and reuses it afterwards. Without the library it
// returns -ENOENT, a negative errno like the library's own errors, so callers go down their usual
// error path.
int snd_device_name_hint(int card, const char* iface, void*** hints) {
    return ALSA_CALL(snd_device_name_hint, -ENOENT, card, iface, hints);
}
// Null is the fallback here, which is what a caller already has to handle when a hint has no such
// field.
char* snd_device_name_get_hint(const void* hint, const char* id) {
    return ALSA_CALL(snd_device_name_get_hint, nullptr, hint, id);
}
int snd_device_name_free_hint(void** hints) { return ALSA_CALL(snd_device_name_free_hint, -ENOENT, hints); }

// Without the library this returns before writing anything, so `*pcm` keeps whatever the caller
// set it to.
int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
    return ALSA_CALL(snd_pcm_open, -ENOENT, pcm, name, stream, mode);
}
int snd_pcm_close(snd_pcm_t* pcm) { return ALSA_CALL(snd_pcm_close, -ENOENT, pcm); }
// The fallback state is DISCONNECTED, so a caller that checks the state treats the stream as gone
// instead of waiting on it.
snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm) { return ALSA_CALL(snd_pcm_state, SND_PCM_STATE_DISCONNECTED, pcm); }
int snd_pcm_prepare(snd_pcm_t* pcm) { return ALSA_CALL(snd_pcm_prepare, -ENOENT, pcm); }
int snd_pcm_drop(snd_pcm_t* pcm) { return ALSA_CALL(snd_pcm_drop, -ENOENT, pcm); }
int snd_pcm_pause(snd_pcm_t* pcm, int enable) { return ALSA_CALL(snd_pcm_pause, -ENOENT, pcm, enable); }
int snd_pcm_recover(snd_pcm_t* pcm, int err, int silent) {
    return ALSA_CALL(snd_pcm_recover, -ENOENT, pcm, err, silent);
}
int snd_pcm_delay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay) { return ALSA_CALL(snd_pcm_delay, -ENOENT, pcm, delay); }
// The fallback is cast to the frame-count type, so both branches of the conditional in ALSA_CALL
// give the type the caller expects.
snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm) {
    return ALSA_CALL(snd_pcm_avail_update, static_cast<snd_pcm_sframes_t>(-ENOENT), pcm);
}
snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
    return ALSA_CALL(snd_pcm_writei, static_cast<snd_pcm_sframes_t>(-ENOENT), pcm, buffer, size);
}

// Allocation wrappers fail with -ENOMEM, and `*params` is left untouched.
int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t** params) {
    return ALSA_CALL(snd_pcm_hw_params_malloc, -ENOMEM, params);
}
// For functions that return nothing, the fallback is `void()`, which makes both branches of the
// conditional void; without the library the call does nothing.
void snd_pcm_hw_params_free(snd_pcm_hw_params_t* params) { ALSA_CALL(snd_pcm_hw_params_free, void(), params); }
int snd_pcm_hw_params_any(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
    return ALSA_CALL(snd_pcm_hw_params_any, -ENOENT, pcm, params);
}
int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
    return ALSA_CALL(snd_pcm_hw_params, -ENOENT, pcm, params);
}
// A fallback of 0 reads as "cannot pause", so callers fall back to whatever they do for a device
// that cannot pause.
int snd_pcm_hw_params_can_pause(const snd_pcm_hw_params_t* params) {
    return ALSA_CALL(snd_pcm_hw_params_can_pause, 0, params);
}
int snd_pcm_hw_params_set_access(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_access_t access) {
    return ALSA_CALL(snd_pcm_hw_params_set_access, -ENOENT, pcm, params, access);
}
int snd_pcm_hw_params_set_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_format_t format) {
    return ALSA_CALL(snd_pcm_hw_params_set_format, -ENOENT, pcm, params, format);
}
int snd_pcm_hw_params_set_channels(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int channels) {
    return ALSA_CALL(snd_pcm_hw_params_set_channels, -ENOENT, pcm, params, channels);
}
int snd_pcm_hw_params_set_rate(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int rate, int dir) {
    return ALSA_CALL(snd_pcm_hw_params_set_rate, -ENOENT, pcm, params, rate, dir);
}
// On the fallback, `time` and `dir` are not written, so they keep the values the caller asked for.
int snd_pcm_hw_params_set_buffer_time_near(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int* time,
                                           int* dir) {
    return ALSA_CALL(snd_pcm_hw_params_set_buffer_time_near, -ENOENT, pcm, params, time, dir);
}
int snd_pcm_hw_params_set_period_time_near(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int* time,
                                           int* dir) {
    return ALSA_CALL(snd_pcm_hw_params_set_period_time_near, -ENOENT, pcm, params, time, dir);
}
// The out-parameter is only filled by the library; without it, -ENOENT is returned and `frames`
// keeps its old value.
int snd_pcm_hw_params_get_buffer_size(const snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames) {
    return ALSA_CALL(snd_pcm_hw_params_get_buffer_size, -ENOENT, params, frames);
}
int snd_pcm_hw_params_get_period_size(const snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames, int* dir) {
    return ALSA_CALL(snd_pcm_hw_params_get_period_size, -ENOENT, params, frames, dir);
}

int snd_pcm_sw_params_malloc(snd_pcm_sw_params_t** params) {
    return ALSA_CALL(snd_pcm_sw_params_malloc, -ENOMEM, params);
}
void snd_pcm_sw_params_free(snd_pcm_sw_params_t* params) { ALSA_CALL(snd_pcm_sw_params_free, void(), params); }
int snd_pcm_sw_params_current(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
    return ALSA_CALL(snd_pcm_sw_params_current, -ENOENT, pcm, params);
}
int snd_pcm_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
    return ALSA_CALL(snd_pcm_sw_params, -ENOENT, pcm, params);
}
int snd_pcm_sw_params_set_start_threshold(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t frames) {
    return ALSA_CALL(snd_pcm_sw_params_set_start_threshold, -ENOENT, pcm, params, frames);
}

}  // extern "C"
