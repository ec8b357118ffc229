#include "shell/gtk/web_view.hpp"

#include <string>
#include <vector>

#include "base/url.hpp"
#include "os/gobject_ptr.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/messages.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/new_windows.hpp"
#include "shell/gtk/schemes.hpp"

namespace qm::shell::gtk {
namespace {

using os::GCharPtr;
using os::GObjectPtr;

// The web view keeps cookies, storage and caches in a folder named after the identifier.
GObjectPtr<WebKitWebsiteDataManager> make_data_manager(const WebviewSetup& setup) {
    std::string name = setup.data_directory_name.empty() ? "app" : setup.data_directory_name;
    GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr));
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    // The data folder alone keeps storage but not cookies: without a store of their own they
    // live in memory and a sign-in is lost at every start.
    GCharPtr cookie_file(g_build_filename(data_dir.get(), "cookies.sqlite", nullptr));
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookie_file.get(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return manager;
}

// One context per web view, so that its custom schemes are its own.
GObjectPtr<WebKitWebContext> make_web_context(const std::shared_ptr<ViewState>& state,
                                              Backend& backend) {
    auto manager = make_data_manager(state->setup);
    GObjectPtr<WebKitWebContext> context(
        webkit_web_context_new_with_website_data_manager(manager.get()));
    register_schemes(context.get(), state, backend);
    connect_downloads(context.get(), state);
    // Set before the context starts its first web process, which is when the engine reads them.
    if (const auto& extensions = state->config.web_process_extensions) {
        webkit_web_context_set_web_extensions_directory(context.get(),
                                                        extensions->directory.c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(
            context.get(), g_variant_new_string(extensions->start_data.c_str()));
    }
    return context;
}

// The engine's address patterns ("https://www.quillmate.app/*") of the documents that get the
// scripts, null-terminated for the engine; the texts live in `patterns`. The engine's patterns
// name no port: the scripts themselves look at the whole origin (bridge/scripts.cpp).
std::vector<const char*> document_patterns(const std::vector<std::string>& origins,
                                           std::vector<std::string>& patterns) {
    std::vector<const char*> out;
    if (origins.empty())
        return out;
    for (const auto& origin : origins) {
        auto url = Url::parse(origin);
        patterns.push_back(url ? url->scheme + "://" + url->host + "/*" : origin + "/*");
    }
    for (const auto& pattern : patterns)
        out.push_back(pattern.c_str());
    out.push_back(nullptr);
    return out;
}

// The message channel first, then the shell's scripts in order, each at document start of the
// top frame, and only in documents at the addresses of the web view's document origins: the
// engine leaves out any other document that comes to be the top one (about:blank, a blob: or
// data: document, whoever sent the window there).
GObjectPtr<WebKitUserContentManager> make_content_manager(const std::shared_ptr<ViewState>& state) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    std::vector<std::string> texts;
    auto patterns = document_patterns(state->setup.document_origins, texts);
    const char* const* allowed = patterns.empty() ? nullptr : patterns.data();
    add_message_channel(content.get(), state, allowed);
    for (const auto& source : state->setup.init_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    return content;
}

}  // namespace

WebKitWebView* create_web_view(const std::shared_ptr<ViewState>& state, Backend& backend) {
    auto context = make_web_context(state, backend);
    auto content = make_content_manager(state);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), nullptr));
    state->view = view;
    connect_navigation(state);
    connect_new_windows(state);
    return view;
}

}  // namespace qm::shell::gtk
