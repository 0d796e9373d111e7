#pragma once

// The fixture the state store's tests share: a sandbox with the database path in it.

#include <SQLiteCpp/SQLiteCpp.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrun/core/state.hpp"
#include "support/sandbox.hpp"

namespace kestrun_test {

inline unsigned mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return 01000; // no such file: never a valid mode
    return info.st_mode & 0777;
}

class StateTest : public kestrun_test::SandboxTest {
protected:
    [[nodiscard]] std::filesystem::path db_path() const { return root() / "data/state.db"; }

    kestrun_core::AppState open_db()
    {
        auto state = kestrun_core::AppState::open_path(db_path());
        if (!state) {
            ADD_FAILURE() << state.error().display();
            std::abort();
        }
        return std::move(*state);
    }

    // A plain connection for writing rows the module itself never writes.
    [[nodiscard]] SQLite::Database raw() const { return SQLite::Database(db_path(), SQLite::OPEN_READWRITE); }
};

} // namespace kestrun_test
