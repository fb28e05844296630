// The web-view layer on GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/webview.h"

namespace tqvapp {

namespace {

// Shows pages in GTK windows and carries keys, dropped files and script messages from them to the
// shell's handlers. initToolkit comes first: it records the UI thread and the options that window
// constructors read. GTK and WebKit signals enter through static callbacks that get the window as
// a raw pointer and call its stored handlers. A script message travels with a reply object that
// another thread may answer; the answer comes back to the loop through runOnUiThread, which is
// built on postToUiThread and runTask.
std::thread::id uiThread;
ToolkitOptions toolkit;
WebKitWebView* automationView = nullptr;  // the main view, handed to a WebDriver session

WebKitWebContext* webContext() { return webkit_web_context_get_default(); }

// Takes ownership of the function postToUiThread put on the heap and runs it once. A task must not
// let an exception out, since it would have to unwind through GLib's C frames; the task
// runOnUiThread queues catches its own.
gboolean runTask(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

// A reply kept until an operation's thread has its result; answered on the UI thread.
class GtkBridgeReply : public BridgeReply {
 public:
  // Takes references of its own, because the reply may be answered after the signal handler has
  // returned.
  GtkBridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~GtkBridgeReply() override {
    // Never answered (an exception on the way): reject rather than leave the page waiting.
    // The last reference may be dropped on any thread; GLib objects are released on the UI one.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    bool answered = answered_;
    // The task captures copies, not this: the object is gone by the time a task queued from
    // another thread runs.
    postToUiThread([reply, context, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "no answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void returnText(const std::string& text) override {
    answer([this, text] {
      JSCValue* v = jsc_value_new_string(context_, text.c_str());
      webkit_script_message_reply_return_value(reply_, v);
      g_object_unref(v);
    });
  }
  void returnNull() override {
    answer([this] {
      JSCValue* v = jsc_value_new_null(context_);
      webkit_script_message_reply_return_value(reply_, v);
      g_object_unref(v);
    });
  }
  void returnJson(const std::string& json) override {
    answer([this, json] {
      JSCValue* v = jsc_value_new_from_json(context_, json.c_str());
      if (!v) {
        webkit_script_message_reply_return_error_message(reply_, "the answer is not JSON");
        return;
      }
      webkit_script_message_reply_return_value(reply_, v);
      g_object_unref(v);
    });
  }
  void returnError(const std::string& message) override {
    answer([this, message] { webkit_script_message_reply_return_error_message(reply_, message.c_str()); });
  }

 private:
  // Only the first answer counts; later ones are dropped. The tasks may capture this because
  // runOnUiThread does not return before they have run, while the caller still holds the reply.
  void answer(std::function<void()> fn) {
    if (answered_) return;
    answered_ = true;
    runOnUiThread(fn);
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// One top-level window with one view in it. window_ and view_ are set until the widget is
// destroyed and null afterwards, and the methods that use them test them first, so load() or
// present() on a closed window does nothing. Signals hold a plain pointer to this object, so it
// has to disconnect them if it dies before its widget.
class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  explicit GtkWindowImpl(const WindowOptions& o) : bridge_(o.bridge) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (bridge_) {
      // Connected before the name is registered, so that a message cannot arrive with nobody
      // listening. The part after :: must equal the registered name.
      g_signal_connect(ucm, "script-message-with-reply-received::tqv", G_CALLBACK(onScriptMessage), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tqv", nullptr);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, toolkit.devTools);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // Built with g_object_new because the context, the content manager and the automation flag can
    // be set only while the view is being constructed.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext(), "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         (o.main && toolkit.automation) ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    if (o.main) automationView = view_;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    // Connected to the window, the handler sees each key before the web view does.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPressEvent), this);
    g_signal_connect(view_, "close", G_CALLBACK(onViewClose), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    webkit_web_view_load_uri(view_, o.url.c_str());
    gtk_widget_show_all(window_);
    if (toolkit.devTools) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  }

  ~GtkWindowImpl() override {
    if (window_) {
      GtkWidget* w = window_;
      window_ = nullptr;
      // The handlers go before the widget does: otherwise destroying it would call onDestroy, and
      // shared_from_this throws once the last shared_ptr is gone.
      g_signal_handlers_disconnect_by_data(w, this);
      if (view_) g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(w);
    }
  }

  void setTitle(const std::string& title) override {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
  }
  void load(const std::string& url) override {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }
  void reload() override {
    if (view_) webkit_web_view_reload(view_);
  }
  void setKeepAbove(bool above) override {
    if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), above);
  }
  void present() override {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }
  void close() override {
    // Emits destroy synchronously: onDestroy has cleared both pointers and called the closed
    // handler before this returns.
    if (window_) gtk_widget_destroy(window_);
  }
  void runScript(const std::string& script) override {
    // Evaluation is asynchronous and onScriptDone gets no pointer to this object, so the window
    // may go before the script has finished.
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, onScriptDone, nullptr);
  }
  void alert(const std::string& text) override { runScript("alert(" + scriptStringLiteral(text) + ");"); }

  void onClosed(std::function<void()> fn) override { closed_ = std::move(fn); }
  void onLoadFinished(std::function<void()> fn) override { loadFinished_ = std::move(fn); }
  void onLoadStarted(std::function<void()> fn) override { loadStarted_ = std::move(fn); }
  void onKeyPress(std::function<bool(const KeyPress&)> fn) override { keyPress_ = std::move(fn); }
  void onFileDropped(std::function<void(const std::string&)> fn) override { fileDropped_ = std::move(fn); }

  GtkWindow* gtkWindow() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

 private:
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    auto answer = std::make_shared<GtkBridgeReply>(reply, jsc_value_get_context(message));
    BridgeMessage m;
    if (jsc_value_is_object(message)) {
      char** names = jsc_value_object_enumerate_properties(message);
      for (char** n = names; n && *n; ++n) {
        JSCValue* v = jsc_value_object_get_property(message, *n);
        // Other types are skipped, not converted: {op: "x", path: "/a", n: 5} gives op "x" and the
        // single argument path "/a".
        if (jsc_value_is_string(v)) {
          char* text = jsc_value_to_string(v);
          if (std::string(*n) == "op")
            m.op = text;
          else
            m.args[*n] = text;
          g_free(text);
        }
        g_object_unref(v);
      }
      g_strfreev(names);
    }
    if (m.op.empty()) {
      answer->returnError("a bridge message is {op: NAME}");
      return TRUE;
    }
    w->bridge_(m, answer);
    // TRUE only says that the reply is taken care of; it can come later, from whoever keeps the
    // shared pointer. If the last copy goes unanswered, the destructor rejects the Promise.
    return TRUE;
  }

  static void onScriptDone(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (v) g_object_unref(v);
    if (error) g_error_free(error);  // a page that went away, or an alert a WebDriver session dismissed
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->view_ == automationView) automationView = nullptr;
    w->window_ = nullptr;
    w->view_ = nullptr;
    // The handler may drop the last reference to this object: keep it until we are done.
    auto keep = w->shared_from_this();
    if (auto fn = w->closed_) fn();
  }

  static void onViewClose(WebKitWebView*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->window_) gtk_widget_destroy(w->window_);
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (event == WEBKIT_LOAD_STARTED && w->loadStarted_) w->loadStarted_();
    if (event == WEBKIT_LOAD_FINISHED && w->loadFinished_) w->loadFinished_();
  }

  static gboolean onKeyPressEvent(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (!w->keyPress_) return FALSE;
    KeyPress k;
    // Shift+O arrives as the keyval of a capital O; lowering it gives key "o" with shift set, so a
    // shortcut has one spelling to match whatever the state of Shift or Caps Lock. "F1" stays
    // "F1".
    const guint keyval = gdk_keyval_to_lower(event->keyval);
    const char* name = gdk_keyval_name(keyval);
    if (!name) return FALSE;
    k.key = name;
    k.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    k.shift = (event->state & GDK_SHIFT_MASK) != 0;
    k.alt = (event->state & GDK_MOD1_MASK) != 0;
    return w->keyPress_(k) ? TRUE : FALSE;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && g_str_has_prefix(uri, "file:")) {
        // A file dropped on the window: WebKit would show it in place of the page.
        webkit_policy_decision_ignore(decision);
        // Undoes the URI's escapes: a%20b becomes "a b" in the path. A URI that names no valid
        // path gives null; the navigation is still refused, and no handler is called.
        char* path = g_filename_from_uri(uri, nullptr, nullptr);
        if (path && w->fileDropped_) w->fileDropped_(path);
        g_free(path);
        return TRUE;
      }
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Downloads are allowed: what the view cannot show is saved.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  BridgeHandler bridge_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void()> closed_;
  std::function<void()> loadFinished_;
  std::function<void()> loadStarted_;
  std::function<bool(const KeyPress&)> keyPress_;
  std::function<void(const std::string&)> fileDropped_;
};

// The session asks for a view to drive; it gets the existing main view instead of a new one, and
// null before a main window exists.
WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer) { return automationView; }

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tqv-viewer");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), nullptr);
}

}  // namespace

void parseToolkitArgs(int* argc, char*** argv) { gtk_parse_args(argc, argv); }

bool initToolkit(int* argc, char*** argv, const ToolkitOptions& options) {
  uiThread = std::this_thread::get_id();
  toolkit = options;
  if (!gtk_init_check(argc, argv)) {
    std::fprintf(stderr, "tqv-viewer: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    return false;
  }
  WebKitWebContext* ctx = webContext();
  std::vector<const char*> langs;
  for (const auto& l : options.languages) langs.push_back(l.c_str());
  langs.push_back(nullptr);
  webkit_web_context_set_preferred_languages(ctx, langs.data());
  // Ctrl-C in a terminal, or a session manager's SIGTERM, closes the windows like the user would.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          // GLib calls this from the loop, not inside the signal handler, so GTK calls are allowed
          // here. It ends runLoop(); staying installed, it also takes later signals of the same
          // kind.
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(onAutomationStarted), nullptr);
  }
  return true;
}

void runLoop() { gtk_main(); }
void quitLoop() { gtk_main_quit(); }
bool onUiThread() { return std::this_thread::get_id() == uiThread; }

// GLib passes on just a pointer, so the function moves to the heap and runTask frees it. Called
// from a loop callback, GLib runs it at once, before this returns.
void postToUiThread(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runTask, new std::function<void()>(std::move(fn)), nullptr);
}

// On the UI thread the function runs directly; waiting there for a queued task would block the
// loop that has to run it. Another thread blocks until the loop gets to the task, so it must not
// hold a lock the UI thread may want meanwhile.
void runOnUiThread(const std::function<void()>& fn) {
  if (onUiThread()) {
    fn();
    return;
  }
  // std::function needs a copyable callable and a promise cannot be copied, hence the shared
  // pointer. It also keeps the promise alive until set_value has returned, even if the waiting
  // thread is already awake.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  postToUiThread([fn, done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  result.get();
}

std::shared_ptr<Window> Window::create(const WindowOptions& options) {
  // The object must be owned by a shared_ptr, since onDestroy calls shared_from_this.
  return std::make_shared<GtkWindowImpl>(options);
}

void chooseOpenFile(Window& parent, const std::string& title, const std::vector<FileFilter>& filters,
                    const std::optional<std::string>& startFolder,
                    std::function<void(std::optional<std::string>)> done) {
  // A window of another implementation, or one already closed, gives a dialog without a parent.
  auto* w = dynamic_cast<GtkWindowImpl*>(&parent);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), w ? w->gtkWindow() : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (startFolder && !startFolder->empty()) gtk_file_chooser_set_current_folder(chooser, startFolder->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The dialog outlives this call, so the callback lives on the heap until the response handler
  // has used and freed it. That handler also drops the reference to the dialog created above.
  auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                     std::optional<std::string> path;
                     // Cancelling or closing the dialog leaves path empty, and the callback still
                     // runs, so a caller waiting for it can go on.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (p) path = p;
                       g_free(p);
                     }
                     (*fn)(path);
                     delete fn;
                     g_object_unref(d);
                   }),
                   cb);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::string scriptStringLiteral(const std::string& text) {
  // JSON's string form is a valid script string literal; bytes that are not UTF-8 become U+FFFD.
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace tqvapp
