#include "release/release_check.hpp"

#include "release/authenticode.hpp"
#include "release/start_check.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/random.hpp"
#include "base/utf8_path.hpp"
#include "build_settings.hpp"
#include "config/config.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace qm::release {
namespace fs = std::filesystem;
namespace {

// Answers the one request for a local manifest file as a server would (200, JSON); every other
// request, the package download included, goes to the real client.
class LocalManifestClient final : public updater::HttpClient {
public:
    LocalManifestClient(std::shared_ptr<updater::HttpClient> inner, std::string url,
                        std::string body)
        : m_inner(std::move(inner)), m_url(std::move(url)), m_body(std::move(body)) {}

    Result<std::unique_ptr<updater::HttpSession>> build(
        const updater::HttpClientConfig& config) override {
        auto inner = m_inner->build(config);
        if (!inner)
            return std::unexpected(inner.error());
        return std::unique_ptr<updater::HttpSession>(
            std::make_unique<Session>(std::move(*inner), m_url, m_body));
    }

private:
    class Session final : public updater::HttpSession {
    public:
        Session(std::unique_ptr<updater::HttpSession> inner, const std::string& url,
                const std::string& body)
            : m_inner(std::move(inner)), m_url(url), m_body(body) {}
        Result<void> get(const std::string& url, const updater::HeaderMap& headers,
                         updater::HttpHandler& handler) override {
            if (url != m_url)
                return m_inner->get(url, headers, handler);
            updater::HttpResponseHead head;
            head.status = 200;
            head.headers = {{"Content-Type", "application/json"},
                            {"Content-Length", std::to_string(m_body.size())}};
            if (handler.on_head(head))
                (void)handler.on_data(std::span(m_body.data(), m_body.size()));
            return {};
        }

    private:
        std::unique_ptr<updater::HttpSession> m_inner;
        const std::string& m_url;
        const std::string& m_body;
    };

    std::shared_ptr<updater::HttpClient> m_inner;
    std::string m_url;
    std::string m_body;
};

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += ' ';
        out += part;
    }
    return out;
}

CheckOutcome refused(const Error& error) {
    return {Verdict::refused, error.message};
}

// What the installer is and how the shell would start it; the update folder's path, which
// differs on every run, is shown by its file name.
std::string describe(const updater::InstallerLaunch& launch) {
    auto args = launch.args;
    if (launch.program.extension() == ".exe" && launch.program.parent_path() == launch.directory)
        return "an NSIS setup program with " + join(args);
    for (auto& arg : args) {
        auto at = arg.find(path_to_utf8(launch.directory));
        if (at != std::string::npos) {
            fs::path full = arg.substr(1, arg.size() - 2);
            arg = "\"" + path_to_utf8(full.filename()) + "\"";
        }
    }
    return "a Windows Installer package with msiexec " + join(args);
}

// The installer's Windows signature, when the request names the authority it must chain to;
// an unsigned or wrongly signed installer refuses the release.
void add_authenticode(CheckOutcome& outcome, const CheckRequest& request,
                      const fs::path& installer) {
    if (!request.authenticode_ca)
        return;
    auto report = check_authenticode(installer, *request.authenticode_ca);
    outcome.text += "\n" + report.text;
    if (!report.trusted)
        outcome.verdict = Verdict::refused;
}

}  // namespace

CheckOutcome check_release(const CheckRequest& request, std::shared_ptr<updater::HttpClient> http) {
    // 1. The shell's own updater settings, with the endpoint and key of this check.
    const config::ConfigRecord record = config::make_config_record();
    Json settings =
        record.plugin("updater") != nullptr ? *record.plugin("updater") : Json::object();
    settings["pubkey"] = request.pubkey;
    std::error_code ec;
    if (fs::is_regular_file(request.location, ec)) {
        auto body = std::ifstream(request.location, std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(body), {});
        std::string url_text = "file://" + path_to_utf8(fs::absolute(request.location));
        auto url = Url::parse(url_text);
        if (!url)
            return refused(url.error());
        settings["endpoints"] = Json::array({url->str()});
        // A file on this machine stands for an https endpoint that would serve it.
        settings["dangerousInsecureTransportProtocol"] = true;
        http = std::make_shared<LocalManifestClient>(std::move(http), updater::request_url(*url),
                                                     std::move(text));
    } else {
        settings["endpoints"] = Json::array({request.location});
    }

    auto current = SemVer::parse(request.current_version);
    if (!current)
        return refused(current.error());
    updater::UpdaterContext context;
    context.product_name = std::string(config::kProductName);
    context.current_version = *current;
    // A shell started from its Start menu entry: the program path alone.
    context.launch_args = {"quillmate.exe"};
    auto updater = updater::Updater::create(&settings, std::move(context), std::move(http));
    if (!updater)
        return refused(updater.error());

    // 2. Check, download and verify exactly as the shell does.
    updater::CheckOptions options;
    options.target = request.target;
    auto update = updater->check(options);
    if (!update)
        return refused(update.error());
    if (!*update) {
        return {Verdict::no_update,
                "no update: nothing newer than " + current->str() + " is offered"};
    }
    auto package = updater->download(**update, request.on_chunk, request.on_finished);
    if (!package)
        return refused(package.error());

    // 3. Find the installer and build its command line as the shell does, in the package's
    //    own update folder, which goes with the package.
    std::string would_install =
        "would install " + (*update)->version + " from " + (*update)->download_url.str() + " as ";
    updater::InstallRequest install{std::string(config::kProductName), (*update)->version,
                                    (*update)->settings.windows, (*update)->settings.launch_args,
                                    package->identity.kind};
    auto launch = updater::prepare_installer(install, package->file);
    if (!launch)
        return refused(launch.error());
    CheckOutcome outcome{Verdict::install, would_install + describe(*launch)};
    bool setup_program =
        launch->program.extension() == ".exe" && package->file.kind() == updater::PackageKind::nsis;
    if (package->file.kind() == updater::PackageKind::nsis ||
        package->file.kind() == updater::PackageKind::msi)
        add_authenticode(outcome, request, package->file.path());
    else if (launch->program.extension() == ".exe")
        add_authenticode(outcome, request, launch->program);
    if (outcome.verdict == Verdict::install && request.start_with && setup_program) {
        auto started = start_under_wine(
            launch->program,
            {*request.start_with, (*update)->version,
             request.start_origin.value_or(config::hosted_app_origin()), request.start_bound});
        outcome.text += "\n" + started.text;
        if (started.outcome == StartOutcome::not_reached)
            outcome.verdict = Verdict::refused;
    } else if (request.start_with && package->file.kind() == updater::PackageKind::msi) {
        outcome.text +=
            "\nstart under wine: skipped, only a setup program is installed and started";
    }
    return outcome;
}

}  // namespace qm::release
