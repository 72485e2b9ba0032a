// What the test image records about the calls it receives, at an RVA the test
// finds through the package's header.
#pragma once
#include <cstdint>

struct TestImageProbe {
    uint32_t calls;      // entry calls received
    uint32_t lastEntry;  // gate index of the last entry called
    uint32_t argCount;
    uint32_t args[6];  // the last call's arguments, in the entry's order
    uint32_t result;   // what the next entry call returns
    uint32_t attachCalls;
    uint32_t attachResult;    // what the attach entry returns (0 = 1)
    uint64_t* detachCounter;  // host counter the detach entry increments
    char path[256];           // the string MusicLoad's source pointed at
    double power;             // pow(2, 10), computed through libm at attach
    uint32_t tableSum;        // GetVersion: sum over a table of function pointers
    float cpuLoad;
    uint64_t pointerArgs[6];  // the last call's pointer arguments, whole, in the entry's order
    const char* name;         // what MusicGetName returns (the image's greeting when null)
    uint32_t callbackCalls;   // MusicSetSync calls its callback at once with (handle, data, user)
};
