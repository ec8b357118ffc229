#include "src/background_update.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/utf8_path.hpp"
#include "os/user_folders.hpp"
#include "updater/waiting_update.hpp"

namespace qm::app {
namespace fs = std::filesystem;
namespace {

int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One line for support, on stderr and in the program's error log.
void note(const UpdateFolders* folders, const std::string& line) {
    std::fprintf(stderr, "[update] %s\n", line.c_str());
    if (!folders)
        return;
    std::error_code ec;
    fs::create_directories(folders->error_log.parent_path(), ec);
    std::ofstream out(folders->error_log, std::ios::binary | std::ios::app);
    out << "[update] " << line << "\n";
}

void write_attempt(const UpdateFolders& folders, const std::string& version) {
    std::ofstream out(folders.attempt, std::ios::binary | std::ios::trunc);
    out << format_update_attempt(UpdateAttempt{version, now_seconds()});
}

// Starts the installer; the process ends with it. Returns only when it could not start.
void install(const updater::Updater& updater, const updater::AvailableUpdate& update,
             updater::DownloadedPackage& package, const UpdateFolders* folders) {
    // Counted before the installer starts: one that ends the process without installing is
    // counted all the same.
    if (folders)
        write_attempt(*folders, update.version);
    if (auto installed = updater.install(update, package); !installed)
        note(folders, "the update to " + update.version +
                          " could not be installed: " + installed.error().message);
}

}  // namespace

std::optional<UpdateFolders> UpdateFolders::for_program(const std::string& identifier) {
    auto data = os::base_directory(os::BaseDirectory::app_local_data, identifier);
    auto logs = os::base_directory(os::BaseDirectory::app_log, identifier);
    if (!data || !logs)
        return std::nullopt;
    fs::path root = path_from_utf8(*data);
    // The same error log the launcher writes to.
    return UpdateFolders{root / "updates", root / "update-attempt.txt",
                         path_from_utf8(*logs) / "error.log"};
}

std::optional<UpdateAttempt> parse_update_attempt(std::string_view text) {
    std::optional<std::string> version;
    std::optional<int64_t> at;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with("version ") && line.size() > 8) {
            version = std::string(line.substr(8));
        } else if (line.starts_with("at ")) {
            int64_t value = 0;
            auto digits = line.substr(3);
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec == std::errc{} && ptr == digits.data() + digits.size())
                at = value;
        }
    }
    if (!version || !at)
        return std::nullopt;
    return UpdateAttempt{*version, *at};
}

std::string format_update_attempt(const UpdateAttempt& attempt) {
    return "version " + attempt.version + "\nat " + std::to_string(attempt.at) + "\n";
}

bool tried_lately(const std::optional<UpdateAttempt>& last, std::string_view version, int64_t now) {
    if (!last || last->version != version)
        return false;
    return now >= last->at && now - last->at < kInstallRetrySeconds;
}

void background_update(const updater::Updater& updater, const installation::Record& records,
                       const UpdateFolders* folders, const bridge::UserInput* input) {
    // A check that fails (no network, the service down) is silent: the next start checks again.
    auto update = updater.check();
    if (!update || !*update || installation::is_refused((*update)->version, records))
        return;
    updater::AvailableUpdate& found = **update;
    if (folders) {
        if (tried_lately(parse_update_attempt(read_text(folders->attempt)), found.version,
                         now_seconds())) {
            return;
        }
        std::error_code ec;
        fs::create_directories(folders->packages, ec);
        if (!ec)
            found.settings.temp_root = folders->packages;
    }
    // Only a broken package transfer is tried again, inside the download, going on where it
    // broke.
    auto package = updater.download(
        found, [](size_t, std::optional<uint64_t>) {}, [] {});
    if (!package) {
        note(folders, "the update to " + found.version +
                          " could not be downloaded: " + package.error().message);
        return;
    }
    if (folders && input && input->seen()) {
        if (auto kept = updater::keep_waiting(found, *package, folders->waiting_record()); !kept)
            note(folders, "the update to " + found.version +
                              " could not be kept for later: " + kept.error().message);
        return;
    }
    install(updater, found, *package, folders);
}

void install_waiting_update(const updater::Updater& updater, const UpdateFolders& folders,
                            updater::AfterInstall after) {
    // What a download stopped by a crash or a power cut left behind goes first.
    updater::discard_unnamed_packages(folders.waiting_record());
    auto settings = updater.settings();
    if (!settings)
        return;
    settings->after_install = after;
    auto waiting = updater::take_waiting(folders.waiting_record(), *settings);
    if (!waiting) {
        note(&folders, "the update that waited could not be used: " + waiting.error().message);
        return;
    }
    if (!*waiting)
        return;
    install(updater, (*waiting)->update, (*waiting)->package, &folders);
}

}  // namespace qm::app
