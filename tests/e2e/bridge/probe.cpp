// A program built from the same shell, bridge and plugins as quillmate, for what the real
// program cannot show: a local page with no navigation filter, with the program's plugin
// commands (opener, deep link, process) and its deep-link listener, calling application commands
// whose results are large. The page is QM_PROBE_URL (default shell://localhost/); the command
// line is the program's, so a deep link may be given as with quillmate. The driver (an
// end-to-end test or a benchmark) steers the page through standard input and reads what the
// page reports on standard output (tests/e2e/probe_io.hpp).
// Commands (no permission check applies: the page is on the local origin):
//   report {value}                       prints value
//   ping                                 null
//   echo {value}                         value
//   big_json {count, text, shape}        "array": [{i, s: text + i} ...], "object": {"k<i>": ...}
//   big_bytes {size}                     size bytes of pattern_byte(0 ...)
//   stream {channel, text, messages}     one channel message per entry of messages, then the end
//                                        marker: {"json": n} sends {k, s: text repeated n times},
//                                        {"bytes": n} sends n bytes of pattern_byte(k ...)
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/channel.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "src/program.hpp"
#include "tests/e2e/probe_io.hpp"

namespace {

using qm::Json;
using qm::bridge::Invoke;

// Position-dependent and not periodic at 256, so a lost, doubled or swapped chunk shows.
unsigned char pattern_byte(uint32_t i) {
    return static_cast<unsigned char>(((i * 31u) ^ (i >> 8) ^ (i >> 16)) & 0xFFu);
}

std::string pattern_bytes(size_t size, uint32_t offset) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(pattern_byte(static_cast<uint32_t>(i) + offset));
    return out;
}

// The benchmark asks for the same large result many times; making it once keeps the pattern
// loop out of what is measured.
std::shared_ptr<const std::string> cached_pattern(size_t size) {
    static std::mutex mutex;
    static std::shared_ptr<const std::string> cached;
    std::lock_guard lock(mutex);
    if (!cached || cached->size() != size)
        cached = std::make_shared<const std::string>(pattern_bytes(size, 0));
    return cached;
}

using qm::probe::print_line;

Json big_json(size_t count, const std::string& text, bool as_object) {
    Json out = as_object ? Json::object() : Json::array();
    for (size_t i = 0; i < count; ++i) {
        Json element = {{"i", i}, {"s", text + std::to_string(i)}};
        if (as_object) {
            out["k" + std::to_string(i)] = std::move(element);
        } else {
            out.push_back(std::move(element));
        }
    }
    return out;
}

// Sends from a worker, as a real producer would, so inline messages can overtake parked ones.
void stream(Invoke& invoke) {
    auto channel = invoke.channel("channel");
    if (!channel)
        return invoke.resolver.reject(channel.error().message);
    auto messages = invoke.arg_as<std::vector<Json>>("messages");
    auto text = invoke.arg_as<std::string>("text");
    if (!messages || !text)
        return invoke.resolver.reject(!messages ? messages.error().message : text.error().message);
    invoke.app.spawn([channel = std::move(*channel), messages = std::move(*messages),
                      text = std::move(*text), resolver = invoke.resolver]() mutable {
        uint32_t k = 0;
        for (const Json& entry : messages) {
            if (entry.contains("bytes")) {
                channel->send_bytes(pattern_bytes(entry["bytes"].get<size_t>(), k));
            } else {
                std::string s;
                for (size_t n = entry.value("json", size_t{0}); n > 0; --n)
                    s += text;
                channel->send(Json{{"k", k}, {"s", std::move(s)}});
            }
            ++k;
        }
        // Letting go of the last holder sends the end marker.
        channel.reset();
        resolver.resolve(k);
    });
}

void add_probe_commands(qm::bridge::CommandTable& table) {
    table.program()
        .add("report",
             [](Invoke& invoke) {
                 auto value = invoke.arg("value");
                 if (!value)
                     return invoke.resolver.reject(value.error().message);
                 print_line(qm::json_text(*value));
                 invoke.resolver.resolve();
             })
        .add("ping", [](Invoke& invoke) { invoke.resolver.resolve(); })
        .add("echo",
             [](Invoke& invoke) {
                 auto value = invoke.arg("value");
                 value ? invoke.resolver.resolve(std::move(*value))
                       : invoke.resolver.reject(value.error().message);
             })
        .add("big_json",
             [](Invoke& invoke) {
                 auto count = invoke.arg_as<size_t>("count");
                 auto text = invoke.arg_as<std::string>("text");
                 auto shape = invoke.arg_as<std::string>("shape");
                 if (!count || !text || !shape)
                     return invoke.resolver.reject("big_json needs count, text and shape");
                 invoke.resolver.resolve(big_json(*count, *text, *shape == "object"));
             })
        .add("big_bytes",
             [](Invoke& invoke) {
                 auto size = invoke.arg_as<size_t>("size");
                 size ? invoke.resolver.resolve_bytes(*cached_pattern(*size))
                      : invoke.resolver.reject(size.error().message);
             })
        .add("stream", stream);
}

// Tells the driver when the page can take scripts.
class ProbePlugin : public qm::shell::Plugin {
public:
    std::string name() const override { return "probe"; }
    std::vector<std::string> init_scripts() const override {
        return {
            "window.addEventListener('load', () => window.__SHELL_INTERNALS__.invoke('report', "
            "{ value: { ready: location.href } }));"};
    }
};

}  // namespace

// The local origin's index document in place of the loader page, which would start its own flow
// and leave for the hosted application while a test still works in the page. The other assets
// stay as they are.
constexpr std::string_view kProbePage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>bridge probe</title>"
    "</head><body><p>bridge probe</p></body></html>";

std::shared_ptr<const qm::config::BuiltinContext> with_probe_page(
    const std::shared_ptr<const qm::config::BuiltinContext>& context) {
    static std::vector<uint8_t> compressed = [] {
        std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(kProbePage.size()));
        size_t size = out.size();
        BrotliEncoderCompress(
            BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, kProbePage.size(),
            reinterpret_cast<const uint8_t*>(kProbePage.data()), &size, out.data());
        out.resize(size);
        return out;
    }();
    std::vector<qm::config::StoredAsset> entries;
    for (auto key : context->assets->keys()) {
        if (key == "/index.html")
            entries.push_back({key, compressed, kProbePage.size()});
        else
            entries.push_back(*context->assets->stored(key));
    }
    auto copy = std::make_shared<qm::config::BuiltinContext>(*context);
    copy->assets = std::make_shared<const qm::config::EmbeddedAssets>(
        std::move(entries), context->assets->script_hashes());
    return copy;
}

int main(int argc, char** argv) {
    const char* page = std::getenv("QM_PROBE_URL");
    std::string url = page && *page ? page : "shell://localhost/";
    auto context = qm::config::make_builtin_context();
    if (!context) {
        std::fprintf(stderr, "bridge_probe: %s\n", context.error().message.c_str());
        return 1;
    }
    *context = with_probe_page(*context);
    auto backend = qm::shell::make_platform_backend();
    if (!backend) {
        std::fprintf(stderr, "bridge_probe: %s\n", backend.error().message.c_str());
        return 1;
    }

    qm::shell::AppBuilder builder;
    builder.backend(std::move(*backend));
    qm::bridge::CommandTable table;
    qm::app::configure(builder, table, *context, {argv, argv + argc});
    add_probe_commands(table);
    builder.plugin(std::make_shared<ProbePlugin>());
    // In place of the program's start-up hook: the local page instead of the hosted application,
    // no update, no scheme registration, the same deep-link listener.
    builder.setup([url](qm::shell::AppHandle& app) -> qm::Result<void> {
        qm::shell::WindowConfig config;
        config.label = "main";
        config.url = url;
        config.title = "bridge probe";
        auto window = app.create_window(config);
        if (!window)
            return std::unexpected(window.error());
        // A second window on the same page, for what two web views of one engine share.
        if (const char* second = std::getenv("QM_PROBE_SECOND_WINDOW"); second && *second) {
            config.label = "second";
            if (auto made = app.create_window(config); !made)
                return std::unexpected(made.error());
        }
        qm::app::listen_for_deep_links(app);
        qm::probe::steer_from_stdin(*window, app);
        return {};
    });
    if (auto bridged = qm::bridge::install(builder, *context, std::move(table)); !bridged) {
        std::fprintf(stderr, "bridge_probe: %s\n", bridged.error().message.c_str());
        return 1;
    }
    auto code = builder.run_returning();
    if (!code) {
        std::fprintf(stderr, "bridge_probe: %s\n", code.error().message.c_str());
        return 1;
    }
    return *code;
}
