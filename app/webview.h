// The small web-view layer the shell is written against: windows that show one address, a
// script bridge with asynchronous replies, alerts, the native open-file dialog and the window
// loop. webview_gtk.cpp implements it on GTK 3 and WebKitGTK; another toolkit would implement
// this header and nothing else.
//
// Threads: everything here runs on the window loop's thread (the "UI thread"), except
// runOnUiThread/postToUiThread, which any thread may call, and BridgeReply, which any thread
// may answer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tqvapp {

struct ToolkitOptions {
  bool automation = false;             // a WebDriver session may drive the main window
  bool devTools = false;               // developer tools, opened with each window
  std::vector<std::string> languages;  // preferred languages of the pages, best first
};

/// Takes the toolkit's own options (such as --display) out of the command line.
void parseToolkitArgs(int* argc, char*** argv);
/// Initialises the toolkit on the calling thread, which becomes the UI thread. Returns false
/// (with the toolkit's reason on standard error) when there is no display.
bool initToolkit(int* argc, char*** argv, const ToolkitOptions& options);
/// Runs the window loop until quitLoop().
void runLoop();
void quitLoop();
bool onUiThread();
/// Runs fn on the UI thread and waits for it; runs it at once when called on the UI thread.
/// Exceptions of fn reach the caller.
void runOnUiThread(const std::function<void()>& fn);
/// Queues fn for the UI thread and returns.
void postToUiThread(std::function<void()> fn);

/// The answer to one bridge call; answered once, from any thread (delivered on the UI thread).
class BridgeReply {
 public:
  virtual ~BridgeReply() = default;
  virtual void returnText(const std::string& text) = 0;
  virtual void returnNull() = 0;
  /// A value given as JSON text (an array, an object …); the page receives it as that value.
  virtual void returnJson(const std::string& json) = 0;
  /// Rejects the page's Promise with this message.
  virtual void returnError(const std::string& message) = 0;
};
/// A message {op: NAME, ...}: the operation and the message's other text-valued properties.
struct BridgeMessage {
  std::string op;
  std::map<std::string, std::string> args;
};
/// Called on the UI thread for each message.
using BridgeHandler = std::function<void(const BridgeMessage& message, std::shared_ptr<BridgeReply> reply)>;

/// A key pressed in a window: the key as KeyboardEvent.key names it for the keys a shell
/// handles itself ("o", "i", "F1": letters in lower case), with the modifiers held.
struct KeyPress {
  std::string key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
};

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  bool main = false;     // the window a WebDriver session drives, with the bridge
  BridgeHandler bridge;  // empty: no bridge in this window
};

class Window {
 public:
  static std::shared_ptr<Window> create(const WindowOptions& options);
  virtual ~Window() = default;

  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void load(const std::string& url) = 0;
  virtual void reload() = 0;
  virtual void setKeepAbove(bool above) = 0;
  virtual void present() = 0;
  virtual void close() = 0;
  /// Runs a script in the page; its result is dropped.
  virtual void runScript(const std::string& script) = 0;
  /// The page's alert with this text (escaped as a script string literal).
  virtual void alert(const std::string& text) = 0;

  /// After the window has gone (closed by the user, the page or close()).
  virtual void onClosed(std::function<void()> fn) = 0;
  /// When a page of the window has finished loading.
  virtual void onLoadFinished(std::function<void()> fn) = 0;
  /// When the window starts loading a page (the page before it is gone).
  virtual void onLoadStarted(std::function<void()> fn) = 0;
  /// A key pressed while the window has the focus, before the page sees it; a handler that
  /// returns true has taken the key and the page does not get it.
  virtual void onKeyPress(std::function<bool(const KeyPress&)> fn) = 0;
  /// A local file the view was about to navigate to (a file dropped on the window); the view
  /// stays on its page.
  virtual void onFileDropped(std::function<void(const std::string& path)> fn) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

/// Shows the native open-file dialog over `parent`; `done` gets the chosen path, or nothing
/// when the dialog was cancelled. UI thread only.
void chooseOpenFile(Window& parent, const std::string& title, const std::vector<FileFilter>& filters,
                    const std::optional<std::string>& startFolder,
                    std::function<void(std::optional<std::string>)> done);

/// Text as a script string literal ("..." with every special character escaped).
std::string scriptStringLiteral(const std::string& text);

}  // namespace tqvapp
