#pragma once
// The GTK toolkit's pieces, shared by the files of the shell module only.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/toolkit.hpp"

namespace qb::shell::gtk {

// `text` as a JSON string literal (quotes included), with invalid UTF-8 replaced so the script
// it is put into always parses.
std::string jsonQuote(std::string_view text);

// Whether `uri` is on the page's own origin, quorbel://app.
bool isAppUri(std::string_view uri);

// Writes the tray icons into `dir` (best effort) and names them.
inline constexpr const char* kIconName = "quorbel";
inline constexpr const char* kIconDotName = "quorbel-dot";
void writeIcons(const std::string& dir);

// Runs the page's calls off the main thread: a few threads and a bounded queue, so a page that
// floods the bridge is told "busy" instead of growing memory or threads.
class CallPool {
 public:
  CallPool(std::size_t threads, std::size_t maxQueued);
  ~CallPool();  // drops what is still queued, waits for the calls that are running
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // False when the queue is full.
  bool submit(std::function<void()> job);

 private:
  void work();

  std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Functions handed to the main thread from any thread; dropped once closed.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> fn);
  void close();

 private:
  static gboolean drain(gpointer self);

  std::mutex mu_;
  std::deque<std::function<void()>> fns_;
  bool closed_ = false;
  bool scheduled_ = false;
};

class GtkToolkit;

// What a window's page may still reach after the window is gone: answers from the call pool
// look it up through a weak pointer.
struct PageLink {
  WebKitWebView* view = nullptr;  // null once the window is destroyed
};

class WebWindow final : public Window {
 public:
  WebWindow(GtkToolkit& toolkit, const WindowOptions& options);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void show() override;
  void close() override;
  bool focused() const override;
  bool minimized() const override;
  bool maximized() const override;
  Size size() const override;
  void resize(Size s) override;
  void setMinSize(Size s) override;
  std::optional<Size> workArea() const override;
  void setZoom(double factor) override;
  void emit(std::string_view name, std::string_view arg) override;

 private:
  static void onDestroy(GtkWidget* widget, gpointer self);
  static void onMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                        gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer self);
  void handleMessage(JSCValue* value);
  void answer(double id, std::string_view text);
  GdkWindowState state() const;

  GtkToolkit& toolkit_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::shared_ptr<PageLink> link_ = std::make_shared<PageLink>();
};

class GtkToolkit final : public Toolkit {
 public:
  explicit GtkToolkit(Events events, std::string iconDir);
  ~GtkToolkit() override;
  GtkToolkit(const GtkToolkit&) = delete;
  GtkToolkit& operator=(const GtkToolkit&) = delete;

  Status run() override;
  void quit() override;
  void post(std::function<void()> fn) override;
  void setTray(const Tray& tray) override;
  std::unique_ptr<Window> openWindow(const WindowOptions& options) override;
  Status notify(const Note& note) override;
  bool notesOn() override;
  void copyText(std::string_view text) override;
  bool systemDark() override;

  const Events& events() const { return events_; }
  void log(std::string_view line) const;
  WebKitWebContext* webContext();
  CallPool& calls() { return calls_; }
  // The window whose page asked; answers go back through the main thread.
  void answerLater(std::weak_ptr<PageLink> link, double id, std::string answer);

 private:
  struct NoteSlot;
  static void onMenuActivate(GtkMenuItem* item, gpointer self);
  static void onNoteAction(NotifyNotification* n, char* action, gpointer slot);
  static void onNoteClosed(NotifyNotification* n, gpointer slot);
  static void onScheme(WebKitURISchemeRequest* request, gpointer self);
  void buildMenu();

  Events events_;
  std::string iconDir_;
  GMainLoop* loop_ = nullptr;
  std::shared_ptr<MainQueue> main_ = std::make_shared<MainQueue>();
  std::atomic<bool> quitAsked_ = false;
  bool ran_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::optional<Tray> tray_;
  GDBusConnection* bus_ = nullptr;
  guint iconFilter_ = 0;
  bool notifyInit_ = false;
  bool notesOn_ = false;
  std::map<std::string, std::unique_ptr<NoteSlot>> notes_;
  WebKitWebContext* web_ = nullptr;
  CallPool calls_{4, 256};
};

}  // namespace qb::shell::gtk
