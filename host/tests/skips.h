// The Qt test programs report skips as the GoogleTest ones do (tests/test_main.cpp):
// a program in which a test skipped prints a line per reason and exits with 77,
// which ctest reports as skipped; a failure still exits with the failure count.
#pragma once
#include <QTest>
#include <cstdio>
#include <map>
#include <string>

// Skips the test for `reason` and remembers why.
#define PELLUMO_QSKIP(reason)              \
    do {                                   \
        pellumoSkipReasons()[reason] += 1; \
        QSKIP(reason);                     \
    } while (0)

// QTEST_MAIN with the skip report.
#define PELLUMO_QTEST_MAIN(TestObject)                                     \
    int main(int argc, char* argv[]) {                                     \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>(); \
        QTEST_MAIN_SETUP()                                                 \
        TestObject tc;                                                     \
        QTEST_SET_MAIN_SOURCE_PATH                                         \
        return pellumoSkipStatus(QTest::qExec(&tc, argc, argv), argv[0]);  \
    }

inline std::map<std::string, int>& pellumoSkipReasons() {
    static std::map<std::string, int> reasons;
    return reasons;
}

inline int pellumoSkipStatus(int failed, const char* argv0) {
    if (failed != 0 || pellumoSkipReasons().empty()) return failed;
    std::string program = argv0;
    program = program.substr(program.rfind('/') + 1);
    for (const auto& [reason, count] : pellumoSkipReasons())
        std::printf("SKIPPED %d %s: %s\n", count, program.c_str(), reason.c_str());
    std::fflush(stdout);
    return 77;
}
