// The command line of the programs: parsing it, and what happens when it asks for
// help or the version or holds a mistake.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "engine/engine.h"

namespace cli {

// The resamplers --interpolation names, with the play-flag bits that choose each.
struct Interpolation {
    const char* name;
    uint32_t flags;
};
inline constexpr Interpolation Interpolations[] = {
    {"none", engine::MusicNoInterpolation}, {"linear", 0}, {"cubic", engine::MusicCubic}, {"sinc", engine::MusicSinc}};
inline constexpr uint32_t InterpolationFlags = engine::MusicNoInterpolation | engine::MusicCubic | engine::MusicSinc;
inline constexpr const char* DefaultInterpolation = "sinc";

// Adds --interpolation, which stores the resampler's name in `name`.
inline CLI::Option* AddInterpolationOption(CLI::App& app, std::string& name, const std::string& help) {
    return app.add_option("--interpolation", name, help)
        ->type_name("NAME")
        ->check(CLI::IsMember({"none", "linear", "cubic", "sinc"}));
}

// `flags` with its resampler bits replaced by those of the resampler `name`.
inline uint32_t WithInterpolation(uint32_t flags, const std::string& name) {
    for (const Interpolation& i : Interpolations)
        if (name == i.name) return (flags & ~InterpolationFlags) | i.flags;
    return flags;
}

// The resampler a play-flag word chooses, as the engine reads it.
inline const char* InterpolationName(uint32_t flags) {
    if (flags & engine::MusicNoInterpolation) return "none";
    if (flags & engine::MusicSinc) return "sinc";
    if (flags & engine::MusicCubic) return "cubic";
    return "linear";
}

// Parses the command line into `app`'s options. Returns nothing when the program
// goes on; else the status it exits with: 0 once help or the version is printed,
// 1 after a message naming the mistake and pointing to --help.
inline std::optional<int> ParseArguments(CLI::App& app, int argc, char** argv, const char* program) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\nRun %s --help for the options.\n", program, e.what(), program);
        return 1;
    }
    return std::nullopt;
}

}  // namespace cli
