/*
 * Checks that a thread's tag equals the low 16 bits of its platform thread id, on the test's own
 * thread and on four others.
 */
#include "foundations/thread_tag.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_info.h"

namespace zorvik {
namespace {

TEST(ThreadTag, IsTheLow16BitsOfTheKernelId) {
    EXPECT_EQ(thread_tag(), static_cast<unsigned>(platform::current_thread_id()) & 0xFFFFu);
    std::vector<unsigned> tags(4);
    std::vector<long> ids(4);
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        pool.emplace_back([&, i] {
            tags[i] = thread_tag();
            ids[i] = platform::current_thread_id();
        });
    }
    // The joins make the slots written by the workers visible here; without them the reads below
    // would race.
    for (auto& t : pool) t.join();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i], static_cast<unsigned>(ids[i]) & 0xFFFFu);
        EXPECT_NE(ids[i], platform::current_thread_id());
    }
}

}  // namespace
}  // namespace zorvik
