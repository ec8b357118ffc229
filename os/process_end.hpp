#pragma once
// Ending the running process.

namespace qm::os {

// Flushes standard streams and ends the process without running static destructors, which
// would race with worker threads still inside network calls.
[[noreturn]] void terminate_process(int code);

}  // namespace qm::os
