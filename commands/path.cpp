// "plugin:path|…": folders by number, and path helpers on this system's rules (std::filesystem
// is built for the target, so backslashes and drive letters count on Windows only).
#include <filesystem>

#include "base/utf8_path.hpp"
#include "commands/path.hpp"
#include "os/user_folders.hpp"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;

// Lexically normal, without the trailing separator that std::filesystem keeps ("a/b/" → "a/b").
std::string normal_text(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (normal.empty())
        return ".";
    if (!normal.has_filename() && normal != normal.root_path())
        normal = normal.parent_path();
    return path_to_utf8(normal);
}

void resolve_directory(bridge::Invoke& invoke, const std::string& identifier) {
    auto number = invoke.arg_as<int>("directory");
    if (!number)
        return invoke.resolver.reject(number.error().message);
    if (*number < static_cast<int>(os::BaseDirectory::audio) ||
        *number > static_cast<int>(os::BaseDirectory::template_)) {
        return invoke.resolver.reject("unknown base directory " + std::to_string(*number));
    }
    auto folder = os::base_directory(static_cast<os::BaseDirectory>(*number), identifier);
    if (!folder)
        return invoke.resolver.reject("unknown path");
    auto sub = invoke.optional_arg("path");
    if (!sub)
        return invoke.resolver.reject(sub.error().message);
    fs::path out = path_from_utf8(*folder);
    if (*sub) {
        if (!(*sub)->is_string())
            return invoke.resolver.reject(invoke.invalid_arg_text("path"));
        fs::path relative = path_from_utf8((*sub)->get<std::string>());
        // A sub-path stays below its folder.
        if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
            return invoke.resolver.reject("cannot use an absolute path below a base directory");
        for (const auto& part : relative.lexically_normal()) {
            if (part == "..")
                return invoke.resolver.reject("cannot leave the base directory with '..'");
        }
        out /= relative;
    }
    invoke.resolver.resolve(normal_text(out));
}

void resolve(bridge::Invoke& invoke) {
    auto paths = invoke.arg_as<std::vector<std::string>>("paths");
    if (!paths)
        return invoke.resolver.reject(paths.error().message);
    std::error_code error;
    fs::path out = fs::current_path(error);
    if (error)
        return invoke.resolver.reject(error.message());
    for (const auto& p : *paths)
        out /= path_from_utf8(p);
    invoke.resolver.resolve(normal_text(out));
}

void join(bridge::Invoke& invoke) {
    auto paths = invoke.arg_as<std::vector<std::string>>("paths");
    if (!paths)
        return invoke.resolver.reject(paths.error().message);
    fs::path out;
    for (const auto& p : *paths)
        out /= path_from_utf8(p);
    invoke.resolver.resolve(normal_text(out));
}

template <class F>
bridge::CommandHandler on_path(F f) {
    return [f](bridge::Invoke& invoke) {
        auto path = invoke.path("path");
        if (!path)
            return invoke.resolver.reject(path.error().message);
        f(invoke, *path);
    };
}

}  // namespace

void add_path_commands(bridge::CommandTable& table,
                       std::shared_ptr<const config::BuiltinContext> context) {
    std::string identifier = context ? context->config.identifier : std::string("app");
    table.plugin("path")
        .add("resolve_directory",
             [identifier](bridge::Invoke& invoke) { resolve_directory(invoke, identifier); })
        .add("resolve", resolve)
        .add("join", join)
        .add("normalize", on_path([](bridge::Invoke& invoke, const fs::path& p) {
                 invoke.resolver.resolve(normal_text(p));
             }))
        .add("dirname", on_path([](bridge::Invoke& invoke, const fs::path& p) {
                 fs::path stripped = path_from_utf8(normal_text(p));
                 if (!stripped.has_parent_path() || stripped == stripped.root_path())
                     return invoke.resolver.reject("Couldn't get the parent directory");
                 invoke.resolver.resolve(path_to_utf8(stripped.parent_path()));
             }))
        .add("extname", on_path([](bridge::Invoke& invoke, const fs::path& p) {
                 auto ext = path_from_utf8(normal_text(p)).extension();
                 if (ext.empty())
                     return invoke.resolver.reject("Couldn't get the extension of the file");
                 invoke.resolver.resolve(path_to_utf8(ext).substr(1));
             }))
        .add("basename",
             [](bridge::Invoke& invoke) {
                 auto path = invoke.path("path");
                 if (!path)
                     return invoke.resolver.reject(path.error().message);
                 auto ext = invoke.optional_arg("ext");
                 if (!ext)
                     return invoke.resolver.reject(ext.error().message);
                 std::string name = path_to_utf8(path_from_utf8(normal_text(*path)).filename());
                 if (name.empty() || name == "." || name == "..")
                     return invoke.resolver.reject("Couldn't get the basename");
                 if (*ext && (*ext)->is_string()) {
                     std::string suffix = (*ext)->get<std::string>();
                     if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
                         name.resize(name.size() - suffix.size());
                 }
                 invoke.resolver.resolve(name);
             })
        .add("is_absolute", on_path([](bridge::Invoke& invoke, const fs::path& p) {
                 invoke.resolver.resolve(p.is_absolute());
             }));
}

}  // namespace qm::commands
