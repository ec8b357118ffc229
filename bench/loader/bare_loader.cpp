// The reference for the loader page's first paint: a bare WebKitGTK window of the shell's size
// showing the same three files from a plain custom scheme, with nothing of ours around it.
//   bare_loader <folder with index.html, main.js and logo.png>
// Prints {"created": <ms>} just before the window is made and {"paint": <ms>} once the page's
// first contentful paint is known, both in milliseconds since the Unix epoch (the page's clock),
// then ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_folder;

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    std::ifstream in(g_folder + path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    std::string bytes = data.str();
    const char* type = path.ends_with(".js")    ? "text/javascript"
                       : path.ends_with(".png") ? "image/png"
                                                : "text/html";
    GInputStream* stream = g_memory_input_stream_new_from_data(
        g_memdup2(bytes.data(), bytes.size()), static_cast<gssize>(bytes.size()), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

const char kPaint[] =
    "(() => { const p = performance.getEntriesByName('first-contentful-paint')[0];"
    " return p ? performance.timeOrigin + p.startTime : 0; })()";

gboolean ask_for_paint(gpointer view);

void on_paint(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    double paint = value ? jsc_value_to_double(value) : 0;
    if (value)
        g_object_unref(value);
    if (paint <= 0) {
        g_timeout_add(20, ask_for_paint, view);
        return;
    }
    std::printf("{\"paint\": %.3f}\n", paint);
    std::fflush(stdout);
    gtk_main_quit();
}

gboolean ask_for_paint(gpointer view) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kPaint, -1, nullptr, nullptr,
                                        nullptr, on_paint, nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2)
        return 2;
    g_folder = argv[1];
    // From here on, as in the shell's window creation: the web context, its scheme, the window.
    std::printf("{\"created\": %.3f}\n", now_ms());
    std::fflush(stdout);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", on_request,
                                           nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 832);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    g_timeout_add(50, ask_for_paint, view);
    gtk_main();
    return 0;
}
