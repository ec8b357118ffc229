/*
 * Keeps one process-wide callback and runs it before the final flush and exit; with none set,
 * notifying does nothing.
 */
#include "os/process_end.hpp"

#include <cstdio>
#include <cstdlib>

namespace qm::os {
namespace {
EndNotice g_notice = nullptr;
}

void set_end_notice(EndNotice notice) {
    g_notice = notice;
}

void notify_end(int status) {
    if (g_notice)
        g_notice(status);
}

void terminate_process(int code) {
    notify_end(code);
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace qm::os
