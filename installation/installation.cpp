#include "installation/installation.hpp"

#include <charconv>

#include "base/semver.hpp"

namespace qm::installation {

std::string version_folder(std::string_view version) {
    return std::string(kVersionFolderPrefix) + std::string(version);
}

std::optional<Record> parse_record(std::string_view text) {
    Record record;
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
        // A version names a folder: a stray byte cannot pose as one, nor climb out of the
        // installation folder.
        bool version = SemVer::parse(value).has_value();
        if (name == "current" && version) {
            record.current = value;
        } else if (name == "kept" && version) {
            record.kept = value;
        } else if (name == "trial" && version) {
            record.trial = value;
        } else if (name == "refused" && version) {
            record.refused = value;
        } else if (name == "failed") {
            int count = 0;
            auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), count);
            if (error == std::errc() && at == value.data() + value.size() && count >= 0)
                record.failed = count;
        }
    }
    if (record.current.empty())
        return std::nullopt;
    // A trial is of the current version only; anything else is left from a damaged record.
    if (record.trial != record.current) {
        record.trial.clear();
        record.failed = 0;
    }
    if (record.kept == record.current)
        record.kept.clear();
    return record;
}

std::string format_record(const Record& record) {
    std::string out = "current " + record.current + "\r\n";
    if (!record.kept.empty())
        out += "kept " + record.kept + "\r\n";
    if (!record.trial.empty())
        out += "trial " + record.trial + "\r\nfailed " + std::to_string(record.failed) + "\r\n";
    if (!record.refused.empty())
        out += "refused " + record.refused + "\r\n";
    return out;
}

bool is_refused(std::string_view offered, const Record& record) {
    auto refused = SemVer::parse(record.refused);
    auto version = SemVer::parse(offered);
    return refused && version && *version <= *refused;
}

bool judged(const Record& record) {
    return !record.trial.empty() && record.trial == record.current && !record.kept.empty();
}

StartOutcome outcome_of(const Observed& observed) {
    if (!observed.created)
        return StartOutcome::not_created;
    if (!observed.first_document) {
        if (!observed.ended)
            return StartOutcome::no_first_document;
        return observed.orderly ? StartOutcome::orderly_before_document
                                : StartOutcome::ended_before_document;
    }
    if (observed.ended && !observed.orderly)
        return StartOutcome::ended_after_document;
    return StartOutcome::passed;
}

bool is_failure(StartOutcome outcome) {
    switch (outcome) {
        case StartOutcome::not_created:
        case StartOutcome::ended_before_document:
        case StartOutcome::ended_after_document:
        case StartOutcome::no_first_document:
            return true;
        case StartOutcome::orderly_before_document:
        case StartOutcome::passed:
            return false;
    }
    return false;
}

Judgement judge(const Record& record, StartOutcome outcome) {
    if (!judged(record) || outcome == StartOutcome::orderly_before_document)
        return {};
    Record next = record;
    if (outcome == StartOutcome::passed) {
        next.trial.clear();
        next.failed = 0;
        return {next, false, {}};
    }
    next.failed = record.failed + 1;
    if (next.failed < kFailedStartsBeforeGoingBack)
        return {next, false, {}};
    // The kept version is proven: it becomes current, and nothing is kept behind it (the failed
    // one is no version to go back to).
    next.current = record.kept;
    next.kept.clear();
    next.trial.clear();
    next.failed = 0;
    if (!is_refused(record.current, record))
        next.refused = record.current;
    return {next, true, record.current};
}

Record installed(const std::optional<Record>& before, std::string_view version, InstalledBy by) {
    Record next;
    next.current = version;
    if (before) {
        next.refused = before->refused;
        if (before->current == version) {
            // The same version again: its trial and what it keeps stay as they are.
            next = *before;
        } else {
            // The proven one of what was there: the current version once it has passed its
            // trial, the kept one while the current is still on trial.
            next.kept = before->trial.empty() ? before->current : before->kept;
            if (next.kept == version)
                next.kept.clear();
        }
    }
    if (by == InstalledBy::hand && is_refused(version, next))
        next.refused.clear();
    // A new version is on trial while there is a proven one to go back to.
    if (!before || before->current != version) {
        next.trial = next.kept.empty() ? std::string() : std::string(version);
        next.failed = 0;
    }
    return next;
}

std::u16string_view arguments_after_program(std::u16string_view command_line) {
    size_t at = 0;
    if (!command_line.empty() && command_line[0] == u'"') {
        size_t close = command_line.find(u'"', 1);
        at = close == std::u16string_view::npos ? command_line.size() : close + 1;
    } else {
        while (at < command_line.size() && command_line[at] != u' ' && command_line[at] != u'\t')
            ++at;
    }
    while (at < command_line.size() && (command_line[at] == u' ' || command_line[at] == u'\t'))
        ++at;
    return command_line.substr(at);
}

}  // namespace qm::installation
