/*
 * Implements the GTK toolkit: a GLib main loop, a tray indicator with its menu, desktop
 * notifications, the clipboard, a dark-theme check, and the `quorbel` URI scheme that serves page
 * files through the `asset` event. Work from other threads reaches the loop through a shared
 * MainQueue. The icon-click D-Bus filter, the process-wide GLib log handler, notification
 * callbacks and `post` all put work into it, and once the queue is closed whatever is posted is
 * dropped. Page calls run on a CallPool and come back through answerLater, which reaches the
 * window only through a weak PageLink. quorbelShellOpen is the exported entry that names the
 * program, starts GTK, writes the icons and builds the toolkit.
 */
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/module_abi.hpp"

namespace qb::shell::gtk {
namespace {

// The notification service's name for our notifications.
constexpr const char* kNotesAppName = "quorbel-notifications";

// Turns a GError into its message text, or `unknown` when there is no error or no message, and
// frees the error, so callers must not touch it afterwards.
std::string takeError(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

// An empty `end` always matches, since the size check passes and the empty suffix compares equal.
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Sees the tray item's method calls before the indicator library does: it has no use for a
// click on the icon (Activate, or SecondaryActivate without a target item), and we want it.
struct IconClicks {
  std::shared_ptr<MainQueue> main;
  std::function<void(std::string_view)> trayAction;
};

// GDBus runs filters on its worker thread, not on the main loop, so the tray action is posted
// through the main queue. The message is always returned, never consumed, so the indicator library
// still receives every call.
GDBusMessage* iconClickFilter(GDBusConnection* /*bus*/, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
  // Outgoing messages and anything other than a method call pass through untouched.
  if (incoming == FALSE ||
      g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (iface == nullptr || member == nullptr ||
      std::string_view(iface) != "org.kde.StatusNotifierItem") {
    return message;
  }
  const std::string_view m(member);
  // All three click methods map to the same `activate` action, and the lambda carries its own copy
  // of the callback.
  if (m == "Activate" || m == "SecondaryActivate" || m == "XAyatanaSecondaryActivate") {
    auto* clicks = static_cast<IconClicks*>(data);
    clicks->main->post([fn = clicks->trayAction] {
      if (fn) fn("activate");
    });
  }
  return message;
}

// GLib's warnings (GTK's among them) go to the app's log too. The handler is process-wide, so
// the toolkit it reports to is kept here, under a lock, for handlers running on any thread.
struct GlibLog {
  std::mutex mu;
  std::shared_ptr<MainQueue> main;
  std::function<void(std::string_view)> log;
};

GlibLog& glibLog() {
  static GlibLog* const kLog = new GlibLog();  // outlives every thread that may still log
  return *kLog;
}

// The default handler still prints everything; only warnings, criticals and errors are also
// forwarded. The line is posted to the main queue rather than logged here, because this handler
// may run on any thread.
void onGlibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer /*data*/) {
  g_log_default_handler(domain, level, message, nullptr);
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return;
  GlibLog& target = glibLog();
  std::lock_guard lock(target.mu);
  // The target is empty until a toolkit registers and again after that toolkit's destructor
  // unregisters it.
  if (!target.main || !target.log) return;
  std::string line =
      std::string(domain != nullptr ? domain : "glib") + ": " + (message != nullptr ? message : "");
  target.main->post([fn = target.log, line = std::move(line)] { fn(line); });
}

// The icons sit in a folder beside the module, written there the first time.
std::string iconDirBesideModule() {
  // dladdr on a function of this module gives the path of the shared object it was loaded from, so
  // `/opt/x/libshell.so` yields `/opt/x/icons`. An empty result means there is no icon folder.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&iconDirBesideModule), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  return (std::filesystem::path(info.dli_fname).parent_path() / "icons").string();
}

}  // namespace

// Only the first post after a drain schedules an idle source; later posts just append until it
// runs, so a burst of posts costs one source. Posts after close are dropped.
void MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  fns_.push_back(std::move(fn));
  if (scheduled_) return;
  scheduled_ = true;
  // The source keeps the queue alive until it has run, even past the toolkit.
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain,
                  new std::shared_ptr<MainQueue>(shared_from_this()),
                  [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
}

// The dropped functions are destroyed after the lock is released, so a captured object whose
// destructor posts back only finds the queue closed and does not deadlock on `mu_`.
void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(fns_);
  }
}

// Runs on the main loop. The batch is swapped out under the lock and run outside it, so functions
// may post again; because `scheduled_` was cleared first, those posts land in a fresh batch with a
// new idle source.
gboolean MainQueue::drain(gpointer self) {
  MainQueue& q = **static_cast<std::shared_ptr<MainQueue>*>(self);
  std::deque<std::function<void()>> fns;
  {
    std::lock_guard lock(q.mu_);
    q.scheduled_ = false;
    // A closed queue runs nothing, including functions queued before close.
    if (q.closed_) return G_SOURCE_REMOVE;
    fns.swap(q.fns_);
  }
  for (auto& fn : fns) fn();
  return G_SOURCE_REMOVE;
}

// The threads start at once and share `mu_`, `ready_` and `jobs_`; GtkToolkit builds its pool with
// 4 threads and 256 queued jobs.
CallPool::CallPool(std::size_t threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

// Clearing the queue before notifying means waking workers find only `stopping_` and return. Jobs
// already taken keep running, and join waits for them.
CallPool::~CallPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool CallPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // A full queue refuses instead of blocking. With 256 jobs waiting, the next submit returns
    // false; running jobs do not count toward the limit.
    if (stopping_ || jobs_.size() >= maxQueued_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void CallPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over any job left in the queue.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so the other workers can take jobs meanwhile.
    job();
  }
}

// Each slot is held on the heap, one per notification id, so the address passed as callback data
// stays fixed while the map changes. It links a libnotify object back to the toolkit and to its
// id.
struct GtkToolkit::NoteSlot {
  GtkToolkit* toolkit = nullptr;
  std::string id;
  NotifyNotification* note = nullptr;
};

// The constructor registers this toolkit's queue and log callback with the process-wide log
// target, then installs the GLib default handler. The icon-click filter gets its own copy of the
// queue pointer and tray callback, which GDBus frees when the filter is removed. Without a session
// bus, no click filter is installed.
GtkToolkit::GtkToolkit(Events events, std::string iconDir)
    : events_(std::move(events)), iconDir_(std::move(iconDir)) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  notifyInit_ = notify_init(kNotesAppName) != FALSE;
  if (!notifyInit_) log("notification library did not start");
  {
    GlibLog& target = glibLog();
    std::lock_guard lock(target.mu);
    target.main = main_;
    target.log = events_.log;
  }
  g_log_set_default_handler(&onGlibLog, nullptr);
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ != nullptr) {
    iconFilter_ = g_dbus_connection_add_filter(
        bus_, &iconClickFilter, new IconClicks{main_, events_.trayAction},
        [](gpointer p) { delete static_cast<IconClicks*>(p); });
  }
}

// Closes the main queue first, so callbacks that fire late post nothing that runs against a
// half-destroyed toolkit. The log target is cleared only if it still points at this toolkit's
// queue.
GtkToolkit::~GtkToolkit() {
  main_->close();
  {
    GlibLog& target = glibLog();
    std::lock_guard lock(target.mu);
    if (target.main == main_) {
      target.main.reset();
      target.log = nullptr;
    }
  }
  if (bus_ != nullptr) {
    g_dbus_connection_remove_filter(bus_, iconFilter_);
    g_object_unref(bus_);
  }
  // Handlers are disconnected before the unref, so a `closed` signal cannot reach a freed slot.
  for (auto& [id, slot] : notes_) {
    g_signal_handlers_disconnect_by_data(slot->note, slot.get());
    g_object_unref(slot->note);
  }
  notes_.clear();
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  // buildMenu ref-sinks the menu, so destroy plus unref releases the reference held here.
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (web_ != nullptr) g_object_unref(web_);
  g_main_loop_unref(loop_);
}

void GtkToolkit::log(std::string_view line) const {
  if (events_.log) events_.log(line);
}

// Blocks until quit. The high-priority idle source fires `started` once the loop is running; a
// quit asked before that point, or from inside `started`, is applied there through `quitAsked_`.
Status GtkToolkit::run() {
  if (ran_) return fail("the window toolkit runs only once");
  ran_ = true;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* tk = static_cast<GtkToolkit*>(self);
        if (tk->events_.started) tk->events_.started();
        if (tk->quitAsked_) g_main_loop_quit(tk->loop_);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  // Once the loop returns, functions posted from then on are dropped.
  main_->close();
  return {};
}

// The flag records a quit asked before the loop is running, and run's first idle source checks it.
void GtkToolkit::quit() {
  quitAsked_ = true;
  g_main_loop_quit(loop_);
}

void GtkToolkit::post(std::function<void()> fn) { main_->post(std::move(fn)); }

// The indicator is made on first use, and an identical tray is ignored. The menu is rebuilt only
// when its items change, so a change to the tooltip or the dot alone keeps the existing menu.
void GtkToolkit::setTray(const Tray& tray) {
  if (indicator_ == nullptr) {
    indicator_ = app_indicator_new("quorbel", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconDir_.empty()) app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  if (tray_ == tray) return;
  const bool menuChanged = !tray_ || tray_->menu != tray.menu;
  tray_ = tray;
  app_indicator_set_title(indicator_, tray.tooltip.c_str());
  app_indicator_set_icon_full(indicator_, tray.dot ? kIconDotName : kIconName,
                              tray.tooltip.c_str());
  if (menuChanged) buildMenu();
}

// Builds the new menu and hands it to the indicator before destroying the old one, so the
// indicator never holds a destroyed menu. Each acting item keeps its action string on the widget,
// and that string is freed along with the widget.
void GtkToolkit::buildMenu() {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const MenuItem& m : tray_->menu) {
    GtkWidget* item = nullptr;
    switch (m.kind) {
      case MenuItem::Kind::kSeparator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::kCheck:
        item = gtk_check_menu_item_new_with_label(m.text.c_str());
        // Set before the handler is connected: setting it activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), m.checked ? TRUE : FALSE);
        break;
      case MenuItem::Kind::kLabel:
      case MenuItem::Kind::kAction:
        item = gtk_menu_item_new_with_label(m.text.c_str());
        break;
    }
    // Labels are shown but send nothing; only actions and checks carry an action string and a
    // handler.
    const bool acts = m.kind == MenuItem::Kind::kAction || m.kind == MenuItem::Kind::kCheck;
    gtk_widget_set_sensitive(item, m.enabled ? TRUE : FALSE);
    if (acts) {
      g_object_set_data_full(G_OBJECT(item), "qb-action", g_strdup(m.action.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&GtkToolkit::onMenuActivate), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = menu;
}

void GtkToolkit::onMenuActivate(GtkMenuItem* item, gpointer self) {
  auto* tk = static_cast<GtkToolkit*>(self);
  const auto* action = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qb-action"));
  if (tk->events_.trayAction) tk->events_.trayAction(action != nullptr ? action : "");
}

// There is one libnotify object per note id. A new id creates one with the app icon and a default
// `Open` action; a known id updates the shown text in place. If showing fails, the object is
// dropped, so the next notify for that id starts fresh.
Status GtkToolkit::notify(const Note& note) {
  if (!notifyInit_) return fail("notification library did not start");
  auto it = notes_.find(note.id);
  if (it == notes_.end()) {
    auto slot = std::make_unique<NoteSlot>();
    slot->toolkit = this;
    slot->id = note.id;
    const std::string icon = iconDir_.empty() ? "" : iconDir_ + "/" + kIconName + ".svg";
    slot->note = notify_notification_new(note.title.c_str(), note.body.c_str(),
                                         icon.empty() ? nullptr : icon.c_str());
    notify_notification_add_action(slot->note, "default", "Open", &GtkToolkit::onNoteAction,
                                   slot.get(), nullptr);
    g_signal_connect(slot->note, "closed", G_CALLBACK(&GtkToolkit::onNoteClosed), slot.get());
    it = notes_.emplace(note.id, std::move(slot)).first;
  } else {
    notify_notification_update(it->second->note, note.title.c_str(), note.body.c_str(), nullptr);
  }
  GError* error = nullptr;
  if (notify_notification_show(it->second->note, &error) == FALSE) {
    std::string text = takeError(error);
    g_object_unref(it->second->note);
    notes_.erase(it);
    return fail(text);
  }
  return {};
}

void GtkToolkit::onNoteAction(NotifyNotification* /*n*/, char* /*action*/, gpointer slot) {
  auto* s = static_cast<NoteSlot*>(slot);
  if (s->toolkit->events_.noteClicked) s->toolkit->events_.noteClicked(s->id);
}

void GtkToolkit::onNoteClosed(NotifyNotification* /*n*/, gpointer slot) {
  auto* s = static_cast<NoteSlot*>(slot);
  GtkToolkit* tk = s->toolkit;
  const std::string id = s->id;
  // Dropped after the signal returns: the notification is still emitting it.
  tk->post([tk, id, note = s->note] {
    auto it = tk->notes_.find(id);
    // The id may already be gone, or it may belong to a newer notification, so only the object
    // that actually closed is released.
    if (it == tk->notes_.end() || it->second->note != note) return;
    g_signal_handlers_disconnect_by_data(note, it->second.get());
    g_object_unref(note);
    tk->notes_.erase(it);
  });
}

bool GtkToolkit::notesOn() {
  if (!notifyInit_) return false;
  // A service that answered once is taken as there; one that did not is asked again next time.
  if (!notesOn_) notesOn_ = notify_get_server_info(nullptr, nullptr, nullptr, nullptr) != FALSE;
  return notesOn_;
}

// The length is passed explicitly, so the text need not end in a null byte.
void GtkToolkit::copyText(std::string_view text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<gint>(text.size()));
}

// Dark when the app-level preference is set or when the lowercased theme name ends in `-dark` or
// `:dark`. For example, `Adwaita-Dark` becomes `adwaita-dark` and counts as dark.
bool GtkToolkit::systemDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean preferDark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme,
               nullptr);
  std::string name = theme != nullptr ? theme : "";
  g_free(theme);
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  return preferDark != FALSE || endsWith(name, "-dark") || endsWith(name, ":dark");
}

// Made once and shared by every window, so all pages go through one scheme handler. The scheme is
// registered as secure, so WebKit treats its pages as a secure origin.
WebKitWebContext* GtkToolkit::webContext() {
  if (web_ != nullptr) return web_;
  web_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_, "quorbel", &GtkToolkit::onScheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_), "quorbel");
  return web_;
}

void GtkToolkit::onScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* tk = static_cast<GtkToolkit*>(self);
  auto notFound = [request](const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return notFound("bad address");
  const char* host = g_uri_get_host(parsed);
  std::string path = g_uri_get_path(parsed) != nullptr ? g_uri_get_path(parsed) : "";
  const bool ours =
      host != nullptr && std::string_view(host) == "app" && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  if (!ours) return notFound("not the page's origin");
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<Asset> asset;
  if (tk->events_.asset) asset = tk->events_.asset(path);
  if (!asset) return notFound("no such file");
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                   asset->mime.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::unique_ptr<Window> GtkToolkit::openWindow(const WindowOptions& options) {
  return std::make_unique<WebWindow>(*this, options);
}

// The answer is turned into script on the main thread. If the window closed meanwhile, the link is
// expired or its view is null, and the answer is dropped. handleMessage only accepts whole-number
// ids, so the cast prints the id without a fraction.
void GtkToolkit::answerLater(std::weak_ptr<PageLink> link, double id, std::string answer) {
  post([link = std::move(link), id, answer = std::move(answer)] {
    const auto page = link.lock();
    if (!page || page->view == nullptr) return;
    const std::string script = "window.quorbel&&window.quorbel._answer(" +
                               std::to_string(static_cast<long long>(id)) + "," +
                               jsonQuote(answer) + ")";
    webkit_web_view_evaluate_javascript(page->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

}  // namespace qb::shell::gtk

// Returns false with `error` set when no display can be opened. On success it moves `*events` into
// the toolkit, leaving the caller's Events moved-from. The program is named only once per process.
extern "C" __attribute__((visibility("default"))) bool quorbelShellOpen(
    qb::shell::Events* events, std::unique_ptr<qb::shell::Toolkit>* out, std::string* error) {
  using namespace qb::shell::gtk;
  // The name window managers group the window by and the web view keeps its data under.
  static std::once_flag named;
  std::call_once(named, [] {
    if (g_get_prgname() == nullptr) g_set_prgname("quorbel");
    g_set_application_name("Quorbel");
  });
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    *error = "gtk_init_check failed: the display cannot be opened";
    return false;
  }
  // When no folder is found, the indicator gets no icon theme path and notifications get no icon.
  std::string icons = iconDirBesideModule();
  if (!icons.empty()) writeIcons(icons);
  *out = std::make_unique<GtkToolkit>(std::move(*events), std::move(icons));
  return true;
}
