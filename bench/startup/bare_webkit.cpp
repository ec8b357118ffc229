// A bare WebKitGTK program: one window of the shell's size showing one URL. It is what the
// shell's start-up time and memory are compared with.
//
//   bench_bare_webkit <url> [<web-process module folder> <start data>]
//
// With a folder, the engine loads every module in it into each web process, handing it the
// start data as a string, as the shell hands its own module the window's origins: what a module
// costs is told apart from what the shell around the engine costs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2 && argc != 4)
        return 2;
    if (argc == 4) {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_set_web_extensions_directory(context, argv[2]);
        webkit_web_context_set_web_extensions_initialization_user_data(
            context, g_variant_new_string(argv[3]));
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 832);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
