// The window on Windows: a Win32 window holding a WebView2 controller, the page served from the
// executable through WebResourceRequested, the bridge over web messages, the tray's balloons for
// notifications, and the teardown that lets the engine store what the page kept.
#include "main/shell.h"

#include <dwmapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "main/bridge.h"
#include "main/shell_runtime_win32.h"
#include "main/shell_webview2_com.h"
#include "main/window_size.h"
#include "os/wide_win32.h"

namespace vk {
namespace {

using namespace webview2;

// The page's origin. WebView2 of this SDK serves no scheme of the program's own, so the page
// lives on an https host that every request to is answered from memory; ".invalid" is a name
// that never resolves, should a request ever get past the filter.
constexpr std::string_view kOrigin = "https://voskelin.invalid/";

// Given to the page before any of its own scripts. Every call ends in a resolved or rejected
// Promise; a rejection always carries a string. Replies and events come back as web messages,
// in the order they were sent: {"id":N,"value":V} or {"id":N,"error":TEXT}, and {"event":[NAME,
// PAYLOAD]}.
constexpr const wchar_t* kBridge = LR"JS((() => {
  "use strict";
  const host = window.chrome.webview;
  const listeners = new Map();
  const waiting = new Map();
  let last = 0;
  const text = (reason) => (reason instanceof Error ? reason.message : String(reason));
  function deliver(event, payload) {
    for (const handler of [...(listeners.get(event) || [])]) {
      try { handler(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  }
  host.addEventListener("message", ({ data }) => {
    if (data === null || typeof data !== "object") return;
    if (Array.isArray(data.event)) {
      deliver(data.event[0], data.event[1]);
      return;
    }
    const call = waiting.get(data.id);
    if (!call) return;
    waiting.delete(data.id);
    if ("error" in data) call.reject(String(data.error)); else call.resolve(data.value);
  });
  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      const id = ++last;
      waiting.set(id, { resolve, reject });
      try {
        host.postMessage({ id, command, args });
      } catch (error) {
        waiting.delete(id);
        reject(text(error));
      }
    });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen: the handler is not a function");
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  }
  Object.defineProperty(window, "voskelin", { value: Object.freeze({ invoke, listen }) });
})();)JS";

constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr COLORREF kBackground = RGB(0x10, 0x13, 0x16);
// DWMWA_USE_IMMERSIVE_DARK_MODE, and its number on Windows 10 before 20H1.
constexpr DWORD kDarkMode = 20;
constexpr DWORD kDarkModeBefore20H1 = 19;

// An owning COM pointer.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(const Ref& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  Ref& operator=(Ref other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: the pointer it returns becomes this one's.
  T** put() {
    reset();
    return &p_;
  }
  // `from` holding `from`'s object also as a T, or empty.
  template <class U>
  static Ref query(U* from) {
    Ref out;
    if (from != nullptr) from->QueryInterface(T::iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// A text the engine gave and the caller frees.
std::string taken(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = os::utf8(text);
  CoTaskMemFree(text);
  return out;
}

// A handler of the engine's events or completions, calling `fn`. It is deleted through itself,
// never through the interface, which has no virtual destructor of its own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(asked, IID_IUnknown) || IsEqualIID(asked, Interface::iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> count_{1};
};
#pragma GCC diagnostic pop

template <class Interface, class... Args>
Ref<Interface> handler(std::function<HRESULT(Args...)> fn) {
  return Ref<Interface>(new Handler<Interface, Args...>(std::move(fn)));
}

// What post_to_window queued, and the window that runs it.
struct Posted {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  HWND window = nullptr;
};
Posted& posted() {
  static Posted queue;
  return queue;
}

void run_posted() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(posted().mutex);
      if (posted().jobs.empty()) return;
      job = std::move(posted().jobs.front());
      posted().jobs.pop_front();
    }
    job();
  }
}

// Window's thread only.
struct Shell {
  const ShellConfig* config = nullptr;
  HWND window = nullptr;
  Bridge* bridge = nullptr;
  Ref<ICoreWebView2Environment> environment;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> view;
  std::optional<UINT64> first_navigation;
  bool loaded = false;
  bool closing = false;
  std::optional<std::string> failure;
  // The size the player gives the window, kept for the next start once it has been shown.
  WindowSize size;
  bool sized = false;
  HICON icon = nullptr;
  HICON small_icon = nullptr;
  bool tray = false;
  bool choosing = false;
};

Shell* the_shell = nullptr;

void stop(Shell& shell, std::string failure) {
  if (!shell.failure) shell.failure = std::move(failure);
  if (shell.window != nullptr && !shell.closing) PostMessageW(shell.window, WM_CLOSE, 0, 0);
}

std::string hresult(HRESULT result) { return fmt::format("0x{:08X}", static_cast<unsigned>(result)); }

UINT dpi_of(HWND window) {
  UINT dpi = window != nullptr ? GetDpiForWindow(window) : 0;
  return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}
int to_physical(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }
int to_logical(int physical, UINT dpi) { return MulDiv(physical, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi)); }

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

// The outer size of a window whose inner size is `width` x `height` logical pixels.
SIZE outer_size(int width, int height, UINT dpi) {
  RECT rect{0, 0, to_physical(width, dpi), to_physical(height, dpi)};
  AdjustWindowRectExForDpi(&rect, kStyle, FALSE, 0, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// Where the player left it last time, within the work area of its screen; the first time 1040 x
// 680, centred.
void place(Shell& shell) {
  const ShellConfig& config = *shell.config;
  UINT dpi = dpi_of(shell.window);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(shell.window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  WindowSize size{config.width, config.height, false};
  if (auto kept = load_window_size(config.window_size)) size = *kept;
  // The outer frame takes its share of the room too.
  SIZE frame = outer_size(0, 0, dpi);
  size = fit_window_size(size, to_logical(work.right - work.left - frame.cx, dpi),
                         to_logical(work.bottom - work.top - frame.cy, dpi), config.min_width, config.min_height);
  shell.size = size;
  SIZE outer = outer_size(size.width, size.height, dpi);
  int x = work.left + std::max(0L, (work.right - work.left - outer.cx) / 2);
  int y = work.top + std::max(0L, (work.bottom - work.top - outer.cy) / 2);
  SetWindowPos(shell.window, nullptr, x, y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void fit_view(Shell& shell) {
  if (!shell.controller) return;
  RECT inner{};
  GetClientRect(shell.window, &inner);
  shell.controller->put_Bounds(inner);
}

// The window comes forward with the keyboard in its page, as after the game, whose own window
// had it.
void take_focus(Shell& shell) {
  if (shell.closing) return;
  if (IsIconic(shell.window)) ShowWindow(shell.window, SW_RESTORE);
  // Windows may refuse a process the foreground; the taskbar button flashes then.
  if (!SetForegroundWindow(shell.window)) {
    FLASHWINFO flash{sizeof flash, shell.window, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&flash);
  }
  if (shell.controller) shell.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// `text` cut to fit `room` UTF-16 units with its terminator, never inside a surrogate pair.
void copy_text(wchar_t* room, std::size_t size, const std::string& text) {
  std::wstring wide = os::wide(text);
  std::size_t length = std::min(wide.size(), size - 1);
  if (length > 0 && length < wide.size() && IS_HIGH_SURROGATE(wide[length - 1])) --length;
  std::copy_n(wide.data(), length, room);
  room[length] = L'\0';
}

// Tells of `notice` in a balloon of the launcher's icon in the notification area while the
// window is not the active one: whether it did. Windows shows it as its own notification; a
// click on it brings the window forward.
bool notify(Shell& shell, const Bridge::Notice& notice) {
  if (shell.closing || GetForegroundWindow() == shell.window) return false;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = shell.window;
  icon.uID = 1;
  if (!shell.tray) {
    icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon.uCallbackMessage = kTrayMessage;
    icon.hIcon = shell.small_icon;
    copy_text(icon.szTip, std::size(icon.szTip), shell.config->title);
    if (!Shell_NotifyIconW(NIM_ADD, &icon)) return false;
    icon.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &icon);
    shell.tray = true;
  }
  icon.uFlags = NIF_INFO;
  copy_text(icon.szInfoTitle, std::size(icon.szInfoTitle), notice.title);
  copy_text(icon.szInfo, std::size(icon.szInfo), notice.body.empty() ? std::string(" ") : notice.body);
  icon.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
  icon.hBalloonIcon = shell.icon;
  return Shell_NotifyIconW(NIM_MODIFY, &icon) != FALSE;
}

void remove_tray(Shell& shell) {
  if (!shell.tray) return;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = shell.window;
  icon.uID = 1;
  Shell_NotifyIconW(NIM_DELETE, &icon);
  shell.tray = false;
}

// The system's folder chooser over the window (the system's own look: a program cannot make the
// common dialogs dark). One at a time: a second ask while one is open is answered with none.
// It is modal: the window's messages, and what is posted to it, go on while it is open.
void choose_folder(Shell& shell, const std::string& title, const std::function<void(std::optional<std::string>)>& done) {
  if (shell.closing || shell.choosing) {
    done(std::nullopt);
    return;
  }
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(&dialog)))) {
    done(std::nullopt);
    return;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(os::wide(title).c_str());
  dialog->SetOkButtonLabel(L"Выбрать");
  shell.choosing = true;
  std::optional<std::string> chosen;
  if (SUCCEEDED(dialog->Show(shell.window))) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      LPWSTR path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) chosen = taken(path);
      item->Release();
    }
  }
  dialog->Release();
  shell.choosing = false;
  done(chosen);
}

bool own_page(std::string_view uri) { return uri.starts_with(kOrigin); }

// NAME of https://voskelin.invalid/NAME?…, from the embedded files, with the content security
// policy on every response.
HRESULT serve(Shell& shell, ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  std::string uri = taken(raw);
  const EmbeddedFile* file = nullptr;
  std::string_view name;
  if (own_page(uri)) {
    name = std::string_view(uri).substr(kOrigin.size());
    name = name.substr(0, name.find_first_of("?#"));
    if (name.empty()) name = shell.config->start;
    file = find_embedded(shell.config->assets, name);
  }
  Ref<ICoreWebView2WebResourceResponse> response;
  if (file == nullptr) {
    shell.environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  } else {
    Ref<IStream> content(SHCreateMemStream(reinterpret_cast<const BYTE*>(file->bytes.data()),
                                           static_cast<UINT>(file->bytes.size())));
    std::wstring headers = os::wide(fmt::format("Content-Type: {}\r\nContent-Security-Policy: {}",
                                                mime_type(name), shell.config->csp));
    shell.environment->CreateWebResourceResponse(content.get(), 200, L"OK", headers.c_str(), response.put());
  }
  if (response) args->put_Response(response.get());
  return S_OK;
}

// One message of the page, {"id":N,"command":…,"args":…}: the bridge answers it with the same id.
HRESULT receive(Shell& shell, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Source(&raw);
  if (!own_page(taken(raw))) return S_OK;
  raw = nullptr;
  args->get_WebMessageAsJson(&raw);
  auto message = json::parse(taken(raw));
  if (!message || !message->is_object() || !message->contains("id") || !(*message)["id"].is_number_integer()) {
    return S_OK;
  }
  json::Value id = (*message)["id"];
  message->erase("id");
  shell.bridge->receive(json::write(*message), [&shell, id](const Result<json::Value>& result) {
    if (!shell.view) return;
    json::Value reply = {{"id", id}};
    if (result) {
      reply["value"] = *result;
    } else {
      reply["error"] = result.error().text();
    }
    shell.view->PostWebMessageAsJson(os::wide(json::write(reply)).c_str());
  });
  return S_OK;
}

// The bridge's events come as the script "window.__voskelinEvent(NAME,PAYLOAD)": they go to the
// page as a web message instead, the channel of the replies, so that an operation's events
// still arrive before its reply.
void deliver(Shell& shell, const std::string& script) {
  constexpr std::string_view kCall = "window.__voskelinEvent(";
  std::string_view text = script;
  if (!shell.view || !text.starts_with(kCall) || !text.ends_with(')')) return;
  text = text.substr(kCall.size(), text.size() - kCall.size() - 1);
  std::string message = fmt::format("{{\"event\":[{}]}}", text);
  shell.view->PostWebMessageAsJson(os::wide(message).c_str());
}

HRESULT navigation_starting(Shell& shell, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Uri(&raw);
  // The view never leaves the page.
  if (!own_page(taken(raw))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  if (!shell.first_navigation) {
    UINT64 id = 0;
    args->get_NavigationId(&id);
    shell.first_navigation = id;
  }
  return S_OK;
}

HRESULT navigation_completed(Shell& shell, ICoreWebView2NavigationCompletedEventArgs* args) {
  BOOL success = FALSE;
  UINT64 id = 0;
  args->get_IsSuccess(&success);
  args->get_NavigationId(&id);
  if (shell.loaded || !shell.first_navigation || id != *shell.first_navigation) return S_OK;
  if (success) {
    shell.loaded = true;
    return S_OK;
  }
  COREWEBVIEW2_WEB_ERROR_STATUS status = 0;
  args->get_WebErrorStatus(&status);
  stop(shell, fmt::format("{}{}: the page cannot be loaded (web error status {})", kOrigin, shell.config->start,
                          status));
  return S_OK;
}

HRESULT process_failed(Shell& shell, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  args->get_ProcessFailedKind(&kind);
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    stop(shell, "the web engine's browser process ended");
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    stop(shell, "the web engine's process ended");
  }
  return S_OK;
}

// The view of the window, once the engine has made it: its settings, its events, the bridge,
// then the start page.
HRESULT view_made(Shell& shell, HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    stop(shell, "the web engine cannot make its view (" + hresult(result) + ")");
    return S_OK;
  }
  if (shell.closing) {
    controller->Close();
    return S_OK;
  }
  controller->AddRef();
  shell.controller = Ref<ICoreWebView2Controller>(controller);
  if (auto dark = Ref<ICoreWebView2Controller2>::query(controller)) {
    dark->put_DefaultBackgroundColor({255, GetRValue(kBackground), GetGValue(kBackground), GetBValue(kBackground)});
  }
  controller->get_CoreWebView2(shell.view.put());
  if (!shell.view) {
    stop(shell, "the web engine made no view");
    return S_OK;
  }
  fit_view(shell);
  Ref<ICoreWebView2Settings> settings;
  shell.view->get_Settings(settings.put());
  if (settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
  }
  EventRegistrationToken token{};
  ICoreWebView2* view = shell.view.get();
  view->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler>(
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*)>(
              [&shell](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                return navigation_starting(shell, args);
              }))
          .get(),
      &token);
  view->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler>(
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*)>(
              [&shell](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                return navigation_completed(shell, args);
              }))
          .get(),
      &token);
  // New windows are refused: nothing opens.
  view->add_NewWindowRequested(handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                   std::function<HRESULT(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*)>(
                                       [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                         return args->put_Handled(TRUE);
                                       }))
                                   .get(),
                               &token);
  view->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler>(
                              std::function<HRESULT(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*)>(
                                  [&shell](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                    return process_failed(shell, args);
                                  }))
                              .get(),
                          &token);
  view->add_WebMessageReceived(handler<ICoreWebView2WebMessageReceivedEventHandler>(
                                   std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*)>(
                                       [&shell](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                         return receive(shell, args);
                                       }))
                                   .get(),
                               &token);
  std::wstring every = os::wide(std::string(kOrigin) + "*");
  view->AddWebResourceRequestedFilter(every.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler>(
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*)>(
              [&shell](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(shell, args); }))
          .get(),
      &token);
  // The page is opened once the bridge is sure to be in it.
  HRESULT added = view->AddScriptToExecuteOnDocumentCreated(
      kBridge, handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                   std::function<HRESULT(HRESULT, LPCWSTR)>([&shell](HRESULT done, LPCWSTR) {
                     if (FAILED(done)) {
                       stop(shell, "the web engine refused the page's bridge (" + hresult(done) + ")");
                     } else if (shell.view) {
                       std::wstring start = os::wide(std::string(kOrigin) + shell.config->start);
                       shell.view->Navigate(start.c_str());
                     }
                     return S_OK;
                   }))
                   .get());
  if (FAILED(added)) stop(shell, "the web engine refused the page's bridge (" + hresult(added) + ")");
  return S_OK;
}

HRESULT environment_made(Shell& shell, HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    stop(shell, "the web engine cannot start (" + hresult(result) + ")");
    return S_OK;
  }
  environment->AddRef();
  shell.environment = Ref<ICoreWebView2Environment>(environment);
  if (shell.closing) return S_OK;
  HRESULT asked = environment->CreateCoreWebView2Controller(
      shell.window, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                        std::function<HRESULT(HRESULT, ICoreWebView2Controller*)>(
                            [&shell](HRESULT made, ICoreWebView2Controller* controller) {
                              return view_made(shell, made, controller);
                            }))
                        .get());
  if (FAILED(asked)) stop(shell, "the web engine cannot make its view (" + hresult(asked) + ")");
  return S_OK;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Shell* shell = the_shell;
  if (shell == nullptr || shell->window != window) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case kRunPosted:
      run_posted();
      return 0;
    case kTrayMessage:
      if (LOWORD(lparam) == NIN_BALLOONUSERCLICK || LOWORD(lparam) == WM_LBUTTONUP) take_focus(*shell);
      return 0;
    case WM_SIZE:
      fit_view(*shell);
      if (wparam == SIZE_MAXIMIZED) {
        shell->size.maximized = true;
        shell->sized = true;
      } else if (wparam == SIZE_RESTORED) {
        UINT dpi = dpi_of(window);
        shell->size = {to_logical(LOWORD(lparam), dpi), to_logical(HIWORD(lparam), dpi), false};
        shell->sized = true;
      }
      return 0;
    case WM_MOVE:
      if (shell->controller) shell->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_GETMINMAXINFO: {
      UINT dpi = dpi_of(window);
      SIZE least = outer_size(shell->config->min_width, shell->config->min_height, dpi);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      limits->ptMinTrackSize = {least.cx, least.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT& suggested = *reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFOCUS:
      if (shell->controller) shell->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      shell->closing = true;
      shell->bridge->close();
      remove_tray(*shell);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Waits, handling the window's messages, until the process `id` has ended or a bound.
void await_process(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return;
  const ULONGLONG until = GetTickCount64() + 15000;
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= until) break;
    DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, static_cast<DWORD>(until - now), QS_ALLINPUT);
    if (woke != WAIT_OBJECT_0 + 1) break;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  CloseHandle(process);
}

HWND make_window(Shell& shell) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  shell.icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), 0));
  shell.small_icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  std::wstring name = os::wide(shell.config->app_id);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = window_procedure;
  type.hInstance = instance;
  type.hIcon = shell.icon;
  type.hIconSm = shell.small_icon;
  type.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  type.hbrBackground = CreateSolidBrush(kBackground);
  type.lpszClassName = name.c_str();
  if (RegisterClassExW(&type) == 0) return nullptr;
  std::wstring title = os::wide(shell.config->title);
  return CreateWindowExW(0, name.c_str(), title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
}

}  // namespace

void post_to_window(std::function<void()> fn) {
  std::lock_guard lock(posted().mutex);
  posted().jobs.push_back(std::move(fn));
  // Without a window, the next one's loop runs it.
  if (posted().window != nullptr) PostMessageW(posted().window, kRunPosted, 0, 0);
}

ShellEnd run_shell(App& app, const ShellConfig& config) {
  auto loader = load_webview2(config.title);
  if (!loader) return {std::unexpected(loader.error())};
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return {fail("cannot start COM (" + hresult(com) + ")")};

  Shell shell;
  shell.config = &config;
  Bridge bridge(
      app,
      [](std::function<void()> job) -> Result<void> {
        auto* owned = new std::function<void()>(std::move(job));
        // A job may take as long as a game runs.
        BOOL queued = QueueUserWorkItem(
            [](void* data) -> DWORD {
              std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
              (*run)();
              return 0;
            },
            owned, WT_EXECUTELONGFUNCTION);
        if (queued) return {};
        delete owned;
        return std::unexpected(os::last_error("QueueUserWorkItem"));
      },
      post_to_window, [&shell](const std::string& script) { deliver(shell, script); });
  shell.bridge = &bridge;
  bridge.on_notify([&shell](const Bridge::Notice& notice) { return notify(shell, notice); });
  bridge.on_focus([&shell] { take_focus(shell); });
  bridge.on_choose_folder([&shell](const std::string& title, std::function<void(std::optional<std::string>)> done) {
    choose_folder(shell, title, done);
  });

  the_shell = &shell;
  shell.window = make_window(shell);
  if (shell.window == nullptr) {
    the_shell = nullptr;
    return {std::unexpected(os::last_error("CreateWindowExW"))};
  }
  // The title bar is dark as the page is.
  BOOL dark = TRUE;
  if (FAILED(DwmSetWindowAttribute(shell.window, kDarkMode, &dark, sizeof dark))) {
    DwmSetWindowAttribute(shell.window, kDarkModeBefore20H1, &dark, sizeof dark);
  }
  place(shell);
  {
    std::lock_guard lock(posted().mutex);
    posted().window = shell.window;
  }
  PostMessageW(shell.window, kRunPosted, 0, 0);
  ShowWindow(shell.window, shell.size.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);

  auto create = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(loader->create_environment));
  std::wstring data = os::native_text(config.web_data);
  HRESULT started = create(nullptr, data.c_str(), nullptr,
                           handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                               std::function<HRESULT(HRESULT, ICoreWebView2Environment*)>(
                                   [&shell](HRESULT made, ICoreWebView2Environment* environment) {
                                     return environment_made(shell, made, environment);
                                   }))
                               .get());
  if (FAILED(started)) stop(shell, "the web engine cannot start (" + hresult(started) + ")");

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  {
    std::lock_guard lock(posted().mutex);
    posted().window = nullptr;
  }
  // The next start opens the window as the player left it; without the file it opens as at first.
  if (shell.sized) (void)save_window_size(config.window_size, shell.size);

  // The engine's browser process writes what the page stored when it ends, which it does once
  // the last view and environment are released: wait for it, so that a preference changed just
  // before closing is on disk when this process ends.
  UINT32 browser = 0;
  if (shell.view) shell.view->get_BrowserProcessId(&browser);
  shell.view.reset();
  if (shell.controller) shell.controller->Close();
  shell.controller.reset();
  shell.environment.reset();
  if (browser != 0) await_process(browser);
  the_shell = nullptr;

  bool running = bridge.running();
  if (shell.failure) return {fail(*shell.failure), running};
  return {{}, running};
}

}  // namespace vk
