#include "bridge/bridge.hpp"

#include <algorithm>
#include <cstdio>

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "bridge/protocol.hpp"
#include "bridge/scripts.hpp"
#include "bridge/window_plugin.hpp"
#include "bridge/z85.hpp"
#include "shell/channel.hpp"

namespace qm::bridge {
namespace {

using shell::InvokeReply;

// What every web view's handlers share.
struct BridgeState {
    std::shared_ptr<const config::BuiltinContext> context;
    std::string invoke_key;
    std::shared_ptr<shell::ParkedPayloads> parked = std::make_shared<shell::ParkedPayloads>();
};

// Where a call landed: the receiving web view and what it knows about origins.
struct CallSite {
    std::shared_ptr<const BridgeState> bridge;
    shell::WeakAppHandle app;
    std::string window_label;
    std::string webview_label;
    std::vector<std::string> local_origins;
};

void fetch_parked(shell::Invoke& invoke, shell::ParkedPayloads& parked) {
    auto header = invoke.headers.find(shell::kChannelIdHeader);
    std::optional<uint32_t> id =
        header == invoke.headers.end() ? std::nullopt : parse_u32(header->second);
    if (!id)
        return invoke.resolver.reject("missing channel id header");
    auto payload = parked.take(*id);
    if (!payload)
        return invoke.resolver.reject("data not found");
    invoke.resolver.respond(std::move(*payload));
}

void close_resource(shell::Invoke& invoke, const shell::AppHandle& app) {
    auto value = invoke.arg("rid");
    if (!value)
        return invoke.resolver.reject(value.error().message);
    if (!value->is_number_unsigned() || value->get<uint64_t>() > UINT32_MAX) {
        return invoke.resolver.reject("invalid args `rid` for command `" + invoke.name +
                                      "`: invalid value: " + shell::json_text(*value) +
                                      ", expected u32");
    }
    auto rid = value->get<shell::ResourceId>();
    bool closed = invoke.window->webview_resources().close(rid) ||
                  invoke.window->window_resources().close(rid) || app.resources().close(rid);
    if (closed)
        return invoke.resolver.resolve();
    invoke.resolver.reject("The resource id " + std::to_string(rid) + " is invalid.");
}

// Message-channel replies become script evaluated in the page. Large results travel as a
// parked payload that the page fetches as a request body instead of as script text.
std::string message_reply_script(InvokeReply reply, const BridgeRequest& request, bool is_fetch,
                                 shell::ParkedPayloads& parked) {
    if (reply.kind == InvokeReply::Kind::error)
        return run_callback_script(request.error, reply.value);
    bool may_park = !is_fetch && !request.custom_protocol_blocked;
    std::string head =
        "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(request.callback) + ", ";
    if (reply.kind == InvokeReply::Kind::bytes) {
        if (request.custom_protocol_blocked) {
            Json bytes = Json::array();
            for (unsigned char c : reply.bytes)
                bytes.push_back(c);
            return run_callback_script(request.callback, bytes);
        }
        if (may_park && reply.bytes.size() >= shell::kInlineBytesLimit) {
            return shell::fetch_parked_script(request.callback, parked.park(std::move(reply)),
                                              std::nullopt);
        }
        return head + shell::js_array_buffer(reply.bytes) + ")";
    }
    if (may_park && (reply.value.is_object() || reply.value.is_array()) &&
        shell::json_text(reply.value).size() >= shell::kInlineJsonLimit) {
        return shell::fetch_parked_script(request.callback, parked.park(std::move(reply)),
                                          std::nullopt);
    }
    return run_callback_script(request.callback, reply.value);
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200))
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// Runs one call. `send` answers the page on the transport the call came by.
void dispatch(const CallSite& site, const shell::AppHandle& app,
              std::shared_ptr<shell::Window> window, BridgeRequest request,
              std::function<void(InvokeReply)> send) {
    const BridgeState& bridge = *site.bridge;
    // 1. A call without the key of this run is dropped unanswered: it did not come from the
    //    scripts the shell injected into this page.
    if (!keys_equal(request.invoke_key, bridge.invoke_key)) {
        std::fprintf(stderr, "[bridge] dropped a call of `%s` from %s: invalid invoke key\n",
                     printable(request.command).c_str(), printable(request.origin_url).c_str());
        return;
    }
    shell::InvokeResolver resolver(std::move(send));
    if (request.body_error)
        return resolver.reject(*request.body_error);

    // 2. The calling document's origin decides, never the window's.
    bool local = is_local_origin(request.origin_url, site.local_origins);
    auto origin =
        local ? config::CallOrigin::local() : config::CallOrigin::remote(request.origin_url);

    // 3. "plugin:<plugin>|<command>" or an application command.
    bool is_plugin = request.command.starts_with("plugin:");
    std::string plugin, name = request.command;
    if (is_plugin) {
        std::string_view rest = std::string_view(request.command).substr(7);
        auto bar = rest.find('|');
        plugin = std::string(rest.substr(0, bar));
        name = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
    }
    bool is_fetch = request.command == shell::kChannelFetchCommand;

    // 4. The permission check.
    std::vector<config::GrantEntry> acl;
    if ((is_plugin && !is_fetch) || (!is_plugin && !local)) {
        if (!bridge.context || !bridge.context->authority) {
            return resolver.reject(config::refusal_text(request.command));
        }
        auto access = bridge.context->authority->resolve_access(request.command, site.window_label,
                                                                site.webview_label, origin);
        if (!access)
            return resolver.reject(access.error().message);
        acl = std::move(*access);
    }

    // 5. Run it.
    shell::Invoke invoke{
        request.command, plugin,  name, std::move(request.body), std::move(request.headers),
        window,          resolver};
    invoke.acl = std::move(acl);
    invoke.parked = bridge.parked;
    try {
        if (is_fetch)
            return fetch_parked(invoke, *bridge.parked);
        if (is_plugin && plugin == "resources" && name == "close")
            return close_resource(invoke, app);
        bool handled = false;
        if (is_plugin) {
            auto target = app.plugin(plugin);
            handled = target && target->handle(invoke);
        } else if (const auto& handler = app.command_handler()) {
            handled = handler(invoke);
        }
        if (!handled)
            resolver.reject("Command " + (is_plugin ? name : request.command) + " not found");
    } catch (const std::exception& e) {
        // A command that throws still answers; the process carries on.
        resolver.reject(e.what());
    }
}

void on_scheme_request(const CallSite& site, shell::SchemeRequest request,
                       shell::SchemeResponder respond) {
    if (auto early = scheme_preflight(request))
        return respond(std::move(*early));
    shell::AppHandle app = site.app.lock();
    std::shared_ptr<shell::Window> window =
        app.valid() ? app.get_window(site.window_label) : nullptr;
    if (!window || !window->alive())
        return respond(scheme_failure("failed to acquire webview reference"));
    auto parsed = parse_scheme_request(request);
    if (!parsed)
        return respond(scheme_failure(parsed.error().message));
    dispatch(site, app, std::move(window), std::move(*parsed),
             [respond](InvokeReply reply) { respond(scheme_reply(std::move(reply))); });
}

void on_message(const CallSite& site, const std::string& text, std::string page_url) {
    shell::AppHandle app = site.app.lock();
    std::shared_ptr<shell::Window> window =
        app.valid() ? app.get_window(site.window_label) : nullptr;
    if (!window)
        return;
    auto parsed = parse_message(text, std::move(page_url));
    if (!parsed)
        return window->eval("console.error(" + js_string_literal(parsed.error().message) + ")");
    // The reply needs the ids and flags only; the body and headers move on to the command.
    BridgeRequest reply_to;
    reply_to.callback = parsed->callback;
    reply_to.error = parsed->error;
    reply_to.custom_protocol_blocked = parsed->custom_protocol_blocked;
    auto parked = site.bridge->parked;
    bool is_fetch = parsed->command == shell::kChannelFetchCommand;
    std::weak_ptr<shell::Window> weak = window;
    dispatch(
        site, app, window, std::move(*parsed),
        [weak, parked, reply_to, is_fetch](InvokeReply reply) {
            if (auto target = weak.lock())
                target->eval(message_reply_script(std::move(reply), reply_to, is_fetch, *parked));
        });
}

}  // namespace

std::string webview_origin(const shell::Backend& backend, const std::string& start_url) {
    auto url = Url::parse(start_url);
    if (!url)
        return "null";
    if (url->scheme == "http" || url->scheme == "https")
        return url->origin();
    return backend.scheme_origin(url->scheme);
}

std::vector<std::string> local_origins(const shell::Backend& backend) {
    std::vector<std::string> out;
    for (const char* scheme : {"shell", "ipc"}) {
        std::string origin = backend.scheme_origin(scheme);
        out.push_back(origin);
        // Where custom schemes are reached over http, the secure-scheme option gives https.
        if (origin.starts_with("http://"))
            out.push_back("https://" + origin.substr(7));
    }
    return out;
}

bool is_local_origin(const std::string& url, const std::vector<std::string>& local) {
    auto parsed = Url::parse(url);
    if (!parsed)
        return false;
    return std::find(local.begin(), local.end(), parsed->origin()) != local.end();
}

Result<void> install(shell::AppBuilder& builder,
                     std::shared_ptr<const config::BuiltinContext> context) {
    // 16 bytes of the system random source; one key for the whole run.
    std::string raw(16, '\0');
    if (auto r = system_random(raw.data(), raw.size()); !r)
        return std::unexpected(r.error());
    auto key = z85_encode(raw);
    if (!key)
        return std::unexpected(key.error());

    auto bridge = std::make_shared<BridgeState>();
    bridge->context = std::move(context);
    bridge->invoke_key = std::move(*key);
    std::shared_ptr<const BridgeState> shared = bridge;

    builder.plugin(std::make_shared<WindowPlugin>());
    builder.webview_extension([shared](shell::AppHandle& app, shell::WebviewSetup& setup) {
        CallSite site{shared, shell::WeakAppHandle(app), setup.window_label, setup.webview_label,
                      local_origins(app.backend())};

        std::string start_url =
            setup.start_url.empty() ? config::start_address_text() : setup.start_url;
        std::string origin = webview_origin(app.backend(), start_url);
        std::shared_ptr<const config::EmbeddedAssets> assets =
            shared->context ? shared->context->assets : nullptr;
        setup.schemes.emplace_back("shell", [assets, origin](shell::SchemeRequest request,
                                                             shell::SchemeResponder respond) {
            if (!assets)
                return respond(scheme_failure("asset not found: index.html"));
            auto answer = config::serve_asset(*assets, request.url, origin);
            respond(shell::SchemeResponse{answer.status, std::move(answer.headers),
                                          std::move(answer.body)});
        });
        setup.schemes.emplace_back(
            "ipc", [site](shell::SchemeRequest request, shell::SchemeResponder respond) {
                on_scheme_request(site, std::move(request), std::move(respond));
            });
        setup.on_message = [site](std::string message, std::string page_url) {
            on_message(site, message, std::move(page_url));
        };

        PageScriptSettings settings;
        settings.invoke_key = shared->invoke_key;
        // Custom schemes reached as http://<scheme>.localhost need that URL form in the page.
        settings.os_name =
            app.backend().scheme_origin("ipc").starts_with("http") ? "windows" : "linux";
        settings.window_label = setup.window_label;
        settings.webview_label = setup.webview_label;
        if (shared->context) {
            settings.freeze_prototype = shared->context->config.app.security.freeze_prototype;
            settings.global_api = shared->context->config.app.with_global_api;
        }
        auto scripts = page_scripts(settings);
        // The bridge runs before any plugin script; the page API object comes after them.
        size_t first = settings.global_api ? scripts.size() - 1 : scripts.size();
        setup.init_scripts.insert(setup.init_scripts.begin(), scripts.begin(),
                                  scripts.begin() + first);
        if (settings.global_api)
            setup.init_scripts.push_back(scripts.back());
    });
    return {};
}

}  // namespace qm::bridge
