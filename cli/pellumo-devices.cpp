// pellumo-devices: prints the engine version and the sound output devices by number.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "engine/engine.h"

int main(int argc, char** argv) {
    CLI::App app{
        "Lists the sound output devices the Pellumo engine can play on, by number\n"
        "(-1 is the system's default device).",
        "pellumo-devices"};
    app.set_version_flag("--version", std::string("pellumo-devices " PELLUMO_VERSION));
    if (const std::optional<int> status = cli::ParseArguments(app, argc, argv, "pellumo-devices")) return *status;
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
