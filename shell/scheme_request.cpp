#include "shell/scheme_request.hpp"

namespace qm::shell {

void RequestBody::read(size_t limit, Done done) {
    if (m_reader) {
        // The reader goes with its one read: whatever it holds of the engine's request is let
        // go of when the read ends.
        auto reader = std::move(m_reader);
        m_reader = nullptr;
        m_taken = true;
        return reader(limit, std::move(done));
    }
    if (m_taken)
        return done(fail("the request's body was read already"));
    m_taken = true;
    if (!m_bytes)
        return done(std::string());
    auto bytes = std::move(*m_bytes);
    m_bytes.reset();
    if (bytes.size() > limit)
        return done(fail(body_too_large(limit)));
    done(std::move(bytes));
}

std::string body_too_large(size_t limit) {
    return "the request is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace qm::shell
