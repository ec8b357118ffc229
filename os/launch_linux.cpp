#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "os/launch.hpp"

extern char** environ;

namespace qm::os {
namespace {

// Waits for the children started without a waiter. Each is asked for by its own id: the web
// engine and GLib have children of their own, whose statuses are theirs to collect. The thread
// ends once no child is left, so a program that starts nothing keeps no thread for it.
class Reaper {
public:
    void watch(pid_t pid) {
        std::lock_guard lock(m_mutex);
        m_children.push_back(pid);
        if (!m_running) {
            m_running = true;
            std::thread([this] { run(); }).detach();
        }
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            std::erase_if(m_children, [](pid_t pid) {
                int status = 0;
                pid_t done = waitpid(pid, &status, WNOHANG);
                return done == pid || (done < 0 && errno != EINTR);
            });
            if (m_children.empty())
                break;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lock.lock();
        }
        m_running = false;
    }

    std::mutex m_mutex;
    std::vector<pid_t> m_children;
    bool m_running = false;
};

// Never destroyed: its thread may still run while the process ends.
Reaper& reaper() {
    static Reaper* instance = new Reaper;
    return *instance;
}

// This process's environment with `extra` (NAME=value) replacing or joining its entries.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** at = environ; *at; ++at) {
        std::string_view entry(*at);
        std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& mine : extra)
            replaced |= std::string_view(mine).substr(0, mine.find('=') + 1) == name;
        if (!replaced)
            out.emplace_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv,
                                            ProgramLookup lookup, const RunOptions& options = {}) {
    if (argv.empty())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::vector<std::string> owned = argv;
    auto pointers = pointers_to(owned);
    std::vector<std::string> environment;
    std::vector<char*> env_pointers;
    char** env = environ;
    if (!options.environment.empty()) {
        environment = environment_with(options.environment);
        env_pointers = pointers_to(environment);
        env = env_pointers.data();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = lookup == ProgramLookup::on_path
                 ? posix_spawnp(&pid, owned[0].c_str(), &actions, nullptr, pointers.data(), env)
                 : posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, pointers.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::unexpected(std::error_code(rc, std::generic_category()));
    return pid;
}

}  // namespace

std::expected<void, std::error_code> launch_detached(const std::vector<std::string>& argv,
                                                     ProgramLookup lookup) {
    auto pid = spawn(argv, lookup);
    if (!pid)
        return std::unexpected(pid.error());
    reaper().watch(*pid);
    return {};
}

std::expected<int, std::error_code> run_to_exit(const std::vector<std::string>& argv,
                                                ProgramLookup lookup) {
    auto ended = run_to_exit(argv, lookup, RunOptions{});
    if (!ended)
        return std::unexpected(ended.error());
    return ended->status;
}

std::expected<RunEnd, std::error_code> run_to_exit(const std::vector<std::string>& argv,
                                                   ProgramLookup lookup,
                                                   const RunOptions& options) {
    auto pid = spawn(argv, lookup, options);
    if (!pid)
        return std::unexpected(pid.error());
    int status = 0;
    RunEnd ended;
    if (options.bound.count() > 0) {
        auto deadline = std::chrono::steady_clock::now() + options.bound;
        pid_t done;
        while ((done = waitpid(*pid, &status, WNOHANG)) == 0 || (done < 0 && errno == EINTR)) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(*pid, SIGKILL);
                waitpid(*pid, &status, 0);
                return ended;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (done < 0)
            return ended;
    } else {
        while (waitpid(*pid, &status, 0) < 0) {
            if (errno != EINTR)
                return RunEnd{true, -1};
        }
    }
    ended.in_time = true;
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended;
}

}  // namespace qm::os
