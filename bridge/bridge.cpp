#include "bridge/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "bridge/channel.hpp"
#include "bridge/events.hpp"
#include "bridge/protocol.hpp"
#include "bridge/replies.hpp"
#include "bridge/scripts.hpp"
#include "bridge/user_input.hpp"
#include "bridge/z85.hpp"

namespace qm::bridge {
namespace {

// Each web view's parked payloads, by label, for the table count.
class ParkedTables {
public:
    void add(const std::string& webview_label, std::weak_ptr<ParkedPayloads> parked) {
        std::lock_guard lock(m_mutex);
        m_tables[webview_label] = std::move(parked);
    }
    void count(shell::TableSizes& out) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_tables, [&](const auto& entry) {
            auto parked = entry.second.lock();
            if (parked)
                out[entry.first + ": parked payloads"] = parked->size();
            return !parked;
        });
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<ParkedPayloads>> m_tables;
};

// What every web view's handlers share. Fixed once the application runs.
struct BridgeState {
    std::shared_ptr<const config::BuiltinContext> context;
    std::string invoke_key;
    CommandTable commands;
    std::shared_ptr<EventListeners> listeners;
    std::shared_ptr<ParkedTables> parked_tables = std::make_shared<ParkedTables>();
};

// The calls of this web view's pages that came over the custom scheme and are still running, by
// calling document and callback. A page whose scheme request went unanswered past its bound
// sends the call again over the message channel, while the request may have reached the shell
// after all (a preflight the engine held, a command that takes its time): such a call is not run
// twice, its answer goes over the message channel instead. One answered just before it came
// again runs again, as a call whose answer the engine lost must.
class SchemeCalls {
public:
    using Key = std::pair<std::string, uint32_t>;
    using Send = std::function<void(InvokeReply)>;

    void started(const Key& key) {
        std::lock_guard lock(m_mutex);
        m_running.emplace(key, Send());
    }
    // Where the answer goes instead of the scheme: the message of the call sent again, if any.
    Send finished(const Key& key) {
        std::lock_guard lock(m_mutex);
        auto found = m_running.find(key);
        if (found == m_running.end())
            return {};
        Send instead = std::move(found->second);
        m_running.erase(found);
        return instead;
    }
    // A call that came as a message: whether it is running already, having come over the scheme;
    // its answer then goes to `send`.
    bool sent_again(const Key& key, Send send) {
        std::lock_guard lock(m_mutex);
        auto found = m_running.find(key);
        if (found == m_running.end())
            return false;
        found->second = std::move(send);
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<Key, Send> m_running;
};

// Where a call landed: the receiving web view, its window, and what it knows about origins.
// Owned by the web view's handlers, which the application owns: the application and the window
// are held weakly.
struct CallSite {
    std::shared_ptr<const BridgeState> bridge;
    shell::WeakAppHandle app;
    std::weak_ptr<shell::Window> window;
    std::string window_label;
    std::string webview_label;
    std::vector<std::string> local_origins;
    // What this web view's pages fetch: a payload parked for one web view is no other's.
    std::shared_ptr<ParkedPayloads> parked = std::make_shared<ParkedPayloads>();
    std::shared_ptr<SchemeCalls> scheme_calls = std::make_shared<SchemeCalls>();
};

void fetch_parked(Invoke& invoke) {
    auto header = invoke.headers.find(kChannelIdHeader);
    std::optional<uint32_t> id =
        header == invoke.headers.end() ? std::nullopt : parse_u32(header->second);
    if (!id)
        return invoke.resolver.reject("missing channel id header");
    auto payload = invoke.parked->take(*id);
    if (!payload)
        return invoke.resolver.reject("data not found");
    invoke.resolver.respond(std::move(*payload));
}

// Closes the resource in whichever table holds it: the web view's, the window's or the
// application's.
void close_resource(Invoke& invoke) {
    auto value = invoke.arg("rid");
    if (!value)
        return invoke.resolver.reject(value.error().message);
    if (!value->is_number_unsigned() || value->get<uint64_t>() > UINT32_MAX) {
        return invoke.resolver.reject(invoke.invalid_arg_text(
            "rid", "invalid value: " + json_text(*value) + ", expected u32"));
    }
    auto rid = value->get<shell::ResourceId>();
    bool closed = invoke.window->webview_resources().close(rid) ||
                  invoke.window->window_resources().close(rid) || invoke.app.resources().close(rid);
    if (closed)
        return invoke.resolver.resolve();
    invoke.resolver.reject("The resource id " + std::to_string(rid) + " is invalid.");
}

void add_bridge_commands(CommandTable& table, const std::shared_ptr<EventListeners>& listeners) {
    add_event_commands(table, listeners);
    table.plugin("resources").add("close", close_resource);
    // The page fetches what the bridge itself parked for its web view; no grant names this
    // command.
    table.plugin(kChannelFetchPlugin).add("fetch", fetch_parked, PermissionCheck::exempt);
    // The shell's own script reports the user's first input; it asks for nothing and tells the
    // page nothing, so no grant names it either.
    table.plugin(kUserInputPlugin)
        .add(
            "note",
            [](Invoke& invoke) {
                if (auto input = invoke.app.service<UserInput>())
                    input->note();
                invoke.resolver.resolve(nullptr);
            },
            PermissionCheck::exempt);
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200))
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// Runs one call. `send` answers the page on the transport the call came by.
void dispatch(const CallSite& site, shell::AppHandle app, std::shared_ptr<shell::Window> window,
              BridgeRequest request, std::function<void(InvokeReply)> send) {
    const BridgeState& bridge = *site.bridge;
    // 1. The transport has compared the invoke key before it read the call.
    InvokeResolver resolver(std::move(send), request.command);
    if (request.body_error)
        return resolver.reject(*request.body_error);

    // 2. The calling document's origin decides, never the window's.
    bool local = is_local_origin(request.origin_url, site.local_origins);
    auto origin =
        local ? config::CallOrigin::local() : config::CallOrigin::remote(request.origin_url);

    // 3. "plugin:<plugin>|<command>" or a program command.
    CommandName name = CommandName::parse(request.command);
    const CommandTable::Entry* command = bridge.commands.find(name);

    // 4. The permission check.
    std::vector<config::GrantEntry> grants;
    bool exempt = command && command->check == PermissionCheck::exempt;
    if (!exempt && (name.is_plugin || !local)) {
        if (!bridge.context || !bridge.context->authority)
            return resolver.reject(config::refusal_text(request.command));
        auto access = bridge.context->authority->resolve_access(request.command, site.window_label,
                                                                site.webview_label, origin);
        if (!access)
            return resolver.reject(access.error().message);
        grants = std::move(*access);
    }

    // 5. Run it.
    if (!command)
        return resolver.reject("Command " + (name.is_plugin ? name.name : request.command) +
                               " not found");
    Invoke invoke{std::move(request.command),
                  std::move(name.plugin),
                  std::move(name.name),
                  std::move(request.body),
                  std::move(request.headers),
                  std::move(app),
                  std::move(window),
                  resolver,
                  site.parked};
    try {
        command->handler(invoke, grants);
    } catch (const std::exception& e) {
        // A command that throws still answers; the process carries on.
        resolver.reject(e.what());
    }
}

// The calling window, when it and the application are still there.
std::shared_ptr<shell::Window> calling_window(const CallSite& site, shell::AppHandle& app) {
    app = site.app.lock();
    auto window = site.window.lock();
    return app.valid() && window && window->alive() ? window : nullptr;
}

// A call without the key of this run did not come from the scripts the shell put into this
// page: it is answered at once and learns nothing, and nothing of it is read past its head. A
// page may make such calls as fast as it likes: the log names one a second at most, and how many
// it left out since the last.
void log_wrong_key(std::string_view transport, std::string_view command, std::string_view from) {
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static std::optional<Clock::time_point> last;
    static uint64_t left_out = 0;
    uint64_t skipped = 0;
    {
        std::lock_guard lock(mutex);
        auto now = Clock::now();
        if (last && now - *last < std::chrono::seconds(1)) {
            ++left_out;
            return;
        }
        last = now;
        skipped = std::exchange(left_out, 0);
    }
    std::string more =
        skipped ? " (and " + std::to_string(skipped) + " more since the last such line)" : "";
    std::fprintf(stderr, "[bridge] refused a call of `%s` by %s from %s: invalid invoke key%s\n",
                 printable(command).c_str(), std::string(transport).c_str(),
                 printable(from).c_str(), more.c_str());
}

void on_scheme_request(const std::shared_ptr<const CallSite>& site, shell::SchemeRequest request,
                       shell::SchemeResponder respond) {
    if (auto early = scheme_preflight(request))
        return respond(std::move(*early));
    auto head = parse_scheme_head(request, site->bridge->invoke_key);
    if (!head) {
        if (!head.error().wrong_key)
            return respond(scheme_failure(std::move(head.error().text)));
        auto origin = request.headers.find("Origin");
        std::string_view path = raw_path(request.url);
        log_wrong_key("scheme", percent_decode(path.starts_with('/') ? path.substr(1) : path),
                      origin == request.headers.end() ? "?" : origin->second);
        return respond(scheme_refused());
    }
    // The body is read only now, and no further than a call may be.
    request.body.read(kMaxRequestBytes,
                      [site, head = std::move(*head),
                       respond = std::move(respond)](Result<std::string> body) mutable {
                          if (!body)
                              return respond(scheme_failure(std::move(body.error().message)));
                          shell::AppHandle app;
                          auto window = calling_window(*site, app);
                          if (!window)
                              return respond(scheme_failure("failed to acquire webview reference"));
                          auto parsed = take_scheme_body(std::move(head), std::move(*body));
                          if (!parsed)
                              return respond(scheme_failure(parsed.error().message));
                          auto caller = calling_document(parsed->headers);
                          std::optional<SchemeCalls::Key> key;
                          if (caller) {
                              key.emplace(std::move(*caller), parsed->callback);
                              site->scheme_calls->started(*key);
                          }
                          dispatch(*site, std::move(app), std::move(window), std::move(*parsed),
                                   [respond = std::move(respond), calls = site->scheme_calls,
                                    key = std::move(key)](InvokeReply reply) {
                                       auto instead = key ? calls->finished(*key) : nullptr;
                                       if (!instead)
                                           return respond(scheme_reply(std::move(reply)));
                                       respond(
                                           scheme_failure("the call was sent again as a "
                                                          "message"));
                                       instead(std::move(reply));
                                   });
                      });
}

void on_message(const CallSite& site, const std::string& text, std::string page_url) {
    shell::AppHandle app;
    auto window = calling_window(site, app);
    if (!window)
        return;
    auto parsed = parse_message(text, page_url, site.bridge->invoke_key);
    if (!parsed) {
        if (parsed.error().wrong_key)
            return log_wrong_key("message", "?", page_url);
        return window->eval(console_error_script(parsed.error().text));
    }
    // The reply is for the page that sent the call, not for one that replaced it meanwhile:
    // neither for one the shell already knows of, nor for one the engine shows by the time the
    // reply gets there.
    uint64_t document = window->document();
    auto caller = calling_document(parsed->headers);
    // The reply needs the ids and flags only; the body and headers move on to the command.
    MessageReplyTo reply_to{parsed->callback, parsed->error, parsed->custom_protocol_blocked,
                            parsed->command == kChannelFetchCommand, document};
    std::weak_ptr<shell::Window> weak = window;
    auto send = [weak, document, caller, parked = site.parked, reply_to](InvokeReply reply) {
        auto target = weak.lock();
        if (target && target->document() == document) {
            target->eval_in(
                document,
                for_document(caller, message_reply_script(std::move(reply), reply_to, *parked)));
        }
    };
    if (caller && site.scheme_calls->sent_again({*caller, parsed->callback}, send))
        return;
    dispatch(site, std::move(app), std::move(window), std::move(*parsed), std::move(send));
}

// The origins, as pages write them, whose pages in this web view may call `command`, read from
// the permission table compiled into the program.
std::vector<std::string> permitted_origins(const config::BuiltinContext* context,
                                           const std::string& command,
                                           const shell::WebviewSetup& setup,
                                           shell::SchemeUrlForm form) {
    std::vector<std::string> out;
    if (!context || !context->authority)
        return out;
    const auto& table = context->authority->allowed_commands();
    auto entries = table.find(command);
    if (entries == table.end())
        return out;
    auto add = [&out](std::string origin) {
        if (std::find(out.begin(), out.end(), origin) == out.end())
            out.push_back(std::move(origin));
    };
    for (const auto& entry : entries->second) {
        auto matches = [](const std::vector<std::string>& patterns, const std::string& label) {
            return std::any_of(patterns.begin(), patterns.end(),
                               [&](const auto& p) { return config::glob_match(p, label); });
        };
        if (!matches(entry.webview_patterns, setup.webview_label) &&
            !matches(entry.window_patterns, setup.window_label)) {
            continue;
        }
        if (entry.is_local()) {
            for (auto& origin : local_origins(form))
                add(std::move(origin));
        } else if (auto url = Url::parse(entry.remote->source())) {
            add(url->origin());
        }
    }
    return out;
}

}  // namespace

std::string webview_origin(shell::SchemeUrlForm form, const std::string& start_url) {
    auto url = Url::parse(start_url);
    if (!url)
        return "null";
    if (url->scheme == "http" || url->scheme == "https")
        return url->origin();
    return shell::scheme_origin(form, url->scheme);
}

std::vector<std::string> local_origins(shell::SchemeUrlForm form) {
    std::vector<std::string> out;
    for (const char* scheme : {"shell", "ipc"}) {
        out.push_back(shell::scheme_origin(form, scheme));
        // Schemes reached over http are reached over https with the secure-scheme option.
        if (form == shell::SchemeUrlForm::http_localhost)
            out.push_back(std::string("https://") + scheme + ".localhost");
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
                     std::shared_ptr<const config::BuiltinContext> context, CommandTable commands) {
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
    bridge->commands = std::move(commands);
    auto listeners = std::make_shared<EventListeners>();
    add_bridge_commands(bridge->commands, listeners);
    bridge->listeners = listeners;
    std::shared_ptr<const BridgeState> shared = bridge;
    // Every event of the application, the program's and the pages', reaches page listeners.
    builder.event_sink(event_delivery(listeners));
    builder.table_counter([shared](shell::TableSizes& out) {
        shared->listeners->count(out);
        shared->parked_tables->count(out);
    });

    builder.webview_extension([shared](const shell::AppHandle& app,
                                       const std::shared_ptr<shell::Window>& window,
                                       shell::WebviewSetup& setup) {
        shell::SchemeUrlForm form = app.backend().scheme_url_form();
        // Shared with calls whose body is still being read when the web view goes.
        auto site = std::make_shared<const CallSite>(
            CallSite{shared, shell::WeakAppHandle(app), window, setup.window_label,
                     setup.webview_label, local_origins(form)});
        shared->parked_tables->add(setup.webview_label, site->parked);
        // What a page left behind goes when the next one starts, not when someone next looks:
        // a page that leaves for one that never listens would keep its listeners otherwise.
        window->on_new_document([parked = site->parked, listeners = shared->listeners,
                                 label = setup.webview_label](uint64_t document) {
            parked->forget_documents_before(document);
            listeners->forget_documents_before(label, document);
        });

        std::string start_url =
            setup.start_url.empty() ? config::start_address_text() : setup.start_url;
        std::string origin = webview_origin(form, start_url);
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
            on_message(*site, message, std::move(page_url));
        };

        PageScriptSettings settings;
        settings.invoke_key = shared->invoke_key;
        settings.scheme_url_form = form;
        settings.window_label = setup.window_label;
        settings.webview_label = setup.webview_label;
        settings.document_origins = setup.document_origins;
        const config::BuiltinContext* context = shared->context.get();
        if (context) {
            settings.freeze_prototype = context->config.app.security.freeze_prototype;
            settings.global_api = context->config.app.with_global_api;
        }
        // Each plugin sets up its own page script.
        PageScope scope{app, [&](const std::string& command) {
                            return permitted_origins(context, command, setup, form);
                        }};
        for (const auto& hook : shared->commands.page_settings())
            hook(settings, scope);
        auto scripts = page_scripts(settings);
        // The bridge and the shell's own plugins run before any other plugin's script; the
        // page API object comes after them all.
        setup.init_scripts.insert(setup.init_scripts.begin(), scripts.leading.begin(),
                                  scripts.leading.end());
        if (scripts.global_api)
            setup.init_scripts.push_back(std::move(*scripts.global_api));
    });
    return {};
}

}  // namespace qm::bridge
