// Clock, threads and events, random bytes, DES, the console codes and the
// daemon's helpers of the Windows platform layer.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>

#include "net/ntlm.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/daemon.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/process_info.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "win_test_util.h"

namespace zorvik::platform {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

TEST(WinClock, WallClockAndBrokenDownTimes) {
    const std::int64_t now = wall_seconds();
    const std::int64_t crt = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(now > crt ? now - crt : crt - now, 2);
    std::int64_t sec = 0, usec = -1;
    wall_micro(sec, usec);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);

    std::tm tm{};
    ASSERT_TRUE(utc_tm(951782400 + 3661, tm));  // 2000-02-29 01:01:01 UTC, a Tuesday
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 1);
    EXPECT_EQ(tm.tm_min, 1);
    EXPECT_EQ(tm.tm_sec, 1);
    EXPECT_EQ(tm.tm_wday, 2);
    EXPECT_EQ(tm.tm_yday, 59);

    // Local time is UTC moved by the zone's offset at that moment.
    std::tm local{}, shifted{};
    ASSERT_TRUE(local_tm(1700000000, local));
    ASSERT_TRUE(utc_tm(1700000000 + local_offset_seconds(1700000000), shifted));
    EXPECT_EQ(local.tm_hour, shifted.tm_hour);
    EXPECT_EQ(local.tm_mday, shifted.tm_mday);
    EXPECT_EQ(local.tm_min, shifted.tm_min);

    const std::int64_t a = monotonic_ms();
    sleep_ms(20);
    EXPECT_GE(monotonic_ms(), a);
}

TEST(WinThread, DetachedThreadReportsItsIdAndEventsWake) {
    auto_event started, done;
    std::atomic<long> seen{0};
    int error = 0;
    const long id = start_detached_thread(
        [&] {
            seen.store(current_thread_id());
            started.set();
            EXPECT_EQ(done.wait_ms(30000), 0);
        },
        session_stack_size, error);
    ASSERT_GT(id, 0) << error;
    ASSERT_EQ(started.wait_seconds(30), 0);
    EXPECT_EQ(seen.load(), id);
    done.set();

    auto_event e;
    EXPECT_EQ(e.wait_ms(0), -1);
    EXPECT_EQ(e.wait_ms(20), -1);
    e.set();
    e.set();  // two sets before a wait count as one
    EXPECT_EQ(e.wait_ms(0), 0);
    EXPECT_EQ(e.wait_ms(0), -1);
    EXPECT_EQ(current_pid(), GetCurrentProcessId());
    EXPECT_TRUE(process_alive(current_pid()));
    EXPECT_FALSE(process_alive(0));
}

TEST(WinRandom, FillsTheBuffer) {
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(random_bytes(a, sizeof a), 0);
    ASSERT_EQ(random_bytes(b, sizeof b), 0);
    EXPECT_NE(hex(a, sizeof a), hex(b, sizeof b));
}

// DES from the system's cryptography API: the classic FIPS example block,
// then a published NTLM version 1 response built on it.
TEST(WinCrypto, DesBlockAndNtlmResponses) {
    const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const unsigned char plain[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
    unsigned char out[8];
    ASSERT_EQ(des_encrypt_block(key, plain, out), 0);
    EXPECT_EQ(hex(out, 8), "3fa40e8a984d4815");

    const unsigned char challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // The NTLM responses that rest on it (the longer table runs on Linux).
    unsigned char lm[24], nt[24];
    ntlm_responses("Password", challenge, lm, nt);
    EXPECT_EQ(hex(lm, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(hex(nt, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    unsigned char wiped[4] = {1, 2, 3, 4};
    wipe_memory(wiped, sizeof wiped);
    EXPECT_EQ(hex(wiped, 4), "00000000");
}

// The console's control types are the codes the start-up's handler takes.
TEST(WinSignals, ConsoleControlTypesAreTheControlCodes) {
    const struct {
        int type;
        int code;
    } cases[] = {
        {CTRL_C_EVENT, control_interrupt},
        {CTRL_BREAK_EVENT, control_break},
        {CTRL_CLOSE_EVENT, control_close},
        {CTRL_LOGOFF_EVENT, control_logoff},
        {CTRL_SHUTDOWN_EVENT, control_shutdown},
        {3, -1},
        {4, -1},
        {7, -1},
        // The reload code is the hang-up signal's: no console event has it.
        {control_reload, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(control_code_of_signal(c.type), c.code);
    }
    EXPECT_NE(control_close, control_reload);
    EXPECT_EQ(ignore_broken_pipe(), 0);
    EXPECT_EQ(block_control_signals(), 0);
}

// The wake-up of the server manager's wait: readable once woken, from any
// thread, until drained; one descriptor for the life of the process.
TEST(WinDaemon, PollWakeupWakesAWaitUntilDrained) {
    static poll_wakeup wakeup;  // lives as long as the process, as the core's
    const int fd = wakeup.fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(wakeup.fd(), fd);
    EXPECT_TRUE(is_socket(fd));
    int err = 0;
    EXPECT_EQ(wait_readable(fd, 0, err), 0);
    wakeup.wake();
    wakeup.wake();
    EXPECT_EQ(wait_readable(fd, 5000, err), 1);
    wakeup.drain();
    EXPECT_EQ(wait_readable(fd, 0, err), 0) << "every wake-up is taken at once";

    // Static: a thread that outlives a failed check touches nothing freed.
    static auto_event waiting;
    static std::atomic<int> result{-1};
    const long id = start_detached_thread(
        [&] {
            int e = 0;
            waiting.set();
            result = wait_readable(fd, 60000, e);
            waiting.set();
        },
        0, err);
    ASSERT_GT(id, 0) << err;
    ASSERT_EQ(waiting.wait_seconds(30), 0);
    wakeup.wake();
    ASSERT_EQ(waiting.wait_seconds(30), 0);
    EXPECT_EQ(result.load(), 1);
    wakeup.drain();
}

TEST(WinDaemon, UserDirectoryChecksAndNoServiceManagerNotice) {
    EXPECT_FALSE(effective_user_name().empty());
    EXPECT_NE(effective_user_name(), "?");
    wintest::win_scratch d;
    EXPECT_EQ(check_writable_directory(d.root()), 0);
    EXPECT_EQ(check_writable_directory(d.root() + "\\"), 0);
    const int missing = check_writable_directory(d.path("missing"));
    EXPECT_TRUE(is_not_found_error(missing)) << "got " << missing;
    const int file = check_writable_directory(d.write("file", "x"));
    EXPECT_TRUE(is_not_dir_error(file)) << "got " << file;
    // The probe leaves nothing behind.
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(d.path("*").c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int entries = 0;
    do {
        if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..") ++entries;
    } while (FindNextFileA(h, &found));
    FindClose(h);
    EXPECT_EQ(entries, 1);

    adopt_notify_socket();
    EXPECT_EQ(notify_service_manager("READY=1"), -1);
}

}  // namespace
}  // namespace zorvik::platform
