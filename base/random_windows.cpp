/*
 * Fills a buffer through BCryptGenRandom, stopping at the first failure.
 */
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include "base/random.hpp"

namespace qm {

Result<void> system_random(void* out, size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // The length parameter is a 32-bit ULONG, so a larger request is cut into pieces.
        ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            return fail("system random source failed");
        p += chunk;
        size -= chunk;
    }
    return {};
}

}  // namespace qm
