#pragma once
// The program's URL scheme registration; the mechanism lives in os/.
#include "os/scheme_registration.hpp"

namespace qm::app {

using os::register_url_scheme;
using os::without_extended_prefix;

}  // namespace qm::app
