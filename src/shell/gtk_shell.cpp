#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "shell/event_recorder.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_bridge.hpp"
#include "shell/single_instance.hpp"

namespace caldrix::shell {
namespace {

constexpr const char* kPageUri = "app://index.html";
constexpr const char* kHandlerName = "caldrix";
// Above a third of this WebKit starts freeing caches, above half harder.
constexpr guint kPageMemoryLimitMb = 96;

// True on the thread that owns the default main context, which is the one gtk_main runs.
bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Runs `fn` on the GTK thread: at once when already there, else queued.
void RunOnMain(std::function<void()> fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  // The function is moved to the heap. The idle source runs it once, and the destroy notify frees
  // it, even when the source is removed without running.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool IsWebLink(const std::string& uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

void OpenExternally(const std::string& uri) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GError* err = nullptr;
  // xdg-open is looked up in PATH and not waited for; a failure to spawn is dropped.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &err)) {
    g_error_free(err);
  }
}

std::string CurrentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  // Empty when the current directory cannot be read.
  return ec ? std::string() : p.string();
}

}  // namespace

struct GtkShell::Impl {
  explicit Impl(Config c)
      : config(std::move(c)), bridge([this](const Json& msg) {
          // Each answer is recorded before it is sent to the page.
          recorder.Result(msg);
          SendToPage(msg);
        }) {}

  Config config;
  EventRecorder recorder;
  PageBridge bridge;
  // Points at the caller's Options for the length of Run.
  const Options* options = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // True from just before onStartup until gtk_main returns. Stop clears it so that gtk_main is
  // quit only once.
  std::atomic<bool> running{false};
  // Set by Quit. OnDelete then skips onBeforeClose, and Run skips gtk_main when Quit came before
  // it.
  std::atomic<bool> quitRequested{false};
  bool closing = false;

  void SendToPage(const Json& msg) {
    // ensure_ascii keeps the JSON pure ASCII so it embeds as a script literal. The call is skipped
    // when the page has not defined the bridge.
    const std::string script =
        "window.__caldrixBridge && window.__caldrixBridge.receive(" +
        msg.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
    RunOnMain([this, script] {
      // Dropped once Run has cleared the view during shutdown.
      if (view == nullptr) return;
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

  // Page assets, straight from memory.
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = PageAssetPathFromUri(webkit_uri_scheme_request_get_uri(request));
    const PageAsset* asset = FindPageAsset(path);
    // Unknown paths fail with G_IO_ERROR_NOT_FOUND.
    if (asset == nullptr) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // With a null destroy notify the stream reads the asset's memory in place, so that memory must
    // outlive the response.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
    const std::string mime(MimeTypeFor(asset->path));
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only the page we serve ourselves may talk to the application.
    const gchar* uri = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
    // The view's current URI is checked for each message, not the sender's.
    if (uri == nullptr || !std::string_view(uri).starts_with("app://")) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Non-string messages are ignored.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::string message(text);
    g_free(text);
    self->bridge.HandleMessage(message);
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Response decisions keep WebKit's default handling.
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with("app://")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Links leave the window for the user's browser; nothing else is loaded.
    if (IsWebLink(uri)) OpenExternally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Runs on every finished load, not only the first.
    if (event == WEBKIT_LOAD_FINISHED && self->options->onDomReady) {
      self->options->onDomReady(*self->shell);
    }
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A hook answering true keeps the window open. After Quit the hook is not asked.
    if (!self->quitRequested && self->options->onBeforeClose &&
        self->options->onBeforeClose(*self->shell)) {
      return TRUE;  // kept open
    }
    self->Stop();
    return TRUE;  // the window is destroyed after the shutdown hook
  }

  static gboolean OnTerminationSignal(gpointer data) {
    static_cast<Impl*>(data)->Stop();
    // The source stays installed, so later signals call Stop again, which is then a no-op.
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnSecondLaunch(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Each readable event accepts one launch and passes on its arguments and working directory.
    if (auto launch = self->instance->AcceptOne();
        launch && self->options->onSecondInstanceLaunch) {
      self->options->onSecondInstanceLaunch(launch->args, launch->workingDir);
    }
    return G_SOURCE_CONTINUE;
  }

  static WebKitWebView* OnAutomationStarted(WebKitAutomationSession* session, gpointer data) {
    (void)session;
    // Automation sessions get the existing view instead of a new one.
    return static_cast<Impl*>(data)->view;
  }

  void Stop() {
    // The exchange lets only the first caller quit, and only while a main loop is running.
    if (running.exchange(false) && gtk_main_level() > 0) gtk_main_quit();
  }

  Status Build();

  GtkShell* shell = nullptr;
  std::unique_ptr<SingleInstanceLock> instance;
};

Status GtkShell::Impl::Build() {
  // One small page from memory: WebKit's caches are kept small and handed
  // back early, in the web and the network process alike.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // The limit is in megabytes.
  webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // No destroy notify is given, so the Impl must outlive the context that calls back with it.
  webkit_web_context_register_uri_scheme(context, "app", &Impl::ServeScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure scheme gets the clipboard API; CORS lets module scripts load.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  // Automation is turned on only when the config allows it.
  if (config.allowAutomation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(&Impl::OnAutomationStarted), data);
                     }),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail must match kHandlerName, or page messages never arrive.
  g_signal_connect(content, "script-message-received::caldrix", G_CALLBACK(&Impl::OnScriptMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content,
                                      "is-controlled-by-automation",
                                      config.allowAutomation ? TRUE : FALSE, nullptr));
  // The view now holds the content manager and the context, so these references are dropped.
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page draws nothing that needs the GPU; compositing through it costs
  // the web process tens of megabytes.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::OnDecidePolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::OnLoadChanged), this);
  // Returning null refuses every new view the page asks for.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                                  gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options->width, options->height);
  // A transparent background needs a visual with alpha, where the screen has one.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
      rgba != nullptr && options->backgroundA < 255) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  // Channels of 0–255 are scaled to 0–1; for example, an alpha of 128 gives about 0.502.
  const GdkRGBA background{options->backgroundR / 255.0, options->backgroundG / 255.0,
                           options->backgroundB / 255.0, options->backgroundA / 255.0};
  webkit_web_view_set_background_color(view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::OnDelete), this);
  return Ok();
}

GtkShell::GtkShell(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
  impl_->shell = this;
}

GtkShell::~GtkShell() = default;

Result<std::unique_ptr<GtkShell>> GtkShell::Create(Config config) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A display variable must be set and non-empty before gtk_init_check is tried. The error names
  // DISPLAY in preference to WAYLAND_DISPLAY.
  const bool named = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  if (!named || gtk_init_check(nullptr, nullptr) == FALSE) {
    return Fail(std::string("no display found") +
                (named ? " (cannot open " + std::string(x11 != nullptr && *x11 != '\0' ? x11 : wayland) + ")" : "") +
                ": run with --headless to use the client without a window");
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(config)));
}

Status GtkShell::Run(const Options& options) {
  Impl& d = *impl_;
  d.options = &options;
  // The single-instance lock is used only when an id is given.
  if (!options.singleInstanceId.empty()) {
    d.instance = std::make_unique<SingleInstanceLock>(options.singleInstanceId);
    auto first = d.instance->Acquire({d.config.args, CurrentDir()});
    if (!first) return FailWrap("single instance", first.error());
    // When another instance took the launch, Run returns Ok without opening a window.
    if (!*first) return Ok();  // handed over to the running instance
    // The listening socket is watched so that later launches reach onSecondInstanceLaunch.
    g_unix_fd_add(d.instance->ListenFd(), G_IO_IN, &Impl::OnSecondLaunch, &d);
  }
  // A recorder that cannot be opened stops the run before any window exists.
  if (auto st = d.recorder.Open(d.config.eventsPath); !st) return st;
  d.bridge.SetMethods(options.bound);

  // The GLib handlers are installed before the signals are unblocked.
  g_unix_signal_add(SIGINT, &Impl::OnTerminationSignal, &d);
  g_unix_signal_add(SIGTERM, &Impl::OnTerminationSignal, &d);
  // The program blocks these in every thread; here they reach GLib's handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  if (auto st = d.Build(); !st) return st;
  // running is set before onStartup, so a Stop or Quit from the hook clears it and gtk_main is
  // skipped.
  d.running = true;
  if (options.onStartup) options.onStartup(*this);
  gtk_widget_show_all(d.window);
  webkit_web_view_load_uri(d.view, kPageUri);
  if (d.running && !d.quitRequested) gtk_main();
  d.running = false;

  // The shutdown hook runs while the window still exists. Clearing the view then makes queued
  // SendToPage calls do nothing.
  gtk_widget_hide(d.window);
  if (options.onShutdown) options.onShutdown(*this);
  d.view = nullptr;
  gtk_widget_destroy(d.window);
  d.window = nullptr;
  // Let GTK finish what the destruction queued.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return Ok();
}

void GtkShell::Emit(const std::string& name, Json values) {
  // A single value is wrapped, for example 5 becomes [5].
  if (!values.is_array()) values = Json::array({std::move(values)});
  impl_->recorder.Event(name, values);
  impl_->SendToPage(PageBridge::EventMessage(name, std::move(values)));
}

void GtkShell::On(const std::string& name, std::function<void(const Json& values)> listener) {
  impl_->bridge.On(name, std::move(listener));
}

std::string GtkShell::BuildType() const { return impl_->config.buildType; }

void GtkShell::Show() {
  // Recorded at once; the window change is queued and does nothing once the window is gone.
  impl_->recorder.Write(Json{{"shell", "show"}});
  RunOnMain([d = impl_.get()] {
    if (d->window != nullptr) gtk_window_present(GTK_WINDOW(d->window));
  });
}

void GtkShell::Unminimise() {
  impl_->recorder.Write(Json{{"shell", "unminimise"}});
  RunOnMain([d = impl_.get()] {
    if (d->window != nullptr) gtk_window_deiconify(GTK_WINDOW(d->window));
  });
}

void GtkShell::SetAlwaysOnTop(bool onTop) {
  impl_->recorder.Write(Json{{"shell", "always-on-top"}, {"values", Json::array({onTop})}});
  RunOnMain([d = impl_.get(), onTop] {
    if (d->window != nullptr) gtk_window_set_keep_above(GTK_WINDOW(d->window), onTop);
  });
}

Result<std::string> GtkShell::MessageDialog(const DialogOptions& options) {
  impl_->recorder.Write(
      Json{{"shell", "dialog"}, {"title", options.title}, {"message", options.message}});
  // options is captured by reference. That holds because the caller blocks until the answer is
  // set.
  auto show = [d = impl_.get(), &options]() -> Result<std::string> {
    if (d->window == nullptr) return Fail("the window is gone");
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.type == "question") type = GTK_MESSAGE_QUESTION;
    if (options.type == "warning") type = GTK_MESSAGE_WARNING;
    if (options.type == "error") type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(d->window), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    std::vector<std::string> buttons = options.buttons;
    if (buttons.empty()) buttons.push_back("OK");
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // Each button's response id is its index; the default button is matched by its label.
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
      if (buttons[i] == options.defaultButton) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(i));
      }
    }
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Negative responses, such as the window being closed, fall through to cancelButton.
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) {
      return buttons[static_cast<std::size_t>(response)];
    }
    // Dismissed: the cancel button's answer.
    return options.cancelButton;
  };
  // On the GTK thread the dialog runs directly. From any other thread it is queued, and the caller
  // blocks on the future.
  if (OnMainThread()) return show();
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  RunOnMain([promise, show] { promise->set_value(show()); });
  return answer.get();
}

void GtkShell::Quit() {
  // The flag is set before Stop is queued, so OnDelete skips its hook and Run skips gtk_main if it
  // has not yet entered it.
  impl_->quitRequested = true;
  RunOnMain([d = impl_.get()] { d->Stop(); });
}

}  // namespace caldrix::shell
