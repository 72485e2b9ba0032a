// The command line of the programs: parsing it, and what happens when it asks for
// help or the version or holds a mistake.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>

namespace cli {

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
