#include "mirror/account_lock.hpp"

#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.hpp"

namespace {

using kestrun_cloud_syncd::mirror::AccountLock;

constexpr const char* kAccount = "conta-1";

class AccountLockTest : public kestrun_test::SandboxTest {
protected:
    [[nodiscard]] std::filesystem::path folder() const { return root() / "state"; }

    // Whether the next holder is told that one before it ended holding the lock.
    [[nodiscard]] bool next_holder_warned() const
    {
        const auto held = AccountLock::acquire(folder(), kAccount, std::chrono::milliseconds(0));
        EXPECT_TRUE(held && *held);
        return held && *held && (*held)->earlier_holder_ended_holding();
    }

    // A holder in a process of its own that ends without letting go, as a killed instance does.
    void hold_and_die() const
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto held = AccountLock::acquire(folder(), kAccount, std::chrono::milliseconds(0));
            const bool got = held && *held;
            // No destructors: the process ends as if killed.
            ::_exit(got ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

// Only a holder that let go leaves the lock marked as such: a new lock file, one of an earlier version
// (empty) or one with other bytes, and one whose holder died holding it, all warn the next holder.
TEST_F(AccountLockTest, TheNextHolderLearnsWhetherTheOneBeforeEndedHoldingIt)
{
    enum class Before { Nobody, LetGo, DiedHolding };
    struct Row {
        const char* name;
        const char* contents; // null: no file
        Before before;
        bool warned;
    };
    static constexpr std::array kRows {
        Row { "no file yet", nullptr, Before::Nobody, true },
        Row { "an earlier version's empty file", "", Before::Nobody, true },
        Row { "other bytes", "releasedX\n", Before::Nobody, true },
        Row { "a holder that let go", nullptr, Before::LetGo, false },
        Row { "a holder that died holding it", nullptr, Before::DiedHolding, true },
    };
    const std::filesystem::path file = AccountLock::file_for(folder(), kAccount);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(folder());
        if (row.contents != nullptr) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::trunc) << row.contents;
        }
        if (row.before == Before::LetGo)
            static_cast<void>(next_holder_warned());
        if (row.before == Before::DiedHolding)
            hold_and_die();
        EXPECT_EQ(next_holder_warned(), row.warned);
        // That holder let go: the one after it is not warned, until a holder dies holding it again.
        EXPECT_FALSE(next_holder_warned());
        hold_and_die();
        EXPECT_TRUE(next_holder_warned());
    }
}

} // namespace
