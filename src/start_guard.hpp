#pragma once
// What the program reads of its installation: the record whose refusals the update consults.
// Starts are judged by the launcher (launcher/main_windows.cpp), not by the program itself; the
// program only tells it, through installation/, when its window has its first document and when
// it ends on purpose.
#include "installation/installation.hpp"

namespace qm::app {

using StartRecords = installation::Record;
using installation::is_refused;

// The record as stored (empty where the program does not run from an installation).
[[nodiscard]] inline StartRecords read_start_records() {
    return installation::read_record().value_or(StartRecords{});
}

}  // namespace qm::app
