#include "kestrun/rclone/error.hpp"

#include <array>
#include <gtest/gtest.h>

#include "kestrun/rclone/rules.hpp"

using kestrun_rclone::RcloneError;

TEST(RcloneErrorTest, DisplayShortFormAndCauses)
{
    struct Row {
        const char* name;
        RcloneError error;
        const char* display;
        const char* debug;
        bool has_cause;
    };
    const std::array rows {
        Row { "not found", RcloneError::not_found("/opt/rclone"), "rclone não encontrado: /opt/rclone",
            "NotFound(\"/opt/rclone\")", false },
        Row { "io", RcloneError::io(std::error_code(ENOENT, std::system_category())),
            "falha ao executar rclone: No such file or directory", "Io(\"No such file or directory\")",
            true },
        Row { "command", RcloneError::command("x"), "rclone retornou erro: x", "Command(\"x\")", false },
        Row { "command with empty text", RcloneError::command(""), "rclone retornou erro: ", "Command(\"\")",
            false },
        Row { "rc", RcloneError::rc("bad"), "API RC: bad", "Rc(\"bad\")", false },
        Row { "http", RcloneError::http("timeout"), "HTTP RC: timeout", "Http(\"timeout\")", true },
        Row { "message", RcloneError::message("só isto"), "só isto", "Message(\"só isto\")", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(row.error.debug(), row.debug);
        const kestrun_core::Error chained = row.error;
        EXPECT_EQ(chained.message(), row.display);
        EXPECT_EQ(chained.causes().size(), row.has_cause ? 1U : 0U);
        if (row.has_cause) {
            EXPECT_EQ(chained.causes().front(), row.error.detail());
        }
    }
}

TEST(RcloneErrorTest, SoftOneDriveMarkersAreCaseSensitiveSubstrings)
{
    struct Row {
        const char* text;
        bool soft;
    };
    static const std::array rows {
        Row { "ERROR : x: invalidResourceId", true },
        Row { "ObjectHandle is Invalid", true },
        Row { "pasta Cofre Pessoal", true },
        Row { "inside Personal Vault/", true },
        Row { "activityLimitReached: slow down", true },
        Row { "error: accessDenied", true },
        Row { "rclone excedeu 120s", true },
        Row { "ERROR : : error listing: directory not found", true },
        Row { "error: AccessDenied", false },
        Row { "personal vault", false },
        Row { "ERROR : x: quota exceeded", false },
        Row { "", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(kestrun_rclone::is_soft_onedrive_error(row.text), row.soft);
    }
}

TEST(RcloneErrorTest, GuardListsInTheirOrder)
{
    const std::vector<std::string> transfer { "--retries", "1", "--low-level-retries", "2", "--contimeout",
        "30s", "--timeout", "5m", "--disable", "ListR", "--tpslimit", "8", "--tpslimit-burst", "4" };
    const std::vector<std::string> listing { "--retries", "1", "--low-level-retries", "2", "--contimeout",
        "30s", "--timeout", "2m", "--disable", "ListR" };
    EXPECT_EQ(kestrun_rclone::hang_guard_args(), transfer);
    EXPECT_EQ(kestrun_rclone::list_hang_guard_args(), listing);
}
