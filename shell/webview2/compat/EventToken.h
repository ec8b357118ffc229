// WebView2.h includes the Windows SDK's "EventToken.h"; mingw-w64 ships the same declarations
// under a lower-case name, which matters on a case-sensitive build host.
#pragma once
#include <eventtoken.h>
