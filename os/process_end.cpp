#include "os/process_end.hpp"

#include <cstdio>
#include <cstdlib>

namespace qm::os {

void terminate_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace qm::os
