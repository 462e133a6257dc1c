// Printer-job mode against a script that plays the printer: the lock and
// hand-off files, the job written under the printer's lock, the container
// that results, and what happens when the job or the folder is not right.
#include "app/printer_job.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "app/file_io.h"
#include "app/kdoc_document.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/tests/kdoc_fixture.h"
#include "platform/tests/emf_hostile_pages.h"

extern char** environ;

namespace vel::app {
namespace {

using test::Bytes;

// Waits only a little of what it is asked, and cancels when told to.
class TestView : public PrinterJobView {
 public:
  bool Wait(int ms, const std::string& what) override {
    waits.push_back(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms / 20, 50)));
    return cancel_after < 0 || static_cast<int>(waits.size()) < cancel_after;
  }
  void StepProgress() override { ++steps; }
  std::vector<std::string> waits;
  int steps = 0;
  int cancel_after = -1;
};

// Plays the printer at the head start the mode gives it: `act` with the
// job's path, read from the hand-off file.
class PrinterAtStart : public TestView {
 public:
  PrinterAtStart(const std::string& folder, std::function<void(const std::string& job)> act)
      : folder_(folder), act_(std::move(act)) {}
  bool Wait(int ms, const std::string& what) override {
    if (what == "start") {
      job = test::ReadFileText(std::filesystem::path(folder_) / kPrinterHandoffFile);
      act_(job);
    }
    return TestView::Wait(ms, what);
  }
  std::string job;

 private:
  std::string folder_;
  std::function<void(const std::string& job)> act_;
};

// The printer script, started by the test and collected by process id.
class Printer {
 public:
  Printer(const std::filesystem::path& folder, const std::filesystem::path& stream, long truncate = -1) {
    std::vector<std::string> args = {"python3", std::string(VEL_SOURCE_DIR) + "/app/tests/printer_driver.py",
                                     folder.string(), stream.string()};
    if (truncate >= 0) {
      args.push_back("--truncate");
      args.push_back(std::to_string(truncate));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Printer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Finish();
    }
  }
  int Finish() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
};

class PrinterJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(kPrinterDirVariable, (env / "state").c_str(), 1);
    std::filesystem::create_directories(env / "state" / "Vellorum" / "Temp");
    std::filesystem::create_directories(env / "out");
    pages = test::ThreePages();
    test::WriteFileBytes(env / "stream.bin", test::PageStream(pages));
    CPrinterHandoff h;
    ASSERT_EQ(h.ReadPrinterTempFolder(), 0u);
    folder = h.folder();
  }
  void TearDown() override { ::unsetenv(kPrinterDirVariable); }

  std::optional<std::string> Run(const std::string& base, long truncate = -1) {
    Printer printer(folder, env / "stream.bin", truncate);
    auto result = RunPrinterJob(base, catalog, prompt, view);
    printer_status = printer.Finish();
    return result;
  }

  test::KdocEnvironment env;
  CMessageTable catalog{1033};
  ScriptedPrompt prompt;
  TestView view;
  std::vector<Bytes> pages;
  std::string folder;
  int printer_status = 0;
};

TEST_F(PrinterJobTest, PrintedJobBecomesTheContainer) {
  const std::string base = (env / "out" / "Doc").string();
  // A file of the job's own name is the user's: neither read nor overwritten.
  test::WriteFileText(base + ".kdsc", "the user's own file");
  const auto result = Run(base);
  ASSERT_TRUE(result) << (prompt.shown().empty() ? "" : prompt.shown().back().text);
  EXPECT_EQ(printer_status, 0);
  EXPECT_EQ(*result, base + ".kdoc");
  EXPECT_TRUE(prompt.shown().empty());
  EXPECT_EQ(test::RunCommand("cabextract -t " + test::ShellQuote(*result)).exit_code, 0);
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(*result, 1), 0u);
  ASSERT_EQ(doc.page_list()->GetCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto got = doc.page_list()->GetAt(i).bytes();
    EXPECT_EQ(Bytes(got.begin(), got.end()), pages[i]);
  }
  EXPECT_EQ(test::ReadFileText(base + ".kdsc"), "the user's own file");
  // The job and its copy are gone; the lock and hand-off files stay.
  EXPECT_EQ(test::Names(env / "out"), (std::vector<std::string>{"Doc.kdoc", "Doc.kdsc"}));
  EXPECT_EQ(test::Names(folder), (std::vector<std::string>{kPrinterLockFile, kPrinterHandoffFile}));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The new container has the mode of any new file, not the temporary name's.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_EQ(::stat(result->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(PrinterJobTest, ATruncatedJobFailsAndLeavesNothing) {
  const std::string base = (env / "out" / "Doc").string();
  EXPECT_FALSE(Run(base, 100));
  ASSERT_EQ(prompt.shown().size(), 2u);
  EXPECT_EQ(prompt.shown()[0].id, 274);
  EXPECT_EQ(prompt.shown()[1].id, 409);
  EXPECT_NE(prompt.shown()[1].text.find("0x0000000D"), std::string::npos);
  EXPECT_NE(prompt.shown()[1].text.find("CSplashDialog-OnTimer-new CSignedDocObj"), std::string::npos);
  EXPECT_TRUE(test::Names(env / "out").empty());
  EXPECT_TRUE(env.TempIsEmpty());
}

TEST_F(PrinterJobTest, TheLockWaitShowsAndCanBeCancelled) {
  const int held = ::open((folder + "/" + kPrinterLockFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  view.cancel_after = 5;
  EXPECT_FALSE(RunPrinterJob((env / "out" / "Doc").string(), catalog, prompt, view));
  EXPECT_EQ(view.waits, std::vector<std::string>(5, "lock"));
  EXPECT_TRUE(prompt.shown().empty());
  ::close(held);
}

TEST_F(PrinterJobTest, TheDestinationIsAskedWhenTheUserWantsIt) {
  WriteRegDword(platform::RegHive::kCurrentUser, kUserKey, kValueKdocAskSave, 1);
  const std::string chosen = (env / "out" / "Report").string();
  test::WriteFileText(chosen + ".kdoc", "x");
  // An existing name: asked, No asks for the name again; then a new one.
  prompt.QueueFileAnswer(FileDialogAnswer{chosen + ".kdoc", false});
  prompt.QueueMessageAnswer(IDNO);
  prompt.QueueFileAnswer(FileDialogAnswer{(env / "out" / "Other").string(), true});
  const auto result = Run((env / "out" / "Doc").string());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (env / "out" / "Other.kdoc").string());
  std::vector<int> ids;
  for (const auto& s : prompt.shown()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int>{0, 209, 0}));
  EXPECT_EQ(prompt.shown()[0].text, (env / "out" / "Doc").string() + ".kdoc");

  // Cancelling the dialog ends the mode without a message.
  prompt = ScriptedPrompt();
  prompt.QueueFileAnswer(std::nullopt);
  EXPECT_FALSE(Run((env / "out" / "Doc").string()));
  EXPECT_EQ(prompt.shown().size(), 1u);
  EXPECT_EQ(test::Names(folder), (std::vector<std::string>{kPrinterLockFile, kPrinterHandoffFile}));
}

// The container is the very file chosen, whatever the case of its extension:
// a file that differs from it only by case is another one, left as it was.
TEST_F(PrinterJobTest, TheContainerIsTheNameChosen) {
  WriteRegDword(platform::RegHive::kCurrentUser, kUserKey, kValueKdocAskSave, 1);
  for (const char* name : {"Report.KDOC", "Report.Kdoc", "Report.kdoc"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(env / "out");
    std::filesystem::create_directories(env / "out");
    const std::string other = (env / "out" / "Report.kdoc").string(), chosen = (env / "out" / name).string();
    if (other != chosen) test::WriteFileText(other, "Another document of Jan Kowalczyk.\n");
    prompt = ScriptedPrompt();
    prompt.QueueFileAnswer(FileDialogAnswer{chosen, false});
    const auto result = Run((env / "out" / "Doc").string());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, chosen);
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(chosen, 1), 0u);
    EXPECT_EQ(doc.page_list()->GetCount(), 3u);
    if (other != chosen) {
      EXPECT_EQ(test::ReadFileText(other), "Another document of Jan Kowalczyk.\n");
    }
  }
}

// A job printed onto a signed container of its name: the question is asked,
// the job becomes the container (keeping its mode), and the signed original
// stays beside it under its own name, with a message saying where.
TEST_F(PrinterJobTest, PrintingOverASignedContainerKeepsTheSignedOriginal) {
  const std::string base = (env / "out" / "Doc").string();
  std::filesystem::create_directories(env / "src");
  test::WriteCabinet(base + ".kdoc", env / "src",
                     {{"00001.emf", test::EmfPage(8)}, {"signatures.p7b", {0x30, 0x80, 0x42}}});
  ASSERT_EQ(::chmod((base + ".kdoc").c_str(), 0644), 0);
  const Bytes original = test::ReadFileBytes(base + ".kdoc");
  prompt.QueueMessageAnswer(IDYES);
  const auto result = Run(base);
  ASSERT_TRUE(result);
  std::vector<int> ids;
  for (const auto& s : prompt.shown()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int>{211, kMsgSignedOriginalKept}));
  EXPECT_NE(prompt.shown()[1].text.find(base + " (signed).kdoc"), std::string::npos) << prompt.shown()[1].text;
  EXPECT_EQ(test::ReadFileBytes(base + " (signed).kdoc"), original);
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(*result, 1), 0u);
  EXPECT_EQ(doc.page_list()->GetCount(), 3u);
  struct stat st;
  ASSERT_EQ(::stat(result->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::Names(env / "out"), (std::vector<std::string>{"Doc (signed).kdoc", "Doc.kdoc"}));
}

TEST_F(PrinterJobTest, AFolderOthersCanWriteIsRefused) {
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_FALSE(RunPrinterJob((env / "out" / "Doc").string(), catalog, prompt, view));
  ASSERT_EQ(prompt.shown().size(), 1u);
  EXPECT_NE(prompt.shown()[0].text.find("0x00000005"), std::string::npos);
  EXPECT_NE(prompt.shown()[0].text.find("CSplashDialog-InitHelper-ReadPrinterTempFolder"), std::string::npos);
}

// A printed job whose destination folder is missing: the message names the
// folder and where the printed pages are; they stay there.
TEST_F(PrinterJobTest, AMissingDestinationFolderIsNamedAndThePagesStay) {
  EXPECT_FALSE(Run((env / "missing" / "Doc").string()));
  ASSERT_EQ(prompt.shown().size(), 1u);
  const std::string& text = prompt.shown()[0].text;
  EXPECT_NE(text.find("The folder " + (env / "missing").string() + " does not exist."), std::string::npos) << text;
  EXPECT_NE(text.find("0x00000002"), std::string::npos) << text;
  EXPECT_NE(text.find("CSplashDialog-OnTimer-MoveTempToDest"), std::string::npos) << text;
  const std::vector<std::string> names = test::Names(folder);
  ASSERT_EQ(names.size(), 3u);
  const std::string job = *std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return n != kPrinterLockFile && n != kPrinterHandoffFile;
  });
  EXPECT_NE(text.find("The printed pages stay in the file " + folder + "/" + job + "."), std::string::npos) << text;
  EXPECT_EQ(test::ReadFileBytes(std::filesystem::path(folder) / job), test::PageStream(pages));
}

// A job whose container cannot be made where it goes (here a folder has the
// container's name; in a shared folder, another user's link would do the
// same): the printed pages stay in the printer's folder, and the message says
// where.
TEST_F(PrinterJobTest, ThePagesOfAJobThatDidNotBecomeAContainerStay) {
  const std::string base = (env / "out" / "Doc").string();
  std::filesystem::create_directories(base + ".kdoc");
  EXPECT_FALSE(Run(base));
  const std::vector<std::string> names = test::Names(folder);
  ASSERT_EQ(names.size(), 3u);
  const std::string job = *std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return n != kPrinterLockFile && n != kPrinterHandoffFile;
  });
  EXPECT_EQ(test::ReadFileBytes(std::filesystem::path(folder) / job), test::PageStream(pages));
  ASSERT_FALSE(prompt.shown().empty());
  const std::string& text = prompt.shown().back().text;
  EXPECT_NE(text.find("The printed pages stay in the file " + folder + "/" + job + "."), std::string::npos) << text;
  EXPECT_NE(text.find("(CSplashDialog-OnTimer-new CSignedDocObj)"), std::string::npos) << text;
  EXPECT_EQ(test::Names(env / "out"), std::vector<std::string>{"Doc.kdoc"});
}

// A job file far longer than the page stream at its start (a sparse file of
// 8 GB here): only the stream goes to the destination, not gigabytes of what
// follows it. A limit on the size of files this process writes makes a copy
// of more than the stream fail rather than fill the disk.
TEST_F(PrinterJobTest, OnlyThePageStreamOfAHugeJobIsCopied) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  const Bytes stream = test::PageStream(pages);
  PrinterAtStart huge(folder, [&stream](const std::string& job) {
    test::WriteFileBytes(job, stream);
    EXPECT_EQ(::truncate(job.c_str(), off_t{8} << 30), 0);
    const rlimit limit{rlim_t{64} << 20, rlim_t{64} << 20};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  });
  const std::string base = (env / "out" / "Doc").string();
  const auto result = RunPrinterJob(base, catalog, prompt, huge);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(result) << (prompt.shown().empty() ? "" : prompt.shown().back().text);
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(*result, 1), 0u);
  EXPECT_EQ(doc.page_list()->GetCount(), 3u);
  EXPECT_EQ(test::Names(env / "out"), std::vector<std::string>{"Doc.kdoc"});
}

// A job that is no plain file (a FIFO, a folder, a link, a device: here one
// that reads zeros without end) is never opened or waited for: the job fails
// at once, naming it.
TEST_F(PrinterJobTest, AJobThatIsNoPlainFileFailsAtOnceNamingIt) {
  namespace fs = std::filesystem;
  const fs::path pages_file = env / "pages.kdsc";
  test::WriteFileBytes(pages_file, test::PageStream(pages));
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
      {"a FIFO", [](const std::string& job) { ASSERT_EQ(::mkfifo(job.c_str(), 0600), 0); }},
      {"a folder", [](const std::string& job) { fs::create_directory(job); }},
      {"a link", [&](const std::string& job) { fs::create_symlink(pages_file, job); }},
      {"a device", [](const std::string& job) {
         if (::geteuid() == 0) {
           ASSERT_EQ(::mknod(job.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
         }
       }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    PrinterAtStart odd(folder, make);
    odd.cancel_after = 4;  // a job waited for is cancelled soon, and shows nothing
    prompt = ScriptedPrompt();
    EXPECT_FALSE(RunPrinterJob((env / "out" / "Doc").string(), catalog, prompt, odd));
    if (std::string(what) == "a device" && ::geteuid() != 0) continue;  // only root makes one
    EXPECT_EQ(prompt.shown().size(), 1u);
    const std::string text = prompt.shown().empty() ? "" : prompt.shown()[0].text;
    EXPECT_NE(text.find("The printed job " + odd.job + " is not a file."), std::string::npos) << text;
    EXPECT_NE(text.find("(CSplashDialog-OnTimer-WaitForKDoc)"), std::string::npos) << text;
    EXPECT_TRUE(test::Names(env / "out").empty());
    fs::remove(odd.job);
  }
  EXPECT_EQ(test::ReadFileBytes(pages_file), test::PageStream(pages));
}

// The account name the printer's folder of this user is named after.
std::string OwnName(uid_t uid = ::geteuid()) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

// Every entry below `top` (not following links) that `uid` owns, `top` left out.
std::vector<std::string> OwnedBy(const std::filesystem::path& top, uid_t uid) {
  std::vector<std::string> owned;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == uid) owned.push_back(it->path().string());
  }
  return owned;
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder on the way to the user's printer folder that is not right: the job
// is refused before anything is written, the message names the folder and
// what is wrong with it (and the one command that mends it, where there is
// one), and the folder stays as it was.
TEST_F(PrinterJobTest, RefusedPrinterFoldersAreNamedAndLeftAsTheyWere) {
  namespace fs = std::filesystem;
  const std::string me = OwnName();
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> make;
    std::string refused;  // below the root
    const char* says;
    const char* code;
  };
  const Case cases[] = {
      {"a missing root", [](const fs::path&) {}, "", "does not exist.\nAn administrator mends it with:\nsudo install -d -m 1777 ",
       "0x00000002"},
      {"a shared folder others may write without the sticky bit",
       [](const fs::path& r) {
         fs::create_directories(r / "Vellorum" / "Temp");
         fs::permissions(r / "Vellorum" / "Temp", fs::perms::all);
       },
       "/Vellorum/Temp", "(mode 0777) and it has no sticky bit", "0x00000005"},
      {"the user's folder open to others",
       [&me](const fs::path& r) {
         fs::create_directories(r / "Vellorum" / "Temp" / me);
         fs::permissions(r / "Vellorum" / "Temp" / me, fs::perms(0750));
       },
       "/Vellorum/Temp/" + me, "is open to other users (mode 0750); it must be yours alone.\nYou can mend it with:\nchmod 700 ",
       "0x00000005"},
      {"the user's folder a link to a folder of the user's",
       [&me](const fs::path& r) {
         fs::create_directories(r / "Vellorum" / "Temp");
         fs::create_directories(r / "elsewhere");
         fs::permissions(r / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(r / "elsewhere", r / "Vellorum" / "Temp" / me);
       },
       "/Vellorum/Temp/" + me, "is a symbolic link; the program does not follow it.", "0x00000005"},
      {"a shared folder a link",
       [](const fs::path& r) {
         fs::create_directories(r / "elsewhere");
         fs::create_directories(r / "Vellorum");
         fs::create_directory_symlink(r / "elsewhere", r / "Vellorum" / "Temp");
       },
       "/Vellorum/Temp", "is a symbolic link", "0x00000005"},
      {"a shared folder a file",
       [](const fs::path& r) {
         fs::create_directories(r / "Vellorum");
         test::WriteFileText(r / "Vellorum" / "Temp", "");
       },
       "/Vellorum/Temp", "is not a folder.", "0x00000005"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = env / ("root" + std::to_string(n++));
    if (c.refused != "") fs::create_directories(root);
    c.make(root);
    ::setenv(kPrinterDirVariable, root.c_str(), 1);
    const auto before = fs::exists(root) ? OwnedBy(root, ::geteuid()) : std::vector<std::string>{};
    std::vector<std::pair<std::string, mode_t>> modes;
    for (const auto& p : before) modes.emplace_back(p, ModeOf(p));
    prompt = ScriptedPrompt();
    EXPECT_FALSE(RunPrinterJob((env / "out" / "Doc").string(), catalog, prompt, view));
    ASSERT_EQ(prompt.shown().size(), 1u);
    const std::string& text = prompt.shown()[0].text;
    EXPECT_EQ(prompt.shown()[0].id, 409);
    EXPECT_NE(text.find("printer's folder " + root.string() + c.refused + " "), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(c.code) + " during generating file. \n(CSplashDialog-InitHelper-ReadPrinterTempFolder)"),
              std::string::npos)
        << text;
    // Nothing made, nothing changed.
    EXPECT_EQ(fs::exists(root) ? OwnedBy(root, ::geteuid()) : std::vector<std::string>{}, before);
    for (const auto& [path, mode] : modes) EXPECT_EQ(ModeOf(path), mode) << path;
    if (fs::exists(root / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    }
  }
  // A missing root, in Polish, names the one command that makes the folders.
  ::setenv(kPrinterDirVariable, (env / "root0").c_str(), 1);
  prompt = ScriptedPrompt();
  EXPECT_FALSE(RunPrinterJob((env / "out" / "Doc").string(), CMessageTable(1045), prompt, view));
  ASSERT_EQ(prompt.shown().size(), 1u);
  EXPECT_EQ(prompt.shown()[0].text.rfind("Folder drukarki " + (env / "root0").string() +
                                             " nie istnieje.\nAdministrator naprawi to poleceniem:\nsudo install -d -m "
                                             "1777 " + (env / "root0").string() + "/Vellorum/Temp\n\nWystąpił błąd "
                                             "0x00000002",
                                         0),
            0u)
      << prompt.shown()[0].text;
}

// The folders made on a fresh machine get their modes whatever the umask:
// "Vellorum" readable by all, "Temp" shared as /tmp is, the user's own the
// user's alone.
TEST_F(PrinterJobTest, FoldersMadeGetTheirModesWhateverTheUmask) {
  const std::filesystem::path root = env / "fresh";
  std::filesystem::create_directories(root);
  ::setenv(kPrinterDirVariable, root.c_str(), 1);
  const mode_t mask = ::umask(077);
  CPrinterHandoff h;
  const uint32_t status = h.ReadPrinterTempFolder();
  ::umask(mask);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(h.folder(), (root / "Vellorum" / "Temp" / OwnName()).string());
  EXPECT_EQ(ModeOf(root / "Vellorum"), 0755u);
  EXPECT_EQ(ModeOf(root / "Vellorum" / "Temp"), 01777u);
  EXPECT_EQ(ModeOf(h.folder()), 0700u);
}

// Two accounts: the test (root) makes what the other account left, and runs
// the job as an account of its own in a child process, whose shown messages
// come back through a pipe.
class PrinterFoldersOfTwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as two other accounts needs root";
    me_ = UnusedUid(4343);
    other_ = UnusedUid(me_ + 1);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    // The test's folder must be reachable by the accounts the test acts as.
    if (Run([] { return std::string("reached"); }) != "reached")
      GTEST_SKIP() << dir_.path() << " cannot be reached by another account";
  }
  void TearDown() override { ::unsetenv(kPrinterDirVariable); }

  static uid_t UnusedUid(uid_t from) {
    while (::getpwuid(from) != nullptr) ++from;
    return from;
  }

  // A child process acting as `uid` (group the same number, no others)
  // running `body`; its process id, with what it returns to come through *out.
  static pid_t StartAs(uid_t uid, const std::function<std::string()>& body, int* out) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      std::string said = "cannot act as another account";
      if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0)
        said = body();
      (void)WriteAll(p[1], {reinterpret_cast<const uint8_t*>(said.data()), said.size()});
      ::_exit(0);
    }
    ::close(p[1]);
    *out = p[0];
    return pid;
  }
  static std::string Collect(pid_t pid, int out) {
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(out);
    ::waitpid(pid, nullptr, 0);
    return said;
  }
  std::string Run(const std::function<std::string()>& body) const {
    int out = -1;
    const pid_t pid = StartAs(me_, body, &out);
    return pid > 0 ? Collect(pid, out) : "fork failed";
  }

  // The printer job run `times` times as this user on the printer root
  // `root`, each cancelled once it waits for the printer: the texts the first
  // showed, one a line.
  std::string Job(const std::filesystem::path& root, int times = 1) const {
    ::setenv(kPrinterDirVariable, root.c_str(), 1);
    const std::string base = (dir_ / "Doc").string();
    return Run([base, times] {
      CMessageTable catalog(1033);
      std::string said;
      for (int i = 0; i < times; ++i) {
        ScriptedPrompt prompt;
        TestView view;
        view.cancel_after = 1;
        RunPrinterJob(base, catalog, prompt, view);
        for (const auto& s : prompt.shown())
          if (i == 0) said += s.text + "\n";
      }
      return said;
    });
  }

  // A folder of the account `uid` with this mode.
  static void MakeFolder(const std::filesystem::path& p, uid_t uid, mode_t mode) {
    std::filesystem::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static void MakeLink(const std::filesystem::path& target, const std::filesystem::path& p, uid_t uid) {
    std::filesystem::create_directory_symlink(target, p);
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0);
  }

  test::TempDir dir_;
  uid_t me_ = 0, other_ = 0;
};

// What another account left on the way: refused, the folder named, nothing of
// it changed, nothing of this user's written anywhere.
TEST_F(PrinterFoldersOfTwoAccounts, WhatAnotherAccountLeftIsRefusedAndLeftAlone) {
  namespace fs = std::filesystem;
  const std::string mine = std::to_string(me_);
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& theirs)> make;
    std::string refused;  // below the root
    const char* says;
    // The command that mends it: chown -h, so that the owner of the folder
    // cannot have root give a file of someone else's away by putting a link
    // in its place before the command runs.
    const char* mends = "";
  };
  const Case cases[] = {
      {"a shared folder another printer user made first",
       [&](const fs::path& r, const fs::path&) {
         MakeFolder(r / "Vellorum", 0, 0755);
         MakeFolder(r / "Vellorum" / "Temp", other_, 01777);
       },
       "/Vellorum/Temp", "belongs to another account", "An administrator mends it with:\nsudo chown -h root:root "},
      {"the shared folder a link to another's folder anyone may write",
       [&](const fs::path& r, const fs::path& theirs) {
         MakeFolder(r / "Vellorum", 0, 0755);
         MakeLink(theirs, r / "Vellorum" / "Temp", other_);
       },
       "/Vellorum/Temp", "is a symbolic link"},
      {"the user's folder a link to another's folder",
       [&](const fs::path& r, const fs::path& theirs) {
         MakeFolder(r / "Vellorum" / "Temp", 0, 01777);
         MakeLink(theirs, r / "Vellorum" / "Temp" / mine, other_);
       },
       "/Vellorum/Temp/" + mine, "is a symbolic link"},
      {"the user's folder made by another account",
       [&](const fs::path& r, const fs::path&) {
         MakeFolder(r / "Vellorum" / "Temp", 0, 01777);
         MakeFolder(r / "Vellorum" / "Temp" / mine, other_, 0777);
       },
       "/Vellorum/Temp/" + mine, "belongs to another account"},
      {"a root the user may not write", [](const fs::path&, const fs::path&) {}, "/Vellorum",
       "cannot be made: Access is denied.\nAn administrator mends it with:\nsudo install -d -m 1777 "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir_ / ("root" + std::to_string(n++)), theirs = dir_ / ("theirs" + std::to_string(n));
    MakeFolder(root, 0, 0755);
    MakeFolder(theirs, other_, 0777);
    c.make(root, theirs);
    std::vector<std::pair<std::string, mode_t>> modes;
    for (const auto& p : OwnedBy(dir_.path(), other_)) modes.emplace_back(p, ModeOf(p));
    const std::string said = Job(root);
    EXPECT_NE(said.find("The printer's folder " + root.string() + c.refused + " "), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(c.mends + (root.string() + c.refused)), std::string::npos) << said;
    EXPECT_NE(said.find("(CSplashDialog-InitHelper-ReadPrinterTempFolder)"), std::string::npos) << said;
    for (const auto& [path, mode] : modes) EXPECT_EQ(ModeOf(path), mode) << path;
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_EQ(OwnedBy(dir_.path(), me_), std::vector<std::string>{});
  }
}

// On a root of the user's own the folders are made and the job handed over
// in the user's folder only.
TEST_F(PrinterFoldersOfTwoAccounts, FoldersMadeByTheUserHoldTheHandOff) {
  namespace fs = std::filesystem;
  const fs::path root = dir_ / "root", own = root / "Vellorum" / "Temp" / std::to_string(me_);
  MakeFolder(root, me_, 0755);
  EXPECT_EQ(Job(root), "");
  EXPECT_EQ(ModeOf(root / "Vellorum" / "Temp"), 01777u);
  EXPECT_EQ(ModeOf(own), 0700u);
  std::vector<std::string> expected{root / "Vellorum", root / "Vellorum" / "Temp", own.string(),
                                    own / kPrinterLockFile, own / kPrinterHandoffFile};
  std::vector<std::string> owned = OwnedBy(root, me_);
  std::sort(owned.begin(), owned.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(owned, expected);
}

// The other account owns "Vellorum" and swaps a link to a folder of this
// user's in for "Temp" as fast as it can, while this user's jobs start one
// after another: no folder of this user's changes its mode, and nothing is
// written through the link.
TEST_F(PrinterFoldersOfTwoAccounts, ALinkSwappedInForANewFolderChangesNothing) {
  namespace fs = std::filesystem;
  const fs::path root = dir_ / "root", shared = root / "Vellorum", private_folder = dir_ / "private";
  MakeFolder(root, 0, 0755);
  MakeFolder(shared, other_, 0777);
  MakeFolder(private_folder, me_, 0700);
  const std::string temp = (shared / "Temp").string(), link = (shared / "link").string();
  const std::string target = private_folder.string();
  int out = -1;
  const pid_t swapper = StartAs(
      other_,
      [&] {
        // Bounded: the test stops it once the jobs are done, long before this.
        for (int i = 0; i < 2000000; ++i) {
          (void)::symlink(target.c_str(), link.c_str());
          (void)::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, temp.c_str(), RENAME_EXCHANGE);
        }
        return std::string();
      },
      &out);
  ASSERT_GT(swapper, 0);
  const std::string said = Job(root, 200);
  ::kill(swapper, SIGKILL);
  Collect(swapper, out);
  EXPECT_NE(said.find("The printer's folder " + shared.string() + " belongs to another account"), std::string::npos)
      << said;
  EXPECT_EQ(ModeOf(private_folder), 0700u);
  EXPECT_TRUE(fs::is_empty(private_folder));
  EXPECT_EQ(OwnedBy(root, me_), std::vector<std::string>{});
}

// What another account put in the user's folder while it was open to others
// stays there once the user has closed it (chmod 700, as the refusal
// advises): a FIFO as the lock or hand-off file (opening it to write waits
// for a reader for ever) or a file of the other's under those names (its
// owner could read and rewrite the job's path). None of it is used or
// changed: the job gets files of its own under those names.
TEST_F(PrinterFoldersOfTwoAccounts, WhatAnotherAccountPutInTheUsersFolderIsNotUsed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* name;
    bool fifo;
  };
  const Case cases[] = {
      {"a FIFO as the lock", kPrinterLockFile, true},
      {"a FIFO as the hand-off", kPrinterHandoffFile, true},
      {"another's file as the lock", kPrinterLockFile, false},
      {"another's file as the hand-off", kPrinterHandoffFile, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir_ / ("planted" + std::to_string(n++)), theirs = root / "theirs";
    const fs::path own = root / "Vellorum" / "Temp" / std::to_string(me_);
    MakeFolder(root, 0, 0755);
    MakeFolder(root / "Vellorum", 0, 0755);
    MakeFolder(root / "Vellorum" / "Temp", 0, 01777);
    MakeFolder(own, me_, 0700);
    MakeFolder(theirs, other_, 0700);
    // The other's file keeps a name of its own in the other's folder.
    const fs::path kept = theirs / "kept";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(kept.c_str(), 0666), 0);
    } else {
      test::WriteFileText(kept, "the other's");
    }
    ASSERT_EQ(::chown(kept.c_str(), other_, other_), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0666), 0);
    ASSERT_EQ(::link(kept.c_str(), (own / c.name).c_str()), 0);
    ::setenv(kPrinterDirVariable, root.c_str(), 1);
    const std::string base = (dir_ / "Doc").string();
    // A job that hangs is stopped by the alarm, and says nothing.
    const std::string said = Run([base] {
      ::alarm(5);
      ScriptedPrompt prompt;
      TestView view;
      view.cancel_after = 1;
      RunPrinterJob(base, CMessageTable(1033), prompt, view);
      std::string texts = "ran\n";
      for (const auto& s : prompt.shown()) texts += s.text + "\n";
      return texts;
    });
    EXPECT_EQ(said, "ran\n");
    struct stat st;
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    if (!c.fifo) {
      EXPECT_EQ(test::ReadFileText(kept), "the other's");
    }
    for (const char* name : {kPrinterLockFile, kPrinterHandoffFile}) {
      if (::lstat((own / name).c_str(), &st) != 0) {
        ADD_FAILURE() << name << " missing";
        continue;
      }
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_uid, me_) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
      if (std::string(name) == kPrinterHandoffFile && S_ISREG(st.st_mode)) {
        const std::string handed = test::ReadFileText(own / name);
        EXPECT_EQ(handed.rfind(own.string() + "/", 0), 0u) << handed;
      }
    }
  }
}

// With pages stored as bitmaps, the job's pages are drawn on a thread of their
// own while the mode's window goes on waiting (and counting the pages);
// cancelled there, the job makes no container and writes nothing.
TEST_F(PrinterJobTest, BitmapPagesAreDrawnOffTheWindowsThreadAndCanBeCancelled) {
  ASSERT_EQ(WriteRegString(platform::RegHive::kLocalMachine, kMachineKey, kValueGraphicsFormat, "BMP"), 0u);
  const Bytes cut = test::HostilePages()[0].make();
  pages = {test::EmfPage(1), cut, test::EmfPage(2), cut};
  test::WriteFileBytes(env / "stream.bin", test::PageStream(pages));
  // Records where the page waits come from and how far the pages got; cancels at the first page wait.
  class PagesView : public TestView {
   public:
    bool Wait(int ms, const std::string& what) override {
      if (what != "pages") return TestView::Wait(ms, what);
      EXPECT_EQ(std::this_thread::get_id(), caller);
      ++page_waits;
      return false;
    }
    void ShowPageProgress(size_t done, size_t total) override {
      EXPECT_EQ(total, 4u);
      EXPECT_LT(done, total);
    }
    std::thread::id caller = std::this_thread::get_id();
    int page_waits = 0;
  } cancelling;
  const std::string base = (env / "out" / "Doc").string();
  {
    Printer printer(folder, env / "stream.bin");
    EXPECT_FALSE(RunPrinterJob(base, catalog, prompt, cancelling));
    printer.Finish();
  }
  EXPECT_EQ(cancelling.page_waits, 1);
  EXPECT_TRUE(prompt.shown().empty());  // cancelled, not failed
  EXPECT_TRUE(test::Names(env / "out").empty());
  EXPECT_TRUE(env.TempIsEmpty());
}

TEST(PrinterJobName, FollowsTheGuidLayout) {
  const uint8_t u[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x6A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  EXPECT_EQ(PrinterJobName(u), "ABCDEF0123456abcDEF0123456789ABC");
}

}  // namespace
}  // namespace vel::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);  // fonts for the page player, as the program has them
  return RUN_ALL_TESTS();
}
