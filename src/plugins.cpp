/*
 * Connects the page's plugin commands to the system: deep links, updates, opening files and
 * addresses, and ending the program. A plugin's `initialize` hands shared objects to the
 * application, while `add_commands` puts handlers into the command table. A handler reads its
 * arguments from the `Invoke` and answers through its resolver, with a value or an error text.
 * Opener requests first pass a scope built from the configuration and the call's grants, then run
 * on a worker so that a slow launch does not hold up the handler.
 */
#include "src/plugins.hpp"

#include <cstdint>

#include "base/url.hpp"
#include "config/config.hpp"
#include "opener/open.hpp"
#include "opener/reveal.hpp"
#include "opener/scope.hpp"
#include "shell/process.hpp"
#include "src/scheme.hpp"

namespace qm::app {

// Accepts only a command line of the program name and exactly one argument, whose parsed scheme
// must equal a configured one. The argument is returned as it was given, not in its parsed form.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
    if (args.size() != 2)
        return std::nullopt;
    auto url = Url::parse(args[1]);
    if (!url)
        return std::nullopt;
    for (const auto& scheme : schemes) {
        if (url->scheme == scheme)
            return args[1];
    }
    return std::nullopt;
}

// Maps a deep link to the hosted application's callback address. Only the query is carried over:
// the link's own scheme, host and path are dropped, so a link cannot choose another host or page.
std::optional<std::string> deep_link_target(const std::string& payload_json) {
    auto parsed = parse_json(payload_json);
    if (!parsed)
        return std::nullopt;
    const Json& payload = *parsed;
    // An empty array is refused here because payload[0] is read below.
    if (!payload.is_array() || payload.empty())
        return std::nullopt;
    // The whole payload must be an array of URLs, though only the first is followed.
    for (const Json& element : payload) {
        if (!element.is_string() || !Url::parse(element.get<std::string>()))
            return std::nullopt;
    }
    std::string link = payload[0].get<std::string>();
    std::string query;
    if (auto q = link.find('?'); q != std::string::npos) {
        query =
            link.substr(q + 1, link.find('#', q) == std::string::npos ? std::string::npos
                                                                      : link.find('#', q) - q - 1);
    }
    return config::hosted_app_scheme() + "://" + config::hosted_app_host() + "/auth/callback?" +
           query;
}

// Without settings or a `desktop.schemes` entry the list stays empty, and then
// `deep_link_from_args` finds no link in any command line. Entries that are not strings are passed
// over.
DeepLinkPlugin::DeepLinkPlugin(const Json* settings) {
    if (!settings)
        return;
    if (auto it = settings->find("desktop"); it != settings->end() && it->contains("schemes")) {
        for (const auto& s : (*it)["schemes"]) {
            if (s.is_string())
                m_schemes.push_back(s.get<std::string>());
        }
    }
}

Result<void> DeepLinkPlugin::initialize(shell::AppHandle& app) {
    // shared_from_this needs the plugin to be owned by a shared_ptr already, so it must not be
    // created on the stack or held by a plain pointer.
    app.manage(shared_from_this());
    if (auto link = deep_link_from_args(app.args(), m_schemes)) {
        {
            // Stored before the event goes out, so a reader that reacts to the event finds the
            // link. The lock ends with this block and is not held during emit.
            std::lock_guard lock(m_mutex);
            m_current = std::vector<std::string>{*link};
        }
        // No listener exists yet; the link stays readable through get_current.
        app.emit("deep-link://new-url", Json::array({*link}));
    }
    return {};
}

// Returns a copy made under the lock; none means the program was not started by a link.
std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

// Registers the path of the running executable, so links start this very copy of the program. If
// that path cannot be found, nothing is registered.
Result<void> DeepLinkPlugin::register_scheme(const std::string& scheme) const {
    auto exe = shell::current_executable();
    if (!exe)
        return std::unexpected(exe.error());
    return register_url_scheme(scheme, config::kIdentifier, *exe);
}

void DeepLinkPlugin::add_commands(bridge::CommandTable& table) {
    // The table belongs to the application, and so does this plugin: no cycle.
    table.plugin(name()).add("get_current", [self = shared_from_this()](bridge::Invoke& invoke) {
        // The page receives an array of links, or null when there is none.
        auto links = self->current();
        invoke.resolver.resolve(links ? Json(*links) : Json(nullptr));
    });
}

Result<void> UpdaterPlugin::initialize(shell::AppHandle& app) {
    updater::UpdaterContext context;
    context.product_name = m_context->package.name;
    context.current_version = m_context->package.version;
    context.launch_args = app.args();
    // The hand-over to an installer ends the process from the task's own thread, after the
    // shell has let go of every page resource. The application holds the updater, so the
    // hooks hold the application weakly.
    shell::WeakAppHandle weak(app);
    // When the application is already gone there is nothing left to clean up, and the hook does
    // nothing.
    context.hooks.before_exit = [weak] {
        if (auto running = weak.lock(); running.valid())
            running.cleanup_before_exit();
    };
    context.hooks.exit_process = [](int status) { shell::terminate_process(status); };
    // The updater is built from its section of the configuration. If that fails, the error is
    // returned and no updater is put under the application's management.
    auto built = updater::Updater::create(m_context->config.plugin("updater"), std::move(context));
    if (!built)
        return std::unexpected(built.error());
    app.manage(std::make_shared<updater::Updater>(std::move(*built)));
    return {};
}

namespace {

void exit_command(bridge::Invoke& invoke) {
    auto code = invoke.arg("code");
    if (!code)
        return invoke.resolver.reject(code.error().message);
    // The range is tested on 64 bits before the value is narrowed to int32_t: 2147483648 is
    // rejected instead of turning into a negative status. A fraction such as 1.5 fails the first
    // test.
    if (!code->is_number_integer() || code->get<int64_t>() < INT32_MIN ||
        code->get<int64_t>() > INT32_MAX) {
        return invoke.resolver.reject("invalid args `code` for command `exit`: invalid type: " +
                                      std::string(code->type_name()) + ", expected i32");
    }
    // Answer first: the reply is queued on the loop ahead of the exit request.
    invoke.resolver.resolve();
    invoke.app.exit(code->get<int32_t>());
}

void restart_command(bridge::Invoke& invoke) {
    invoke.resolver.resolve();
    invoke.app.restart();
}

}  // namespace

namespace {

// The opener's scope for one call: the plugin's global scope and the scopes of the grants that
// admitted the call.
opener::OpenerScope opener_scope(const config::BuiltinContext* context,
                                 const std::vector<config::GrantEntry>& grants) {
    opener::OpenerScope scope;
    if (!context || !context->authority)
        return scope;
    // Adds both lists of one scope; an absent list counts as empty. Calls accumulate, so the
    // global scope and the grants' scopes end up in one set of rules.
    auto add = [&scope](const config::PermissionScope& s) {
        for (const auto& entry : s.allow.value_or(std::vector<Json>{}))
            scope.add_allowed(entry);
        for (const auto& entry : s.deny.value_or(std::vector<Json>{}))
            scope.add_denied(entry);
    };
    if (const auto* global = context->authority->global_scope("opener"))
        add(*global);
    const auto& command_scopes = context->authority->command_scopes();
    // A grant without a scope id, or with an id that has no entry in the table, adds no rules.
    for (const auto& grant : grants) {
        if (!grant.scope_id)
            continue;
        if (auto it = command_scopes.find(*grant.scope_id); it != command_scopes.end())
            add(it->second);
    }
    return scope;
}

// `program` is the application to open the target with; none leaves the choice to the opener.
struct OpenRequest {
    std::string target;
    std::optional<std::string> program;
};

// Reads the arguments shared by both open commands; `key` names the one that holds the target,
// `url` or `path`.
Result<OpenRequest> open_request(const bridge::Invoke& invoke, const char* key) {
    auto target = invoke.arg_as<std::string>(key);
    if (!target)
        return std::unexpected(target.error());
    auto with = invoke.optional_arg("with");
    if (!with)
        return std::unexpected(with.error());
    OpenRequest request{std::move(*target), std::nullopt};
    // Two layers: `with` itself is the Result checked above, `*with` tells whether the argument
    // was given.
    if (*with) {
        if (!(*with)->is_string()) {
            return fail("invalid args `with` for command `" + invoke.name +
                        "`: invalid type: expected a string");
        }
        request.program = (*with)->get<std::string>();
    }
    return request;
}

// Opens on a worker: the launched program is not waited for, but starting it may take a while.
void open_in_background(bridge::Invoke& invoke, OpenRequest request) {
    // The task owns the request and a copy of the resolver, so it does not refer to `invoke` after
    // the handler has returned.
    invoke.app.spawn([request = std::move(request), resolver = invoke.resolver] {
        auto opened = opener::open(request.target, request.program);
        opened ? resolver.resolve() : resolver.reject(opened.error().message);
    });
}

}  // namespace

// Both open handlers keep a share of `context`, so it lives as long as they do.
void OpenerPlugin::add_commands(bridge::CommandTable& table,
                                std::shared_ptr<const config::BuiltinContext> context) {
    table.plugin("opener")
        .add_granted(
            "open_url",
            [context](bridge::Invoke& invoke, const std::vector<config::GrantEntry>& grants) {
                auto request = open_request(invoke, "url");
                if (!request)
                    return invoke.resolver.reject(request.error().message);
                // Target and program are judged together, and the check comes before the request
                // is moved to the worker; a refused call starts nothing.
                if (!opener_scope(context.get(), grants)
                         .admits_url(request->target, request->program)) {
                    return invoke.resolver.reject(
                        opener::url_refusal(request->target, request->program));
                }
                open_in_background(invoke, std::move(*request));
            })
        .add_granted(
            "open_path",
            [context](bridge::Invoke& invoke, const std::vector<config::GrantEntry>& grants) {
                auto request = open_request(invoke, "path");
                if (!request)
                    return invoke.resolver.reject(request.error().message);
                if (!opener_scope(context.get(), grants)
                         .admits_path(request->target, request->program)) {
                    return invoke.resolver.reject(
                        opener::path_refusal(request->target, request->program));
                }
                open_in_background(invoke, std::move(*request));
            })
        .add("reveal_item_in_dir", [](bridge::Invoke& invoke) {
            auto paths = invoke.arg_as<std::vector<std::string>>("paths");
            if (!paths)
                return invoke.resolver.reject(paths.error().message);
            // Runs on a worker like the open commands, and the page gets its answer when the call
            // has finished.
            invoke.app.spawn([paths = std::move(*paths), resolver = invoke.resolver] {
                auto shown = opener::reveal_items(paths);
                shown ? resolver.resolve() : resolver.reject(shown.error().message);
            });
        });
}

void ProcessPlugin::add_commands(bridge::CommandTable& table) {
    table.plugin("process").add("exit", exit_command).add("restart", restart_command);
}

}  // namespace qm::app
