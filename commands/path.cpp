// "plugin:path|…": folders by number, and path helpers on this system's rules (std::filesystem
// is built for the target, so backslashes and drive letters count on Windows only).
#include <filesystem>

#include "base/utf8_path.hpp"
#include "commands/path.hpp"
#include "config/config.hpp"
#include "os/user_folders.hpp"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;

// Lexically normal, without the trailing separator that std::filesystem keeps ("a/b/" → "a/b").
std::string normal_text(const fs::path& path) {
    // This works on the text alone: nothing is looked up on disk, links are not followed and the
    // path need not exist. "a/./b/../c" becomes "a/c".
    fs::path normal = path.lexically_normal();
    // Only an empty path is still empty here; "a/.." has already become ".".
    if (normal.empty())
        return ".";
    // A path ending in a separator has no filename, and its parent is the same path without that
    // separator. A root such as "/" needs its separator and is kept.
    if (!normal.has_filename() && normal != normal.root_path())
        normal = normal.parent_path();
    return path_to_utf8(normal);
}

Result<Json> resolve_directory(bridge::Invoke& invoke, const std::string& identifier) {
    int number = QM_TRY(invoke.arg_as<int>("directory"));
    // The number comes from the page, so it is checked before the cast. The test relies on `audio`
    // being the lowest value of the enum and `template_` the highest.
    if (number < static_cast<int>(os::BaseDirectory::audio) ||
        number > static_cast<int>(os::BaseDirectory::template_)) {
        return fail("unknown base directory " + std::to_string(number));
    }
    auto folder = os::base_directory(static_cast<os::BaseDirectory>(number), identifier);
    if (!folder)
        return fail("unknown path");
    auto sub = QM_TRY(invoke.optional_arg("path"));
    fs::path out = path_from_utf8(*folder);
    if (sub) {
        if (!sub->is_string())
            return fail(invoke.invalid_arg_text("path"));
        fs::path relative = path_from_utf8(sub->get<std::string>());
        // A sub-path stays below its folder.
        if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
            return fail("cannot use an absolute path below a base directory");
        // Normalizing first cancels the harmless steps: "a/../b" passes as "b", while "a/../../b"
        // becomes "../b" and is refused.
        for (const auto& part : relative.lexically_normal()) {
            if (part == "..")
                return fail("cannot leave the base directory with '..'");
        }
        // Appending an absolute path would replace the folder instead of extending it, which the
        // checks above rule out.
        out /= relative;
    }
    return normal_text(out);
}

Result<Json> resolve(bridge::Invoke& invoke) {
    auto paths = QM_TRY(invoke.arg_as<std::vector<std::string>>("paths"));
    std::error_code error;
    // Relative paths build on the working directory. An absolute one discards what came before it:
    // on Linux "a", "/c", "d" gives "/c/d".
    fs::path out = fs::current_path(error);
    if (error)
        return fail(error.message());
    for (const auto& p : paths)
        out /= path_from_utf8(p);
    return normal_text(out);
}

Result<Json> join(bridge::Invoke& invoke) {
    auto paths = QM_TRY(invoke.arg_as<std::vector<std::string>>("paths"));
    // Unlike resolve, this starts from nothing, so relative parts give a relative result and an
    // empty list gives ".".
    fs::path out;
    for (const auto& p : paths)
        out /= path_from_utf8(p);
    return normal_text(out);
}

Result<Json> basename(bridge::Invoke& invoke) {
    auto path = QM_TRY(invoke.path("path"));
    auto ext = QM_TRY(invoke.optional_arg("ext"));
    // Normalizing first drops a trailing separator, so "a/b/" gives "b". A root has no filename
    // and fails below.
    std::string name = path_to_utf8(path_from_utf8(normal_text(path)).filename());
    if (name.empty() || name == "." || name == "..")
        return fail("Couldn't get the basename");
    // An `ext` that is not a string is ignored, not refused.
    if (ext && ext->is_string()) {
        std::string suffix = ext->get<std::string>();
        // The suffix is compared as plain text, dot included: "notes.txt" with ".txt" gives
        // "notes", with "txt" it gives "notes.". A name equal to the suffix is kept whole, so the
        // result is never empty.
        if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
            name.resize(name.size() - suffix.size());
    }
    return name;
}

// A command on the call's "path" argument.
template <class F>
bridge::SyncCommandHandler on_path(F f) {
    // If the argument cannot be read, the error is returned and `f` is not called.
    return [f](bridge::Invoke& invoke) -> Result<Json> { return f(QM_TRY(invoke.path("path"))); };
}

}  // namespace

void register_path(bridge::CommandTable& table, const bridge::CommandContext& context) {
    // Copied into the handler below, with "app" in its place when there is no built-in context.
    std::string identifier = context.builtin ? context.builtin->config.identifier : "app";
    table.plugin("path")
        .add_sync(
            "resolve_directory",
            [identifier](bridge::Invoke& invoke) { return resolve_directory(invoke, identifier); })
        .add_sync("resolve", resolve)
        .add_sync("join", join)
        .add_sync("normalize",
                  on_path([](const fs::path& p) -> Result<Json> { return normal_text(p); }))
        .add_sync("dirname", on_path([](const fs::path& p) -> Result<Json> {
                      fs::path stripped = path_from_utf8(normal_text(p));
                      // A root counts as its own parent, hence the second test. "/a" gives "/",
                      // while a single name such as "a" has no parent and fails.
                      if (!stripped.has_parent_path() || stripped == stripped.root_path())
                          return fail("Couldn't get the parent directory");
                      return path_to_utf8(stripped.parent_path());
                  }))
        .add_sync("extname", on_path([](const fs::path& p) -> Result<Json> {
                      // Only the last extension counts: "a.tar.gz" gives "gz". A name such as
                      // ".profile" has none and fails.
                      auto ext = path_from_utf8(normal_text(p)).extension();
                      if (ext.empty())
                          return fail("Couldn't get the extension of the file");
                      // Drops the leading dot; "file." has the extension "." and so gives an empty
                      // text.
                      return path_to_utf8(ext).substr(1);
                  }))
        .add_sync("basename", basename)
        .add_sync("is_absolute",
                  on_path([](const fs::path& p) -> Result<Json> { return p.is_absolute(); }));
}

}  // namespace qm::commands
