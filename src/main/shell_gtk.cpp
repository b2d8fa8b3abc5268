// The window on GTK 3 and WebKitGTK: the web context, the view and the window, the page's
// scheme, the script message handler that feeds the bridge, and the teardown.
#include "main/shell.h"

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/config.h"
#include "main/bridge.h"
#include "main/window_size.h"
#include "os/process.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "app://main/";
constexpr const char* kHandler = "voskelin";

// Given to the page at document start, before any of its own scripts. Every call ends in a
// resolved or rejected Promise; a rejection always carries a string.
constexpr const char* kBridge = R"JS((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.voskelin;
  const listeners = new Map();
  const text = (reason) => (reason instanceof Error ? reason.message : String(reason));
  function invoke(command, args = {}) {
    let sent;
    try {
      sent = channel.postMessage({ command, args });
    } catch (error) {
      return Promise.reject(text(error));
    }
    return Promise.resolve(sent).catch((reason) => { throw text(reason); });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen: the handler is not a function");
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  }
  function deliver(event, payload) {
    for (const handler of [...(listeners.get(event) || [])]) {
      try { handler(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  }
  Object.defineProperty(window, "voskelin", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__voskelinEvent", { value: deliver });
})();)JS";

// Owning pointers for the GLib and WebKit objects that this file creates.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;
struct TextFree {
  void operator()(char* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<char, TextFree>;
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
using OwnedReply = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;
struct ScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using OwnedScript = std::unique_ptr<WebKitUserScript, ScriptUnref>;
// A source of the main loop, removed with its owner.
class Source {
 public:
  explicit Source(guint id) : id_(id) {}
  ~Source() { g_source_remove(id_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

 private:
  guint id_;
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The worker pool of the bridge's jobs.
struct Pool {
  Pool() : pool(g_thread_pool_new(run, nullptr, -1, FALSE, nullptr)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for the jobs only when asked: one still running may take as long as a game does.
  void release(bool wait) { g_thread_pool_free(pool, FALSE, wait ? TRUE : FALSE); }

  Result<void> spawn(std::function<void()> job) {
    // GLib queues the job even when it cannot start a thread for it at once: it runs as soon
    // as a thread of the pool is free, so the error only tells of a delay.
    g_thread_pool_push(pool, new std::function<void()>(std::move(job)), nullptr);
    return {};
  }

  static void run(gpointer data, gpointer) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
    (*job)();
  }

  GThreadPool* pool;
};

// Main thread only.
struct Shell {
  const ShellConfig* config = nullptr;
  GtkWidget* window = nullptr;    // owned by GTK, destroyed when it closes
  WebKitWebView* view = nullptr;  // a child of the window; null once it has closed
  bool loaded = false;
  bool close_queued = false;
  bool closing = false;  // the window is being destroyed or is gone
  std::optional<std::string> failure;
  std::unique_ptr<std::FILE, FileClose> probe;
  // The size the player gives the window, kept for the next start once it has been shown.
  WindowSize size;
  bool sized = false;
  GtkWidget* chooser = nullptr;  // the folder chooser while it is open
};

void write_probe(Shell& shell, const json::Value& line) {
  if (!shell.probe) return;
  std::string text = json::write(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), shell.probe.get());
  std::fflush(shell.probe.get());
}

gboolean destroy_window(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.closing) gtk_widget_destroy(shell.window);
  return G_SOURCE_REMOVE;
}

// Destroys the window rather than asking it to close: GTK ignores a request to close a window
// while one of its popups holds the input, as the open list of a selector does. It is destroyed
// from the main loop, never inside a signal of the view: the web engine goes on using the view
// once the handler of its process's end returns, and crashed on a view destroyed there.
void close_window(Shell& shell) {
  if (shell.closing || shell.close_queued) return;
  shell.close_queued = true;
  g_idle_add(destroy_window, &shell);
}

void stop(Shell& shell, std::string failure) {
  if (shell.closing) return;
  if (!shell.failure) shell.failure = std::move(failure);
  close_window(shell);
}

bool own_page(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kOrigin); }

// app://main/NAME from the embedded files, with the content security policy on every response.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view name = path != nullptr ? path : "";
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = shell.config->start;
  const EmbeddedFile* file = own_page(uri) ? find_embedded(shell.config->assets, name) : nullptr;
  if (file == nullptr) {
    OwnedError error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found", uri != nullptr ? uri : ""));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto size = static_cast<gssize>(file->bytes.size());
  Owned<GInputStream> stream(g_memory_input_stream_new_from_data(file->bytes.data(), size, nullptr));
  Owned<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime_type(name)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", shell.config->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (own_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* refuse_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The probe line of a finished call of an async function in the page: its JSON result under
// `key`, or its error under `error_key`; `text` takes the result as plain text instead.
void probe_result(Shell& shell, GObject* view, GAsyncResult* result, const char* key, const char* error_key,
                  bool text) {
  GError* raw = nullptr;
  Owned<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  OwnedError error(raw);
  if (!value) {
    write_probe(shell, {{error_key, error->message}});
    return;
  }
  if (text) {
    OwnedText page(jsc_value_to_string(value.get()));
    write_probe(shell, {{key, page ? page.get() : ""}});
    return;
  }
  OwnedText json(jsc_value_to_json(value.get(), 0));
  auto parsed = json ? json::parse(json.get()) : Result<json::Value>(json::Value());
  write_probe(shell, {{key, parsed ? *parsed : json::Value(json.get())}});
}

void record_page_text(GObject* view, GAsyncResult* result, gpointer data) {
  probe_result(*static_cast<Shell*>(data), view, result, "page", "page_error", true);
}

void run_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  probe_result(*static_cast<Shell*>(data), view, result, "script", "script_error", false);
}

void probe_reply(Shell& shell, const ActionCall& call, const Result<json::Value>& result) {
  json::Value line = {{"op", call.op}, {"channel", call.channel}};
  if (result) {
    line["value"] = *result;
  } else {
    line["error"] = result.error().text();
  }
  write_probe(shell, {{"reply", line}});
  // The page handles the reply in a microtask; a task queued from here runs after it.
  constexpr const char* kPageText =
      "await new Promise((done) => setTimeout(done, 0)); return document.body.innerText;";
  webkit_web_view_call_async_javascript_function(shell.view, kPageText, -1, nullptr, nullptr, nullptr,
                                                 nullptr, record_page_text, &shell);
}

// The bridge's answer to one message, given in the message's own JavaScript context: a context
// of our own, made before the first web view, makes every page load hang.
Bridge::Reply reply_to(WebKitScriptMessageReply* reply, JSCValue* message) {
  struct Target {
    OwnedReply reply;
    Owned<JSCContext> context;
  };
  auto target = std::make_shared<Target>(
      Target{OwnedReply(webkit_script_message_reply_ref(reply)),
             Owned<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))))});
  return [target](const Result<json::Value>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(target->reply.get(), result.error().text().c_str());
      return;
    }
    std::string text = json::write(*result);
    Owned<JSCValue> value(jsc_value_new_from_json(target->context.get(), text.c_str()));
    webkit_script_message_reply_return_value(target->reply.get(), value.get());
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  OwnedText text(jsc_value_to_json(message, 0));
  bridge.receive(text ? text.get() : "", reply_to(reply, message));
  return TRUE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED || shell.loaded) return;
  shell.loaded = true;
  if constexpr (config::test_hooks) {
    write_probe(shell, {{"loaded", webkit_web_view_get_uri(view)}});
    if (shell.config->script) {
      webkit_web_view_call_async_javascript_function(view, shell.config->script->c_str(), -1, nullptr,
                                                     nullptr, "app://main/test-script.js", nullptr,
                                                     run_script_done, &shell);
    }
  }
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Refused navigations end as cancelled loads; only the page's own first load is fatal.
  if (shell.loaded || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  stop(shell, fmt::format("{}: {}", uri != nullptr ? uri : "", error->message));
  return TRUE;
}

void web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      stop(shell, "the web engine's process crashed");
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      stop(shell, "the web engine's process exceeded its memory limit");
      break;
    default:
      stop(shell, "the web engine's process ended");
      break;
  }
}

gboolean on_signal(gpointer data) {
  close_window(*static_cast<Shell*>(data));
  return G_SOURCE_CONTINUE;
}

// The application on the session bus, through which the desktop shows notifications. Its
// identifier is the application identifier, which names the desktop entry too. Without a
// session bus it stays local, and shows none.
Owned<GApplication> desktop_application(Shell& shell) {
  // Several launchers may run at once (a hand-off, other data folders): each stays itself.
  Owned<GApplication> application(g_application_new(shell.config->app_id.c_str(), G_APPLICATION_NON_UNIQUE));
  // A click on a notification runs its action "app.show", which brings the window forward; a
  // click that comes once the window has closed finds none.
  Owned<GSimpleAction> show(g_simple_action_new("show", nullptr));
  g_signal_connect(show.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto& open = *static_cast<Shell*>(data);
                     if (!open.closing) gtk_window_present(GTK_WINDOW(open.window));
                   }),
                   &shell);
  g_action_map_add_action(G_ACTION_MAP(application.get()), G_ACTION(show.get()));
  g_application_register(application.get(), nullptr, nullptr);
  return application;
}

// Tells of `notice` on the desktop while the window is not the active one: whether it did.
bool notify(GApplication* application, GtkWidget* window, const Bridge::Notice& notice) {
  if (gtk_window_is_active(GTK_WINDOW(window)) || g_application_get_dbus_connection(application) == nullptr) {
    return false;
  }
  Owned<GNotification> notification(g_notification_new(notice.title.c_str()));
  if (!notice.body.empty()) g_notification_set_body(notification.get(), notice.body.c_str());
  Owned<GIcon> icon(g_themed_icon_new(g_application_get_application_id(application)));
  g_notification_set_icon(notification.get(), icon.get());
  g_notification_set_default_action(notification.get(), "app.show");
  // One at a time: the end of the next operation replaces this one.
  g_application_send_notification(application, "operation", notification.get());
  return true;
}

struct Closing {
  Shell* shell;
  Bridge* bridge;
};

void on_destroy(GtkWidget*, gpointer data) {
  auto& closing = *static_cast<Closing*>(data);
  closing.shell->closing = true;
  closing.shell->view = nullptr;
  closing.bridge->close();
  gtk_main_quit();
}

void set_icon(GtkWindow* window, std::string_view png) {
  Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (ok) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_icon(window, icon);
  }
}

// Whether one of the web engine's processes whose command name starts with `name` still runs.
bool engine_runs(std::string_view name) {
  return std::ranges::any_of(os::running_children(),
                             [name](const std::string& child) { return child.starts_with(name); });
}

// Runs the main loop until no process of the web engine named `name` is left, or a bound.
// The engine's processes may still talk to this one while they end.
void await_engine(std::string_view name) {
  constexpr gint64 kPatience = 15 * G_USEC_PER_SEC;
  gint64 deadline = g_get_monotonic_time() + kPatience;
  Source tick(g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr));
  while (engine_runs(name) && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
}

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

Owned<WebKitWebContext> web_context(Shell& shell) {
  std::string data_dir = shell.config->web_data.string();
  std::string cache_dir = (shell.config->web_data / "cache").string();
  Owned<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  Owned<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context.get(), "app", serve, &shell, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context.get()), "app");
  return context;
}

// The view on `context`, with the bridge script and its message handler; floating until the
// window takes it.
WebKitWebView* web_view(Shell& shell, WebKitWebContext* context, Bridge& bridge) {
  Owned<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-with-reply-received::voskelin", G_CALLBACK(on_message),
                   &bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandler, nullptr);
  OwnedScript script(webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA background{0x10 / 255.0, 0x13 / 255.0, 0x16 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(refuse_window), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &shell);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_ended), &shell);
  return view;
}

// The work area of the screen the window opens on: its width and height, or 0 x 0 when unknown.
std::pair<int, int> screen_room() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {0, 0};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {0, 0};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

// The size of the window as the player leaves it: the inner size while it is not maximised (a
// maximised window comes back to it), and whether it is.
gboolean window_configured(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!gtk_window_is_maximized(GTK_WINDOW(widget))) {
    gtk_window_get_size(GTK_WINDOW(widget), &shell.size.width, &shell.size.height);
    shell.sized = true;
  }
  return FALSE;
}

gboolean window_state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.size.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  shell.sized = true;
  return FALSE;
}

// The window comes forward with the keyboard in its page, as after the game, whose own window
// had it.
void take_focus(Shell& shell) {
  if (shell.closing) return;
  // The X server ignores a focus change older than its last one, and GTK's own time is that of
  // the last input it saw, from before the game: the server's time now.
  guint32 now = GDK_CURRENT_TIME;
  GdkWindow* native = gtk_widget_get_window(shell.window);
  if (native != nullptr && GDK_IS_X11_WINDOW(native)) now = gdk_x11_get_server_time(native);
  gtk_window_present_with_time(GTK_WINDOW(shell.window), now);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

// One open folder chooser's answer to the page, given once: by the player's response, or as
// none when the chooser goes without one (the window closed under it).
struct Choosing {
  Shell* shell;
  std::function<void(std::optional<std::string>)> done;
  void answer(std::optional<std::string> path) {
    if (!done) return;
    auto give = std::move(done);
    done = nullptr;
    give(std::move(path));
  }
  ~Choosing() { answer(std::nullopt); }
};

void chooser_answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* choosing = static_cast<Choosing*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    OwnedText name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (name) path = name.get();
  }
  choosing->shell->chooser = nullptr;
  choosing->answer(std::move(path));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void chooser_shown(GtkWidget* dialog, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  write_probe(shell, {{"chooser", gtk_window_get_title(GTK_WINDOW(dialog))}});
}

// Test hooks: SIGUSR1 answers the open chooser as "Выбрать" does.
gboolean accept_chooser(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.chooser != nullptr) gtk_dialog_response(GTK_DIALOG(shell.chooser), GTK_RESPONSE_ACCEPT);
  return G_SOURCE_CONTINUE;
}

// The system's folder chooser over the window, dark like the page (the window asks GTK for the
// dark theme). One at a time: a second ask while one is open is answered with none.
void choose_folder(Shell& shell, const std::string& title, std::function<void(std::optional<std::string>)> done) {
  if (shell.closing || shell.chooser != nullptr) {
    done(std::nullopt);
    return;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(shell.window),
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Отмена", GTK_RESPONSE_CANCEL,
                                                  "Выбрать", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  auto* choosing = new Choosing{&shell, std::move(done)};
  // Freed with the dialog, answering none if it went without a response.
  g_object_set_data_full(G_OBJECT(dialog), "voskelin-choosing", choosing,
                         [](gpointer data) { delete static_cast<Choosing*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(chooser_answered), choosing);
  if constexpr (config::test_hooks) {
    if (shell.config->choose) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), shell.config->choose->c_str());
      g_signal_connect(dialog, "map", G_CALLBACK(chooser_shown), &shell);
    }
  }
  shell.chooser = dialog;
  gtk_widget_show(dialog);
}

GtkWidget* top_window(Shell& shell, const ShellConfig& config, WebKitWebView* view) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  // Where the player left it last time, within the screen; the first time 1040 x 680.
  WindowSize size{config.width, config.height, false};
  if (auto kept = load_window_size(config.window_size)) size = *kept;
  auto [room_width, room_height] = screen_room();
  size = fit_window_size(size, room_width, room_height, config.min_width, config.min_height);
  shell.size = size;
  gtk_window_set_default_size(window, size.width, size.height);
  if (size.maximized) gtk_window_maximize(window);
  g_signal_connect(widget, "configure-event", G_CALLBACK(window_configured), &shell);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(window_state_changed), &shell);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_icon(window, config.icon_png);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return widget;
}

}  // namespace

void post_to_window(std::function<void()> fn) {
  // Always through the loop's queue: g_main_context_invoke would run `fn` right here whenever
  // no thread holds the main context, as during the wait for the web engine at the end.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

ShellEnd run_shell(App& app, const ShellConfig& config) {
  g_set_prgname(config.app_id.c_str());
  g_set_application_name(config.product.c_str());
  // GTK is given none of the launcher's command line: its own options are answered before.
  int argc = 1;
  char name[] = "voskelin-launcher";
  char* args[] = {name, nullptr};
  char** argv = args;
  GError* raw = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &raw)) {
    OwnedError error(raw);
    return {fail(error ? error->message : "cannot open the display")};
  }
  // The page is dark: what GTK draws for it (the lists of its selectors, its dialogs of the
  // system) is dark as well.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  Shell shell;
  shell.config = &config;
  if constexpr (config::test_hooks) {
    if (config.probe) {
      shell.probe.reset(std::fopen(config.probe->c_str(), "a"));
      if (!shell.probe) return {fail(fmt::format("{}: cannot open", config.probe->string()))};
    }
  }
  Pool pool;
  Bridge bridge(
      app, [&pool](std::function<void()> job) { return pool.spawn(std::move(job)); }, post_to_window,
      [&shell](const std::string& script) {
        webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      });
  if constexpr (config::test_hooks) {
    if (shell.probe) {
      bridge.on_answered([&shell](const ActionCall& call, const Result<json::Value>& result) {
        probe_reply(shell, call, result);
      });
    }
  }

  Owned<WebKitWebContext> context = web_context(shell);
  shell.view = web_view(shell, context.get(), bridge);
  shell.window = top_window(shell, config, shell.view);
  Owned<GApplication> application = desktop_application(shell);
  bridge.on_notify([&application, &shell](const Bridge::Notice& notice) {
    return !shell.closing && notify(application.get(), shell.window, notice);
  });
  bridge.on_focus([&shell] { take_focus(shell); });
  bridge.on_choose_folder([&shell](const std::string& title, std::function<void(std::optional<std::string>)> done) {
    choose_folder(shell, title, std::move(done));
  });
  Closing closing{&shell, &bridge};
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_destroy), &closing);

  Source term(g_unix_signal_add(SIGTERM, on_signal, &shell));
  Source interrupt(g_unix_signal_add(SIGINT, on_signal, &shell));
  std::optional<Source> accept;
  if constexpr (config::test_hooks) {
    if (config.choose) accept.emplace(g_unix_signal_add(SIGUSR1, accept_chooser, &shell));
  }
  std::string start = std::string(kOrigin) + config.start;
  webkit_web_view_load_uri(shell.view, start.c_str());
  gtk_widget_show_all(shell.window);
  gtk_main();
  // Replies and events still on their way are dropped now rather than left behind.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The next start opens the window as the player left it; without the file it opens as at first.
  if (shell.sized) (void)save_window_size(config.window_size, shell.size);

  // The page's last local storage writes go from its process to the network process, which
  // commits them to disk when it ends, and it ends when the context is released. The page's
  // process must have ended first, or writes still on their way are lost; and this process
  // waits for the network process as well, so that everything is on disk once it has ended.
  await_engine("WebKitWebProces");
  context.reset();
  await_engine("WebKit");

  bool running = bridge.running();
  pool.release(!running);
  if (shell.failure) return {fail(*shell.failure), running};
  return {{}, running};
}

}  // namespace vk
