#pragma once
// Ordered message streams from a command to a page, and the payloads parked for the page to
// fetch once when they are too large to travel as evaluated script.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/invoke.hpp"

namespace qm::shell {

class Window;

// The bridge's own command that hands a parked payload to the page.
inline constexpr const char* kChannelFetchCommand = "plugin:__SHELL_CHANNEL__|fetch";
inline constexpr const char* kChannelIdHeader = "Shell-Channel-Id";

// Payloads held for the page under a data id, each fetched at most once. Thread-safe.
class ParkedPayloads {
public:
    // `payload` is a JSON value or bytes (never an error).
    uint32_t park(InvokeReply payload);
    [[nodiscard]] std::optional<InvokeReply> take(uint32_t id);
    [[nodiscard]] size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<uint32_t, InvokeReply> m_payloads;
};

// The script that fetches the parked payload `data_id` and hands it to callback `callback`,
// wrapped as channel message `index` when one is given.
[[nodiscard]] std::string fetch_parked_script(uint32_t callback, uint32_t data_id,
                                              std::optional<uint32_t> index);

// "__CHANNEL__:<id>" to the callback id, or the page-facing text.
[[nodiscard]] Result<uint32_t> parse_channel_reference(const Json& value);

// The shell half of a page Channel. The end marker goes to the page when the last holder
// drops it, so a command ends its stream simply by letting go.
class Channel {
public:
    Channel(uint32_t callback, std::shared_ptr<Window> window,
            std::shared_ptr<ParkedPayloads> parked);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    [[nodiscard]] uint32_t id() const { return m_callback; }
    void send(const Json& message);
    void send_bytes(std::string bytes);

private:
    void deliver(InvokeReply payload);

    uint32_t m_callback;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<ParkedPayloads> m_parked;
    std::atomic<uint32_t> m_next_index{0};
};

// Inline limits: larger payloads are parked and fetched as a request body.
inline constexpr size_t kInlineJsonLimit = 8192;
inline constexpr size_t kInlineBytesLimit = 1024;

// JSON text safe for any value (invalid UTF-8 in strings becomes U+FFFD instead of throwing).
[[nodiscard]] std::string json_text(const Json& value);
// `new Uint8Array([..]).buffer`
[[nodiscard]] std::string js_array_buffer(const std::string& bytes);

}  // namespace qm::shell
