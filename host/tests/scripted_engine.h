// A scripted stand-in for the engine backend (mdlImageMod.h) for window tests:
// every wrapper records its call with its arguments and returns what the script
// says, so a test can set each result and read back what the window called.
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>

namespace scripted {

struct Script {
    uintptr_t imageInit = 0x10000;  // ImageInit result (0 = failure)
    uint16_t init = 1;
    int16_t getVolume = 100;
    uint16_t musicLoad = 1;
    int32_t musicGetLength = 4;
    int32_t musicPlay = 1;
    uint16_t musicPause = 1;
    uint16_t musicStop = 1;
    int32_t musicPlayEX = 1;
    int32_t musicIsActive = 0;
    int32_t musicGetPosition = 0;
    uint16_t musicSetPosition = 1;
    int32_t setVolume = 1;
    float cpuLoad = 0.0f;
};

extern Script script;
// Calls in order, e.g. "Init(-1,44100,0)", "MusicLoad(0,\"/x.mod\",0,0,518)".
extern QStringList calls;

// Back to the default script and an empty call list.
void Reset();
// The calls whose text starts with `prefix`.
QStringList CallsTo(const QString& prefix);

}  // namespace scripted
