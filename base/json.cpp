#include "base/json.hpp"

namespace qm {
namespace {

constexpr const char* kJsonNul = "invalid JSON: a NUL character";

// True when the text opens more than `max_depth` arrays or objects inside one another. One
// pass over the bytes with no allocation; strings are skipped with their escapes.
bool nests_deeper_than(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string json_depth_error(size_t max_depth) {
    return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

Result<Json> parse_json(std::string_view text, size_t max_depth) {
    // The library reads a NUL as the end of the input and would accept "1\0anything" as 1. A
    // NUL is never valid JSON text (inside a string it must be escaped).
    if (text.find('\0') != std::string_view::npos)
        return fail(kJsonNul);
    if (nests_deeper_than(text, max_depth))
        return fail(json_depth_error(max_depth));
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Result<Json> parse_json_shallow(std::string_view text, size_t max_depth,
                                std::optional<std::string>& depth_error) {
    depth_error.reset();
    if (text.find('\0') != std::string_view::npos)
        return fail(kJsonNul);
    if (!nests_deeper_than(text, max_depth))
        return parse_json(text, max_depth);
    // The library's parser walks nesting with a heap stack of its own; only building values
    // recurses, and the callback keeps every container past the limit from being built.
    try {
        Json value = Json::parse(text, [max_depth](int depth, Json::parse_event_t event, Json&) {
            bool opens = event == Json::parse_event_t::object_start ||
                         event == Json::parse_event_t::array_start;
            return !(opens && static_cast<size_t>(depth) >= max_depth);
        });
        depth_error = json_depth_error(max_depth);
        return value;
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qm
