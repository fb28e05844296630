// The settings store against real files in a scratch HOME.
#include "app/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using tqvapp::Config;

namespace {

// The name is both the argument to Config and a folder name in iniPath(), so its space has to
// survive into the path.
const char* kApp = "TQV Viewer";

// Reads in binary so that line ends are compared byte for byte. A missing file gives an empty
// string, the same as an empty file.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first and replaces a file that is already there. The unnamed stream is
// destroyed at the end of its statement, so the text is in the file before the caller goes on.
void writeAll(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Points HOME at a fresh folder for each test and puts it back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tqvapp-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned. Without a HOME the
    // optional stays empty.
    if (old) oldHome_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Builds the expected path independently of Config, so a change of the store's location shows up
  // as a failure.
  fs::path iniPath() const { return home_ / ".config" / "Tessivane" / kApp / "settings.ini"; }

  fs::path home_;
  std::optional<std::string> oldHome_;
};

TEST_F(ConfigTest, FirstStartCreatesTheFolderButNoFileUntilStored) {
  Config c(kApp);
  EXPECT_EQ(c.ini_filename(), iniPath().string());
  EXPECT_TRUE(fs::is_directory(iniPath().parent_path()));
  EXPECT_FALSE(fs::exists(iniPath()));
  EXPECT_EQ(c.get("global", "initial_folder", "fallback"), "fallback");
  EXPECT_EQ(c.get("global", "initial_folder"), std::nullopt);
  c.store();
  // The global section is written even though nothing was set; the blank line closes the section.
  EXPECT_EQ(readAll(iniPath()), "[global]\n\n");
}

TEST_F(ConfigTest, PercentSignsAreStoredDoubledAndReadBackSingle) {
  const std::string folder = "/data/50%done";
  {
    Config c(kApp);
    // set() takes text that is already escaped and get() undoes the escaping: 50%done is stored as
    // 50%%done and read as 50%done. The first Config is gone before the second is made, so the
    // value must come from the file.
    c.set("global", "initial_folder", tqvapp::escapePercent(folder));
    c.store();
  }
  EXPECT_EQ(readAll(iniPath()), "[global]\ninitial_folder = /data/50%%done\n\n");
  Config again(kApp);
  EXPECT_EQ(again.get("global", "initial_folder"), folder);
  EXPECT_EQ(again.get("global", "INITIAL_Folder"), folder);  // keys compare without case
}

TEST_F(ConfigTest, HandEditedFileKeepsItsSectionsAndKeysButNotItsComments) {
  writeAll(iniPath(),
           "; written by hand\n"
           "[window]\n"
           "  Width =  1280  \n"
           "# a comment\n"
           "height: 800\n"
           "\n"
           "[global]\n"
           "initial_folder = /srv/a\n");
  Config c(kApp);
  // "  Width =  1280  " is found under the lower-case key with the blanks around the value
  // trimmed.
  EXPECT_EQ(c.get("window", "width"), "1280");
  c.set("global", "initial_folder", "/srv/b");
  c.store();
  // Sections keep the order of the file, window before global, while "height: 800" is rewritten
  // with an equals sign and the comment lines are dropped.
  EXPECT_EQ(readAll(iniPath()),
            "[window]\nwidth = 1280\nheight = 800\n\n"
            "[global]\ninitial_folder = /srv/b\n\n");
}

// One bad file and a fragment of the error it must cause. The name becomes part of the test's
// name, so it may hold no blanks or punctuation.
struct MalformedCase {
  const char* name;
  const char* text;
  const char* message;  // part of the error text
};

class MalformedSettings : public ConfigTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedSettings, AreRefusedWithTheLineNamed) {
  writeAll(iniPath(), GetParam().text);
  try {
    Config c(kApp);
    // Reached when the constructor accepts the text: parsing errors are expected at construction,
    // not at the first get().
    FAIL() << "loaded a malformed file";
  } catch (const tqvapp::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(iniPath().string()), std::string::npos) << e.what();
  }
}

// Line numbers count from 1: in RepeatedSection the second [global] is the fourth line.
// RepeatedKey shows that A and a are one key once case is folded.
INSTANTIATE_TEST_SUITE_P(
    Forms, MalformedSettings,
    ::testing::Values(MalformedCase{"KeyBeforeAnySection", "initial_folder = /x\n[global]\n",
                                    "line 1: key \"initial_folder\" before any section"},
                      MalformedCase{"RepeatedSection", "[global]\na = 1\n[other]\n[global]\nb = 2\n",
                                    "line 4: section \"global\" given twice"},
                      MalformedCase{"RepeatedKey", "[global]\nA = 1\na = 2\n", "line 3: key \"a\" given twice"},
                      MalformedCase{"LineWithoutValue", "[global]\njust text\n", "line 2:"},
                      MalformedCase{"UnclosedHeader", "[global\n", "line 1:"},
                      MalformedCase{"EmptySectionName", "[ ]\n", "line 1:"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ConfigTest, LonePercentFailsTheRead) {
  writeAll(iniPath(), "[global]\ninitial_folder = /data/50%done\n");
  // Construction stands outside EXPECT_THROW because loading must succeed; the lone percent sign
  // is an error when the value is read.
  Config c(kApp);
  EXPECT_THROW(c.get("global", "initial_folder"), tqvapp::ConfigError);
}

TEST_F(ConfigTest, FolderThatCannotBeCreatedFailsConstruction) {
  // A file where the folder should be: refused whoever runs the test (root included).
  writeAll(home_ / ".config" / "Tessivane", "not a folder");
  try {
    Config c(kApp);
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    // The message reads like a command-line tool's, not like the standard library's.
    EXPECT_EQ(std::string(e.what()),
              "cannot create the settings folder: " + iniPath().parent_path().string() + ": Not a directory");
  }
}

TEST_F(ConfigTest, FileThatCannotBeWrittenFailsStoreAndKeepsTheOldFile) {
  writeAll(iniPath(), "[global]\ninitial_folder = /old\n");
  // Loaded while the folder is still intact, so the later failure can come from store() alone.
  Config c(kApp);
  c.set("global", "initial_folder", "/new");
  // The folder replaced by a file: neither the temporary file nor the rename can succeed.
  const fs::path folder = iniPath().parent_path();
  fs::rename(folder, home_ / "moved");
  writeAll(home_ / "blocker", "x");
  fs::rename(home_ / "blocker", folder);
  try {
    c.store();
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    // The message names the folder rather than settings.ini, and the last two checks show that
    // neither the blocking file nor the moved settings were touched.
    EXPECT_EQ(std::string(e.what()), "cannot write settings: " + folder.string() + ": Not a directory");
  }
  EXPECT_EQ(readAll(folder), "x");
  EXPECT_EQ(readAll(home_ / "moved" / "settings.ini"), "[global]\ninitial_folder = /old\n");
}

TEST_F(ConfigTest, StoreReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  Config c(kApp);
  c.set("global", "initial_folder", "/a");
  c.set("extra", "key", "v");
  c.store();
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(iniPath().parent_path())) {
    (void)e;
    // Counts whatever store() left in the folder, so a forgotten temporary file would make it 2.
    ++files;
  }
  EXPECT_EQ(files, 1u);
  // A new Config reads the file back; the sections come in the order in which they were first set.
  EXPECT_EQ(Config(kApp).toText(), "[global]\ninitial_folder = /a\n\n[extra]\nkey = v\n\n");
}

TEST_F(ConfigTest, ValuesThatCannotBeOneLineAreRefused) {
  Config c(kApp);
  // A line break would let a value start a section of its own, and blanks at either end would be
  // lost to the trimming on load.
  for (const char* v : {"/a\n[evil]", "/data/ends with a blank ", " /starts", "/a\rb"}) {
    EXPECT_FALSE(Config::storable(v)) << v;
    EXPECT_THROW(c.set("global", "initial_folder", v), std::exception) << v;
  }
  EXPECT_TRUE(Config::storable("/data/50%%done/in between"));
  EXPECT_THROW(c.set("global", "initial_folder", "/a\n[evil]"), std::exception);
  // With an equals sign in the key, the stored line could not be split back into the same key and
  // value.
  EXPECT_THROW(c.set("global", "a=b", "x"), std::exception);
  EXPECT_EQ(c.get("global", "initial_folder"), std::nullopt);
}

TEST_F(ConfigTest, AHomeThatIsUnsetEmptyOrRelativeIsRefusedAndNothingIsWritten) {
  const fs::path cwd = fs::current_path();
  // A relative HOME would resolve against the working folder, so the test moves into the empty
  // scratch folder, where a stray folder would be seen by the last check.
  fs::current_path(home_);
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "."}) {
    SCOPED_TRACE(home ? home : "(unset)");
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    try {
      Config c(kApp);
      ADD_FAILURE() << "a store in " << c.ini_filename();
    } catch (const tqvapp::ConfigError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("HOME is not an absolute path"));
    }
  }
  // Moves out again before TearDown deletes the scratch folder.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(home_)) << "nothing made where the process runs";
}

TEST_F(ConfigTest, ProcessWideStoreFollowsInitConfig) {
  tqvapp::init_config(std::string(kApp));
  ASSERT_NE(tqvapp::get_config(), nullptr);
  EXPECT_EQ(tqvapp::get_config()->app_name(), kApp);
  // An empty optional removes the process-wide store, which also leaves none behind for later
  // tests.
  tqvapp::init_config(std::nullopt);
  EXPECT_EQ(tqvapp::get_config(), nullptr);
}

}  // namespace
