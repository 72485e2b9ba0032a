/*
 * Implements the mdlImageMod wrappers for tests: each one appends a formatted call string to
 * scripted::calls and returns the matching field of scripted::script, so results depend only on
 * what the test set since the last Reset. AnsiBuffer records nothing and copies text into one
 * reusable low-address mapping. ModuleBuffer records only the size and hands the bytes to
 * imageload::LowBufferPutModule.
 */
#include "host/tests/scripted_engine.h"

#include <sys/mman.h>

#include <cstring>

#include "imageload/lowbuffer.h"
#include "imageload/mdlImageMod.h"

namespace scripted {

Script script;
QStringList calls;

void Reset() {
    // Assigning a value-initialized Script restores every default declared in the header,
    // including the nonzero imageInit.
    script = Script{};
    calls.clear();
}

QStringList CallsTo(const QString& prefix) {
    QStringList out;
    for (const QString& call : calls) {
        if (call.startsWith(prefix)) out << call;
    }
    return out;
}

namespace {
// One mapping shared by every AnsiBuffer call, so each call overwrites the text an earlier
// returned address points at.
char* ansi = nullptr;
size_t ansiCapacity = 0;

void Record(const QString& call) { calls << call; }
}  // namespace

}  // namespace scripted

namespace mdlImageMod {
using scripted::Record;
using scripted::script;

uintptr_t ImageInit(uintptr_t base) {
    Record(QStringLiteral("ImageInit(%1)").arg(base));
    return script.imageInit;
}
void ImageFree() { Record(QStringLiteral("ImageFree()")); }
uint16_t Init(int32_t device, uint32_t rate, uint32_t flags) {
    Record(QStringLiteral("Init(%1,%2,%3)").arg(device).arg(rate).arg(flags));
    return script.init;
}
void Free() { Record(QStringLiteral("Free()")); }
int32_t SetVolume(uint32_t volume) {
    Record(QStringLiteral("SetVolume(%1)").arg(volume));
    return script.setVolume;
}
int16_t GetVolume() {
    Record(QStringLiteral("GetVolume()"));
    return script.getVolume;
}
uint16_t MusicLoad(uint32_t memory, uint32_t source, uint32_t offset, uint32_t length, uint32_t flags) {
    // source holds a 32-bit address of a C string, such as one returned by AnsiBuffer; a zero
    // source is logged as <null> instead of being read.
    const char* path = reinterpret_cast<const char*>(static_cast<uintptr_t>(source));
    Record(QStringLiteral("MusicLoad(%1,\"%2\",%3,%4,%5)")
               .arg(memory)
               .arg(path ? QString::fromLocal8Bit(path) : QStringLiteral("<null>"))
               .arg(offset)
               .arg(length)
               .arg(flags));
    return script.musicLoad;
}
void MusicFree() { Record(QStringLiteral("MusicFree()")); }
int32_t MusicGetLength(uint32_t kind) {
    Record(QStringLiteral("MusicGetLength(%1)").arg(kind));
    return script.musicGetLength;
}
int32_t MusicPlay() {
    Record(QStringLiteral("MusicPlay()"));
    return script.musicPlay;
}
int32_t MusicPlayEX(uint32_t position, uint32_t flags, uint32_t reset) {
    // flags is logged as signed, so 0xFFFFFFFF appears as -1.
    Record(QStringLiteral("MusicPlayEX(%1,%2,%3)").arg(position).arg(static_cast<int32_t>(flags)).arg(reset));
    return script.musicPlayEX;
}
int32_t MusicIsActive() {
    Record(QStringLiteral("MusicIsActive()"));
    return script.musicIsActive;
}
uint16_t MusicStop() {
    Record(QStringLiteral("MusicStop()"));
    return script.musicStop;
}
uint16_t MusicPause() {
    Record(QStringLiteral("MusicPause()"));
    return script.musicPause;
}
uint16_t MusicSetPosition(uint32_t position) {
    Record(QStringLiteral("MusicSetPosition(%1)").arg(position));
    return script.musicSetPosition;
}
int32_t MusicGetPosition() {
    Record(QStringLiteral("MusicGetPosition()"));
    return script.musicGetPosition;
}
float CpuLoad() {
    Record(QStringLiteral("CpuLoad()"));
    return script.cpuLoad;
}
uint32_t AnsiBuffer(std::string_view text) {
    using scripted::ansi;
    using scripted::ansiCapacity;
    // Remaps only when the text plus its terminator won't fit; capacity rounds up to whole
    // 4096-byte pages, e.g. 5000 chars need 5001 bytes, giving 8192.
    if (text.size() + 1 > ansiCapacity) {
        if (ansi) munmap(ansi, ansiCapacity);
        ansiCapacity = (text.size() + 1 + 4095) / 4096 * 4096;
        // MAP_32BIT requests an address within the low 2 GB so the pointer fits the uint32_t
        // return.
        void* m = mmap(nullptr, ansiCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        // The old mapping is already unmapped here, so both fields are cleared before returning 0.
        if (m == MAP_FAILED) {
            ansi = nullptr;
            ansiCapacity = 0;
            return 0;
        }
        ansi = static_cast<char*>(m);
    }
    std::memcpy(ansi, text.data(), text.size());
    ansi[text.size()] = '\0';
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ansi));
}

uint32_t ModuleBuffer(const uint8_t* data, size_t size) {
    Record(QStringLiteral("ModuleBuffer(%1)").arg(size));
    // The returned address comes from imageload, not from this file's mapping.
    return imageload::LowBufferPutModule(data, size);
}

}  // namespace mdlImageMod
