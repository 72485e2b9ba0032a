// Prints the engine version and the sound output devices by number.
#include <cstdio>

#include "engine/engine.h"

int main() {
    engine::EngineEntry(nullptr, 1, nullptr);
    std::printf("Pellumo engine version %d\n", engine::GetVersion());
    std::printf("Output devices:\n");
    for (int32_t device = -1;; ++device) {
        const char* name = engine::GetDeviceName(device);
        if (name == nullptr) {
            if (engine::GetErrorCode() == engine::ErrDevice) break;
            std::printf("%3d  (unavailable, error %d)\n", device, engine::GetErrorCode());
            continue;
        }
        std::printf("%3d  %s\n", device, name);
    }
    engine::EngineEntry(nullptr, 0, nullptr);
    return 0;
}
