// pellumo-devices as a user runs it: the devices it lists by number all open, each
// once, and every entry that cannot be used is named with the reason in the
// program's own words, without the sound library's messages.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

std::string tool() {
    const char* s = std::getenv("PELLUMO_DEVICES");
    return s ? s : "pellumo-devices";
}

struct Result {
    int status = -1;
    std::string out, err;
};

Result runDevices() {
    // mkstemp creates the file so its name is taken; it is closed at once because only the shell's
    // "2>" redirection writes into it.
    char errPath[] = "/tmp/pellumo-devices-err-XXXXXX";
    close(mkstemp(errPath));
    Result r;
    // Standard error goes to the file and standard output comes through the pipe, so the two never
    // mix.
    FILE* p = popen(("'" + tool() + "' 2>" + errPath).c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int status = pclose(p);
        // When the program was ended by a signal rather than exiting, status stays -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::ifstream f(errPath);
    // This is read only after pclose has waited for the program, so all of its error output is
    // there.
    r.err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::remove(errPath);
    return r;
}

TEST(DevicesTool, ListsTheDevicesThatOpenAndSaysWhyTheOthersDoNot) {
    if (access(tool().c_str(), X_OK) != 0) GTEST_SKIP() << "no pellumo-devices at " << tool();
    const Result r = runDevices();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the sound library's own messages come through";
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    // rfind with position 0 returns 0 only when the line starts with the prefix.
    EXPECT_EQ(line.rfind("Pellumo engine version ", 0), 0u) << line;
    std::getline(lines, line);
    ASSERT_EQ(line, "Output devices:");

    // " N  name" for each device that opens, then the others as "  name  reason".
    std::vector<std::pair<int32_t, std::string>> listed;
    std::vector<std::string> refused;
    // Lines before the "Not usable here:" heading are numbered devices; every line after it is a
    // refused entry.
    bool inRefused = false;
    while (std::getline(lines, line)) {
        if (line == "Not usable here:") {
            inRefused = true;
            continue;
        }
        if (!inRefused) {
            int32_t number = 0;
            char name[64] = {};
            // %63s stops at the first blank and fits name[64], so only the name's first word is
            // kept.
            ASSERT_EQ(std::sscanf(line.c_str(), "%d  %63s", &number, name), 2) << line;
            listed.emplace_back(number, name);
        } else {
            ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
            refused.push_back(line);
        }
    }
    // One set serves both lists, so a name that is listed and also refused fails at the insert
    // below.
    std::set<std::string> names;
    for (const auto& [number, name] : listed) EXPECT_TRUE(names.insert(name).second) << name << " listed twice";
    for (const std::string& entry : refused) {
        std::istringstream words(entry);
        std::string name, reason;
        words >> name;
        // The reason is everything after the first word, leading spaces included.
        std::getline(words, reason);
        EXPECT_TRUE(names.insert(name).second) << name << " both listed and refused, or refused twice";
        EXPECT_GE(reason.size(), 10u) << entry;
        // "rror" matches both "Error" and "error".
        for (const char* theirs : {"ALSA", "snd_", "rror", "No such file"})
            EXPECT_EQ(reason.find(theirs), std::string::npos) << entry;
    }

    // Every device listed by number plays.
    engine::EngineEntry(nullptr, 1, nullptr);
    for (const auto& [number, name] : listed) {
        SCOPED_TRACE(name);
        EXPECT_STREQ(engine::GetDeviceName(number), name.c_str());
        // Each device is freed before the next Init, so every one is opened on its own.
        EXPECT_EQ(engine::Init(number, 44100, 0), 1) << "error " << engine::GetErrorCode();
        engine::Free();
    }
    engine::EngineEntry(nullptr, 0, nullptr);
}

}  // namespace
