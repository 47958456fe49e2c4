// The test binary's entry: Windows Sockets started for the whole run, and
// child modes: "--echo-args" prints the words it was given, one per line,
// so that the tests see how a command line reaches a child; the others are
// the children of the process tests (win_test_util.h).
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "win_test_util.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--echo-args") == 0) {
        _setmode(_fileno(stdout), _O_BINARY);  // "\n" as it is
        for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--exit-code") == 0) {
        return argc > 2 ? std::atoi(argv[2]) : 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--sleep") == 0) {
        Sleep(60000);
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--pid-sleep") == 0) {
        return zorvik::wintest::pid_sleep_child(argv[2]);
    }
    if (argc > 1 && std::strcmp(argv[1], "--end-waited") == 0 && argc > 2) {
        return zorvik::wintest::end_waited_child(argv[2]);
    }
    if (argc > 3 && std::strcmp(argv[1], "--control-code") == 0) {
        return zorvik::wintest::control_code_child(std::atoi(argv[2]), argv[3]);
    }
    if (argc > 1 && std::strcmp(argv[1], "--control-state") == 0) {
        return zorvik::wintest::control_state_child();
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::fprintf(stderr, "WSAStartup failed\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    WSACleanup();
    return rc;
}
