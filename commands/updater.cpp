#include "commands/updater.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "bridge/channel.hpp"
#include "os/process_end.hpp"
#include "updater/http.hpp"
#include "updater/manifest.hpp"

namespace qm::commands {
namespace {

using bridge::OrderedJson;
using updater::AvailableUpdate;
using updater::DownloadedPackage;
using Grants = std::vector<config::GrantEntry>;

std::string invalid_rid(uint64_t rid) {
    return "The resource id " + std::to_string(rid) + " is invalid.";
}

Result<updater::CheckOptions> check_options(const bridge::Invoke& invoke) {
    updater::CheckOptions options;
    if (auto headers = QM_TRY(invoke.header_pairs("headers")))
        options.headers = std::move(*headers);
    options.timeout_ms = QM_TRY(invoke.optional_integer<uint64_t>("timeout"));
    options.proxy = QM_TRY(invoke.optional_string("proxy", bridge::TypeText::with_sent_type));
    options.target = QM_TRY(invoke.optional_string("target", bridge::TypeText::with_sent_type));
    if (auto downgrades = QM_TRY(invoke.optional_bool("allowDowngrades")))
        options.allow_downgrades = *downgrades;
    return options;
}

// The update named by "rid", copied with the call's headers and timeout: a download never
// changes the stored record, and downloads of one update may run side by side.
Result<AvailableUpdate> update_for_download(const bridge::Invoke& invoke) {
    auto rid = QM_TRY(invoke.resource_id("rid"));
    auto stored = invoke.window->webview_resources().get_as<AvailableUpdate>(rid);
    if (!stored)
        return fail(invalid_rid(rid));
    AvailableUpdate copy = *stored;
    if (auto headers = QM_TRY(invoke.header_pairs("headers"))) {
        // The settings keep one value per lower-cased name; a name given more than once is sent
        // with all its values joined, as HTTP allows for a repeated field.
        updater::HeaderMap replaced;
        for (const auto& [name, value] : *headers) {
            if (!updater::is_valid_header_name(name))
                return fail("invalid HTTP header name");
            if (!updater::is_valid_header_value(value))
                return fail("failed to parse header value");
            std::string key = ascii_lower(name);
            auto [it, fresh] = replaced.try_emplace(key, value);
            if (!fresh)
                it->second += ", " + value;
        }
        copy.settings.headers = std::move(replaced);
    }
    if (auto timeout = QM_TRY(invoke.optional_integer<uint64_t>("timeout")))
        copy.settings.timeout = QM_TRY(updater::request_timeout(*timeout));
    // A page's download is one transfer from the first byte, as its progress events tell it;
    // a page that wants another try asks again.
    copy.settings.limits.package_retries = 0;
    copy.settings.limits.package_resumes = 0;
    return copy;
}

// The chunk and finished callbacks that turn a download into the page's channel events.
struct DownloadEvents {
    explicit DownloadEvents(std::shared_ptr<bridge::Channel> channel)
        : m_channel(std::move(channel)) {}

    updater::ChunkCallback on_chunk() {
        return [this](size_t length, std::optional<uint64_t> content_length) {
            if (!m_started) {
                m_started = true;
                m_channel->send_ordered(
                    OrderedJson{{"event", "Started"},
                                {"data",
                                 {{"contentLength", content_length ? OrderedJson(*content_length)
                                                                   : OrderedJson(nullptr)}}}});
            }
            m_channel->send_ordered(
                OrderedJson{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
        };
    }
    updater::FinishedCallback on_finished() {
        return [this] { m_channel->send_ordered(OrderedJson{{"event", "Finished"}}); };
    }

private:
    std::shared_ptr<bridge::Channel> m_channel;
    bool m_started = false;
};

Result<std::shared_ptr<updater::Updater>> updater_of(const bridge::Invoke& invoke) {
    auto updater = invoke.app.service<updater::Updater>();
    if (!updater)
        return fail("the updater is not available");
    return updater;
}

Result<void> check_command(bridge::Invoke& invoke, const Grants&) {
    auto updater = QM_TRY(updater_of(invoke));
    auto options = QM_TRY(check_options(invoke));
    std::weak_ptr<shell::Window> window = invoke.window;
    invoke.app.spawn([updater, options = std::move(options), window, resolver = invoke.resolver] {
        auto found = updater->check(options);
        if (!found)
            return resolver.reject(found.error().message);
        if (!*found)
            return resolver.resolve(nullptr);
        auto update = std::make_shared<AvailableUpdate>(std::move(**found));
        // The record is made before anything is stored: an update the page cannot be told
        // about is not kept.
        auto record = update_record(0, *update);
        if (!record)
            return resolver.reject(record.error().message);
        auto target = window.lock();
        if (!target)
            return;
        (*record)["rid"] = target->webview_resources().add(update);
        resolver.resolve_ordered(*record);
    });
    return {};
}

// Steps shared by download and download_and_install: the copied update and the channel.
struct DownloadCall {
    std::shared_ptr<updater::Updater> updater;
    AvailableUpdate update;
    std::shared_ptr<bridge::Channel> channel;
};

Result<DownloadCall> download_call(bridge::Invoke& invoke) {
    auto updater = QM_TRY(updater_of(invoke));
    auto channel = QM_TRY(invoke.channel("onEvent"));
    auto update = QM_TRY(update_for_download(invoke));
    return DownloadCall{std::move(updater), std::move(update), std::move(channel)};
}

// Downloads and verifies, sending the events on the call's channel, and lets go of the channel:
// its end marker goes out before the page is answered.
Result<DownloadedPackage> download_with_events(DownloadCall& call) {
    auto channel = std::move(call.channel);
    DownloadEvents events(channel);
    return call.updater->download(call.update, events.on_chunk(), events.on_finished());
}

Result<void> download_command(bridge::Invoke& invoke, const Grants&) {
    auto call = std::make_shared<DownloadCall>(QM_TRY(download_call(invoke)));
    std::weak_ptr<shell::Window> window = invoke.window;
    invoke.app.spawn([call, window, resolver = invoke.resolver] {
        auto package = download_with_events(*call);
        if (!package)
            return resolver.reject(package.error().message);
        auto target = window.lock();
        if (!target)
            return;
        auto rid = target->webview_resources().add(
            std::make_shared<DownloadedPackage>(std::move(*package)));
        resolver.resolve(rid);
    });
    return {};
}

Result<void> install_command(bridge::Invoke& invoke, const Grants&) {
    auto updater = QM_TRY(updater_of(invoke));
    auto update_rid = QM_TRY(invoke.resource_id("updateRid"));
    auto bytes_rid = QM_TRY(invoke.resource_id("bytesRid"));
    auto& table = invoke.window->webview_resources();
    auto update = table.get_as<AvailableUpdate>(update_rid);
    if (!update)
        return fail(invalid_rid(update_rid));
    auto package = table.get_as<DownloadedPackage>(bytes_rid);
    if (!package)
        return fail(invalid_rid(bytes_rid));
    invoke.app.spawn([updater, update, package, resolver = invoke.resolver] {
        // Where an installer starts, the process ends inside and the page is never answered.
        auto installed = updater->install(*update, *package);
        if (!installed)
            return resolver.reject(installed.error().message);
        resolver.resolve(nullptr);
    });
    return {};
}

Result<void> download_and_install_command(bridge::Invoke& invoke, const Grants&) {
    auto call = std::make_shared<DownloadCall>(QM_TRY(download_call(invoke)));
    invoke.app.spawn([call, resolver = invoke.resolver] {
        auto package = download_with_events(*call);
        if (!package)
            return resolver.reject(package.error().message);
        auto installed = call->updater->install(call->update, *package);
        if (!installed)
            return resolver.reject(installed.error().message);
        resolver.resolve(nullptr);
    });
    return {};
}

}  // namespace

Result<void> UpdaterPlugin::initialize(shell::AppHandle& app) {
    updater::UpdaterContext context;
    context.product_name = m_context->package.name;
    context.current_version = m_context->package.version;
    context.launch_args = app.args();
    // The hand-over to an installer ends the process from the task's own thread, after the
    // shell has let go of every page resource. The application holds the updater, so the
    // hooks hold the application weakly.
    shell::WeakAppHandle weak(app);
    context.hooks.before_exit = [weak] {
        if (auto running = weak.lock(); running.valid())
            running.cleanup_before_exit();
    };
    context.hooks.exit_process = [](int status) { os::terminate_process(status); };
    context.hooks.refused = m_refused;
    auto built =
        QM_TRY(updater::Updater::create(m_context->config.plugin("updater"), std::move(context)));
    app.manage(std::make_shared<updater::Updater>(std::move(built)));
    return {};
}

Result<bridge::OrderedJson> update_record(shell::ResourceId rid, const AvailableUpdate& update) {
    OrderedJson date = nullptr;
    if (update.date) {
        date = QM_TRY(updater::format_rfc3339(*update.date));
    }
    return OrderedJson{{"rid", rid},
                       {"currentVersion", update.current_version},
                       {"version", update.version},
                       {"date", date},
                       {"body", update.body ? OrderedJson(*update.body) : OrderedJson(nullptr)},
                       {"rawJson", OrderedJson(update.raw_json)}};
}

void register_updater(bridge::CommandTable& table, const bridge::CommandContext&) {
    table.plugin("updater")
        .add_async("check", check_command)
        .add_async("download", download_command)
        .add_async("install", install_command)
        .add_async("download_and_install", download_and_install_command);
}

}  // namespace qm::commands
