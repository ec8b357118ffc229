#include "release/start_check.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "base/random.hpp"
#include "base/utf8_path.hpp"
#include "installation/installation.hpp"
#include "os/launch.hpp"

namespace qm::release {
namespace fs = std::filesystem;
namespace {

// A program of wine's found on PATH, as a shell would find it.
std::optional<fs::path> find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        size_t end = rest.find(':');
        fs::path folder(std::string(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!folder.empty() && ::access((folder / name).c_str(), X_OK) == 0)
            return folder / name;
    }
    return std::nullopt;
}

// Runs `args` with this process's environment and `extra` on top, waiting at most `bound`; a
// command that outlives it is killed. Its output is wine's, of no use here.
os::RunEnd run(const std::vector<std::string>& args, const std::vector<std::string>& extra,
               std::chrono::seconds bound) {
    auto ended = os::run_to_exit(args, os::ProgramLookup::as_given, {extra, bound, true});
    return ended ? *ended : os::RunEnd{};
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path_to_utf8(fs::absolute(path));
    for (auto& c : text)
        if (c == '/')
            c = '\\';
    return text;
}

}  // namespace

StartReport start_under_wine(const fs::path& setup_program, const StartRequest& request) {
    std::error_code ec;
    auto wine = find_on_path("wine");
    auto wineserver = find_on_path("wineserver");
    if (!wine || !wineserver)
        return {StartOutcome::skipped, "start under wine: skipped, wine is not installed"};
    // The program's window needs a display; without one it could not show its page.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return {StartOutcome::skipped,
                "start under wine: skipped, no X display (DISPLAY is unset)"};
    if (request.standin.empty() || !fs::is_regular_file(request.standin, ec))
        return {StartOutcome::skipped, "start under wine: skipped, no stand-in runtime at " +
                                           path_to_utf8(request.standin)};
    auto suffix = random_alphanumeric(8);
    fs::path root = fs::temp_directory_path(ec) / ("quillmate-start-" + suffix.value_or("x"));
    if (!suffix || ec || !fs::create_directory(root, ec))
        return {StartOutcome::skipped, "start under wine: skipped, no scratch folder"};
    fs::path prefix = root / "prefix";
    // Wine of this prefix alone; a crash ends the program instead of starting wine's debugger.
    const std::vector<std::string> wine_env = {
        "WINEPREFIX=" + path_to_utf8(prefix), "WINEDEBUG=-all",
        "WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d",
        // The program's update check at start stays on this machine: a closed port.
        "HTTPS_PROXY=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9", "NO_PROXY="};
    auto finish = [&](StartReport report) {
        (void)run({path_to_utf8(*wineserver), "-k"}, wine_env, std::chrono::seconds(30));
        fs::remove_all(root, ec);
        return report;
    };
    const std::string named = "Quillmate " + request.version;

    fs::path setup = root / "setup.exe";
    if (!fs::copy_file(setup_program, setup, ec))
        return finish({StartOutcome::skipped,
                       "start under wine: skipped, cannot write " + path_to_utf8(setup)});
    const std::string wine_path = path_to_utf8(*wine);
    if (!run({wine_path, "wineboot", "--init"}, wine_env, std::chrono::seconds(300)).in_time)
        return finish(
            {StartOutcome::skipped,
             "start under wine: skipped, the scratch wine prefix was not ready in 300 s"});
    auto installed =
        run({wine_path, path_to_utf8(setup), "/S"}, wine_env, std::chrono::seconds(120));
    fs::path folder;
    for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users", ec))
        if (user.path().filename() != "Public")
            folder = user.path() / "AppData" / "Local" / "Programs" / "Quillmate";
    // The version's own program, in its folder beside the launcher: the check judges the start
    // itself, as the launcher would.
    fs::path version_dir = folder / path_from_utf8(installation::version_folder(request.version));
    if (!installed.in_time || installed.status != 0 ||
        !fs::is_regular_file(version_dir / installation::kProgramFile, ec))
        return finish(
            {StartOutcome::not_reached, "would be rolled back in the field: the setup program of " +
                                            named + " did not install it under wine (status " +
                                            std::to_string(installed.status) + ")"});
    fs::copy_file(request.standin, version_dir / installation::kLoaderFile,
                  fs::copy_options::overwrite_existing, ec);
    // The stand-in serves the hosted application's first page at the program's first
    // navigation, logs the window, then closes it as a user would.
    fs::path scenario = root / "scenario.txt";
    fs::path log = root / "standin.log";
    std::ofstream(scenario) << "navigate-response " << request.origin
                            << "/ text/html\nwindow\nclose\n";
    auto started = std::chrono::steady_clock::now();
    auto ran = run(
        {wine_path, path_to_utf8(version_dir / installation::kProgramFile)},
        [&] {
            auto env = wine_env;
            env.push_back("QM_WV2_SCENARIO=" + windows_path(scenario));
            env.push_back("QM_WV2_LOG=" + windows_path(log));
            return env;
        }(),
        request.bound);
    auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count() /
                   1000.0;
    // The stand-in logs the window only once the program has made its first navigation and
    // the first page's document exists.
    bool window = read_all(log).find("\"event\":\"window\"") != std::string::npos;
    if (window) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", seconds);
        return finish(
            {StartOutcome::reached, "starts under wine with the stand-in runtime: " + named +
                                        " showed its first page in " + text + " s"});
    }
    std::string how =
        !ran.in_time ? "no window after " + std::to_string(request.bound.count()) + " s"
                     : "it ended with status " + std::to_string(ran.status) + " before its window";
    return finish({StartOutcome::not_reached,
                   "would be rolled back in the field: " + named +
                       " did not reach its first page under wine with the stand-in runtime (" +
                       how + ")"});
}

}  // namespace qm::release
