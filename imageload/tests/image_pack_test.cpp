// The packer on small objects that break the image rules: each is refused with
// a message that names the cause, and nothing is written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct PackRun {
    int status;
    std::string output;
};

class Packer : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so after the assert the array holds the
        // name of the directory it created; a failed assert in SetUp stops the test before it
        // starts.
        char pattern[] = "/tmp/pellumo-pack-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Removes the three files pack can create, so that rmdir, which only removes an empty
        // directory, succeeds.
        for (const char* f : {"/entries.txt", "/out.h", "/out.cpp"}) std::remove((dir + f).c_str());
        rmdir(dir.c_str());
    }
    // Runs the packer on the prebuilt refused object named by object, with entries written to a
    // file first, and returns its exit code together with everything it printed.
    PackRun pack(const std::string& object, const std::string& entries, const std::string& allow) {
        // Stale outputs are deleted before each run so that wrote() reports only what this run
        // produced, since one test calls pack several times in the same directory.
        std::remove((dir + "/out.h").c_str());
        std::remove((dir + "/out.cpp").c_str());
        std::ofstream(dir + "/entries.txt") << entries;
        std::string command = std::string(IMAGEPACK) + " --input " + REFUSED_DIR + "/librefused_" + object +
                              ".so --entries " + dir + "/entries.txt --namespace t --header " + dir +
                              "/out.h --source " + dir + "/out.cpp";
        // An empty allow leaves --allow off entirely, so the packer's default list applies.
        if (!allow.empty()) command += " --allow " + allow;
        // Merges stderr into the pipe, so refusal messages can be searched in output.
        command += " 2>&1";
        // status stays -1 if popen fails.
        PackRun run{-1, ""};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return run;
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
        const int status = pclose(pipe);
        // A child killed by a signal also reports -1, so a crash never counts as success.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }
    bool wrote() {
        return access((dir + "/out.h").c_str(), F_OK) == 0 || access((dir + "/out.cpp").c_str(), F_OK) == 0;
    }

    std::string dir;
};

TEST_F(Packer, RefusesWhatTheImageCannotCarry) {
    struct Case {
        const char* object;
        const char* entries;
        const char* allow;
        const char* message;
    };
    // The two alsa rows differ only in allow: a list naming just libc and libm refuses the sound
    // library here, while the second test packs the same object with no --allow.
    const Case cases[] = {
        {"constructor", "f 0\n", "", "holds initialisers"},
        {"constructor", "f 0\n", "", ".init_array runs _GLOBAL__sub_I_constructor.cpp"},
        {"tls", "f 0\n", "", "thread-local variable 'calls'"},
        {"libstdcxx", "f 0\n", "", "comes from libstdc++.so.6, which is not an allowed library"},
        {"alsa", "f 0\n", "libc.so.6,libm.so.6", "comes from libasound.so.2, which is not an allowed library"},
        {"ifunc", "f 0\n", "", "relocation kind IRELATIVE"},
        {"entries", "probe::f 0\nprobe::h 1\n", "", "entry point probe::h is not exported"},
        {"entries", "probe::f 0\nprobe::g 3\n", "", "entry point probe::g takes 2 arguments, the gate pushes 3"},
    };
    for (const Case& c : cases) {
        const PackRun run = pack(c.object, c.entries, c.allow);
        EXPECT_NE(run.status, 0) << c.object << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.object << ": " << run.output;
        // Every refusal must end with the same closing line, whatever the first cause was.
        EXPECT_NE(run.output.find("the engine image was not packed"), std::string::npos) << c.object;
        EXPECT_FALSE(wrote()) << c.object;
    }
}

TEST_F(Packer, PacksWhatFollowsTheRules) {
    PackRun run = pack("entries", "probe::f 0\nprobe::g 2\n", "");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(wrote());
    run = pack("alsa", "f 0\n", "");
    EXPECT_EQ(run.status, 0) << run.output;
    std::ifstream source(dir + "/out.cpp");
    const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    // The generated source is searched for fixed literals only; the test does not parse the file.
    for (const char* name : {"\"IT\"", "\"RT1\"", "\"RT2\"", "3333"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
}

}  // namespace
