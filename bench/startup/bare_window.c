/* The reference for the start-up benchmark: the least a WebKitGTK program
 * does to show the offline page. One window of the launcher's size with one
 * web view, the page's three files served from a folder under a custom
 * scheme, nothing else. Usage: bare-window UI_FOLDER */
#include <webkit2/webkit2.h>

static const char* folder;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* file = g_build_filename(folder, path, NULL);
  char* content = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (!g_file_get_contents(file, &content, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    const char* type = g_str_has_suffix(path, ".css") ? "text/css"
                       : g_str_has_suffix(path, ".js") ? "text/javascript"
                                                       : "text/html";
    GInputStream* stream = g_memory_input_stream_new_from_data(content, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type);
    g_object_unref(stream);
  }
  g_free(file);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s UI_FOLDER\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  gtk_init(NULL, NULL);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "karvo", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "karvo");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "karvo://localhost/index.html");
  gtk_main();
  return 0;
}
