#pragma once
// A request to one of the program's own schemes and its answer, and the URLs that reach those
// schemes on each engine.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace qm::shell {

// Transparent, so that a lookup by a literal name builds no string; every request's headers
// go through it.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return iless(a, b); }
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

// A request's body, read only when its handler asks for it and never past the handler's limit:
// a request refused by its head costs no read at all. The backend reads it off the loop's stack
// (the engine may still be sending it); `done` runs on the loop thread, at once or later. Read
// at most once.
class RequestBody {
public:
    using Done = std::function<void(Result<std::string>)>;
    // Reads the body; calls `done` with it, or with body_too_large(limit) once more than
    // `limit` bytes came, or with the reason it could not be read.
    using Reader = std::function<void(size_t limit, Done done)>;

    RequestBody() = default;
    // A body already in memory (in-process backends and tests).
    RequestBody(std::string bytes) : m_bytes(std::move(bytes)) {}
    RequestBody(const char* bytes) : m_bytes(bytes) {}
    [[nodiscard]] static RequestBody from_reader(Reader reader) {
        RequestBody body;
        body.m_reader = std::move(reader);
        return body;
    }

    void read(size_t limit, Done done);

private:
    std::optional<std::string> m_bytes;
    Reader m_reader;
    bool m_taken = false;
};

// "the request is larger than <limit> bytes"
[[nodiscard]] std::string body_too_large(size_t limit);

struct SchemeRequest {
    std::string method;
    std::string url;
    Headers headers;
    RequestBody body;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The URLs under which a web view of this system reaches a custom scheme <s>: its own scheme
// ("<s>://localhost/…") where the engine registers schemes, or http ("http://<s>.localhost/…")
// where the engine only lets a program intercept requests. The backend says which.
enum class SchemeUrlForm { own_scheme, http_localhost };

// "<s>://localhost" or "http://<s>.localhost"
[[nodiscard]] inline std::string scheme_origin(SchemeUrlForm form, std::string_view scheme) {
    if (form == SchemeUrlForm::http_localhost)
        return "http://" + std::string(scheme) + ".localhost";
    return std::string(scheme) + "://localhost";
}

}  // namespace qm::shell
