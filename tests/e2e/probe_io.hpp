// What the probes share with the driver that runs them (an end-to-end test or a benchmark):
//   stdin:  one JSON string per line, a script evaluated in the page; end of input ends the run.
//           The line {"tables": true} asks for the size of every table the program keeps for
//           the application, its windows and their pages, answered on the loop as the line
//           {"tables": {"<name>": <size>, ...}}
//   stdout: one JSON text per line, written whole even when several threads report at once
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/json.hpp"
#include "shell/app.hpp"

namespace qm::probe {

inline void print_line(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Plain reads of the descriptor, not a stdio stream: a reader blocked inside stdio holds the
// stream's lock, and the process end's flush of every stream would wait for it for ever.
inline long read_stdin(char* buffer, unsigned size) {
#ifdef _WIN32
    return _read(0, buffer, size);
#else
    return static_cast<long>(::read(0, buffer, size));
#endif
}

// Evaluates each script the driver sends in `window` while the window lives, and ends the
// application at the end of input.
inline void steer_from_stdin(const std::shared_ptr<shell::Window>& window,
                             const shell::AppHandle& app) {
    std::weak_ptr<shell::Window> weak = window;
    shell::WeakAppHandle weak_app(app);
    std::thread([weak, weak_app] {
        std::string pending;
        char buffer[4096];
        for (long n; (n = read_stdin(buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                auto script = Json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                if (auto target = weak.lock(); target && script.is_string())
                    target->eval(script.get<std::string>());
                if (auto running = weak_app.lock();
                    running.valid() && script.is_object() && script.contains("tables")) {
                    running.post([weak_app] {
                        if (auto app = weak_app.lock(); app.valid())
                            print_line(Json{{"tables", app.table_sizes()}}.dump());
                    });
                }
            }
        }
        if (auto running = weak_app.lock(); running.valid())
            running.exit(0);
    }).detach();
}

}  // namespace qm::probe
