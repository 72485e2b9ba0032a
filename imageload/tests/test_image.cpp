// A small image with the engine's entry points, built under the image rules:
// each entry records its arguments in the probe and returns the probe's result.
// It uses libc and libm through its import table, a table of function pointers
// and a string pointer (absolute fix-ups), initialised data with a zero tail and
// zero-initialised data.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "engine/engine.h"
#include "imageload/tests/test_image_probe.h"

extern "C" const char __ehdr_start[];  // the image's first byte, from the linker

namespace {

// The one mutable state every entry point writes; the test reads and presets it through
// testImageProbe.
TestImageProbe probe;

// Initialised data whose tail is zero, and data that starts out zero.
unsigned char pattern[512] = {1, 2, 3, 4, 5, 6, 7, 8};
// Together with pattern's 504 zero bytes after its eight listed values, this is the data a test
// inspects through the exported pointers below.
unsigned char zeroTail[8192];

int one() { return 1; }
int ten() { return 10; }
int hundred() { return 100; }
// Three function pointers in constant data, each needing an absolute fix-up at load time;
// GetVersion calls through them and gets 1 + 10 + 100 = 111.
int (*const table[])() = {one, ten, hundred};
// The pointer to the literal also needs a fix-up; strlen of the literal is 18, so GetVersion
// stores 111 + 18 × 1000 = 18111 in tableSum.
const char* const greeting = "Pellumo test image";

// Logs one call: entry is the function's number, count its argument count, and unused arguments
// stay 0; args[5] is always 0 since no caller passes six.
uint32_t record(uint32_t entry, uint32_t count, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0,
                uint32_t e = 0) {
    ++probe.calls;
    probe.lastEntry = entry;
    probe.argCount = count;
    const uint32_t values[6] = {a, b, c, d, e, 0};
    for (int i = 0; i < 6; ++i) probe.args[i] = values[i];
    // Pointer slots are cleared on every call, so a value from an earlier call never lingers;
    // entries taking pointers set their slot after record returns.
    for (int i = 0; i < 6; ++i) probe.pointerArgs[i] = 0;
    // Each entry returns whatever the test placed in probe.result.
    return probe.result;
}

// address keeps only the low 32 bits, as args records it, while whole keeps the full value for
// pointerArgs; 0x100001000 becomes 0x1000 and 0x100001000.
uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint64_t whole(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {
// Each exported constant pointer lets a test find internal data by symbol name, and each is itself
// an absolute fix-up.
__attribute__((visibility("default"))) extern TestImageProbe* const testImageProbe;
TestImageProbe* const testImageProbe = &probe;
__attribute__((visibility("default"))) extern float* const testImageCpuLoad;
float* const testImageCpuLoad = &probe.cpuLoad;
__attribute__((visibility("default"))) extern unsigned char* const testImagePattern;
unsigned char* const testImagePattern = pattern;
__attribute__((visibility("default"))) extern unsigned char* const testImageZeroTail;
unsigned char* const testImageZeroTail = zeroTail;
__attribute__((visibility("default"))) extern int (*const* const testImageTable)();
int (*const* const testImageTable)() = table;
__attribute__((visibility("default"))) extern const char* const* const testImageGreeting;
const char* const* const testImageGreeting = &greeting;
}

namespace engine {

// Reason 0 is detach: it bumps the optional counter and sets an environment variable that stays
// visible after the image is gone, then returns 1.
int32_t EngineEntry(void* imageBase, uint32_t reason, void* reserved) {
    if (reason == 0) {
        if (probe.detachCounter != nullptr) ++*probe.detachCounter;
        setenv("PELLUMO_TEST_IMAGE_DETACHED", "1", 1);
        return 1;
    }
    ++probe.attachCalls;
    // volatile keeps pow from being folded at compile time, so the call really goes through the
    // libm import; power should be 1024.
    volatile double two = 2.0, exponent = 10.0;
    probe.power = pow(two, exponent);
    // The loader hands over the image's own base.
    if (imageBase != static_cast<const void*>(__ehdr_start) || reserved != nullptr) return 0;
    // attachResult 0 means the default success value 1; any other value is passed back unchanged.
    return probe.attachResult == 0 ? 1 : static_cast<int32_t>(probe.attachResult);
}

// GetCPU bypasses record, so it changes no call count.
float GetCPU() { return probe.cpuLoad; }
int32_t SetVolume(uint32_t v) { return static_cast<int32_t>(record(2, 1, v)); }
int32_t GetVolume() { return static_cast<int32_t>(record(3, 0)); }
int32_t MusicStop() { return static_cast<int32_t>(record(4, 0)); }
int32_t MusicPause() { return static_cast<int32_t>(record(5, 0)); }
int32_t MusicIsActive() { return static_cast<int32_t>(record(6, 0)); }
int32_t Init(int32_t device, uint32_t rate, uint32_t flags) {
    // A negative device is recorded as its unsigned bit pattern, -1 as 0xFFFFFFFF.
    return static_cast<int32_t>(record(7, 3, static_cast<uint32_t>(device), rate, flags));
}
void Free() { record(8, 0); }
uint32_t MusicSetSync(uint32_t t, uint32_t p, SyncProc c, uint32_t u) {
    // The callback appears truncated in args[2] and in full in pointerArgs[2].
    const uint32_t result = record(9, 4, t, p, address(reinterpret_cast<const void*>(c)), u);
    probe.pointerArgs[2] = whole(reinterpret_cast<const void*>(c));
    if (c != nullptr) {
        ++probe.callbackCalls;
        // A non-null callback is invoked at once with a fixed first value and the caller's p and
        // u.
        c(0xA0000001u, p, u);
    }
    return result;
}
int32_t MusicRemoveSync(uint32_t h) { return static_cast<int32_t>(record(10, 1, h)); }
int32_t MusicLoad(uint32_t memory, const void* source, uint32_t offset, uint32_t length, uint32_t flags) {
    probe.path[0] = '\0';
    // At most sizeof path - 1 bytes are copied and the last byte is not written; a null source
    // leaves path empty.
    if (source != nullptr) strncpy(probe.path, static_cast<const char*>(source), sizeof probe.path - 1);
    const int32_t result = static_cast<int32_t>(record(11, 5, memory, address(source), offset, length, flags));
    probe.pointerArgs[1] = whole(source);
    return result;
}
void MusicFree() { record(12, 0); }
const char* MusicGetName(uint32_t i) {
    record(13, 1, i);
    // Falls back to greeting when the test set no name.
    return probe.name != nullptr ? probe.name : greeting;
}
int32_t MusicGetLength(uint32_t kind) { return static_cast<int32_t>(record(14, 1, kind)); }
int32_t MusicPlay() { return static_cast<int32_t>(record(15, 0)); }
int32_t MusicPlayEX(uint32_t position, uint32_t flags, uint32_t reset) {
    return static_cast<int32_t>(record(16, 3, position, flags, reset));
}
int32_t MusicSetAmplify(uint32_t v) { return static_cast<int32_t>(record(17, 1, v)); }
int32_t MusicSetPanSeparation(uint32_t v) { return static_cast<int32_t>(record(18, 1, v)); }
int32_t MusicSetPositionScaler(uint32_t v) { return static_cast<int32_t>(record(19, 1, v)); }
int32_t MusicSetVolume(uint32_t s, uint32_t p) { return static_cast<int32_t>(record(20, 2, s, p)); }
int32_t MusicGetVolume(uint32_t s) { return static_cast<int32_t>(record(21, 1, s)); }
int32_t MusicGetPosition() { return static_cast<int32_t>(record(22, 0)); }
int32_t MusicSetPosition(uint32_t p) { return static_cast<int32_t>(record(23, 1, p)); }
int32_t MusicDecode(void* buffer, uint32_t length) {
    const int32_t result = static_cast<int32_t>(record(24, 2, address(buffer), length));
    probe.pointerArgs[0] = whole(buffer);
    // The fill with 0x5A happens after recording, so the test can see that length bytes of its
    // buffer were written.
    if (buffer != nullptr) memset(buffer, 0x5A, length);
    return result;
}
const char* GetDeviceName(int32_t d) {
    record(25, 1, static_cast<uint32_t>(d));
    return greeting;
}
int32_t GetVersion() {
    uint32_t sum = 0;
    for (auto f : table) sum += static_cast<uint32_t>(f());
    probe.tableSum = sum + static_cast<uint32_t>(strlen(greeting)) * 1000;
    return static_cast<int32_t>(record(26, 0));
}
int32_t GetErrorCode() { return static_cast<int32_t>(record(27, 0)); }

}  // namespace engine
