// Start-up without a display: the single-instance rule, the default settings,
// the CRL-address migration and the cabinet export, with scripted answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/default_settings.h"
#include "app/proxy_settings.h"
#include "app/registry_settings.h"
#include "app/viewer_app.h"
#include "cryptolib/status.h"
#include "platform/open_with.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/temp_files.h"
#include "platform/testing/test_support.h"

namespace vel::app {
namespace {

namespace fs = std::filesystem;
using platform::RegHive;

constexpr const char* kUser = "Software\\Marvot-TI\\VELDOC";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELDOC_REGISTRY_DIR", registry_.path().c_str(), 1);
    // Start-up clears abandoned working folders of the temporary folder: the
    // test's own, never the machine's.
    if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
    setenv("TMPDIR", temp_.path().c_str(), 1);
    // Passable, as the machine's is, for a program a test runs as another user.
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    services_.prompt = &prompt_;
    services_.snapshot = [this] { return processes_; };
    services_.main_window = [this](const std::string& doc, const CMessageTable&) {
      opened_.push_back(doc);
      return true;
    };
    services_.own_executable = "/opt/vellorum/DezazudIvirar";
  }

  std::string UserString(const char* name) {
    platform::RegKey key;
    platform::RegValue v;
    if (platform::RegOpenKey(RegHive::kCurrentUser, kUser, platform::kRegRead, key) != 0 ||
        platform::RegQueryValue(key, name, v) != 0)
      return "<missing>";
    return std::string(v.data.begin(), v.data.end());
  }
  std::optional<uint32_t> UserDword(const char* name) {
    platform::RegKey key;
    platform::RegValue v;
    if (platform::RegOpenKey(RegHive::kCurrentUser, kUser, platform::kRegRead, key) != 0 ||
        platform::RegQueryValue(key, name, v) != 0 || v.data.size() != 4)
      return std::nullopt;
    return v.data[0] | v.data[1] << 8 | v.data[2] << 16 | uint32_t(v.data[3]) << 24;
  }
  void SetUser(const char* name, const std::string& text) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(RegHive::kCurrentUser, kUser, key), 0u);
    ASSERT_EQ(platform::RegSetString(key, name, text), 0u);
  }
  void SetUserDword(const char* name, uint32_t v) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(RegHive::kCurrentUser, kUser, key), 0u);
    ASSERT_EQ(platform::RegSetDword(key, name, v), 0u);
  }
  // Runs start-up with a marker newer than any installation, so the user's
  // settings written by the test survive.
  // The exit status start-up leaves.
  int Start(const std::vector<std::string>& args) {
    CViewerApp app;
    EXPECT_FALSE(app.InitInstance(args, services_));
    return app.exit_status();
  }

  void TearDown() override {
    if (saved_tmp_)
      setenv("TMPDIR", saved_tmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  test::TempDir registry_;
  test::TempDir temp_;
  std::optional<std::string> saved_tmp_;
  ScriptedPrompt prompt_;
  StartupServices services_;
  std::optional<std::vector<platform::ProcessEntry>> processes_ = std::vector<platform::ProcessEntry>{};
  std::vector<std::string> opened_;
};

TEST_F(StartupTest, SingleInstanceRule) {
  processes_ = std::vector<platform::ProcessEntry>{{10, "DezazudIvirar", {}, {}}, {11, "bash", {}, {}}};
  Start({"/tmp/a.kdoc"});
  EXPECT_EQ(opened_, std::vector<std::string>{"/tmp/a.kdoc"});  // only this copy

  processes_->push_back({12, "dezazudivirar.exe", {}, {}});
  Start({"/tmp/a.kdoc"});
  ASSERT_EQ(prompt_.shown().size(), 1u);
  EXPECT_EQ(prompt_.shown()[0].id, 414);
  EXPECT_EQ(prompt_.shown()[0].caption, "Vellorum Sign");
  EXPECT_EQ(prompt_.shown()[0].style, MB_ICONHAND | MB_SYSTEMMODAL);
  EXPECT_EQ(opened_.size(), 1u);

  Start({"/nc", "/tmp/b.kdoc"});  // skips the rule
  EXPECT_EQ(opened_.back(), "/tmp/b.kdoc");

  processes_ = std::nullopt;  // no snapshot: nobody else is seen
  Start({"/tmp/c.kdoc"});
  EXPECT_EQ(opened_.back(), "/tmp/c.kdoc");
}

// Two users each start their own copy: only this user's copies count, and
// only those in this login session where the kernel keeps sessions.
TEST_F(StartupTest, AnotherUsersCopyDoesNotStopThisOne) {
  const uint32_t me = ::getuid();
  processes_ = std::vector<platform::ProcessEntry>{{10, "DezazudIvirar", me, std::nullopt},
                                                   {11, "DezazudIvirar", me + 1, std::nullopt}};
  Start({"/tmp/a.kdoc"});
  EXPECT_EQ(opened_, std::vector<std::string>{"/tmp/a.kdoc"});
  EXPECT_TRUE(prompt_.shown().empty());
  processes_->push_back({12, "DezazudIvirar", me, std::nullopt});
  Start({"/tmp/a.kdoc"});
  ASSERT_EQ(prompt_.shown().size(), 1u);
  EXPECT_EQ(prompt_.shown()[0].id, 414);

  // This process as the snapshot sees it.
  platform::ProcessEntry self;
  for (const auto& p : platform::SnapshotProcesses().value_or(std::vector<platform::ProcessEntry>{}))
    if (p.pid == ::getpid()) self = p;
  EXPECT_EQ(self.uid, me);
  EXPECT_TRUE(platform::SameUserAndSession(self));
  if (self.login_session) {
    platform::ProcessEntry other = self;
    other.login_session = *self.login_session + 1;
    EXPECT_FALSE(platform::SameUserAndSession(other));
  }
}

// The same with real processes, when the test may run one as another user.
TEST_F(StartupTest, ARealCopyOfAnotherUserIsNotCounted) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a copy as another user (the faked list is tested above)";
  test::TempDir bin;
  fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path copy = bin / "DezazudIvirar";
  fs::copy_file("/bin/sleep", copy);
  auto start_as = [&](uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
      ::execl(copy.c_str(), "DezazudIvirar", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  std::vector<pid_t> started;
  // Counts among the copies started here (other tests may run the program
  // meanwhile), once the snapshot shows the last one as started (after exec).
  auto count_until = [&](pid_t pid, uint32_t uid) {
    for (int i = 0; i < 500; ++i) {
      std::vector<platform::ProcessEntry> ours;
      bool seen = false;
      for (const auto& p : platform::SnapshotProcesses().value_or(std::vector<platform::ProcessEntry>{})) {
        if (std::find(started.begin(), started.end(), p.pid) == started.end()) continue;
        ours.push_back(p);
        seen = seen || (p.pid == pid && p.exe_name == "DezazudIvirar" && p.uid == uid);
      }
      if (seen) return CViewerApp::CountRunningCopies(ours);
      ::usleep(10000);
    }
    return -1;
  };
  auto stop = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  const pid_t other = start_as(65534);
  ASSERT_GT(other, 0);
  started.push_back(other);
  EXPECT_EQ(count_until(other, 65534), 0);
  const pid_t mine = start_as(0);
  ASSERT_GT(mine, 0);
  started.push_back(mine);
  EXPECT_EQ(count_until(mine, 0), 1);
  stop(mine);
  stop(other);
}

// Copies started at the same moment, each seeing all of them by name: exactly
// one runs, the others show that one runs. Each stays until all have decided,
// as a copy showing its message does.
TEST_F(StartupTest, OfCopiesStartedTogetherExactlyOneRuns) {
  constexpr int kCopies = 6;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int go[2], results[2], release[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> copies;
    for (int i = 0; i < kCopies; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::alarm(60);
        char c;
        ::close(go[1]);
        ::close(release[1]);
        if (::read(go[0], &c, 1) != 1) ::_exit(2);
        // Every copy, under the program's name.
        std::vector<platform::ProcessEntry> all;
        std::istringstream ids(test::ReadFileText(temp_ / "copies"));
        for (int other = 0; ids >> other;) all.push_back({other, "DezazudIvirar", {}, {}});
        services_.snapshot = [&all] { return all; };
        CViewerApp app;
        app.InitInstance({}, services_);
        const char result = opened_.size() == 1 ? 'r' : prompt_.shown().size() == 1 ? 'x' : '?';
        if (::write(results[1], &result, 1) != 1) ::_exit(2);
        if (::read(release[0], &c, 1) < 0) ::_exit(2);  // ends with the others
        ::_exit(0);
      }
      copies.push_back(pid);
    }
    std::string ids;
    for (pid_t pid : copies) ids += std::to_string(pid) + "\n";
    test::WriteFileText(temp_ / "copies", ids);
    const std::string start(kCopies, 'g');  // all at once
    ASSERT_EQ(::write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    std::string decided;
    char c;
    while (decided.size() < kCopies && ::read(results[0], &c, 1) == 1) decided += c;
    ::close(release[1]);
    for (pid_t pid : copies) ::waitpid(pid, nullptr, 0);
    for (int fd : {go[0], go[1], results[0], results[1], release[0]}) ::close(fd);
    EXPECT_EQ(std::count(decided.begin(), decided.end(), 'r'), 1) << decided;
    EXPECT_EQ(std::count(decided.begin(), decided.end(), 'x'), kCopies - 1) << decided;
  }
}

// A copy that ran and now closes (its window gone, its process not yet
// ended) keeps nobody out: the copy started meanwhile runs.
TEST_F(StartupTest, ACopyThatIsClosingKeepsNobodyOut) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t closing = ::fork();
  ASSERT_GE(closing, 0);
  if (closing == 0) {
    ::alarm(60);
    ::close(release[1]);
    {
      CViewerApp app;
      app.InitInstance({}, services_);
    }
    char c = opened_.size() == 1 ? 'r' : 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    if (::read(release[0], &c, 1) < 0) ::_exit(2);  // still closing until told
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ran = 0;
  ASSERT_EQ(::read(ready[0], &ran, 1), 1);
  EXPECT_EQ(ran, 'r');
  platform::ProcessEntry old_copy;
  old_copy.pid = closing;
  old_copy.exe_name = "DezazudIvirar";
  old_copy.seconds_running = 60;  // long past its start
  platform::ProcessEntry self = old_copy;
  self.pid = ::getpid();
  processes_ = std::vector<platform::ProcessEntry>{old_copy, self};
  Start({"/tmp/a.kdoc"});
  ::close(release[1]);
  ::close(ready[0]);
  ::waitpid(closing, nullptr, 0);
  EXPECT_EQ(opened_, std::vector<std::string>{"/tmp/a.kdoc"});
  EXPECT_TRUE(prompt_.shown().empty());
}

// A copy that ended and was never collected by its parent runs no more: it
// is not seen, so it does not count.
TEST_F(StartupTest, ADefunctCopyDoesNotCount) {
  test::TempDir bin;
  const fs::path copy = bin / "DezazudIvirar";
  fs::copy_file("/bin/true", copy);
  const pid_t defunct = ::fork();
  ASSERT_GE(defunct, 0);
  if (defunct == 0) {
    ::execl(copy.c_str(), "DezazudIvirar", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, defunct, &info, WEXITED | WNOWAIT), 0);  // ended, not collected
  std::vector<platform::ProcessEntry> ours;
  for (const auto& p : platform::SnapshotProcesses().value_or(std::vector<platform::ProcessEntry>{}))
    if (p.pid == defunct || p.pid == ::getpid()) ours.push_back(p);
  EXPECT_EQ(CViewerApp::CountRunningCopies(ours), 0);
  EXPECT_EQ(ours.size(), 1u);  // this process alone
  ::waitpid(defunct, nullptr, 0);
}

// A settings file naming one key thousands of levels deep (a few kilobytes):
// start-up still finishes, writes its defaults and keeps the damaged file
// aside. It runs in a child, so that a stall ends as a failure.
TEST_F(StartupTest, AFileOfDeeplyNestedKeysDoesNotStallStartUp) {
  for (int depth : {2000, 30000}) {
    SCOPED_TRACE(depth);
    for (const auto& e : fs::directory_iterator(registry_.path())) fs::remove(e.path());
    std::string text = "VELDOC-REGISTRY 1\n[HKEY_CURRENT_USER";
    for (int i = 0; i < depth; ++i) text += "\\a";
    text += "]\n";
    test::WriteFileText(registry_ / "hkcu.reg", text);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);  // far beyond what start-up needs; only a stall meets it
      Start({"/tmp/a.kdoc"});
      ::_exit(opened_.size() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(UserString("TSAHOST"), kDefaultTsaHost);
    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(registry_.path()))
      copies += e.path().filename().string().starts_with("hkcu.reg.damaged-");
    EXPECT_EQ(copies, 1u);
  }
}

// A settings file whose time-stamp server address is 50 MB long: start-up
// drops the value as damage, writes the default in its place and keeps the
// file aside; what it writes is small again.
TEST_F(StartupTest, A50MegabyteSettingIsDamageAndTheFileIsKeptAside) {
  Start({});
  const fs::path file = registry_ / "hkcu.reg";
  std::string text = test::ReadFileText(file);
  const std::string line = "\"TSAHOST\"=\"" + std::string(kDefaultTsaHost) + "\"";
  const size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, line.size(), "\"TSAHOST\"=\"" + std::string(50 << 20, 'a') + "\"");
  test::WriteFileText(file, text);

  Start({"/tmp/a.kdoc"});
  EXPECT_EQ(opened_.back(), "/tmp/a.kdoc");
  EXPECT_EQ(UserString("TSAHOST"), kDefaultTsaHost);
  EXPECT_LT(fs::file_size(file), 1u << 20);
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(registry_.path()))
    if (e.path().filename().string().starts_with("hkcu.reg.damaged-")) kept += fs::file_size(e.path()) == text.size();
  EXPECT_EQ(kept, 1u);
}

// A working folder that a killed run left goes at start-up; one that a
// running copy holds, and anything not named and made like ours, stays.
TEST_F(StartupTest, AbandonedWorkingFoldersAreClearedAtStartUp) {
  std::string abandoned = (temp_ / "kdocXXXXXX").string();
  ASSERT_NE(::mkdtemp(abandoned.data()), nullptr);
  test::WriteFileText(fs::path(abandoned) / "00001.emf", "page");
  platform::WorkFolder live("kdoc");
  ASSERT_FALSE(live.path().empty());
  fs::create_directories(temp_ / "kdocAbc");
  fs::create_directories(temp_ / "otherXyz123");
  Start({});
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::is_directory(live.path()));
  EXPECT_TRUE(fs::is_directory(temp_ / "kdocAbc"));
  EXPECT_TRUE(fs::is_directory(temp_ / "otherXyz123"));
}

// A copy made for showing, as a run that has ended since left it.
fs::path CopyOfAnEndedRun(const char* name) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    uint32_t error = 0;
    const std::vector<uint8_t> bytes{'%', 'P', 'D', 'F'};
    const std::string path = platform::WritePrivateCopy("tmpvr_", name, bytes, &error);
    const std::string folder = fs::path(path).parent_path().string();
    ::_exit(::write(report[1], folder.data(), folder.size()) == static_cast<ssize_t>(folder.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string folder;
  char c;
  while (::read(report[0], &c, 1) == 1) folder += c;
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return fs::path(folder);
}

// A process that holds `file` open until it is killed; it has it open once
// this returns.
pid_t HoldOpen(const fs::path& file) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    const char c = fd >= 0 ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y') << file;
  ::close(ready[0]);
  return pid;
}

void EndProcess(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Copies made for showing a signed file's content: the one a run that ended
// left goes at the next start; one that a running copy holds, one a viewer
// still has open, and whatever is not made like ours (a person's own file or
// folder of a similar name) stay.
TEST_F(StartupTest, ContentCopiesOfEndedRunsAreClearedAtStartUp) {
  const std::vector<uint8_t> bytes{'%', 'P', 'D', 'F'};
  auto own_folder = [&](const char* name, std::initializer_list<const char*> files, fs::perms mode) {
    const fs::path folder = temp_ / name;
    fs::create_directories(folder);
    for (const char* f : files) test::WriteFileText(folder / f, "mine");
    fs::permissions(folder, mode);
    return folder;
  };
  constexpr auto kOwnerOnly = fs::perms::owner_all;

  const fs::path ended = CopyOfAnEndedRun("tmpvr_umowa.pdf");
  ASSERT_TRUE(fs::exists(ended / "tmpvr_umowa.pdf"));
  const fs::path viewed = CopyOfAnEndedRun("tmpvr_umowa.pdf");
  ASSERT_TRUE(fs::exists(viewed / "tmpvr_umowa.pdf"));
  // A viewer that keeps the file open.
  const pid_t viewer = HoldOpen(viewed / "tmpvr_umowa.pdf");
  uint32_t error = 0;
  const fs::path held = fs::path(platform::WritePrivateCopy("tmpvr_", "tmpvr_aneks.pdf", bytes, &error)).parent_path();
  ASSERT_EQ(error, 0u);
  const std::vector<fs::path> not_ours{
      own_folder("tmpvr_Ab12Cd", {"tmpvr_notatki.txt", "tmpvr_plan.txt"}, kOwnerOnly),  // two files
      own_folder("tmpvr_Ef34Gh", {"notatki.txt"}, kOwnerOnly),                          // not our name
      own_folder("tmpvr_Ij56Kl", {"tmpvr_notatki.txt"}, kOwnerOnly | fs::perms::group_exec | fs::perms::others_exec),
      own_folder("tmpvr_Mn78Op", {}, kOwnerOnly),  // empty
      own_folder("tmpvr_zapiski", {"tmpvr_notatki.txt"}, kOwnerOnly),  // not a temporary name
  };
  test::WriteFileText(temp_ / "tmpvr_Qr90St", "a file of that name");
  test::WriteFileText(temp_ / "tmpvr_umowa.pdf", "a file of that name");
  struct stat held_file;
  ASSERT_EQ(::stat((viewed / "tmpvr_umowa.pdf").c_str(), &held_file), 0);
  ASSERT_TRUE(platform::ProcessFileUse::Scan().HasOpen(held_file.st_dev, held_file.st_ino));

  Start({});
  EndProcess(viewer);
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(viewed / "tmpvr_umowa.pdf"));
  EXPECT_TRUE(fs::exists(held / "tmpvr_aneks.pdf"));
  for (const fs::path& p : not_ours) EXPECT_TRUE(fs::is_directory(p)) << p;
  EXPECT_TRUE(fs::is_regular_file(temp_ / "tmpvr_Qr90St"));
  EXPECT_TRUE(fs::is_regular_file(temp_ / "tmpvr_umowa.pdf"));

  // Once the viewer has let it go, the next start takes that copy too.
  Start({});
  EXPECT_FALSE(fs::exists(viewed));
  EXPECT_TRUE(fs::exists(held / "tmpvr_aneks.pdf"));
}

// A copy a viewer holds open stays however the temporary folder is spelled:
// with a trailing '/', or through a link to it.
TEST_F(StartupTest, ContentCopiesHeldOpenStayWhateverTheTemporaryFolderIsCalled) {
  const fs::path link = registry_.path() / "temp-link";
  fs::create_directory_symlink(temp_.path(), link);
  for (const std::string& spelled : {temp_.path().string() + "/", link.string(), link.string() + "/"}) {
    setenv("TMPDIR", spelled.c_str(), 1);
    const fs::path viewed = CopyOfAnEndedRun("tmpvr_umowa.pdf");
    const fs::path ended = CopyOfAnEndedRun("tmpvr_umowa.pdf");
    const pid_t viewer = HoldOpen(fs::canonical(viewed) / "tmpvr_umowa.pdf");
    Start({});
    EndProcess(viewer);
    EXPECT_TRUE(fs::exists(viewed / "tmpvr_umowa.pdf")) << spelled;
    EXPECT_FALSE(fs::exists(ended)) << spelled;
    Start({});
    EXPECT_FALSE(fs::exists(viewed)) << spelled;
  }
}

TEST_F(StartupTest, DefaultsAreWrittenOnlyWhereMissing) {
  Start({});
  EXPECT_EQ(opened_, std::vector<std::string>{""});
  EXPECT_EQ(UserString("TSAHOST"), kDefaultTsaHost);
  EXPECT_EQ(UserString("TSAOID"), "1.2.616.1.170238.10.2.1.0");
  EXPECT_EQ(UserDword("TSASIGNREQ"), 1u);
  const std::string crls = UserString("CRLURLS");
  EXPECT_EQ(crls.rfind(std::string(kDefaultCrlUrls[0]) + "\r\n", 0), 0u);
  EXPECT_EQ(std::count(crls.begin(), crls.end(), '\n'), 14);

  SetUser("TSAHOST", "http://tsa.example:318");
  SetUserDword("TSASIGNREQ", 0);
  Start({});
  EXPECT_EQ(UserString("TSAHOST"), "http://tsa.example:318");
  EXPECT_EQ(UserDword("TSASIGNREQ"), 0u);
  EXPECT_TRUE(prompt_.shown().empty());
}

TEST_F(StartupTest, OutdatedCrlAddressIsOffered) {
  Start({});  // lets the first-start reset happen before the test's own values
  SetUser("CRLURLS", "http://A.example/x.crl\r\n" + std::string(kRootCrlFormerHttp));
  prompt_.QueueMessageAnswer(IDCANCEL);
  Start({});
  ASSERT_EQ(prompt_.shown().size(), 1u);
  EXPECT_EQ(prompt_.shown()[0].id, 311);
  EXPECT_EQ(prompt_.shown()[0].style, MB_OKCANCEL | MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
  EXPECT_EQ(UserDword("VEREDOVE2ASKMARK"), 1u);
  EXPECT_EQ(UserString("CRLURLS"), "http://A.example/x.crl\r\n" + std::string(kRootCrlFormerHttp));

  SetUserDword("Veredove2AskMark", 0);  // the same value, spelled otherwise
  prompt_.QueueMessageAnswer(IDOK);
  Start({});
  // The line kept keeps its spelling.
  EXPECT_EQ(UserString("CRLURLS"), "http://A.example/x.crl\r\n" + std::string(kRootCrlCurrent) + "\r\n");
}

TEST_F(StartupTest, CabinetExport) {
  test::TempDir out;
  std::vector<std::pair<std::vector<std::string>, std::string>> made;
  bool create_ok = true;
  services_.create_cabinet = [&](const std::vector<std::string>& files, const std::string& target) {
    made.emplace_back(files, target);
    return create_ok;
  };

  // Cancel ends quietly.
  prompt_.QueueFileAnswer(std::nullopt);
  Start({"/ex", "/home/ala/v1.2/umowa.txt"});
  EXPECT_TRUE(made.empty());
  ASSERT_EQ(prompt_.shown().size(), 1u);
  EXPECT_EQ(prompt_.shown()[0].kind, "save");
  EXPECT_EQ(prompt_.shown()[0].text, "/home/ala/v1.2/umowa");
  EXPECT_TRUE(opened_.empty());

  // An existing target is confirmed; No asks again; another extension gets ".cab".
  const std::string existing = (out / "stary.cab").string();
  test::WriteFileText(existing, "x");
  prompt_.QueueFileAnswer(FileDialogAnswer{existing, false});
  prompt_.QueueMessageAnswer(IDNO);
  prompt_.QueueFileAnswer(FileDialogAnswer{(out / "nowy.zip").string(), true});
  Start({"/ex", "\"/home/ala/umowa.txt\""});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].first, (std::vector<std::string>{"/home/ala/umowa.txt", "/opt/vellorum/DezazudIvirar"}));
  EXPECT_EQ(made[0].second, (out / "nowy.zip.cab").string());
  EXPECT_EQ(prompt_.shown()[2].id, 209);
  EXPECT_NE(prompt_.shown()[2].text.find(existing), std::string::npos);

  // A failed cabinet is reported.
  create_ok = false;
  prompt_.QueueFileAnswer(FileDialogAnswer{(out / "c.cab").string(), false});
  Start({"/ex", "/home/ala/umowa.txt"});
  EXPECT_EQ(prompt_.shown().back().id, 246);
  EXPECT_EQ(prompt_.shown().back().style, MB_ICONHAND | MB_SYSTEMMODAL);
}

// The process ends with a failure status only when the document given could
// not be opened; the library's texts follow the language from the start.
TEST_F(StartupTest, ExitStatusAndTheLibrarysLanguage) {
  struct Case {
    uint32_t lang;
    bool opened;
    int status;
    uint32_t library_language;
    const char* denied;
  };
  for (const Case c : {Case{kLangIdEnglish, false, 1, crypto::kLanguageEnglish, "Access is denied."},
                       Case{kLangIdPolish, true, 0, crypto::kLanguagePolish, "Brak dostępu do pliku lub obiektu."},
                       Case{kLangIdEnglish, true, 0, crypto::kLanguageEnglish, "Access is denied."}}) {
    {
      platform::RegKey key;
      ASSERT_EQ(platform::RegCreateKey(RegHive::kLocalMachine, kMachineKey, key), 0u);
      ASSERT_EQ(platform::RegSetDword(key, kValueLangId, c.lang), 0u);
    }
    services_.main_window = [&](const std::string&, const CMessageTable&) { return c.opened; };
    crypto::LanguageId = c.lang == kLangIdEnglish ? crypto::kLanguagePolish : crypto::kLanguageEnglish;
    CViewerApp app;
    EXPECT_FALSE(app.InitInstance({"/nc", "/tmp/doc.kdoc"}, services_));
    EXPECT_EQ(app.exit_status(), c.status) << c.lang;
    EXPECT_EQ(crypto::LanguageId.load(), c.library_language) << c.lang;
    EXPECT_STREQ(crypto::GetErrorText(5), c.denied);
  }
}

// "/dl" tells its caller whether a document was made: every way the mode
// ends without one ends with status 1 and without the main window, a
// refusal because another copy runs included.
TEST_F(StartupTest, PrinterJobFailureEndsWithoutTheMainWindow) {
  struct Case {
    const char* what;
    bool other_copy;
    bool has_printer_job;
    std::optional<std::string> made;  // what the mode produced
    bool window_opens;
    int status;
    std::vector<std::string> opened;
    int asked;  // how often the mode ran
  };
  const Case cases[] = {
      {"made and opened", false, true, "/tmp/job.kdoc", true, 0, {"/tmp/job.kdoc"}, 1},
      {"failed or cancelled", false, true, std::nullopt, true, 1, {}, 1},
      {"another copy runs", true, true, "/tmp/job.kdoc", true, 1, {}, 0},
      {"no printer-job mode", false, false, std::nullopt, true, 1, {}, 0},
      {"made, but it cannot be opened", false, true, "/tmp/job.kdoc", false, 1, {"/tmp/job.kdoc"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prompt_ = ScriptedPrompt();
    opened_.clear();
    processes_ = std::vector<platform::ProcessEntry>{{10, "DezazudIvirar", {}, {}}};
    if (c.other_copy) processes_->push_back({12, "DezazudIvirar", {}, {}});
    int asked = 0;
    services_.printer_job = nullptr;
    if (c.has_printer_job)
      services_.printer_job = [&](const std::string& job, const CMessageTable&) -> std::optional<std::string> {
        ++asked;
        EXPECT_EQ(job, "/tmp/job");
        return c.made;
      };
    services_.main_window = [&](const std::string& doc, const CMessageTable&) {
      opened_.push_back(doc);
      return c.window_opens;
    };
    EXPECT_EQ(Start({"/dl", "/tmp/job"}), c.status);
    EXPECT_EQ(opened_, c.opened);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(prompt_.shown().size(), c.other_copy ? 1u : 0u);
  }
}

TEST_F(StartupTest, ProxySettingsAreReadWithTheirCredentials) {
  Start({});
  ProxySettings p = LoadProxySettings(kUser);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.address, "http://:0");

  SetUserDword("ProxyEnabled", 1);
  SetUser("ProxyName", "proxy.example");
  SetUser("ProxyPort", "3128");
  const std::string net = std::string(kUser) + "\\ustawieniaSieci";
  ASSERT_EQ(StoreProtectedSetting(RegHive::kCurrentUser, net, "ProxyUsr", "jan"), 0u);
  ASSERT_EQ(StoreProtectedSetting(RegHive::kCurrentUser, net, "ProxyPwd", "tajne"), 0u);
  p = LoadProxySettings(kUser);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.address, "http://proxy.example:3128");
  EXPECT_EQ(p.user, "");  // authentication off: not read

  SetUserDword("ProxyAuthEnabled", 1);
  p = LoadProxySettings(kUser);
  EXPECT_EQ(p.user, "jan");
  EXPECT_EQ(p.password, "tajne");
}

}  // namespace
}  // namespace vel::app
