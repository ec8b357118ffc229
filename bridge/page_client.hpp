#pragma once
// The page API's `updater` namespace (`check` and `Update`), generated at build time by
// tools/gen_page_client.py from bridge/js/client/, the same source as the loader page's copy.
// It runs after the page API's core script and builds on its Channel and Resource.
#include <string_view>

namespace qm::bridge::js {
extern const std::string_view kApiUpdater;
}  // namespace qm::bridge::js
