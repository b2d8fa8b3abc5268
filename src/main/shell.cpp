/*
 * Runs the launcher's window: a GTK main loop around a WebKit view whose page is served from
 * embedded files. A call from the page passes through the injected bridge to on_message, runs as a
 * Job on the thread pool and comes back through finish_job, which settles the page's Promise.
 * Events travel the other way, from app.emit through deliver_event into the page. Both paths check
 * the shared Page, whose view is cleared when the window is destroyed, so late results are
 * dropped. run_shell connects all this before it enters the loop, and afterwards waits for the
 * engine's processes before it frees the shared state.
 */
#include "main/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "main/action.h"
#include "os/process.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "app://main/";
// The bridge script and the signal name in run_shell spell this name out again; all three must
// agree, or messages never reach on_message.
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

// The page as seen from other threads: they only ever post to the main thread, which drops
// what arrives once the window is gone.
struct Page {
  WebKitWebView* view = nullptr;  // main thread only; null once the window has closed
};

// The state behind one window, handed to the callbacks as a raw pointer. It lives on the heap
// because jobs may outlast run_shell, which deletes it only when `running` is zero.
struct Shell {
  App* app = nullptr;
  const ShellConfig* config = nullptr;
  std::shared_ptr<Page> page = std::make_shared<Page>();
  GtkWidget* window = nullptr;
  GThreadPool* pool = nullptr;
  std::atomic<int> running{0};  // jobs started and not yet answered
  // Set by the first finished load. From then on a failed load no longer closes the window.
  bool loaded = false;
  bool closing = false;
  // The reason for a forced close, returned by run_shell as its error; empty after an ordinary
  // close.
  std::optional<std::string> failure;
  // Null when the configuration names no probe file, which turns write_probe into a no-op.
  std::FILE* probe = nullptr;
};

// One call from the page on its way through the pool. It owns a reference to both the reply and
// the context, released in finish_job. The pool thread writes `result` before handing the job
// over, so the two threads never use it at once.
struct Job {
  Shell* shell;
  std::string op, channel;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Result<json::Value> result = json::Value(nullptr);
};

// Holds the Page and not the Shell, so an event still queued stays valid after the Shell is
// deleted.
struct Event {
  std::shared_ptr<Page> page;
  std::string script;
};

// Writes one JSON value per line and flushes it, so a reader of the file sees each record at once.
void write_probe(Shell& shell, const json::Value& line) {
  if (shell.probe == nullptr) return;
  std::string text = json::write(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), shell.probe);
  std::fflush(shell.probe);
}

// Closes the window because of an error. The close is only requested here and "destroy" follows
// from the main loop, so a second failure can arrive in between: the first reason is kept. Once
// `closing` is set the window pointer must not be used.
void stop(Shell& shell, std::string failure) {
  if (shell.closing) return;
  if (!shell.failure) shell.failure = std::move(failure);
  gtk_window_close(GTK_WINDOW(shell.window));
}

bool own_page(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kOrigin); }

// app://main/NAME from the embedded files, with the content security policy on every response.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  // Everything under the "app" scheme arrives here, other hosts included; those get "not found"
  // through own_page, even for a name that exists in the table.
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view name = path != nullptr ? path : "";
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = shell.config->start;
  const EmbeddedFile* file = own_page(uri) ? find_embedded(shell.config->assets, name) : nullptr;
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto size = static_cast<gssize>(file->bytes.size());
  // The stream borrows the bytes without copying them, hence no free function; they are compiled
  // into the program and outlive each request.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), size, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // A string_view need not end in a zero byte, so it is copied into a string for the C call.
  webkit_uri_scheme_response_set_content_type(response, std::string(mime_type(name)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", shell.config->csp.c_str());
  // The response takes ownership of `headers`, which is why they are not released below as the
  // stream and the response are.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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

// A null answer to "create" means that no new view is made, so a script's request for a window
// opens nothing.
GtkWidget* refuse_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Receives the text that probe_reply asked for. A null value means that the script failed, and
// only then is `error` set.
void record_page_text(GObject* view, GAsyncResult* result, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    write_probe(shell, {{"page_error", error->message}});
    g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  write_probe(shell, {{"page", text != nullptr ? text : ""}});
  g_free(text);
  g_object_unref(value);
}

// Records the answer first and the page's visible text after it, so the probe file shows what the
// page made of each reply. The text arrives later, in record_page_text.
void probe_reply(Shell& shell, const Job& job) {
  if (shell.probe == nullptr) return;
  json::Value line = {{"op", job.op}, {"channel", job.channel}};
  if (job.result) {
    line["value"] = *job.result;
  } else {
    line["error"] = job.result.error().text();
  }
  write_probe(shell, {{"reply", line}});
  // The page handles the reply in a microtask; a task queued from here runs after it.
  if (shell.page->view != nullptr) {
    constexpr const char* kPageText =
        "await new Promise((done) => setTimeout(done, 0)); return document.body.innerText;";
    webkit_web_view_call_async_javascript_function(shell.page->view, kPageText, -1, nullptr, nullptr, nullptr,
                                                   nullptr, record_page_text, &shell);
  }
}

// Takes ownership of the job and answers the page. When the window is gone only the answer is
// skipped: the references are still released and the job is still counted off.
gboolean finish_job(gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  Shell& shell = *job->shell;
  if (shell.page->view != nullptr) {
    if (job->result) {
      std::string text = json::write(*job->result);
      JSCValue* value = jsc_value_new_from_json(job->context, text.c_str());
      webkit_script_message_reply_return_value(job->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(job->reply, job->result.error().text().c_str());
    }
    probe_reply(shell, *job);
  }
  webkit_script_message_reply_unref(job->reply);
  g_object_unref(job->context);
  // Must stay the last use of `shell`: at zero, run_shell is free to delete it.
  shell.running.fetch_sub(1);
  return G_SOURCE_REMOVE;
}

// Runs on a pool thread and leaves the view and the reply alone, as WebKit objects belong to the
// main thread. An exception must not escape into GLib's C code, where it would end the program; as
// an error result it still settles the page's Promise.
void run_job(gpointer data, gpointer) {
  auto* job = static_cast<Job*>(data);
  try {
    job->result = work(*job->shell->app, job->op, job->channel);
  } catch (const std::exception& e) {
    job->result = fail(e.what());
  } catch (...) {
    job->result = fail("the operation ended abnormally");
  }
  // Runs finish_job on the thread that owns the default context, the main one while its loop runs.
  // The job may already be deleted when this returns, so nothing may touch it afterwards.
  g_main_context_invoke(nullptr, finish_job, job);
}

void reject(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Checks a message and turns it into a job. TRUE means that the reply is taken care of, either at
// once or later from finish_job.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  char* text = jsc_value_to_json(message, 0);
  auto parsed = text != nullptr ? json::parse(text) : Result<json::Value>(fail("not a JSON value"));
  g_free(text);
  if (!parsed || !parsed->is_object()) {
    reject(reply, "invalid command message");
    return TRUE;
  }
  auto command = parsed->find("command");
  // The test for a missing key comes first, since the other two read through the iterator.
  if (command == parsed->end() || !command->is_string() || *command != "action") {
    // The name is written as JSON, so a command "open" gives: command "open" not found. A missing
    // one reads: command undefined not found.
    std::string name = command != parsed->end() ? json::write(*command) : "undefined";
    reject(reply, fmt::format("command {} not found", name));
    return TRUE;
  }
  auto args = parsed->find("args");
  auto call = action_arguments(args != parsed->end() ? *args : json::Value());
  if (!call) {
    reject(reply, call.error().text());
    return TRUE;
  }
  // Handled on the main thread without a job, because it is aimed at an operation already running
  // in the pool. The page's Promise resolves with null.
  if (pause_now(call->op)) {
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return TRUE;
  }
  // The reply is built later in the message's own JavaScript context: a context of our own,
  // made before the first web view, makes every page load hang.
  auto* job = new Job{&shell, std::move(call->op), std::move(call->channel),
                      webkit_script_message_reply_ref(reply),
                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Counted before the push: a quick job could otherwise be counted off first, and `running` would
  // fall below zero.
  shell.running.fetch_add(1);
  GError* error = nullptr;
  if (!g_thread_pool_push(shell.pool, job, &error)) {
    job->result = fail(error->message);
    g_error_free(error);
    finish_job(job);
  }
  return TRUE;
}

// Records what the configured script returned, or its error.
void run_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    write_probe(shell, {{"script_error", error->message}});
    g_error_free(error);
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  // A value without a JSON form, such as undefined, gives a null text and is recorded as an empty
  // json::Value.
  auto parsed = text != nullptr ? json::parse(text) : Result<json::Value>(json::Value());
  write_probe(shell, {{"script", parsed ? *parsed : json::Value(text)}});
  g_free(text);
  g_object_unref(value);
}

// Acts on the first finished load only, so a reload neither records "loaded" again nor runs the
// script a second time.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED || shell.loaded) return;
  shell.loaded = true;
  write_probe(shell, {{"loaded", webkit_web_view_get_uri(view)}});
  if (shell.config->script) {
    webkit_web_view_call_async_javascript_function(view, shell.config->script->c_str(), -1, nullptr, nullptr,
                                                   "app://main/test-script.js", nullptr, run_script_done,
                                                   &shell);
  }
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Refused navigations end as cancelled loads; only the page's own first load is fatal.
  if (shell.loaded || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  // Nothing can be shown without the first page, so the window closes with this error. TRUE keeps
  // WebKit from loading its own error page.
  stop(shell, fmt::format("{}: {}", uri != nullptr ? uri : "", error->message));
  return TRUE;
}

// The page cannot go on without its process, so each reason closes the window and becomes
// run_shell's error.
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

// GLib calls this from the main loop and not inside the signal handler, so GTK functions may be
// used. It leaves no failure: run_shell ends as after a normal close. The source is kept, since
// run_shell removes it by its id later.
gboolean on_signal(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.closing) gtk_window_close(GTK_WINDOW(shell.window));
  return G_SOURCE_CONTINUE;
}

// The view is destroyed together with its window, so the pointer is cleared here, before any
// queued reply or event can use it.
void on_destroy(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.closing = true;
  shell.page->view = nullptr;
  gtk_main_quit();
}

// Runs once for each emitted event and frees it, whether or not the view still exists.
gboolean deliver_event(gpointer data) {
  std::unique_ptr<Event> event(static_cast<Event*>(data));
  if (event->page->view != nullptr) {
    webkit_web_view_evaluate_javascript(event->page->view, event->script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void set_icon(GtkWindow* window, std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) {
    // The loader owns the pixbuf and the window takes its own reference, so releasing the loader
    // below is enough. Data that cannot be decoded leaves the window without this icon and is not
    // an error.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  }
  g_object_unref(loader);
}

// Whether one of the web engine's processes whose command name starts with `name` still runs.
bool engine_runs(std::string_view name) {
  // A prefix is compared because Linux cuts command names to 15 characters: WebKitWebProcess
  // appears as "WebKitWebProces". The shorter "WebKit" also covers the network process.
  return std::ranges::any_of(os::running_children(),
                             [name](const std::string& child) { return child.starts_with(name); });
}

// Runs the main loop until no process of the web engine named `name` is left, or a bound.
// The engine's processes may still talk to this one while they end.
void await_engine(std::string_view name) {
  // 15 seconds at most, by the monotonic clock, so an engine process that hangs cannot keep the
  // launcher from ending.
  constexpr gint64 kPatience = 15 * G_USEC_PER_SEC;
  gint64 deadline = g_get_monotonic_time() + kPatience;
  // The loop below blocks until something happens; this timer wakes it every 10 ms so that the
  // processes and the deadline are checked again.
  guint tick = g_timeout_add(10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (engine_runs(name) && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

}  // namespace

// Must be called on the main thread and returns once the window has closed. `running` comes back
// true when operations are still at work: `app` must then stay alive, as their threads go on using
// it. It stays false when startup fails.
Result<void> run_shell(App& app, const ShellConfig& config, bool& running) {
  running = false;
  // Set before GTK starts, because GTK takes the window's class from the program name.
  g_set_prgname(config.app_id.c_str());
  g_set_application_name(config.product.c_str());
  // The launcher takes no command-line options, GTK's included.
  int argc = 1;
  char name[] = "voskelin-launcher";
  char* args[] = {name, nullptr};
  char** argv = args;
  GError* error = nullptr;
  // Returns FALSE where gtk_init would end the program, so a missing display becomes an ordinary
  // error.
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot open the display";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }

  // Left alive when operations outlive the window: they still refer to it.
  auto* owned = new Shell;
  Shell& shell = *owned;
  shell.app = &app;
  shell.config = &config;
  if (config.probe) {
    shell.probe = std::fopen(config.probe->c_str(), "a");
    if (shell.probe == nullptr) {
      delete owned;
      return fail(fmt::format("{}: cannot open", config.probe->string()));
    }
  }
  // No limit on threads (-1): "play" occupies one for the whole game run, and other calls from the
  // page must not wait behind it.
  shell.pool = g_thread_pool_new(run_job, nullptr, -1, FALSE, nullptr);

  // app.emit stays in `app` after this function returns. The weak pointer lets it notice that the
  // page is gone; it then reports success, so a running install is not stopped by a closed window.
  std::weak_ptr<Page> weak_page = shell.page;
  app.emit = [weak_page](std::string_view event, const json::Value& payload) -> Result<void> {
    auto page = weak_page.lock();
    if (!page) return {};
    // The name and the payload are written as JSON, which JavaScript reads as literals: an event
    // "progress" becomes window.__voskelinEvent("progress",{...}), with quotes inside the data
    // escaped.
    auto* delivery = new Event{std::move(page), fmt::format("window.__voskelinEvent({},{})", json::quote(event),
                                                            json::write(payload))};
    g_main_context_invoke(nullptr, deliver_event, delivery);
    return {};
  };

  std::string data_dir = config.web_data.string();
  std::string cache_dir = (config.web_data / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the manager.
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "app", serve, &shell, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::voskelin", G_CALLBACK(on_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  // Only the top frame gets the bridge; a frame inside the page has no window.voskelin.
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Visible until the page paints itself, in place of WebKit's white default.
  GdkRGBA background{0x10 / 255.0, 0x13 / 255.0, 0x16 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(refuse_window), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &shell);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_ended), &shell);
  shell.page->view = view;

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(shell.window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_icon(window, config.icon_png);
  // The window takes over the view's floating reference, which is why the view is never released
  // separately here.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &shell);

  guint term = g_unix_signal_add(SIGTERM, on_signal, &shell);
  guint interrupt = g_unix_signal_add(SIGINT, on_signal, &shell);
  std::string start = std::string(kOrigin) + config.start;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(shell.window);
  gtk_main();
  // Replies and events still on their way are dropped now rather than left behind.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  // The page's last local storage writes go from its process to the network process, which
  // commits them to disk when it ends, and it ends when the context is released. The page's
  // process must have ended first, or writes still on their way are lost; and this process
  // waits for the network process as well, so that everything is on disk once it has ended.
  await_engine("WebKitWebProces");
  g_object_unref(context);
  await_engine("WebKit");

  // The signal sources point at `shell`, so they must go before it can be deleted.
  g_source_remove(term);
  g_source_remove(interrupt);
  if (shell.probe != nullptr) std::fclose(shell.probe);
  // A Shell left alive for late jobs must not write to the closed file; null makes write_probe
  // skip it.
  shell.probe = nullptr;
  // Copied out because `shell` may be deleted before the value is returned.
  std::optional<std::string> failure = shell.failure;
  if (shell.running.load() > 0) {
    running = true;
  } else {
    // The count is zero, so no job is queued; the wait only lets pool threads return from their
    // last call before the Shell goes.
    g_thread_pool_free(shell.pool, FALSE, TRUE);
    delete owned;
  }
  if (failure) return fail(*failure);
  return {};
}

}  // namespace vk
