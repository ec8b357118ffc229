#include "src/main_window.hpp"

#include <cstdio>
#include <utility>

#include "build_settings.hpp"
#include "config/config.hpp"
#include "filter/navigation.hpp"
#include "installation/installation.hpp"
#include "opener/open.hpp"

namespace qm::app {

Result<Url> start_address() {
    return Url::parse(config::start_address_text());
}

bool should_open_download(const shell::DownloadEvent& event, const std::string& hosted_origin,
                          std::string_view head) {
    if (event.kind != shell::DownloadEvent::Kind::finished || !event.success || !event.path)
        return false;
    // A frame of another host may download whatever it likes, as often as it likes, without a
    // click: what it gets stays in the download folder. A blob: address names the origin that
    // made it.
    if (event.from_frame || filter::document_origin(event.url) != hosted_origin ||
        (!event.response_url.empty() &&
         filter::document_origin(event.response_url) != hosted_origin))
        return false;
    return !opener::is_program_or_script(*event.path) &&
           !opener::is_program_or_script_type(event.mime_type) &&
           !opener::is_program_or_script_content(head, *event.path) &&
           !opener::is_executable_file(*event.path);
}

namespace {

// The first bytes of a saved file, by which the system would type it.
std::string file_head(const std::string& path) {
    std::string head(1024, '\0');
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return {};
    head.resize(std::fread(head.data(), 1, head.size(), file));
    std::fclose(file);
    return head;
}

}  // namespace

shell::LoadFailureHandler offline_screen_handler(std::shared_ptr<OfflineScreen> screen,
                                                 std::string hosted_origin) {
    return [screen = std::move(screen), hosted_origin = std::move(hosted_origin)](
               const shell::LoadFailure& failure) -> std::optional<std::string> {
        auto url = Url::parse(failure.url);
        // Only the hosted application's own addresses: anything else the window shows (the
        // local pages) keeps the engine's error.
        if (!url || url->origin() != hosted_origin)
            return std::nullopt;
        auto page = screen->page_for(failure, OfflineScreen::Clock::now());
        // The query may carry a sign-in code: the log names the page, not its arguments.
        std::fprintf(stderr, "could not load %s://%s%s (%s)\n", url->scheme.c_str(),
                     url->host_port().c_str(), url->path.c_str(), cause_name(failure.cause));
        return page;
    };
}

shell::WindowConfig main_window_config(const Url& start, MainWindowOptions options) {
    HandOff hand_off = options.hand_off;
    if (!hand_off)
        hand_off = [](std::function<void()> task) { task(); };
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
    filter::MainFrameOrigins origins{config::hosted_app_origin(), options.admitted_local_origin};
    // The shell's scripts and message channel are for the documents the window may show, and no
    // other that comes to be its top one.
    config.document_origins = {origins.hosted};
    if (origins.admitted_local)
        config.document_origins.push_back(*origins.admitted_local);
    config.on_navigation = [hand_off, origins](const std::string& url) {
        auto verdict = filter::judge_main_frame(url, origins);
        if (verdict.open_externally)
            hand_off([url] { (void)opener::open(url); });
        return verdict.decision;
    };
    if (options.web_process_folder)
        config.web_process_extensions = shell::WebProcessExtensions{
            *options.web_process_folder, filter::write_main_frame_origins(origins)};
    config.on_download = [hand_off, hosted = origins.hosted](const shell::DownloadEvent& event) {
        if (event.kind == shell::DownloadEvent::Kind::finished && event.path &&
            should_open_download(event, hosted, file_head(*event.path)))
            hand_off([path = *event.path] { (void)opener::open(path); });
        return true;
    };
    if (options.offline)
        config.on_load_failed =
            offline_screen_handler(std::move(options.offline), config::hosted_app_origin());
    return config;
}

namespace {

// The release has shown what it is there to show once the window has its first document (a
// page, the engine's error page or the offline screen: a network that is down is not its fault).
// Registered on the loop before it runs again, so before any document; the launcher that judges
// this start hears of it.
Result<std::shared_ptr<shell::Window>> note_first_document(
    Result<std::shared_ptr<shell::Window>> window) {
    if (!window)
        return window;
    (*window)->on_new_document([noted = false](uint64_t) mutable {
        if (!std::exchange(noted, true))
            installation::signal_first_document();
    });
    return window;
}

}  // namespace

Result<std::shared_ptr<shell::Window>> create_main_window(
    const shell::AppHandle& app, std::shared_ptr<const config::EmbeddedAssets> assets) {
    auto start = start_address();
    if (!start) {
        // A constant address: only a broken build gets here. The start-up hook's caller ends
        // the program with the error.
        std::fprintf(stderr, "valid app start url: %s\n", start.error().message.c_str());
        return std::unexpected(start.error());
    }
    shell::WeakAppHandle weak(app);
    MainWindowOptions options;
    options.hand_off = [weak](std::function<void()> task) {
        if (auto alive = weak.lock(); alive.valid())
            (void)alive.post(std::move(task));
    };
    options.offline = std::make_shared<OfflineScreen>(std::move(assets), start->str());
    if (app.backend().loads_web_process_extensions())
        options.web_process_folder = QM_TRY(web_process_folder());
    if constexpr (build::dev_loader) {
        std::string local = shell::scheme_origin(app.backend().scheme_url_form(), "shell");
        auto loader = Url::parse(local + "/index.html");
        if (loader) {
            options.admitted_local_origin = local;
            return note_first_document(
                app.create_window(main_window_config(*loader, std::move(options))));
        }
    }
    return note_first_document(app.create_window(main_window_config(*start, std::move(options))));
}

}  // namespace qm::app
