#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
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

std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv,
                                            ProgramLookup lookup) {
    if (argv.empty())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::vector<std::string> owned = argv;
    std::vector<char*> pointers;
    for (auto& arg : owned)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    int rc = lookup == ProgramLookup::on_path
                 ? posix_spawnp(&pid, owned[0].c_str(), nullptr, nullptr, pointers.data(), environ)
                 : posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, pointers.data(), environ);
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
    auto pid = spawn(argv, lookup);
    if (!pid)
        return std::unexpected(pid.error());
    int status = 0;
    while (waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qm::os
