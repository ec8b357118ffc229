#pragma once
// The updater's page commands: check, download, install and download_and_install. The update a
// check finds and the bytes a download verifies stay in the calling web view's resource table
// between calls, named by resource id.
#include "bridge/commands.hpp"
#include "updater/updater.hpp"

namespace qm::app {

// "plugin:updater|<command>" for the four commands; each runs on its own task of the async
// runtime against the application's updater service.
void add_updater_commands(bridge::CommandTable& table);

// The page's view of an update, its keys in the order pages are told of them: rid,
// currentVersion, version, date, body, rawJson; or "Failed to format date".
[[nodiscard]] Result<bridge::OrderedJson> update_record(shell::ResourceId rid,
                                                        const updater::AvailableUpdate& update);

}  // namespace qm::app
