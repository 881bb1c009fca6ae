/* The least a window like the client's can cost: one GtkWindow holding one
 * WebKitWebView, set up the way src/shell/gtk_shell.cpp sets up the client's
 * (same context, cache model, memory pressure, acceleration policy, URI
 * scheme, message handler, window size and visual), and nothing else.
 *
 *   bare_webview                 about:blank
 *   bare_webview --page DIR      the built page (build/page) served from DIR
 *                                under app:// as the client serves it
 *
 * Prints "ready" on standard output when the page is where bench/startup
 * measures the client: about:blank loaded, or the page's "ui-ready" answered
 * with the client's first "phase" event (the second follows a second later,
 * as in the client). Ends on SIGINT or SIGTERM. */

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Same figures as the client's window. */
enum { kPageMemoryLimitMb = 96, kWidth = 782, kHeight = 532 };

/* The client's pause between its capabilities and the phases. */
enum { kFirstPhaseMs = 2000, kSecondPhaseMs = 1000 };

typedef struct {
  const char *page_dir; /* NULL: about:blank */
  WebKitWebView *view;
  gboolean ready_said;
} Bare;

static void say_ready(Bare *bare) {
  if (bare->ready_said) return;
  bare->ready_said = TRUE;
  fputs("ready\n", stdout);
  fflush(stdout);
}

static const char *mime_type_for(const char *path) {
  static const char *const kTypes[][2] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".woff2", "font/woff2"},    {".woff", "font/woff"},
  };
  for (size_t i = 0; i < G_N_ELEMENTS(kTypes); ++i) {
    if (g_str_has_suffix(path, kTypes[i][0])) return kTypes[i][1];
  }
  return "application/octet-stream";
}

/* app://host/path: the host only names the origin, as in the client. A path
 * that climbs out of the folder is refused. */
static void serve_scheme(WebKitURISchemeRequest *request, gpointer data) {
  Bare *bare = data;
  const char *path = webkit_uri_scheme_request_get_path(request);
  while (path != NULL && *path == '/') ++path;
  if (path == NULL || *path == '\0') path = "index.html";
  char *file = NULL;
  char *contents = NULL;
  gsize size = 0;
  GError *err = NULL;
  if (strstr(path, "..") != NULL) {
    err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served: %s", path);
  } else {
    file = g_build_filename(bare->page_dir, path, NULL);
    g_file_get_contents(file, &contents, &size, &err);
  }
  g_free(file);
  if (err != NULL) {
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(contents, (gssize)size, g_free);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)size);
  webkit_uri_scheme_response_set_content_type(response, mime_type_for(path));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

static void send_to_page(Bare *bare, const char *script) {
  webkit_web_view_evaluate_javascript(bare->view, script, -1, NULL, NULL, NULL, NULL, NULL);
}

static gboolean second_phase(gpointer data) {
  send_to_page(data, "window.__caldrixBridge.receive({kind: 'event', name: 'phase', values: [2]})");
  return G_SOURCE_REMOVE;
}

static gboolean first_phase(gpointer data) {
  send_to_page(data,
               "window.__caldrixBridge.receive({kind: 'event', name: 'phase', "
               "values: [1, 'windows']})");
  say_ready(data);
  g_timeout_add(kSecondPhaseMs, second_phase, data);
  return G_SOURCE_REMOVE;
}

static void on_answered(GObject *view, GAsyncResult *result, gpointer data) {
  GError *err = NULL;
  JSCValue *value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (value == NULL) {
    g_printerr("bare_webview: answering the page failed: %s\n", err->message);
    g_error_free(err);
    return;
  }
  if (jsc_value_to_boolean(value)) g_timeout_add(kFirstPhaseMs, first_phase, data);
  g_object_unref(value);
}

/* The page's calls get an empty answer (it then shows its defaults), and its
 * "ui-ready" starts the phases, so the page ends on the same view, with the
 * same animation, as in the client. */
static void on_script_message(WebKitUserContentManager *content, WebKitJavascriptResult *result,
                              gpointer data) {
  (void)content;
  Bare *bare = data;
  JSCValue *value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char *text = jsc_value_to_string(value);
  GVariantDict args;
  g_variant_dict_init(&args, NULL);
  g_variant_dict_insert(&args, "text", "s", text);
  g_free(text);
  static const char kAnswer[] =
      "const m = JSON.parse(text);"
      "if (m.kind === 'call')"
      "  window.__caldrixBridge.receive({kind: 'result', id: m.id, ok: true, value: null});"
      "return m.kind === 'event' && m.name === 'ui-ready';";
  webkit_web_view_call_async_javascript_function(bare->view, kAnswer, -1,
                                                 g_variant_dict_end(&args), NULL, NULL, NULL,
                                                 on_answered, bare);
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  Bare *bare = data;
  if (event == WEBKIT_LOAD_FINISHED && bare->page_dir == NULL) say_ready(bare);
}

static gboolean on_termination(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  Bare bare = {0};
  if (argc == 3 && strcmp(argv[1], "--page") == 0) {
    bare.page_dir = argv[2];
  } else if (argc != 1) {
    g_printerr("usage: %s [--page DIR]\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(NULL, NULL)) {
    g_printerr("bare_webview: no display\n");
    return 2;
  }

  WebKitMemoryPressureSettings *pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebContext *context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "app", serve_scheme, &bare, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::caldrix", G_CALLBACK(on_script_message),
                   &bare);
  webkit_user_content_manager_register_script_message_handler(content, "caldrix");

  bare.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation", FALSE, NULL));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings *settings = webkit_web_view_get_settings(bare.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(bare.view, "load-changed", G_CALLBACK(on_load_changed), &bare);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare_webview");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  /* The client's background is transparent: an alpha visual where there is one. */
  GdkVisual *rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (rgba != NULL) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(bare.view, &clear);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  g_unix_signal_add(SIGINT, on_termination, NULL);
  g_unix_signal_add(SIGTERM, on_termination, NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(bare.view, bare.page_dir != NULL ? "app://index.html" : "about:blank");
  gtk_main();
  return 0;
}
