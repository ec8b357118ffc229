/*
 * Lets a page open addresses and paths with the system and show items in the file manager. The
 * opening commands read their arguments, build a scope from the global settings and the grants of
 * the call, and fail with a refusal text if that scope does not admit the target. The work itself
 * runs on a worker, which holds a copy of the resolver and answers the page when it is done.
 */
#include "commands/opener.hpp"

#include <algorithm>

#include "opener/open.hpp"
#include "opener/reveal.hpp"
#include "opener/scope.hpp"

namespace qm::commands {
namespace {

bool has_plugin(const shell::AppHandle& app, const std::string& name) {
    auto names = app.plugin_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The opener's scope for one call: the plugin's global scope and the scopes of the grants that
// admitted the call.
opener::OpenerScope opener_scope(const config::BuiltinContext* context,
                                 const std::vector<config::GrantEntry>& grants) {
    opener::OpenerScope scope;
    // Without a built-in context or its authority the scope is returned with no entries.
    if (!context || !context->authority)
        return scope;
    // An absent list counts as an empty one, so a scope may bring only allowed or only denied
    // entries. Entries add up over the calls and none replaces an earlier one.
    auto add = [&scope](const config::PermissionScope& s) {
        for (const auto& entry : s.allow.value_or(std::vector<Json>{}))
            scope.add_allowed(entry);
        for (const auto& entry : s.deny.value_or(std::vector<Json>{}))
            scope.add_denied(entry);
    };
    if (const auto* global = context->authority->global_scope("opener"))
        add(*global);
    const auto& command_scopes = context->authority->command_scopes();
    for (const auto& grant : grants) {
        // A grant without a scope id adds no entries, and neither does one whose id the authority
        // does not list.
        if (!grant.scope_id)
            continue;
        if (auto it = command_scopes.find(*grant.scope_id); it != command_scopes.end())
            add(it->second);
    }
    return scope;
}

// What the page wants opened; `program` has no value when the page gives no `with` argument.
struct OpenRequest {
    std::string target;
    std::optional<std::string> program;
};

// `key` names the argument that holds the target, "url" or "path", so both opening commands share
// this reader.
Result<OpenRequest> open_request(const bridge::Invoke& invoke, const char* key) {
    auto target = QM_TRY(invoke.arg_as<std::string>(key));
    auto with = QM_TRY(invoke.optional_string("with", bridge::TypeText::expected_only));
    return OpenRequest{std::move(target), std::move(with)};
}

// Opens on a worker: the launched program is not waited for, but starting it may take a while.
void open_in_background(bridge::Invoke& invoke, OpenRequest request) {
    // The handler returns before this runs, so the closure must own the request and the resolver.
    invoke.app.spawn([request = std::move(request), resolver = invoke.resolver] {
        auto opened = opener::open(request.target, request.program);
        opened ? resolver.resolve() : resolver.reject(opened.error().message);
    });
}

}  // namespace

void register_opener(bridge::CommandTable& table, const bridge::CommandContext& context) {
    // The handlers are kept in the table and called later, so each holds its own copy of this
    // pointer and does not refer to `context`.
    auto builtin = context.builtin;
    table.plugin("opener")
        .add_async("open_url",
                   [builtin](bridge::Invoke& invoke,
                             const std::vector<config::GrantEntry>& grants) -> Result<void> {
                       auto request = QM_TRY(open_request(invoke, "url"));
                       // The scope is built anew for each call, because the grants differ from
                       // call to call. The test has to come before the request is moved to the
                       // worker.
                       if (!opener_scope(builtin.get(), grants)
                                .admits_url(request.target, request.program)) {
                           return fail(opener::url_refusal(request.target, request.program));
                       }
                       // From here the worker answers the page; the success returned below only
                       // says that the request was taken on.
                       open_in_background(invoke, std::move(request));
                       return {};
                   })
        .add_async("open_path",
                   [builtin](bridge::Invoke& invoke,
                             const std::vector<config::GrantEntry>& grants) -> Result<void> {
                       auto request = QM_TRY(open_request(invoke, "path"));
                       // The same order as for addresses, but the target is judged by the scope's
                       // path rules.
                       if (!opener_scope(builtin.get(), grants)
                                .admits_path(request.target, request.program)) {
                           return fail(opener::path_refusal(request.target, request.program));
                       }
                       open_in_background(invoke, std::move(request));
                       return {};
                   })
        .add_async(
            "reveal_item_in_dir",
            [](bridge::Invoke& invoke, const std::vector<config::GrantEntry>&) -> Result<void> {
                auto paths = QM_TRY(invoke.arg_as<std::vector<std::string>>("paths"));
                invoke.app.spawn([paths = std::move(paths), resolver = invoke.resolver] {
                    // The whole list goes into one call, so the page gets a single answer for all
                    // its paths.
                    auto shown = opener::reveal_items(paths);
                    shown ? resolver.resolve() : resolver.reject(shown.error().message);
                });
                return {};
            })
        // The link interception script, with the origins whose links it hands to open_url.
        .page_settings([](bridge::PageScriptSettings& settings, const bridge::PageScope& scope) {
            // If the application has no opener plugin, the setting is left as it was.
            if (has_plugin(scope.app, "opener"))
                settings.open_url_origins = scope.permitted_origins("plugin:opener|open_url");
        });
}

}  // namespace qm::commands
