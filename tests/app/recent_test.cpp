// The recent-files list in the settings store, against real files in a scratch HOME.
#include "app/recent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tqvapp::Config;

namespace {

const char* kApp = "TQV Viewer";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a HOME of its own, so a list stored by one is not read by another. The old value
// is copied before setenv can invalidate it.
class RecentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqvapp-recent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    if (const char* old = getenv("HOME")) oldHome_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path iniPath() const { return home_ / ".config" / "Tessivane" / kApp / "settings.ini"; }
  /// An existing file under the scratch HOME.
  std::string file(const std::string& rel) const {
    writeAll(home_ / rel, "x");
    return (home_ / rel).string();
  }

  fs::path home_;
  std::optional<std::string> oldHome_;
};

TEST_F(RecentFilesTest, NewestFirstRepeatsMoveUpAndTheListKeepsTen) {
  Config c(kApp);
  c.set("global", "initial_folder", "/srv");
  for (int i = 1; i <= 12; ++i) tqvapp::rememberRecentFile(c, "/data/f" + std::to_string(i) + ".tqv");
  // Of the twelve paths, f1 and f2 have already dropped off the end. f5 stands eighth and moves to
  // the front, so the length stays ten and nothing else is lost.
  tqvapp::rememberRecentFile(c, "/data/f5.tqv");
  std::vector<std::string> want = {"/data/f5.tqv", "/data/f12.tqv", "/data/f11.tqv", "/data/f10.tqv", "/data/f9.tqv",
                                   "/data/f8.tqv", "/data/f7.tqv",  "/data/f6.tqv",  "/data/f4.tqv",  "/data/f3.tqv"};
  EXPECT_EQ(tqvapp::recentFiles(c), want);
  c.store();
  Config again(kApp);
  EXPECT_EQ(tqvapp::recentFiles(again), want);
  EXPECT_EQ(again.get("global", "initial_folder"), "/srv");  // the other section is untouched
}

TEST_F(RecentFilesTest, PathsAreStoredInTheirOwnSectionWithPercentDoubled) {
  Config c(kApp);
  tqvapp::rememberRecentFile(c, "/data/a.tqv");
  tqvapp::rememberRecentFile(c, "/data/50%done/b.tqv");
  tqvapp::rememberRecentFile(c, "/data/line\nbreak.tqv");  // no one-line form: not remembered
  c.store();
  // Numbering starts at 1 with the newest path, so the file added second becomes file1.
  EXPECT_EQ(readAll(iniPath()),
            "[global]\n\n"
            "[recent_files]\nfile1 = /data/50%%done/b.tqv\nfile2 = /data/a.tqv\n\n");
  EXPECT_EQ(tqvapp::recentFiles(Config(kApp)), (std::vector<std::string>{"/data/50%done/b.tqv", "/data/a.tqv"}));
}

TEST_F(RecentFilesTest, MissingFilesAreDroppedWhenListed) {
  const std::string a = file("a.tqv"), b = file("50%done/b.tqv"), gone = (home_ / "gone.tqv").string();
  file("folder.tqv/inner");  // a folder named like a file is no file
  Config c(kApp);
  // Remembering does not look at the disk, so all four paths enter the list: b, the folder, the
  // missing file, a.
  for (const auto& p : {a, gone, (home_ / "folder.tqv").string(), b}) tqvapp::rememberRecentFile(c, p);
  bool changed = false;
  EXPECT_EQ(tqvapp::existingRecentFiles(c, &changed), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(tqvapp::recentFiles(c), (std::vector<std::string>{b, a}));
  // The list shrank from four entries to two, and the keys left over beyond file2 must go as well.
  EXPECT_EQ(c.get("recent_files", "file3"), std::nullopt);
  // The flag is still true from the first call, so a false here shows that the function also
  // clears it.
  tqvapp::existingRecentFiles(c, &changed);
  EXPECT_FALSE(changed);  // nothing more to drop: nothing to write
  // The result tells whether the path was in the list, hence false the second time.
  EXPECT_TRUE(tqvapp::forgetRecentFile(c, b));
  EXPECT_FALSE(tqvapp::forgetRecentFile(c, b));
  EXPECT_EQ(tqvapp::recentFiles(c), (std::vector<std::string>{a}));
}

TEST_F(RecentFilesTest, HandEditedListKeepsTheEntriesItCanRead) {
  const std::string a = file("a.tqv"), b = file("b.tqv");
  // The numbers have gaps and are out of order: file2 and file7 count, in that order. The lone
  // percent sign, the empty value and the key "note" are skipped without an error, and file9
  // repeats file2.
  writeAll(iniPath(), "[global]\n[recent_files]\nfile7 = " + b + "\nnote = hello\nfile2 = " + a +
                          "\nfile3 = /data/lone%sign.tqv\nfile4 =\nfile9 = " + a + "\n");
  Config c(kApp);
  EXPECT_EQ(tqvapp::recentFiles(c), (std::vector<std::string>{a, b}));  // by number; a repeat counts once
  bool changed = false;
  EXPECT_EQ(tqvapp::existingRecentFiles(c, &changed), (std::vector<std::string>{a, b}));
  // Both files exist, so the change reported here is the tidying of the entries, not a missing
  // file.
  EXPECT_TRUE(changed);  // settled into file1 … fileN
  c.store();
  // The rewritten section holds just the list, so the "note" line is gone too.
  EXPECT_EQ(readAll(iniPath()), "[global]\n\n[recent_files]\nfile1 = " + a + "\nfile2 = " + b + "\n\n");
}

}  // namespace
