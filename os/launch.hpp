#pragma once
// Starting programs on Linux. A program is spawned directly with its argument list, never
// through a shell, so nothing in an argument is interpreted. Children that are not waited for
// are reaped by one reaper thread, which runs only while such a child is alive.
#include <chrono>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace qm::os {

// How the program, argv[0], is found.
enum class ProgramLookup { as_given, on_path };

// Starts argv[0] with `argv` and does not wait for it. The error is the system's, for the caller
// to word.
[[nodiscard]] std::expected<void, std::error_code> launch_detached(
    const std::vector<std::string>& argv, ProgramLookup lookup);

// Starts argv[0] with `argv` and waits for it to end: its exit status, or -1 when it did not
// exit by itself.
[[nodiscard]] std::expected<int, std::error_code> run_to_exit(const std::vector<std::string>& argv,
                                                              ProgramLookup lookup);

struct RunOptions {
    // NAME=value entries that replace or join this process's environment for the program.
    std::vector<std::string> environment;
    // Past this the program is killed; zero waits for as long as it runs.
    std::chrono::milliseconds bound{0};
    // Its standard output and error go nowhere.
    bool quiet = false;
};

struct RunEnd {
    // False when the program outlived the bound and was killed.
    bool in_time = false;
    // Its exit status, or -1 when it did not exit by itself.
    int status = -1;
};

// Starts argv[0] with `argv` as `options` say and waits for it to end.
[[nodiscard]] std::expected<RunEnd, std::error_code> run_to_exit(
    const std::vector<std::string>& argv, ProgramLookup lookup, const RunOptions& options);

}  // namespace qm::os
