#include "app/shell.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "app/config.h"
#include "server/models/document.h"

namespace tqvapp {

namespace fs = std::filesystem;

std::string documentId(const std::string& path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(path.data(), path.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

std::string titleFor(const std::optional<std::string>& path) {
  return path ? std::string(kAppName) + " - " + *path : std::string(kAppName);
}

std::string documentEventScript(const std::string& docId) {
  return "window.dispatchEvent(new CustomEvent(\"tqv:document\", {detail: {docId: " + scriptStringLiteral(docId) +
         "}}));";
}

}  // namespace

void Api::createMainWindow() {
  WindowOptions o;
  o.title = kAppName;
  o.url = base_ + "/res/index.html";
  o.width = 1280;
  o.height = 800;
  o.main = true;
  o.bridge = [this](const std::string& op, std::shared_ptr<BridgeReply> reply) { dispatch(op, std::move(reply)); };
  main_ = Window::create(o);
  main_->onClosed([] { quitLoop(); });
  main_->onLoadFinished([this] {
    mainLoaded_ = true;
    // A document opened before the page listened (a file named on the command line) is
    // announced again after each load.
    if (announcedDoc_ && main_) main_->runScript(documentEventScript(*announcedDoc_));
  });
  main_->onFileDropped(
      [this](const std::string& path) { std::thread([this, path] { openAndAnnounce(path); }).detach(); });
}

void Api::dispatch(const std::string& op, std::shared_ptr<BridgeReply> reply) {
  std::thread([this, op, reply] {
    try {
      if (op == "open_image_file") {
        reply->returnText(open_image_file());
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
  std::lock_guard lock(docMutex_);
  try {
    _update_opened_file(std::nullopt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqv-viewer: %s\n", e.what());
  }
}

std::string Api::open_image_file() {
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
    auto result = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = result->get_future();
    runOnUiThread([&] {
      if (!main_) {
        result->set_value(std::nullopt);
        return;
      }
      chooseOpenFile(*main_, "Open", {{"TQV Image Files (*.tqv)", {"*.tqv"}}, {"All files (*.*)", {"*"}}}, start,
                     [result](std::optional<std::string> path) { result->set_value(std::move(path)); });
    });
    chosen = future.get();
  }
  if (!chosen || chosen->empty()) return "";
  return openPath(*chosen, false);
}

std::string Api::openAndAnnounce(const std::string& path) { return openPath(path, true); }

std::string Api::openPath(const std::string& path, bool announce) {
  const std::string id = documentId(path);
  std::lock_guard lock(docMutex_);
  try {
    _update_opened_file(path);
    if (auto config = get_config()) {
      std::error_code ec;
      fs::path abs = fs::absolute(path, ec);
      config->set("global", "initial_folder", escapePercent((ec ? fs::path(path) : abs).parent_path().string()));
      config->store();
    }
    if (announce) {
      runOnUiThread([&] {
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
      _update_opened_file(std::nullopt);
    } catch (const std::exception& e2) {
      std::fprintf(stderr, "tqv-viewer: %s\n", e2.what());
    }
  }
  return id;
}

void Api::_update_opened_file(const std::optional<std::string>& path) {
  openFile_.reset();
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  openFile_ = path;
  const std::string title = titleFor(path);
  const std::optional<std::string> doc = path ? std::optional<std::string>(documentId(*path)) : std::nullopt;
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

void Api::showPageWindow(std::shared_ptr<Window>& slot, const std::string& title, const std::string& path, int width,
                         int height) {
  const std::string url = base_ + path;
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
  slot->onClosed([&slot] { slot.reset(); });
}

void Api::show_help() {
  runOnUiThread([this] { showPageWindow(help_, "Help", "/res/help.html", 550, 860); });
}

void Api::show_image_info() {
  runOnUiThread([this] { showPageWindow(info_, "Image info", "/res/kel_express/OrvImageInfoView.html", 620, 860); });
}

}  // namespace tqvapp
