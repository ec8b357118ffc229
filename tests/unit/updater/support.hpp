#pragma once
// Shared test support: temporary folders, real tools (minisign, zip, python3), and tiny HTTP
// servers on 127.0.0.1 whose replies each test scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "base/text.hpp"

namespace qm::test {
namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        auto suffix = random_alphanumeric(10);
        m_path = fs::temp_directory_path() / ("qm-updater-test-" + suffix.value());
        fs::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

inline bool succeeds(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

using qm::base64_encode;

// A key pair made by Debian's minisign, and signatures made with it.
class MinisignKey {
public:
    explicit MinisignKey(const fs::path& dir) : m_dir(dir) {
        fs::create_directories(dir);
        run("minisign -G -W -p " + (dir / "key.pub").string() + " -s " +
            (dir / "key.sec").string());
    }
    fs::path pub_path() const { return m_dir / "key.pub"; }
    // The configuration's form: Base64 of the key file.
    std::string pubkey_text() const { return base64_encode(read_file(pub_path())); }
    // The raw signature file of `file`; prehashed unless `legacy`. The trusted comment names
    // the release, as a release's signature does.
    std::string sign_file(const fs::path& file, bool legacy = false,
                          std::string_view comment = kRelease) const {
        fs::path sig = file.string() + ".minisig";
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
            (m_dir / "key.sec").string() + " -m " + file.string() + " -x " + sig.string() +
            " -t '" + std::string(comment) + "'");
        return read_file(sig);
    }
    // Base64 of the signature of `bytes`, written to a file first.
    std::string signature_text(std::string_view bytes, bool legacy = false,
                               std::string_view comment = kRelease) const {
        fs::path file = m_dir / ("pkg-" + random_alphanumeric(6).value());
        write_file(file, bytes);
        return base64_encode(sign_file(file, legacy, comment));
    }

    // The release most tests offer: 2.4.0 of the shipped program's platform.
    static constexpr std::string_view kRelease = "Quillmate 2.4.0 windows-x86_64-nsis";

private:
    fs::path m_dir;
};

struct Request {
    std::string method;
    std::string target;  // as sent: a path, or an absolute URL through a proxy
    std::string path;    // path and query
    std::map<std::string, std::string> headers;  // names lower-cased
};

struct Response {
    std::string raw;
    // After `raw` is sent the connection stays open this long (a stalled server).
    std::chrono::milliseconds stall{0};
};

inline Response reply(int status, std::string_view reason, std::string_view body,
                      const std::vector<std::string>& extra_headers = {}, bool length = true) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& header : extra_headers)
        raw += header + "\r\n";
    if (length)
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n";
    raw += body;
    return Response{raw, {}};
}

inline int listen_on_loopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A port nobody listens on.
inline uint16_t closed_port() {
    uint16_t port = 0;
    int fd = listen_on_loopback(port);
    ::close(fd);
    return port;
}

inline bool read_head(int fd, std::string& head) {
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        head.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

inline Request parse_request(const std::string& head) {
    Request request;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    first >> request.method >> request.target;
    request.path = request.target;
    if (auto scheme = request.path.find("://"); scheme != std::string::npos) {
        auto slash = request.path.find('/', scheme + 3);
        request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
    }
    while (std::getline(in, line) && line != "\r") {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' '))
            value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        request.headers[name] = value;
    }
    return request;
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Accepts connections on 127.0.0.1 and runs `serve` for each on its own thread.
class LoopbackListener {
public:
    explicit LoopbackListener(std::function<void(int, const std::atomic<bool>&)> serve)
        : m_serve(std::move(serve)) {
        m_fd = listen_on_loopback(m_port);
        m_thread = std::thread([this] { loop(); });
    }
    ~LoopbackListener() {
        m_stop = true;
        m_thread.join();
        for (auto& t : m_connections)
            t.join();
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }

private:
    void loop() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            m_connections.emplace_back([this, client] {
                m_serve(client, m_stop);
                ::close(client);
            });
        }
    }

    std::function<void(int, const std::atomic<bool>&)> m_serve;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_connections;
};

// A server whose every connection runs a script: what it sends, when, and where it stops.
class ScriptedServer {
public:
    using Script =
        std::function<void(int fd, const Request&, size_t nth, const std::atomic<bool>& stop)>;
    explicit ScriptedServer(Script script)
        : m_script(std::move(script)),
          m_listener([this](int fd, const std::atomic<bool>& stop) { serve(fd, stop); }) {}
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_listener.port()) + path;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve(int fd, const std::atomic<bool>& stop) {
        std::string head;
        if (!read_head(fd, head))
            return;
        Request request = parse_request(head);
        size_t nth;
        {
            std::lock_guard lock(m_mutex);
            nth = m_requests.size();
            m_requests.push_back(request);
        }
        m_script(fd, request, nth, stop);
    }

    Script m_script;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    LoopbackListener m_listener;
};

// A server that answers each request with what `handler` makes of it.
class LocalServer : public ScriptedServer {
public:
    explicit LocalServer(std::function<Response(const Request&)> handler)
        : ScriptedServer([handler = std::move(handler)](int fd, const Request& request, size_t,
                                                        const std::atomic<bool>& stop) {
              Response response = handler(request);
              send_all(fd, response.raw);
              auto until = std::chrono::steady_clock::now() + response.stall;
              while (!stop && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              ::shutdown(fd, SHUT_WR);
          }) {}
};

// A forwarding proxy for plain http that only talks to 127.0.0.1, and remembers what it was
// asked for.
class LocalProxy {
public:
    LocalProxy() : m_listener([this](int fd, const std::atomic<bool>&) { serve(fd); }) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_listener.port()); }
    std::vector<std::string> targets() const {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

private:
    void serve(int fd) {
        std::string head;
        if (!read_head(fd, head))
            return;
        Request request = parse_request(head);
        {
            std::lock_guard lock(m_mutex);
            m_targets.push_back(request.target);
        }
        const std::string prefix = "http://127.0.0.1:";
        if (!request.target.starts_with(prefix)) {
            send_all(fd, reply(502, "Bad Gateway", "").raw);
            return;
        }
        uint16_t port = static_cast<uint16_t>(std::stoi(request.target.substr(prefix.size())));
        int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            send_all(upstream, head);
            char buffer[16384];
            ssize_t n;
            while ((n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0) {
                send_all(fd, std::string_view(buffer, static_cast<size_t>(n)));
            }
        }
        ::close(upstream);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    LoopbackListener m_listener;
};

}  // namespace qm::test
