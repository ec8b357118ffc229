// The reference for the bridge benchmark: a bare WebKitGTK window whose page fetches from a
// custom scheme handler that answers at once, with nothing of ours around it.
//   bare_scheme <script file> <result size>
// The page (bare://localhost/) runs the script; the handler answers
//   POST /rt      "null" as application/json, as a trivial command's reply
//   POST /bytes   <result size> bytes made before the loop starts
//   POST /mark    prints the body as one line (the driver samples the CPU clocks then)
//   POST /report  prints the body as one line and ends the program
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_page;
std::string g_bytes;

void respond(WebKitURISchemeRequest* request, const void* data, size_t size,
             const char* content_type) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/rt") {
        static const char kNull[] = "null";
        respond(request, kNull, 4, "application/json");
    } else if (path == "/bytes") {
        respond(request, g_bytes.data(), g_bytes.size(), "application/octet-stream");
    } else if (path == "/mark" || path == "/report") {
        GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
        std::string text;
        char buffer[4096];
        gssize n;
        while (body && (n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        if (body)
            g_object_unref(body);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        respond(request, "", 0, "text/plain");
        if (path == "/report")
            gtk_main_quit();
    } else {
        respond(request, g_page.data(), g_page.size(), "text/html");
    }
}

// The second origin: the same trivial answer to a call made from another origin, with the
// response headers a cross-origin page needs to read it. It separates what the engine charges
// for a cross-origin call with custom headers, which every page call of the shell is, from what
// the shell adds.
void on_cross_origin_request(WebKitURISchemeRequest* request, gpointer) {
    static const char kNull[] = "null";
    GInputStream* stream = g_memory_input_stream_new_from_data(kNull, 4, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 4);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Shell-Response", "ok");
    soup_message_headers_append(headers, "Content-Type", "application/json");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Shell-Response");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    gchar* script = nullptr;
    if (argc < 3 || !g_file_get_contents(argv[1], &script, nullptr, nullptr))
        return 2;
    g_page =
        std::string("<!doctype html><html><body><script>") + script + "</script></body></html>";
    g_free(script);
    g_bytes.assign(std::strtoull(argv[2], nullptr, 10), '\0');
    for (size_t i = 0; i < g_bytes.size(); ++i)
        g_bytes[i] = static_cast<char>(((i * 31u) ^ (i >> 8) ^ (i >> 16)) & 0xFFu);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "barex", on_cross_origin_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "barex");
    webkit_security_manager_register_uri_scheme_as_secure(security, "barex");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
