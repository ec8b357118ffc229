#pragma once
// Ending the running process.

namespace qm::os {

// Flushes standard streams and ends the process without running static destructors, which
// would race with worker threads still inside network calls. The end notice, if one is set, is
// told first.
[[noreturn]] void terminate_process(int code);

// Told when the process ends on purpose: through terminate_process (the window closed, a page's
// exit or restart, the updater's hand-over) with its status, or when the session ends under it
// (`kSessionEnd`). A starter that watches the process tells such an end from a crash by it.
// Set once at start, before any other thread runs.
inline constexpr int kSessionEnd = -1;
using EndNotice = void (*)(int status);
void set_end_notice(EndNotice notice);
void notify_end(int status);

}  // namespace qm::os
