#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "shell/gtk/gtk_shell.hpp"

namespace qb::shell::gtk {
namespace {

constexpr std::string_view kAppOrigin = "quorbel://app";
// Larger messages are refused unread: nothing the page sends legitimately comes near it.
constexpr std::size_t kMaxMessage = 8U << 20U;
// The message cap works out to 8 × 2^20 = 8,388,608 bytes. Method names over 128 bytes are
// answered `bad`, and page log lines are cut to 2000 bytes.
constexpr std::size_t kMaxMethod = 128;
constexpr std::size_t kMaxLogLine = 2000;
// Ids the page hands out count up from 1; anything else is not ours.
constexpr double kMaxId = 9007199254740991.0;

// The page's side of the bridge, put into every page before its own scripts run. Only the
// app's own origin gets it.
constexpr const char* kPageProtocol = R"JS((() => {
  if (location.protocol !== 'quorbel:' || location.host !== 'app') return;
  const handler = window.webkit.messageHandlers.quorbel;
  const post = (m) => handler.postMessage(JSON.stringify(m));
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const bridge = {
    call(method, ...args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          post({ id, method: String(method), args });
        } catch (e) {
          pending.delete(id);
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      });
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    _answer(id, text) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      let a;
      try {
        a = JSON.parse(text);
      } catch (e) {
        p.reject(new Error('bad answer'));
        return;
      }
      if (a && a.ok === true) p.resolve(a.value === undefined ? null : a.value);
      else p.reject(new Error(a && typeof a.error === 'string' ? a.error : 'failed'));
    },
    _event(name, arg) {
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of [...set]) {
        try {
          fn(arg);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, 'quorbel', { value: Object.freeze(bridge) });
  const report = (text) => {
    try {
      post({ log: String(text) });
    } catch (e) {}
  };
  window.addEventListener('error', (e) => report(e.message + ' (' + e.filename + ':' + e.lineno + ')'));
  window.addEventListener('unhandledrejection', (e) => report('unhandled rejection: ' + e.reason));
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    report(args.map(String).join(' '));
    consoleError(...args);
  };
})();)JS";

// Looks for any `/dev/dri/renderD*` node this process can both read and write, stopping at the
// first one found. A missing `/dev/dri` counts as none.
bool hasRenderNode() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  for (const char* name = g_dir_read_name(dir); name != nullptr && !found;
       name = g_dir_read_name(dir)) {
    const std::string path = std::string("/dev/dri/") + name;
    found = g_str_has_prefix(name, "renderD") && ::access(path.c_str(), R_OK | W_OK) == 0;
  }
  g_dir_close(dir);
  return found;
}

// The `{ok:false,error}` shape that the page's `_answer` rejects with, with the error text
// JSON-quoted.
std::string badAnswer(std::string_view why) {
  return std::string(R"({"ok":false,"error":)") + jsonQuote(why) + "}";
}

// When jsc_value_to_json gives no text, the literal `null` is used instead.
std::string jsonText(JSCValue* value) {
  gchar* text = jsc_value_to_json(value, 0);
  std::string out = text != nullptr ? text : "null";
  g_free(text);
  return out;
}

// Empty when the property is missing or not a string, so a numeric `method`, for example, reads as
// empty and is answered `bad`.
std::string stringProperty(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(v)) {
    gchar* text = jsc_value_to_string(v);
    out = text != nullptr ? text : "";
    g_free(text);
  }
  g_object_unref(v);
  return out;
}

}  // namespace

std::string jsonQuote(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  const std::string_view clean(valid);
  std::string out;
  out.reserve(clean.size() + 2);
  out += '"';
  for (const char c : clean) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  g_free(valid);
  return out;
}

bool isAppUri(std::string_view uri) {
  return uri == kAppOrigin || (uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
                               uri[kAppOrigin.size()] == '/');
}

// Builds the window, then the content manager with the bridge script and message handler, then the
// view on the toolkit's shared web context. The page is loaded last, once all signals are
// connected.
WebWindow::WebWindow(GtkToolkit& toolkit, const WindowOptions& options) : toolkit_(toolkit) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  if (!options.name.empty()) gtk_window_set_role(GTK_WINDOW(window_), options.name.c_str());
  if (options.width > 0 && options.height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  }
  setMinSize({options.minWidth, options.minHeight});

  // The window and the view share the page's background, so nothing flashes white while the
  // page loads or the window grows.
  const Rgba& bg = options.background;
  // Channels from 0 to 255 are scaled to 0 to 1 for GDK, so 15 becomes about 0.059. The CSS rule
  // keeps r, g and b as integers and writes alpha as a fraction.
  const GdkRGBA colour{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[128];
  std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", bg.r, bg.g,
                bg.b, bg.a / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  content_ = webkit_user_content_manager_new();
  // Injected into the top frame only, at document start, so the bridge exists before any of the
  // page's scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(kPageProtocol, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The `quorbel` detail on the signal matches the handler name that the script posts to.
  g_signal_connect(content_, "script-message-received::quorbel", G_CALLBACK(&WebWindow::onMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler(content_, "quorbel");

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", toolkit.webContext(),
                                       "user-content-manager", content_, nullptr));
  webkit_web_view_set_background_color(view_, &colour);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without a GPU render node the accelerated path shows an empty window: draw in software.
  if (!hasRenderNode()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::onDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::onWebProcessGone), this);
  // From here on, queued answers reach this view through the link until onDestroy or the
  // destructor clears it.
  link_->view = view_;

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::onDestroy), this);

  std::string path = options.url.empty() ? "/" : options.url;
  if (path.front() != '/') path.insert(path.begin(), '/');
  const std::string uri = std::string(kAppOrigin) + path;
  webkit_web_view_load_uri(view_, uri.c_str());
}

// Clears the link first, so answers still queued find no view. If GTK has already destroyed the
// window, onDestroy has nulled `window_` and only the content manager is released; otherwise
// handlers are disconnected before the destroy, so onDestroy does not run for an object being
// deleted.
WebWindow::~WebWindow() {
  link_->view = nullptr;
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
}

// Runs when GTK destroys the window, whether through close or through the window manager. Clearing
// the pointers turns the public methods into no-ops afterwards.
void WebWindow::onDestroy(GtkWidget* /*widget*/, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->link_->view = nullptr;
  w->window_ = nullptr;
  w->view_ = nullptr;
  // Told from the loop, not from inside GTK's destruction: the app may delete this object
  // when it hears of it.
  GtkToolkit& tk = w->toolkit_;
  tk.post([&tk] {
    if (tk.events().windowClosed) tk.events().windowClosed();
  });
}

void WebWindow::show() {
  if (window_ == nullptr) return;
  gtk_widget_show_all(window_);
  // Deiconify followed by present brings a minimized or buried window to the front.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::close() {
  if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
}

GdkWindowState WebWindow::state() const {
  if (window_ == nullptr) return GdkWindowState{};
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

bool WebWindow::focused() const {
  return window_ != nullptr && gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

bool WebWindow::minimized() const { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }

bool WebWindow::maximized() const {
  // Fullscreen also counts as maximized here.
  return (state() & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
}

Size WebWindow::size() const {
  Size s;
  if (window_ != nullptr) gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
  return s;
}

void WebWindow::resize(Size s) {
  if (window_ != nullptr && s.width > 0 && s.height > 0) {
    gtk_window_resize(GTK_WINDOW(window_), s.width, s.height);
  }
}

void WebWindow::setMinSize(Size s) {
  // Non-positive sizes are ignored, so options without a minimum leave GTK's default in place.
  if (window_ == nullptr || s.width <= 0 || s.height <= 0) return;
  GdkGeometry hints{};
  hints.min_width = s.width;
  hints.min_height = s.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// Gives the work area of the monitor the window is on, or none before the window is realised or
// when the area is empty.
std::optional<Size> WebWindow::workArea() const {
  if (window_ == nullptr) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return Size{area.width, area.height};
}

void WebWindow::setZoom(double factor) {
  // Non-finite and non-positive factors are ignored.
  if (view_ != nullptr && std::isfinite(factor) && factor > 0) {
    webkit_web_view_set_zoom_level(view_, factor);
  }
}

// Both name and argument go through jsonQuote, so any text becomes a valid string literal. The
// guard makes the script do nothing on a page where the bridge was not installed.
void WebWindow::emit(std::string_view name, std::string_view arg) {
  if (view_ == nullptr) return;
  const std::string script =
      "window.quorbel&&window.quorbel._event(" + jsonQuote(name) + "," + jsonQuote(arg) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Responses are left to WebKit's default. Navigation to the app origin is allowed; every other
// navigation, and every new-window request, is ignored and logged. New-window requests are logged
// with an empty uri.
gboolean WebWindow::onDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const char* uri = "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && isAppUri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // The page never leaves its origin and never opens windows.
  webkit_policy_decision_ignore(decision);
  w->toolkit_.log(std::string("page navigation refused: ") + (uri != nullptr ? uri : ""));
  return TRUE;
}

void WebWindow::onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                 gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->toolkit_.log(reason == WEBKIT_WEB_PROCESS_CRASHED ? "page process crashed, reloading"
                                                       : "page process ended, reloading");
  // The page is reloaded whether the process crashed or ended for any other reason.
  webkit_web_view_reload(view);
}

// The view's current uri is checked on every message, so a page that has navigated elsewhere
// cannot use the bridge. Messages that arrive after destroy find no view and are refused.
void WebWindow::onMessage(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                          gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const char* uri = w->view_ != nullptr ? webkit_web_view_get_uri(w->view_) : nullptr;
  if (uri == nullptr || !isAppUri(uri)) {
    w->toolkit_.log(std::string("bridge message from another origin refused: ") +
                    (uri != nullptr ? uri : "none"));
    return;
  }
  w->handleMessage(webkit_javascript_result_get_js_value(result));
}

// Checks run in order: the message must be text, within the size cap, and a JSON object; it is
// then handled as either a log line or a call. A call needs a whole-number id from 0 to kMaxId, a
// method of 1 to 128 bytes, and an args array, which is passed on re-serialised as JSON text.
void WebWindow::handleMessage(JSCValue* value) {
  if (!jsc_value_is_string(value)) return toolkit_.log("bridge message is not text");
  gchar* raw = jsc_value_to_string(value);
  const std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  if (text.size() > kMaxMessage) return toolkit_.log("bridge message too large");
  JSCValue* msg = jsc_value_new_from_json(jsc_value_get_context(value), text.c_str());
  // A syntax error leaves an exception on the context; drop it with the message.
  jsc_context_clear_exception(jsc_value_get_context(value));
  // JSC counts arrays as objects, so they are excluded explicitly.
  if (msg == nullptr || !jsc_value_is_object(msg) || jsc_value_is_array(msg)) {
    if (msg != nullptr) g_object_unref(msg);
    return toolkit_.log("bridge message is not an object");
  }
  // A message with `log` is treated as a log line even if it also has an id, and it gets no
  // answer.
  if (jsc_value_object_has_property(msg, "log")) {
    std::string line = stringProperty(msg, "log");
    if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
    g_object_unref(msg);
    return toolkit_.log("page: " + line);
  }
  JSCValue* idValue = jsc_value_object_get_property(msg, "id");
  const bool idOk = jsc_value_is_number(idValue);
  const double id = idOk ? jsc_value_to_double(idValue) : -1;
  g_object_unref(idValue);
  // The negated range test also rejects NaN, because every comparison with NaN is false. An id of
  // 2.5 passes the range test but fails the floor check.
  if (!idOk || !(id >= 0 && id <= kMaxId) || std::floor(id) != id) {
    g_object_unref(msg);
    return toolkit_.log("bridge message without a usable id");
  }
  const std::string method = stringProperty(msg, "method");
  JSCValue* argsValue = jsc_value_object_get_property(msg, "args");
  const bool argsOk = jsc_value_is_array(argsValue);
  const std::string args = argsOk ? jsonText(argsValue) : "";
  g_object_unref(argsValue);
  g_object_unref(msg);
  // Once the id is usable, every failure is answered, so the page's promise always settles.
  if (method.empty() || method.size() > kMaxMethod || !argsOk) {
    return answer(id, badAnswer("bad"));
  }
  const Events& events = toolkit_.events();
  if (!events.call) return answer(id, badAnswer("no bridge"));
  std::weak_ptr<PageLink> link = link_;
  GtkToolkit& tk = toolkit_;
  // The job holds copies of the method, the args and the weak link, and holds the toolkit by
  // reference. A call that throws a std::exception is answered with the exception's message.
  const bool queued = tk.calls().submit([&tk, link, id, method, args] {
    std::string reply;
    try {
      reply = tk.events().call(method, args);
    } catch (const std::exception& e) {
      reply = badAnswer(e.what());
    }
    tk.answerLater(link, id, std::move(reply));
  });
  // When 256 calls are already waiting, the page is told `busy` at once instead of waiting.
  if (!queued) answer(id, badAnswer("busy"));
}

// Even immediate answers go through the main queue, so the page never receives an answer during
// the message signal itself.
void WebWindow::answer(double id, std::string_view text) {
  toolkit_.answerLater(link_, id, std::string(text));
}

}  // namespace qb::shell::gtk
