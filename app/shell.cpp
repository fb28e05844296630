/*
 * Opens image files for the desktop window and keeps its title, the recent list and the server's
 * current document in step. Bridge calls, early keys and dropped files arrive on the UI thread and
 * are handed to detached threads. Every route that opens a file ends in openPath, which replaces
 * the document through _update_opened_file and then tells the page if asked. Threads holding
 * docMutex_ wait for the UI thread in runOnUiThread, so the UI thread must not wait for docMutex_,
 * or both would stop.
 */
#include "app/shell.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/config.h"
#include "app/recent.h"
#include "server/models/document.h"

namespace tqvapp {

namespace fs = std::filesystem;

// Hashes the spelling of the path, not the file's contents: rewriting a file keeps its identifier,
// while a relative and an absolute path to it give two different ones.
std::string documentId(const std::string& path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(path.data(), path.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so that the byte 0xA7 becomes "a" (10) and then "7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

std::string titleFor(const std::optional<std::string>& path) {
  return path ? std::string(kAppName) + " - " + *path : std::string(kAppName);
}

// The quotes around the identifier come from scriptStringLiteral, so none are written here.
std::string documentEventScript(const std::string& docId) {
  return "window.dispatchEvent(new CustomEvent(\"tqv:document\", {detail: {docId: " + scriptStringLiteral(docId) +
         "}}));";
}

}  // namespace

void Api::createMainWindow() {
  WindowOptions o;
  o.title = kAppName;
  o.url = pageUrl("/res/index.html");
  o.width = 1280;
  o.height = 800;
  o.main = true;
  o.bridge = [this](const BridgeMessage& m, std::shared_ptr<BridgeReply> reply) { dispatch(m, std::move(reply)); };
  main_ = Window::create(o);
  // Closing the main window ends the loop even while a help or information window is still open.
  main_->onClosed([] { quitLoop(); });
  // Each new load gives the early keys back to the shell until that page sends page_ready.
  main_->onLoadStarted([this] { pageReady_ = false; });
  main_->onKeyPress([this](const KeyPress& key) { return earlyKey(key); });
  main_->onLoadFinished([this] {
    mainLoaded_ = true;
    // A document opened before the page listened (a file named on the command line) is
    // announced again after each load.
    if (announcedDoc_ && main_) main_->runScript(documentEventScript(*announcedDoc_));
  });
  // Opening takes docMutex_, whose holder may be waiting for the UI thread, so it must not happen
  // inside this handler.
  main_->onFileDropped(
      [this](const std::string& path) { std::thread([this, path] { openAndAnnounce(path); }).detach(); });
}

bool Api::earlyKey(const KeyPress& key) {
  // Until the page has said it binds its keys, the shell answers the keys that open windows,
  // so that they work from the moment the window is shown.
  if (pageReady_ || key.alt || key.shift) return false;
  std::function<void()> action;
  // The page did not ask for this dialog and gets no reply, so the event has to tell it about the
  // document.
  if (key.ctrl && key.key == "o")
    action = [this] { open_image_file(true); };
  else if (key.ctrl && key.key == "i")
    action = [this] { show_image_info(); };
  else if (!key.ctrl && key.key == "F1")
    action = [this] { show_help(); };
  // Any other key goes on to the page.
  if (!action) return false;
  // open_image_file blocks until the dialog is answered, and the dialog needs the running loop. An
  // exception leaving a detached thread would end the program, hence the catch inside it.
  std::thread([action] {
    try {
      action();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tqv-viewer: %s\n", e.what());
    }
  }).detach();
  return true;
}

void Api::dispatch(const BridgeMessage& message, std::shared_ptr<BridgeReply> reply) {
  const std::string& op = message.op;
  if (op == "page_ready") {  // UI thread: no key may slip between the shell and the page
    pageReady_ = true;
    reply->returnNull();
    return;
  }
  // An absent argument gives nullopt, which stays distinct from an empty text.
  auto arg = [&message](const char* name) {
    auto it = message.args.find(name);
    return it == message.args.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  const std::optional<std::string> path = arg("path");
  // The operation, path and reply are captured by value because the thread may outlive the message
  // reference. The Api object itself must outlive the thread.
  std::thread([this, op, path, reply] {
    try {
      if (op == "open_image_file") {
        // The page learns the identifier from this reply, so no event is sent; a cancelled dialog
        // answers "".
        reply->returnText(open_image_file());
      } else if (op == "recent_files") {
        reply->returnJson(recent_files());
      } else if (op == "open_recent_file") {
        if (!path) throw std::invalid_argument("open_recent_file needs {path}");
        reply->returnText(open_recent_file(*path));
      } else if (op == "update_title_bar") {
        update_title_bar();
        reply->returnNull();
      } else if (op == "show_help") {
        show_help();
        reply->returnNull();
      } else if (op == "show_image_info") {
        show_image_info();
        reply->returnNull();
      } else {
        reply->returnError("unknown operation \"" + op + "\"");
      }
    } catch (const std::exception& e) {
      reply->returnError(e.what());
    }
  }).detach();
}

void Api::init(std::optional<std::string> file) {
  if (file) {
    openAndAnnounce(*file);
    return;
  }
  // Taken only on this branch: openPath locks docMutex_ itself, and the mutex is not recursive.
  std::lock_guard lock(docMutex_);
  try {
    _update_opened_file(std::nullopt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv-viewer: %s\n", e.what());
  }
}

std::string Api::open_image_file(bool announce) {
  std::optional<std::string> start;
  if (auto config = get_config()) {
    try {
      start = config->get("global", "initial_folder");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tqv-viewer: %s\n", e.what());  // the dialog then starts where GTK likes
    }
  }
  std::optional<std::string> chosen;
  {
    std::lock_guard dialogLock(dialogMutex_);
    // Shared with the dialog's callback, which may run after the UI-thread lambda has returned.
    auto result = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = result->get_future();
    runOnUiThread([&] {
      if (!main_) {
        // Without a main window the promise must still be fulfilled, or the wait below would never
        // end.
        result->set_value(std::nullopt);
        return;
      }
      chooseOpenFile(*main_, "Open", {{"TQV Image Files (*.tqv)", {"*.tqv"}}, {"All files (*.*)", {"*"}}}, start,
                     [result](std::optional<std::string> path) { result->set_value(std::move(path)); });
    });
    chosen = future.get();
  }
  if (!chosen || chosen->empty()) return "";
  return openPath(*chosen, announce);
}

std::string Api::recent_files() {
  std::vector<std::string> files;
  if (auto config = get_config()) {
    std::lock_guard lock(docMutex_);
    bool changed = false;
    files = existingRecentFiles(*config, &changed);
    if (changed) {
      try {
        config->store();
      } catch (const std::exception& e) {
        // The list is still right for this run; the settings are written again with the next open.
        std::fprintf(stderr, "tqv-viewer: %s\n", e.what());
      }
    }
  }
  // A path need not be valid UTF-8; with the replace handler its bad bytes become U+FFFD, where
  // the default handler would throw.
  return nlohmann::json(files).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Api::open_recent_file(const std::string& path) {
  auto config = get_config();
  {
    std::lock_guard lock(docMutex_);
    // Without settings the list is empty, so every path is refused below.
    const std::vector<std::string> listed = config ? recentFiles(*config) : std::vector<std::string>{};
    // Only what the shell itself remembered is opened this way: the page cannot name other paths.
    if (std::find(listed.begin(), listed.end(), path) == listed.end())
      throw std::invalid_argument("not a recently opened file: " + path);
    std::error_code ec;
    // With the error code, a failed query returns false instead of throwing, so it counts as a
    // missing file.
    if (!fs::is_regular_file(path, ec)) {
      // config cannot be null here, since the path was found in its list.
      forgetRecentFile(*config, path);
      try {
        config->store();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tqv-viewer: %s\n", e.what());
      }
      const std::string message = "Error: " + path + ": the file no longer exists";
      std::fprintf(stderr, "tqv-viewer: %s\n", message.c_str());
      runOnUiThread([&] {
        if (main_) main_->alert(message);
      });
      return "";
    }
  }
  // Called after the block has released docMutex_, which openPath locks again.
  return openPath(path, false);
}

std::string Api::openAndAnnounce(const std::string& path) { return openPath(path, true); }

std::string Api::openPath(const std::string& path, bool announce) {
  const std::string id = documentId(path);
  std::lock_guard lock(docMutex_);
  try {
    _update_opened_file(path);
    if (auto config = get_config()) {
      std::error_code ec;
      // With /home/u as the working directory, "a/../b.tqv" is remembered as "/home/u/b.tqv" and
      // its folder as "/home/u". The normalising is purely textual and does not resolve symbolic
      // links.
      fs::path abs = fs::absolute(path, ec);
      const fs::path full = ec ? fs::path(path) : abs.lexically_normal();
      // A folder whose name has no one-line form (a line break, blanks at its ends) is not
      // remembered; the file opens all the same.
      const std::string folder = escapePercent(full.parent_path().string());
      if (Config::storable(folder)) config->set("global", "initial_folder", folder);
      rememberRecentFile(*config, full.string());
      config->store();
    }
    if (announce) {
      runOnUiThread([&] {
        // If the first load has not finished, nothing is sent here; the load-finished handler
        // announces announcedDoc_ instead.
        if (main_ && mainLoaded_) main_->runScript(documentEventScript(id));
      });
    }
  } catch (const std::exception& e) {
    const std::string message = std::string("Error: ") + e.what();
    std::fprintf(stderr, "tqv-viewer: %s: %s\n", path.c_str(), e.what());
    runOnUiThread([&] {
      if (main_) main_->alert(message);
    });
    try {
      // Falls back to the no-document state, which also clears the title and announcedDoc_, so
      // later loads do not announce the failed file.
      _update_opened_file(std::nullopt);
    } catch (const std::exception& e2) {
      std::fprintf(stderr, "tqv-viewer: %s\n", e2.what());
    }
  }
  return id;
}

void Api::_update_opened_file(const std::optional<std::string>& path) {
  // Cleared first, so that if set_file_model throws, openFile_ does not go on naming the previous
  // file.
  openFile_.reset();
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  openFile_ = path;
  const std::string title = titleFor(path);
  const std::optional<std::string> doc = path ? std::optional<std::string>(documentId(*path)) : std::nullopt;
  // Capturing locals by reference is sound because runOnUiThread waits for the lambda.
  // announcedDoc_ is set here because it belongs to the UI thread.
  runOnUiThread([&] {
    announcedDoc_ = doc;
    if (main_) main_->setTitle(title);
  });
}

void Api::update_title_bar() {
  // The title names what is open: a page that found no document while a file named on the
  // command line was being opened must not take the file's name off the title.
  std::lock_guard lock(docMutex_);
  const std::string title = titleFor(openFile_);
  runOnUiThread([&] {
    if (main_) main_->setTitle(title);
  });
}

// Runs on the UI thread. An open window is reused: it loads the address again and comes to the
// front, keeping its size and title.
void Api::showPageWindow(std::shared_ptr<Window>& slot, const std::string& title, const std::string& path, int width,
                         int height) {
  const std::string url = pageUrl(path);
  if (slot) {
    slot->load(url);
    slot->setKeepAbove(true);
    slot->present();
    return;
  }
  WindowOptions o;
  o.title = title;
  o.url = url;
  o.width = width;
  o.height = height;
  slot = Window::create(o);
  // The reference names the member help_ or info_, not a local. Emptying it makes the next request
  // create a new window.
  slot->onClosed([&slot] { slot.reset(); });
}

void Api::show_help() {
  runOnUiThread([this] { showPageWindow(help_, "Help", "/res/help.html", 550, 860); });
}

void Api::show_image_info() {
  runOnUiThread([this] { showPageWindow(info_, "Image info", "/res/kel_express/OrvImageInfoView.html", 620, 860); });
}

}  // namespace tqvapp
