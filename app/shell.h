// The desktop shell: the main window on the viewer server's start page, the script bridge
// (`Api`) with its operations, and the help and information windows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/webview.h"

namespace tqvapp {

inline constexpr const char* kAppName = "TQV Viewer";

/// The document identifier: MD5 of the path's bytes, 32 lower-case hexadecimal digits.
std::string documentId(const std::string& path);

/// The bridge object of the main window. Every operation runs on a thread of its own (they
/// may block); window changes are made on the UI thread.
class Api {
 public:
  /// `key`: the server's access key, handed to every page the shell opens in its address.
  Api(std::string baseAddress, std::string key) : base_(std::move(baseAddress)), key_(std::move(key)) {}

  /// Creates the main window (UI thread).
  void createMainWindow();
  /// The start step, on a thread of its own once the loop runs: opens `file` when one was
  /// given on the command line, else sets the no-document state.
  void init(std::optional<std::string> file);

  /// The file dialog; the chosen file is opened. With `announce` the page is told by a DOM
  /// event (a dialog the shell opened by itself, before the page could ask).
  std::string open_image_file(bool announce = false);
  /// The recently opened files that still exist, newest first, as a JSON array of texts.
  std::string recent_files();
  /// Opens a file of the recent list; a file that no longer exists is refused with the alert
  /// and dropped from the list (result ""). A path not on the list is an error.
  std::string open_recent_file(const std::string& path);
  void update_title_bar();
  void show_help();
  void show_image_info();

  /// Opens `path` as a dropped or command-line file does: the page is told by a DOM event.
  std::string openAndAnnounce(const std::string& path);

 private:
  void dispatch(const BridgeMessage& message, std::shared_ptr<BridgeReply> reply);
  /// Ctrl+O, F1 and Ctrl+I while the page cannot take them yet (UI thread).
  bool earlyKey(const KeyPress& key);
  /// Steps 3 to 6 of opening a file; returns the identifier whatever happened.
  std::string openPath(const std::string& path, bool announce);
  /// Replaces the document (nothing: the no-document state) and the title. Caller holds docMutex_.
  void _update_opened_file(const std::optional<std::string>& path);
  void showPageWindow(std::shared_ptr<Window>& slot, const std::string& title, const std::string& path, int width,
                      int height);

  /// The address of a page of the server, with the access key (the page takes it out again).
  std::string pageUrl(const std::string& path) const { return base_ + path + "?key=" + key_; }

  std::string base_;
  std::string key_;
  // Document changes and the title that names them happen one at a time, so a title reset asked
  // for by the page cannot overtake a file being opened.
  std::mutex docMutex_;
  std::optional<std::string> openFile_;  // guarded by docMutex_
  // UI thread only.
  std::shared_ptr<Window> main_, help_, info_;
  bool mainLoaded_ = false;
  bool pageReady_ = false;                   // the page has said it handles its keys itself
  std::optional<std::string> announcedDoc_;  // identifier the page is told about after each load
  std::mutex dialogMutex_;                   // one file dialog at a time
};

}  // namespace tqvapp
