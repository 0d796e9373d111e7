/*
 * Turns a plan's warnings into text for two uses: log lines, and a list of problems with a
 * one-line summary. The log covers the warning kinds handled here and folds files kept under an
 * unlisted folder into one line per folder. The problem list leaves out kept and unsafe paths and
 * reports only clashes, which the user can settle by renaming. A pair recognised as one renamed
 * file carries no warning, so it appears in neither.
 */
#include <cstddef>
#include <fmt/format.h>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"
#include "mirror/plan.hpp"
#include "mirror/plan_detail.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace log = kestrun_core::log;
using detail::Coverage;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";

    std::string quoted(const std::string& path)
    {
        return "'" + kestrun_core::escape_controls(path) + "'";
    }

} // namespace

void log_plan_warnings(const Plan& plan)
{
    log_plan_warnings(plan, ListingCoverage {});
}

void log_plan_warnings(const Plan& plan, const ListingCoverage& listing)
{
    const Coverage coverage(listing);
    // Files kept unseen, per skipped folder ("" for an incomplete listing), with the first of them.
    std::map<std::string, std::pair<std::size_t, std::string>> unseen;
    for (const PlanWarning& warning : plan.warnings) {
        switch (warning.kind) {
        case PlanWarning::Kind::KeptAbsentRemotely:
            for (const std::string& path : warning.paths) {
                // Where the listing did not look, absence proves nothing, so these files are
                // counted per folder rather than logged one by one as missing from the cloud.
                if (!coverage.complete() || coverage.skipped_folder(path)) {
                    const std::string* folder = coverage.skipped_folder(path);
                    // An incomplete listing puts all its files under the empty key, even those in
                    // a skipped folder. With a complete listing that skipped Fotos, three kept
                    // files below it give one entry with count 3. A new entry starts at zero,
                    // which is how the first path is recognised.
                    auto& [count, first] = unseen[coverage.complete() && folder ? *folder : std::string()];
                    if (count++ == 0)
                        first = path;
                    continue;
                }
                log::warn(
                    kTarget, "ausente na nuvem — mantendo cópia local (não apaga o PC)", { { "rel", path } });
            }
            break;
        case PlanWarning::Kind::UnsafePath:
            for (const std::string& path : warning.paths)
                log::warn(kTarget, "ignorando caminho remoto inseguro", { { "rel", path } });
            break;
        case PlanWarning::Kind::CaseClash: {
            std::string joined;
            for (const std::string& path : warning.paths) {
                if (!joined.empty())
                    joined += ", ";
                joined += path;
            }
            log::warn(kTarget,
                "nomes que só diferem em maiúsculas e minúsculas — ignorados (o OneDrive os trata como um "
                "só)",
                { { "paths", joined } });
            break;
        }
        case PlanWarning::Kind::FolderOnThePc:
        case PlanWarning::Kind::FolderInTheCloud:
            // Relies on at least one path in the warning; find_type_clashes puts in exactly one,
            // the point of conflict. The folder field tells which side holds the folder.
            log::warn(kTarget, "arquivo e pasta com o mesmo caminho — nada copiado nesse caminho",
                { { "rel", warning.paths.front() },
                    { "folder", warning.kind == PlanWarning::Kind::FolderOnThePc ? "local" : "remote" } });
            break;
        }
    }
    // Logged after the loop, once the counts are final, in the map's sorted folder order.
    for (const auto& [folder, kept] : unseen)
        log::warn(kTarget, "pasta sem listagem completa — cópias locais mantidas sem conferir a nuvem",
            { { "folder", folder }, { "files", kept.first }, { "first", kept.second } });
}

std::vector<std::string> plan_problems(const Plan& plan)
{
    std::vector<std::string> problems;
    for (const PlanWarning& warning : plan.warnings) {
        switch (warning.kind) {
        // These kinds go to the log only and never count as problems.
        case PlanWarning::Kind::KeptAbsentRemotely:
        case PlanWarning::Kind::UnsafePath:
            break;
        case PlanWarning::Kind::CaseClash: {
            std::string names;
            for (std::size_t i = 0; i < warning.paths.size(); ++i) {
                // Puts " e " before the last name and commas between the others: 'A.txt', 'a.TXT'
                // e 'a.txt'.
                if (i > 0)
                    names += i + 1 == warning.paths.size() ? " e " : ", ";
                names += quoted(warning.paths[i]);
            }
            problems.push_back(fmt::format("{} só diferem em maiúsculas e minúsculas e o OneDrive os trata "
                                           "como um só arquivo — nenhum deles foi copiado; renomeie um deles",
                names));
            break;
        }
        case PlanWarning::Kind::FolderOnThePc:
            problems.push_back(fmt::format("{} é um arquivo na nuvem e uma pasta no PC — nada foi copiado "
                                           "nesse caminho; renomeie um dos dois",
                quoted(warning.paths.front())));
            break;
        case PlanWarning::Kind::FolderInTheCloud:
            problems.push_back(fmt::format("{} é uma pasta na nuvem e um arquivo no PC — nada foi copiado "
                                           "nesse caminho; renomeie um dos dois",
                quoted(warning.paths.front())));
            break;
        }
    }
    return problems;
}

std::string problems_text(const std::vector<std::string>& problems)
{
    // No problems give an empty string, which callers can test for.
    if (problems.empty())
        return {};
    // Handled apart for the singular wording and to avoid "(e mais 0)". The number counts
    // problems, not names: a case clash of two files is one.
    if (problems.size() == 1)
        return "1 caminho não sincronizado: " + problems.front();
    // Only the first problem is spelled out; with three, the text starts with 3 and ends in "(e
    // mais 2)".
    return fmt::format("{} caminhos não sincronizados: {} (e mais {})", problems.size(), problems.front(),
        problems.size() - 1);
}

} // namespace kestrun_cloud_syncd::mirror
