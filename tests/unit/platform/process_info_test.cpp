#include "platform/process_info.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace zorvik::platform {
namespace {

TEST(ProcessInfo, IdsMatchTheKernelsView) {
    std::ifstream stat("/proc/self/stat");
    unsigned pid_from_proc = 0;
    stat >> pid_from_proc;
    EXPECT_EQ(current_pid(), pid_from_proc);

    // gtest runs tests on the main thread, whose id is the process id.
    EXPECT_EQ(current_thread_id(), static_cast<long>(current_pid()));
    long other = 0;
    std::thread([&] { other = current_thread_id(); }).join();
    EXPECT_GT(other, 0);
    EXPECT_NE(other, current_thread_id());
}

TEST(ProcessInfo, ProcessAliveTellsLiveFromGone) {
    EXPECT_TRUE(process_alive(current_pid()));
    EXPECT_TRUE(process_alive(1));  // init runs under another user, or ours
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(0xFFFFFFFFu));
    // The kernel hands out pids below pid_max only.
    std::ifstream max_file("/proc/sys/kernel/pid_max");
    unsigned pid_max = 0;
    max_file >> pid_max;
    ASSERT_GT(pid_max, 1u);
    EXPECT_FALSE(process_alive(pid_max));
}

}  // namespace
}  // namespace zorvik::platform
