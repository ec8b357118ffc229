// The platform backend of a Windows build made without the WebView2 SDK: the program starts,
// reports why it cannot show a window, and ends.
#include "shell/backend.hpp"

namespace qm::shell {

Result<std::unique_ptr<Backend>> make_platform_backend() {
    return fail("this build has no WebView2 SDK; restore Microsoft.Web.WebView2 and rebuild");
}

}  // namespace qm::shell
