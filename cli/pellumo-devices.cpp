// pellumo-devices: prints the engine version and the sound output devices that open,
// by number, then the entries of the sound library's list that cannot be used here
// and why.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/common.h"
#include "engine/engine.h"

namespace {

// Whether `name` is one of `names`.
bool oneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// Why the device `name` did not open with the engine's error `code`, in words a
// user can act on. The sound library's plug-ins are named for what they are; a
// plug-in that only converts or filters needs a sound card to play through.
std::string whyNot(const std::string& name, int32_t code) {
    const bool missing = code == engine::ErrDriver;
    if (name == "jack") return "no JACK sound server is running";
    if (name == "oss") return "no OSS sound device (/dev/dsp) on this system";
    const bool unreachable = missing || code == -ECONNREFUSED;
    if (name == "pulse" && unreachable) return "no PulseAudio sound server is running";
    if (name == "pipewire" && unreachable) return "no PipeWire sound server is running";
    if (name == "default" && unreachable) return "neither a sound server nor a sound card stands behind it";
    if (oneOf(name, {"lavrate", "lavcrate", "samplerate", "speexrate"}) && missing)
        return "a sample-rate converter, and there is no sound card for it to play on";
    if (oneOf(name, {"speex", "upmix", "vdownmix"}) && missing)
        return "a sound filter, and there is no sound card for it to play on";
    if (missing) return "busy, or what it plays through (a sound card or server) is missing";
    if (code == engine::ErrFormat) return "it cannot play 16-bit stereo at 44100 Hz";
    if (code == -ECONNREFUSED) return "its sound server refuses the connection";
    if (code == -EACCES || code == -EPERM) return "no permission to use it";
    if (code < 0) return std::string("the sound library reports: ") + std::strerror(-code);
    return cli::ErrorWords(code);
}

// Opens and closes the device as a player would; 0 when it opens, else the
// engine's error. The sound library and the servers it talks to print their own
// messages on standard error while they try: those are kept from the user, who
// gets ours instead. No sound server is started for the try.
int32_t tryDevice(int32_t device) {
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, 2);
    const int32_t result = engine::Init(device, 44100, 0) ? 0 : engine::GetErrorCode();
    if (result == 0) engine::Free();
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
    if (null >= 0) close(null);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Lists the sound output devices the Pellumo engine can play on, by number\n"
        "(-1 is the system's default device), and the entries of the sound library's\n"
        "list that cannot be used here, with the reason.",
        "pellumo-devices"};
    app.set_version_flag("--version", std::string("pellumo-devices " PELLUMO_VERSION));
    if (const std::optional<int> status = cli::ParseArguments(app, argc, argv, "pellumo-devices")) return *status;
    setenv("JACK_NO_START_SERVER", "1", 1);
    engine::EngineEntry(nullptr, 1, nullptr);
    std::printf("Pellumo engine version %d\n", engine::GetVersion());
    std::printf("Output devices:\n");
    std::vector<std::pair<std::string, std::string>> refused;
    for (int32_t device = -1;; ++device) {
        const char* name = engine::GetDeviceName(device);
        if (name == nullptr) {
            if (engine::GetErrorCode() == engine::ErrDevice) break;
            refused.emplace_back("#" + std::to_string(device), cli::ErrorWords(engine::GetErrorCode()));
            continue;
        }
        const std::string kept = name;  // the next engine call reuses the name's buffer
        const int32_t error = tryDevice(device);
        if (error == 0) {
            std::printf("%3d  %s\n", device, kept.c_str());
        } else {
            refused.emplace_back(kept, whyNot(kept, error));
        }
    }
    engine::EngineEntry(nullptr, 0, nullptr);
    if (!refused.empty()) {
        size_t width = 0;
        for (const auto& entry : refused) width = std::max(width, entry.first.size());
        std::printf("Not usable here:\n");
        for (const auto& [name, why] : refused)
            std::printf("  %-*s  %s\n", static_cast<int>(width), name.c_str(), why.c_str());
    }
    std::fflush(stdout);
    return 0;
}
