#include "commands/app.hpp"

namespace qm::commands {
namespace {

// The version of the window shell's page interface, which pages may test for features.
constexpr const char* kShellVersion = "1.0.0";

}  // namespace

void add_app_commands(bridge::CommandTable& table,
                      std::shared_ptr<const config::BuiltinContext> context) {
    auto answer = [](auto read) {
        return [read](bridge::Invoke& invoke) { invoke.resolver.resolve(read()); };
    };
    auto name = context ? context->package.name : std::string();
    auto version = context ? context->package.version_text : std::string();
    auto identifier = context ? context->config.identifier : std::string();
    table.plugin("app")
        .add("name", answer([name] { return Json(name); }))
        .add("version", answer([version] { return Json(version); }))
        .add("identifier", answer([identifier] { return Json(identifier); }))
        .add("shell_version", answer([] { return Json(kShellVersion); }))
        // The program ships as an NSIS setup program on Windows; a development build on Linux
        // comes in no bundle.
        .add("bundle_type",
             [](bridge::Invoke& invoke) {
                 bool windows =
                     invoke.app.backend().scheme_url_form() == shell::SchemeUrlForm::http_localhost;
                 invoke.resolver.resolve(windows ? Json("nsis") : Json(nullptr));
             })
        .add("supports_multiple_windows", answer([] { return Json(true); }))
        // Lifecycle events of the application object belong to mobile systems: the desktop has
        // none to report, so a page's registration is accepted and never called.
        .add("register_listener", answer([] { return Json(nullptr); }))
        .add("remove_listener", answer([] { return Json(nullptr); }));
}

}  // namespace qm::commands
