#include "commands/app.hpp"

#include "config/config.hpp"

namespace qm::commands {
namespace {

// The version of the window shell's page interface, which pages may test for features.
constexpr const char* kShellVersion = "1.0.0";

// A command whose answer is always `value`.
bridge::SyncCommandHandler always(Json value) {
    return [value = std::move(value)](bridge::Invoke&) -> Result<Json> { return value; };
}

}  // namespace

void register_app(bridge::CommandTable& table, const bridge::CommandContext& context) {
    const config::BuiltinContext* builtin = context.builtin.get();
    table.plugin("app")
        .add_sync("name", always(builtin ? builtin->package.name : std::string()))
        .add_sync("version", always(builtin ? builtin->package.version_text : std::string()))
        .add_sync("identifier", always(builtin ? builtin->config.identifier : std::string()))
        .add_sync("shell_version", always(kShellVersion))
        // The program ships as an NSIS setup program on Windows; a development build on Linux
        // comes in no bundle.
        .add_sync("bundle_type",
                  [](bridge::Invoke& invoke) -> Result<Json> {
                      bool windows = invoke.app.backend().scheme_url_form() ==
                                     shell::SchemeUrlForm::http_localhost;
                      return windows ? Json("nsis") : Json(nullptr);
                  })
        .add_sync("supports_multiple_windows", always(true))
        // Lifecycle events of the application object belong to mobile systems: the desktop has
        // none to report, so a page's registration is accepted and never called.
        .add_sync("register_listener", always(nullptr))
        .add_sync("remove_listener", always(nullptr));
}

}  // namespace qm::commands
