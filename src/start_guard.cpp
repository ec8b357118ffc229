#include "src/start_guard.hpp"

#include <charconv>

#include "base/semver.hpp"

namespace qm::app {

StartRecords parse_start_records(std::string_view text) {
    StartRecords records;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        size_t space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, space);
        std::string_view value = line.substr(space + 1);
        // Versions are read as versions, so that a stray byte cannot pose as one.
        bool version = SemVer::parse(value).has_value();
        if (name == "trial" && version) {
            records.trial = value;
        } else if (name == "proven" && version) {
            records.proven = value;
        } else if (name == "refused" && version) {
            records.refused = value;
        } else if (name == "unfinished") {
            int count = 0;
            auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), count);
            if (error == std::errc() && at == value.data() + value.size() && count >= 0)
                records.unfinished = count;
        }
    }
    if (records.trial.empty())
        records.unfinished = 0;
    return records;
}

std::string format_start_records(const StartRecords& records) {
    std::string out;
    if (!records.trial.empty())
        out +=
            "trial " + records.trial + "\nunfinished " + std::to_string(records.unfinished) + "\n";
    if (!records.proven.empty())
        out += "proven " + records.proven + "\n";
    if (!records.refused.empty())
        out += "refused " + records.refused + "\n";
    return out;
}

StartPlan plan_start(const StartRecords& records, std::string_view running, KeptVersion kept) {
    if (kept == KeptVersion::absent || records.proven == running)
        return {};
    StartRecords next = records;
    if (records.trial == running) {
        if (records.unfinished >= kUnfinishedStartsBeforeRollback)
            return {StartVerdict::roll_back, std::nullopt};
        next.unfinished = records.unfinished + 1;
    } else {
        next.trial = running;
        next.unfinished = 1;
    }
    return {StartVerdict::run, next};
}

std::optional<StartRecords> first_page_reached(const StartRecords& records,
                                               std::string_view running) {
    if (records.trial != running)
        return std::nullopt;
    StartRecords next = records;
    next.trial.clear();
    next.unfinished = 0;
    next.proven = running;
    return next;
}

StartRecords rolled_back(StartRecords records, std::string_view running) {
    records.refused = running;
    return records;
}

bool is_refused(std::string_view offered, const StartRecords& records) {
    auto refused = SemVer::parse(records.refused);
    auto version = SemVer::parse(offered);
    return refused && version && *version <= *refused;
}

SwitchRecovery plan_switch_recovery(const SwitchState& state) {
    // A setup that is running now owns the folder; whatever it is in the middle of, it finishes.
    if (state.setup_running)
        return SwitchRecovery::none;
    if (!state.journal)
        return state.program_new || state.loader_new ? SwitchRecovery::discard
                                                     : SwitchRecovery::none;
    return state.program_new ? SwitchRecovery::undo : SwitchRecovery::complete;
}

RollbackRecovery plan_rollback_recovery(const RollbackState& state) {
    if (state.journal && !state.program_kept)
        return RollbackRecovery::finish;
    if (state.journal || state.program_kept || state.loader_kept || state.helper)
        return RollbackRecovery::discard;
    return RollbackRecovery::none;
}

}  // namespace qm::app
