#include <gio/gio.h>

#include <memory>

#include "opener/open.hpp"
#include "opener/reveal.hpp"
#include "os/gobject_ptr.hpp"

namespace qm::opener {
namespace {

// The desktop's file-manager interface: ShowItems(file URIs, startup id) opens the folder with
// the items selected. Nautilus, Dolphin, Nemo, Caja and Thunar answer it.
Result<void> show_items(const std::vector<std::string>& items) {
    GError* error = nullptr;
    os::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        return fail(text);
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& item : items) {
        gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
        if (!uri) {
            g_variant_builder_clear(&uris);
            return fail("cannot make a file URI of " + item);
        }
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        std::string text = error ? error->message : "the file manager did not answer";
        g_clear_error(&error);
        return fail(text);
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace

Result<void> show_in_folder(const std::string& folder, const std::vector<std::string>& items) {
    if (show_items(items))
        return {};
    // Without a file manager on the bus, the folder itself is opened, nothing selected.
    return open(folder);
}

}  // namespace qm::opener
