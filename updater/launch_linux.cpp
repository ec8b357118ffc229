// Linux services of the updater: the installer is spawned directly, with no shell between, so
// nothing in its arguments is interpreted.
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"
#include "updater/install.hpp"
#include "updater/os.hpp"

extern char** environ;

namespace qm::updater {

Result<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(ec.message());
    return path;
}

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

Result<void> launch_installer(const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
    std::string command_line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            command_line += ' ';
        command_line += args[i];
    }
    // The installer must receive what a Windows installer would after the shell split the
    // joined line.
    std::vector<std::string> argv_text = {program.string()};
    for (auto& arg : split_windows_arguments(command_line))
        argv_text.push_back(std::move(arg));
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    struct stat info {};
    if (::stat(program.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) == 0) {
        (void)::chmod(program.c_str(), info.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        return fail(std::error_code(rc, std::generic_category()).message());
    return {};
}

}  // namespace qm::updater
