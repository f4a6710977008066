/*
 * Checks how threads get their names and how a fatal error reports them. Each named thread runs a
 * lambda that writes into the test's locals, and join() comes before the assertions, so the reads
 * cannot race with the writes. The death tests look at the message of a dying child process
 * instead.
 */
#include <quorvane_base/fatal.h>
#include <quorvane_base/thread.h>
#include <quorvane_test_support/matchers.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace base = quorvane_base;

namespace {

using quorvane::tests::IsOk;

std::string os_thread_name_of_caller()
{
    // comm is looked up by kernel thread id, so a call reads the name of the thread that makes it.
    // getline drops the newline that ends the file.
    std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(SpawnNamed, KeepsTheFullNameAndGivesTheOsItsFirstFifteenBytes)
{
    struct Case {
        const char* name;
        const char* os_name;
    };
    // One name below the 15-byte limit, one exactly on it, and one beyond it, where
    // "quorvane-dac-emulator-broadcaster" is cut to "quorvane-dac-em".
    static const Case cases[] = {
        { "short", "short" },
        { "fifteen-bytes-x", "fifteen-bytes-x" },
        { "quorvane-dac-emulator-broadcaster", "quorvane-dac-em" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen_name;
        std::string seen_os_name;
        auto thread = base::spawn_named(c.name, [&] {
            seen_name = base::current_thread_name();
            seen_os_name = os_thread_name_of_caller();
        });
        ASSERT_THAT(thread, IsOk());
        thread->join();
        EXPECT_EQ(seen_name, c.name);
        EXPECT_EQ(seen_os_name, c.os_name);
    }
}

TEST(SpawnNamed, LeavesOtherThreadsUnnamed)
{
    EXPECT_EQ(base::current_thread_name(), "");
    std::string seen = "unset";
    // Started without spawn_named, so it must see an empty name even after the earlier tests named
    // theirs.
    std::thread plain([&] { seen = base::current_thread_name(); });
    plain.join();
    EXPECT_EQ(seen, "");
}

TEST(SpawnNamed, MovesAMoveOnlyBodyIntoTheThread)
{
    auto value = std::make_unique<int>(9);
    int seen = 0;
    // The unique_ptr capture makes the lambda move-only: this would not compile if spawn_named
    // needed a copy.
    auto thread = base::spawn_named("owner", [&seen, value = std::move(value)] { seen = *value; });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(seen, 9);
}

TEST(FatalDeathTest, PrintsTheMessageWithTheFullThreadNameAndAborts)
{
    // The threadsafe style runs the test binary afresh for each death test, rather than continuing
    // in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto thread = base::spawn_named(
                "quorvane-dac-emulator-broadcaster", [] { base::fatal("failed to lock timer"); });
            if (thread)
                thread->join();
        },
        "thread 'quorvane-dac-emulator-broadcaster' stopped the program: failed to lock timer");
    EXPECT_DEATH(base::fatal("failed to interpret initial state"),
        "thread '<unnamed>' stopped the program: failed to interpret initial state");
}

}
