#include "src/main_window.hpp"

#include <cstdio>

#include "build_settings.hpp"
#include "config/config.hpp"
#include "opener/open.hpp"

namespace qm::app {

Result<Url> start_address() {
    return Url::parse(config::start_address_text());
}

NavigationVerdict judge_navigation(const std::string& url, const std::string& hosted_host) {
    auto parsed = Url::parse(url);
    // An address this parser cannot read is one whose host we cannot know: the engine may well
    // connect somewhere, so it is neither followed nor handed on.
    if (!parsed)
        return {shell::NavigationDecision::cancel, false};
    // Addresses without a host (about:blank, data:) stay in the window.
    if (parsed->host.empty())
        return {shell::NavigationDecision::allow, false};
    // host_port() carries the port only when the URL names a non-default one, so a hosted host
    // given with a port matches that port alone.
    if (parsed->host_port() == hosted_host)
        return {shell::NavigationDecision::allow, false};
    bool web = parsed->scheme == "http" || parsed->scheme == "https";
    return {shell::NavigationDecision::cancel, web};
}

bool should_open_download(const shell::DownloadEvent& event) {
    if (event.kind != shell::DownloadEvent::Kind::finished || !event.success || !event.path)
        return false;
    return !opener::is_program_or_script(*event.path) && !opener::is_executable_file(*event.path);
}

shell::WindowConfig main_window_config(const Url& start,
                                       const std::optional<std::string>& admitted_local_origin) {
    shell::WindowConfig config;
    config.label = kMainLabel;
    config.url = start.str();
    config.title = "Quillmate";
    config.width = 1280;
    config.height = 832;
    config.min_width = 960;
    config.min_height = 640;
    config.resizable = shell::Resizable::yes;
    config.centered = shell::Centered::yes;
    // Drops reach the page as ordinary HTML5 drag-and-drop events.
    config.file_drop = shell::FileDrop::disabled;
    config.on_navigation = [admitted_local_origin](const std::string& url) {
        if (admitted_local_origin) {
            auto parsed = Url::parse(url);
            if (parsed && parsed->origin() == *admitted_local_origin)
                return shell::NavigationDecision::allow;
        }
        auto verdict = judge_navigation(url, config::hosted_app_host());
        if (verdict.open_externally)
            (void)opener::open(url);
        return verdict.decision;
    };
    config.on_download = [](const shell::DownloadEvent& event) {
        if (should_open_download(event))
            (void)opener::open(*event.path);
        return true;
    };
    return config;
}

Result<std::shared_ptr<shell::Window>> create_main_window(const shell::AppHandle& app) {
    auto start = start_address();
    if (!start) {
        // A constant address: only a broken build gets here.
        std::fprintf(stderr, "valid app start url: %s\n", start.error().message.c_str());
        shell::AppHandle(app).end_process(101);
    }
    if constexpr (build::dev_loader) {
        std::string local = shell::scheme_origin(app.backend().scheme_url_form(), "shell");
        auto loader = Url::parse(local + "/index.html");
        if (loader)
            return app.create_window(main_window_config(*loader, local));
    }
    return app.create_window(main_window_config(*start));
}

void enter_app(bridge::Invoke& invoke) {
    auto start = start_address();
    if (!start)
        return invoke.resolver.reject(start.error().message);
    if (!invoke.window)
        return invoke.resolver.reject("window not found");
    // Navigation belongs to the loop thread; the page is answered from there.
    auto resolver = invoke.resolver;
    std::string target = start->str();
    invoke.window->run_on_loop([resolver, target](shell::NativeWindow& native) {
        if (auto r = native.navigate(target); !r)
            return resolver.reject(r.error().message);
        resolver.resolve();
    });
}

}  // namespace qm::app
