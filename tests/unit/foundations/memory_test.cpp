#include "foundations/memory.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundations/branch.h"

// Under the sanitizers a huge request must come back as null, as it does
// from the plain allocator, so that the program's own answer can be seen.
#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZORVIK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORVIK_TEST_TSAN 1
#endif
#endif
#ifdef ZORVIK_TEST_ASAN
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif
#ifdef ZORVIK_TEST_TSAN
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace zorvik {
namespace {

TEST(Memory, NewBlocksAreFilledAndCopiesExact) {
    auto* block = static_cast<unsigned char*>(safe_alloc(64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0xEE) << "byte " << i;
    std::memset(block, 'a', 64);
    block = static_cast<unsigned char*>(safe_realloc(block, 4096));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 'a') << "byte " << i << " lost in the move";
    safe_free(block);

    void* empty = safe_alloc(0);
    EXPECT_NE(empty, nullptr);  // no false "out of memory" for a zero-size request
    empty = safe_realloc(empty, 0);
    EXPECT_NE(empty, nullptr);
    safe_free(empty);
    safe_free(nullptr);

    char* copy = safe_strdup("text to copy");
    EXPECT_STREQ(copy, "text to copy");
    safe_free(copy);
    char* none = safe_strdup("");
    EXPECT_STREQ(none, "");
    safe_free(none);
}

TEST(Memory, ExhaustionIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t huge = SIZE_MAX / 2;
    const std::string size = std::to_string(static_cast<unsigned long>(huge));
    EXPECT_EXIT(
        safe_alloc(huge), ::testing::ExitedWithCode(1),
        ::testing::HasSubstr("Not enough memory (failed to allocate " + size + " byte(s))"));
    EXPECT_EXIT(
        {
            void* block = safe_alloc(16);
            safe_realloc(block, huge);
        },
        ::testing::ExitedWithCode(1),
        ::testing::ContainsRegex("Not enough memory \\(failed to realloc 0x[0-9a-f]+ to " + size +
                                 " byte\\(s\\)\\)"));
}

// A container that cannot grow where nothing smaller than the process can
// give up: the fatal message and status 1, on the main thread and on a
// thread of its own, never the abort of an uncaught exception.
void grow_beyond_memory(void*) {
    throw std::bad_alloc();
}

TEST(Memory, UncaughtBadAllocEndsTheProcessTheFatalWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal_on_bad_alloc([] {
                    grow_beyond_memory(nullptr);
                    return 0;
                }),
                ::testing::ExitedWithCode(1), ::testing::HasSubstr("Not enough memory ("));
    EXPECT_EXIT(
        {
            if (branch(grow_beyond_memory, nullptr) < 0) std::_Exit(3);
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr("Not enough memory ("));
}

}  // namespace
}  // namespace zorvik
