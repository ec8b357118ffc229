// A file manager on the session bus for the end-to-end tests: it owns
// org.freedesktop.FileManager1, answers ShowItems, ShowFolders and ShowItemProperties, and
// records each call as one JSON line ({"method": …, "uris": […]}) in the file given as its
// argument. Prints "ready" once the name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

const char* g_record = nullptr;

std::string json_string(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "\"";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::string line = "{\"method\": " + json_string(method) + ", \"uris\": [";
    const gchar* uri = nullptr;
    bool first = true;
    while (g_variant_iter_loop(uris, "&s", &uri)) {
        line += (first ? "" : ", ") + json_string(uri);
        first = false;
    }
    g_variant_iter_free(uris);
    line += "]}\n";
    if (FILE* f = std::fopen(g_record, "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    auto* info = static_cast<GDBusNodeInfo*>(data);
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                      info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::puts("ready");
    std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: file_manager <record file>\n");
        return 2;
    }
    g_record = argv[1];
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                   on_bus, on_name, on_lost, info, nullptr);
    g_main_loop_run(loop);
    return 1;
}
