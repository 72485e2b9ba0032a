// The main of the GoogleTest programs. It runs the tests as GoogleTest's own main
// does and then tells a skip from a pass: a program in which some test skipped (no
// sound server, no public modules, limits this machine cannot raise) prints a line
// per reason and exits with 77, which ctest reports as skipped (SKIP_RETURN_CODE):
//   SKIPPED 3 frame_test: no sound server behind ALSA's default device; ...
// scripts/setup-and-test gathers those lines. A failure exits with 1 whatever
// else skipped, so that no skip can hide it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class SkipReasons : public ::testing::EmptyTestEventListener {
  public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.skipped()) return;
        std::string reason = result.message();
        for (char& c : reason)
            if (c == '\n') c = ' ';
        if (reason.empty()) reason = "no reason given";
        reasons[reason] += 1;
    }
    std::map<std::string, int> reasons;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto* skips = new SkipReasons;  // the listeners own it
    ::testing::UnitTest::GetInstance()->listeners().Append(skips);
    if (RUN_ALL_TESTS() != 0) return 1;
    if (::testing::UnitTest::GetInstance()->skipped_test_count() == 0) return 0;
    std::string program = argv[0];
    program = program.substr(program.rfind('/') + 1);
    for (const auto& [reason, count] : skips->reasons)
        std::printf("SKIPPED %d %s: %s\n", count, program.c_str(), reason.c_str());
    std::fflush(stdout);
    return 77;
}
