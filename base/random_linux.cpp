/*
 * Fills a buffer from getrandom, looping until no byte is left to write.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/random.hpp"

namespace qm {

Result<void> system_random(void* out, size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(std::string("system random source failed: ") + std::strerror(errno));
        }
        // getrandom may return fewer bytes than asked, so the next call continues after them.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace qm
