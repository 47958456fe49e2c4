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

}  // namespace
}  // namespace zorvik::platform
