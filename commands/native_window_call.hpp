#pragma once
// How the window and webview commands reach a native window: on the loop, where it lives, with
// the page answered in the order each kind of call needs.
#include <memory>

#include "base/json.hpp"
#include "bridge/commands.hpp"

namespace qm::commands {

using WindowOperation = void (*)(shell::NativeWindow&);
using WindowGetter = Result<Json> (*)(const shell::NativeWindow&, const bridge::Invoke&);

// An optional `label` names another window; without it the calling window is meant.
[[nodiscard]] Result<std::shared_ptr<shell::Window>> target_window(const bridge::Invoke& invoke);

// The page is answered from the loop before the operation, which may end the page (close).
void run_window_operation(bridge::Invoke& invoke, WindowOperation operation);

// Reads on the loop; a window gone by then lets go of the call, which the resolver answers with
// its unanswered text.
void run_window_getter(bridge::Invoke& invoke, WindowGetter getter);

[[nodiscard]] bridge::CommandHandler window_operation(WindowOperation operation);
[[nodiscard]] bridge::CommandHandler window_getter(WindowGetter getter);
// A getter of what the window's `WindowInfo` says.
using WindowInfoReader = Json (*)(const shell::WindowInfo& info);
[[nodiscard]] bridge::CommandHandler window_info(WindowInfoReader read);

[[nodiscard]] inline Json position_json(int x, int y) {
    return {{"x", x}, {"y", y}};
}
[[nodiscard]] inline Json size_json(int width, int height) {
    return {{"width", width}, {"height", height}};
}

}  // namespace qm::commands
