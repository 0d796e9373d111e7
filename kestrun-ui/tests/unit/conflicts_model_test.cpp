/*
 * Checks the text and state rules behind the conflicts page without building a widget. Conflict
 * records are made by hand and turned into card views, whose titles, times and per-side details
 * are compared with the exact Portuguese wording. Tests that depend on local time set the process
 * time zone for their own duration. The last two tests cover the guards that keep page jobs from
 * overlapping: one for refreshes, one for resolutions by conflict id.
 */
#include <array>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

#include "pages/conflicts_model.hpp"
#include "pages/in_flight.hpp"

namespace conflicts = kestrun_cloud_sync::pages::conflicts;
using kestrun_core::ConflictDto;

namespace {

// Leaves the fields of both sides at their defaults, so a test fills in only what it checks and
// the bare record can stand for missing side information.
ConflictDto conflict(std::int64_t id, std::string label, std::string path)
{
    ConflictDto dto;
    dto.id = id;
    dto.account_id = "a1";
    dto.account_label = std::move(label);
    dto.relative_path = std::move(path);
    dto.created_at = "2026-12-14T17:23:53+00:00";
    return dto;
}

// The local time zone for one test.
class LocalZone {
public:
    // The old value is copied before setenv, since the pointer from getenv may not survive the
    // change. tzset makes the C library take up the new zone. TZ belongs to the whole process, so
    // two of these must not overlap on different threads.
    explicit LocalZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A copy would restore TZ a second time when destroyed, possibly while another test relies on
    // its own zone.
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;
    ~LocalZone()
    {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty means TZ was not set at all, which the destructor restores with unsetenv; an empty
    // string would be a different setting.
    std::optional<std::string> old_;
};

} // namespace

TEST(ConflictCard, TitleAndSubtitleComeFromThePath)
{
    struct Row {
        std::string_view name;
        std::string_view path;
        std::string_view title;
        std::string_view subtitle;
    };
    // The last path component is the title and the rest is the folder, with backslashes turned
    // into slashes: "Docs\Sub/r.txt" gives "r.txt" and "Docs/Sub". When no folder is left, its
    // part and separator disappear. Names come out unescaped, so code that puts them into markup
    // has to escape them.
    static constexpr std::array<Row, 6> kRows { {
        { "nested", "Docs/2026/plano.odt", "plano.odt", "Drive · Docs/2026 · #7" },
        { "top of the folder", "plano.odt", "plano.odt", "Drive · #7" },
        { "backslashes", "Docs\\Sub\\r.txt", "r.txt", "Drive · Docs/Sub · #7" },
        { "mixed separators", "Docs\\Sub/r.txt", "r.txt", "Drive · Docs/Sub · #7" },
        { "leading slash", "/r.txt", "r.txt", "Drive · #7" },
        { "markup-like name kept as it is", "A&B <x>/R&D <v2>.txt", "R&D <v2>.txt", "Drive · A&B <x> · #7" },
    } };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        const auto card = conflicts::card_view(conflict(7, "Drive", std::string(row.path)));
        EXPECT_EQ(card.title, row.title);
        EXPECT_EQ(card.subtitle, row.subtitle);
        EXPECT_EQ(card.id, 7);
    }
}

TEST(ConflictCard, DetectionTimeIsShownInLocalTime)
{
    const LocalZone zone("America/Sao_Paulo");
    struct Row {
        std::string_view name;
        std::string_view created_at;
        std::string_view shown;
    };
    // São Paulo is three hours behind UTC here, so 17:23 UTC becomes 14:23, and 01:04 UTC on 2
    // January becomes 22:04 on the 1st. A time without a zone is not shifted. Text in another form
    // is cut to its first sixteen characters, which drops the seconds from "14.12.2026 17:23:53";
    // shorter text is shown whole.
    static constexpr std::array<Row, 7> kRows { {
        { "utc time in local time", "2026-12-14T17:23:53+00:00", "Detectado em 14/12/2026 14:23" },
        { "already local", "2026-12-14T17:23:53-03:00", "Detectado em 14/12/2026 17:23" },
        { "blanks trimmed, back over midnight", "  2026-01-02T01:04:05Z \n",
            "Detectado em 01/01/2026 22:04" },
        { "no zone: cut as written", "2026-01-02T03:04", "Detectado em 02/01/2026 03:04" },
        { "long text without the dash", "14.12.2026 17:23:53", "Detectado em 14.12.2026 17:23" },
        { "shorter than sixteen", "2026-12-14", "Detectado em 2026-12-14" },
        { "empty", "", "Detectado em " },
    } };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(conflicts::detected_text(row.created_at), row.shown);
    }
}

TEST(ConflictCard, SidesOfTheSameMinuteShowTheirSeconds)
{
    const LocalZone zone("America/Sao_Paulo");
    // 2026-12-14 17:23:05 and 17:23:41 UTC.
    constexpr std::int64_t kEarlier = 1797268985;
    // 36 seconds after kEarlier, within the same minute, so only the seconds can tell the two
    // sides apart.
    constexpr std::int64_t kLater = 1797269021;
    struct Row {
        std::string_view name;
        std::string_view local_mtime;
        std::string_view remote_mtime;
        bool remote_exists;
        std::optional<std::int64_t> local_secs;
        std::string_view local_shown;
        std::string_view remote_shown;
    };
    // The shown texts decide, not the seconds: in the second row kLater still falls in 14:23, but
    // the remote text says 14:30 and both stay short. Where local seconds are missing, only the
    // remote side gains its seconds.
    static constexpr std::array<Row, 4> kRows { {
        { "same minute", "14/12/2026 14:23", "14/12/2026 14:23", true, kEarlier, "14/12/2026 14:23:05",
            "14/12/2026 14:23:41" },
        { "different minutes stay short", "14/12/2026 14:23", "14/12/2026 14:30", true, kEarlier,
            "14/12/2026 14:23", "14/12/2026 14:30" },
        { "a missing copy has nothing to compare", "14/12/2026 14:23", "14/12/2026 14:23", false, kEarlier,
            "14/12/2026 14:23", "14/12/2026 14:23" },
        { "an unreadable copy keeps its text", "14/12/2026 14:23", "14/12/2026 14:23", true, std::nullopt,
            "14/12/2026 14:23", "14/12/2026 14:23:41" },
    } };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        auto dto = conflict(1, "Drive", "a.txt");
        dto.local_exists = true;
        dto.remote_exists = row.remote_exists;
        dto.local_mtime = row.local_mtime;
        dto.remote_mtime = row.remote_mtime;
        // Rewrites both time texts in the record itself, so it has to run before the card view is
        // made from that record.
        conflicts::show_seconds_when_same_minute(dto, row.local_secs, kLater);
        EXPECT_EQ(dto.local_mtime, row.local_shown);
        EXPECT_EQ(dto.remote_mtime, row.remote_shown);
    }
}

TEST(ConflictCard, ASideShowsWhatTheServiceKnowsOfItsCopy)
{
    auto dto = conflict(3, "OneDrive", "Fotos/a.jpg");
    dto.local_exists = true;
    dto.local_size_human = "1.5 KiB";
    dto.local_mtime = "14/12/2026 10:00";
    dto.local_copy = "/home/u/OneDrive/.kestrun-conflicts/3/a.local.jpg";
    dto.remote_exists = false;
    dto.remote_size_human = "ausente";
    dto.remote_mtime = "—";
    // The path is filled in although the copy is absent: can_open must follow the exists flag, not
    // the presence of a path.
    dto.remote_copy = "/home/u/OneDrive/.kestrun-conflicts/3/a.remote.jpg";
    const auto card = conflicts::card_view(dto);

    EXPECT_EQ(card.local.title, "Neste computador");
    EXPECT_EQ(card.local.icon, "computer-symbolic");
    EXPECT_EQ(card.local.availability, "Arquivo disponível");
    EXPECT_EQ(card.local.size, "Tamanho: 1.5 KiB");
    EXPECT_EQ(card.local.modified, "Modificado: 14/12/2026 10:00");
    EXPECT_EQ(card.local.path, dto.local_copy);
    EXPECT_EQ(card.local.button, "Abrir local");
    EXPECT_TRUE(card.local.can_open);

    EXPECT_EQ(card.remote.title, "Online (nuvem)");
    EXPECT_EQ(card.remote.icon, "network-server-symbolic");
    EXPECT_EQ(card.remote.availability, "Cópia ausente neste momento");
    EXPECT_EQ(card.remote.size, "Tamanho: ausente");
    EXPECT_EQ(card.remote.modified, "Modificado: —");
    EXPECT_EQ(card.remote.button, "Abrir online");
    EXPECT_FALSE(card.remote.can_open);

    // A record without side information (the reader's defaults): empty texts, nothing to open.
    const auto bare = conflicts::card_view(conflict(4, "Drive", "x.txt"));
    EXPECT_EQ(bare.local.size, "Tamanho: ");
    EXPECT_EQ(bare.remote.modified, "Modificado: ");
    EXPECT_FALSE(bare.local.can_open);
    EXPECT_FALSE(bare.remote.can_open);
}

TEST(ConflictCard, CountsErrorsAndChoiceWords)
{
    EXPECT_EQ(conflicts::count_text(0), "0 conflito(s) aberto(s)");
    EXPECT_EQ(conflicts::count_text(12), "12 conflito(s) aberto(s)");
    EXPECT_EQ(conflicts::error_text("conflito já resolvido"), "Erro: conflito já resolvido");
    ASSERT_EQ(conflicts::kResolveButtons.size(), 3U);
    // These are C strings, so STREQ compares the characters where EQ would compare pointers.
    EXPECT_STREQ(conflicts::kResolveButtons[0].label, "Manter local");
    EXPECT_STREQ(conflicts::kResolveButtons[0].choice, "local");
    EXPECT_TRUE(conflicts::kResolveButtons[0].suggested);
    EXPECT_STREQ(conflicts::kResolveButtons[1].choice, "remote");
    EXPECT_STREQ(conflicts::kResolveButtons[2].label, "Manter ambos");
    EXPECT_STREQ(conflicts::kResolveButtons[2].choice, "both");
}

TEST(PageJobGuards, ARefreshRequestedWhileOneRunsStartsOnceAfterIt)
{
    kestrun_cloud_sync::pages::RefreshGate gate;
    ASSERT_TRUE(gate.try_begin());
    EXPECT_FALSE(gate.try_begin());
    EXPECT_FALSE(gate.try_begin());
    // Two refused requests collapse into a single further refresh. end() also frees the gate, so
    // the caller can begin again at once, and the false from the second end() shows that the
    // pending request was used up.
    EXPECT_TRUE(gate.end()) << "requests that came meanwhile give one more refresh";
    ASSERT_TRUE(gate.try_begin());
    EXPECT_FALSE(gate.end()) << "nothing came meanwhile";
    EXPECT_FALSE(gate.running());
}

TEST(PageJobGuards, AConflictIsResolvedOnceAtATime)
{
    kestrun_cloud_sync::pages::ResolutionsInFlight resolving;
    EXPECT_TRUE(resolving.begin(5));
    EXPECT_FALSE(resolving.begin(5)) << "a second click before the answer sends nothing";
    EXPECT_TRUE(resolving.begin(6)) << "other conflicts are not held up";
    EXPECT_TRUE(resolving.running(5));
    resolving.end(5);
    EXPECT_FALSE(resolving.running(5));
    // Ending a resolution frees its id, so a conflict whose attempt failed can be tried again.
    EXPECT_TRUE(resolving.begin(5));
}
