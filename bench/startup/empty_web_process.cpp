// A web-process module that does nothing: beside the bare engine, it shows what the engine
// charges for loading any module into its web processes, apart from what the shell's own
// module does.
#include <webkit2/webkit-web-extension.h>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant*) {}
