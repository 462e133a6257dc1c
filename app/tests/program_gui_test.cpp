// Starts the program itself: the single-instance rule between two copies of
// the binary, and the main window in both languages driven offscreen. The
// program's test build answers from a script; the shipped one cannot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/kdoc_document.h"
#include "app/printer_job.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/tests/kdoc_fixture.h"
#include "app/ui/main_window.h"
#include "app/viewer_app.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/test_support.h"

namespace vel::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELDOC_REGISTRY_DIR", registry_.path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The single-instance lock lives in the temporary folder: a folder of
    // this test's own keeps the copies of tests run alongside out of it.
    if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
    setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmp_) setenv("TMPDIR", saved_tmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  TempDir registry_, temp_;
  std::optional<std::string> saved_tmp_;
};

// Two copies under the program's own name, the first shipped, the second its
// test build: the second one sees the first, says so and ends. Both run in a
// process namespace of their own, so that the copies other tests run
// meanwhile are not seen.
TEST_F(ProgramTest, SecondCopyIsRefused) {
  if (test::RunCommand("unshare -pf --mount-proc true").exit_code != 0)
    GTEST_SKIP() << "no private process namespace here";
  TempDir dirs;
  fs::create_directories(dirs / "a");
  fs::create_directories(dirs / "b");
  const fs::path first = dirs / "a/DezazudIvirar";
  const fs::path second = dirs / "b/DezazudIvirar";
  fs::copy_file(VEL_PROGRAM, first);
  fs::copy_file(VEL_SCRIPTED_PROGRAM, second);

  const fs::path script = dirs / "script", log = dirs / "log", go = dirs / "go";
  test::WriteFileText(script, "\n");
  const std::string env = "VELDOC_PROMPT_SCRIPT=" + test::ShellQuote(script.string()) +
                          " VELDOC_PROMPT_LOG=" + test::ShellQuote(log.string()) + " ";
  // The second copy starts once the test has seen the first one hold the
  // running copy's lock.
  const std::string in_namespace =
      "\"$0\" & i=0; while [ ! -e \"$2\" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done; " + env +
      "timeout 300 \"$1\" /tmp/x.kdoc; status=$?; kill $!; exit $status";
  test::CommandResult r;
  std::thread copies([&] {
    r = test::RunCommand("unshare -pf --kill-child --mount-proc sh -c " + test::ShellQuote(in_namespace) + " " +
                         test::ShellQuote(first.string()) + " " + test::ShellQuote(second.string()) + " " +
                         test::ShellQuote(go.string()));
  });
  // A loaded machine may take long to start the first copy.
  bool held = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       !held && std::chrono::steady_clock::now() < end;) {
    platform::InstanceLock probe("DezazudIvirar");
    held = !probe.TakeRunning();
    probe.Decide(false);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  test::WriteFileText(go, "");
  copies.join();
  ASSERT_TRUE(held) << "the first copy never ran";
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(test::ReadFileText(log).find("message\t414\tOkno programu Vellorum Sign jest już uruchomione."),
            std::string::npos);

  // "/nc" skips the rule: the main window opens (and, under a script, closes).
  fs::remove(log);
  r = test::RunCommand(env + "timeout 300 " + test::ShellQuote(second.string()) + " /nc");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(test::ReadFileText(log).find("414"), std::string::npos);
  // The test's prompt closed the window the program ran.
  EXPECT_NE(test::ReadFileText(log).find("window\t0\tmain"), std::string::npos);
}

// Copies of the test build started together by one shell, round after
// round: exactly one opens its window, every other one says that one runs.
// The window stays open until every copy has decided, so that all their
// lives overlap however slowly a loaded machine starts them. A refused copy
// ends at once here, so a copy deciding may meet one on its way out, and
// another not yet at the lock. Each round has a process namespace of its own.
TEST_F(ProgramTest, OfCopiesStartedTogetherExactlyOneRunsEveryRound) {
  if (test::RunCommand("unshare -pf --mount-proc true").exit_code != 0)
    GTEST_SKIP() << "no private process namespace here";
  constexpr int kCopies = 4;
  TempDir dirs;
  const fs::path script = dirs / "script";
  test::WriteFileText(script, "\n");
  std::string copies;
  for (int i = 0; i < kCopies; ++i)
    copies += "VELDOC_PROMPT_SCRIPT=\"$1\" VELDOC_PROMPT_LOG=\"$2/log" + std::to_string(i) +
              "\" VELDOC_PROMPT_CLOSE_WHEN=\"$2/close\" timeout 300 \"$0\" & ";
  // A copy has decided once its log shows its window or the refusal; the
  // window is closed when all have (or after a minute or more, when one never
  // does). The time limits only end copies that hang.
  const std::string decided = "grep -lE '^(window.0.main|message.414.)' \"$2\"/log* 2>/dev/null | wc -l";
  copies += "i=0; while [ \"$(" + decided + ")\" -lt " + std::to_string(kCopies) +
            " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; : >\"$2/close\"; wait";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const fs::path logs = dirs / ("round" + std::to_string(round));
    fs::create_directories(logs);
    const auto r = test::RunCommand("unshare -pf --kill-child --mount-proc sh -c " + test::ShellQuote(copies) + " " +
                                    test::ShellQuote(VEL_SCRIPTED_PROGRAM) + " " + test::ShellQuote(script.string()) +
                                    " " + test::ShellQuote(logs.string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    int ran = 0, refused = 0;
    for (int i = 0; i < kCopies; ++i) {
      const fs::path log_file = logs / ("log" + std::to_string(i));
      if (!fs::exists(log_file)) {
        ADD_FAILURE() << "copy " << i << " showed nothing; the copies said:\n" << r.output;
        continue;
      }
      const std::string log = test::ReadFileText(log_file);
      ran += log.find("window\t0\tmain") != std::string::npos;
      refused += log.find("message\t414\t") != std::string::npos;
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(refused, kCopies - 1);
  }
}

// "/dl" on a fresh machine: nothing under the printer's root yet. The program
// makes the printer's folders and the user's own (the user's alone), the
// printer hands the job over there, and the container is made and opened;
// the job's copy beside it is gone.
TEST_F(ProgramTest, FirstPrintedJobOnAnEmptyPrinterRootBecomesTheContainer) {
  VEL_REQUIRE_TOOL("python3");
  TempDir dirs;
  const fs::path root = dirs / "printer", out = dirs / "out";
  fs::create_directories(root);
  fs::create_directories(out);
  const std::vector<test::Bytes> pages = test::ThreePages();
  test::WriteFileBytes(dirs / "stream.bin", test::PageStream(pages));
  std::string user = test::RunCommand("id -un").output;
  user.resize(user.find_first_of("\r\n") == std::string::npos ? user.size() : user.find_first_of("\r\n"));
  const fs::path folder = root / "Vellorum" / "Temp" / user;
  const fs::path script = dirs / "script", log = dirs / "log";
  test::WriteFileText(script, "\n");
  const int printer = test::SpawnLogged({"python3", std::string(VEL_SOURCE_DIR) + "/app/tests/printer_driver.py",
                                         folder.string(), (dirs / "stream.bin").string()},
                                        dirs / "printer.log");
  ASSERT_GT(printer, 0);
  const std::string base = (out / "Doc").string();
  const auto r = test::RunCommand(std::string(kPrinterDirVariable) + "=" + test::ShellQuote(root.string()) +
                                  " VELDOC_PROMPT_SCRIPT=" + test::ShellQuote(script.string()) +
                                  " VELDOC_PROMPT_LOG=" + test::ShellQuote(log.string()) + " timeout 120 " +
                                  test::ShellQuote(VEL_SCRIPTED_PROGRAM) + " /nc /dl " + test::ShellQuote(base));
  int printed = -1;
  ::waitpid(printer, &printed, 0);
  EXPECT_EQ(r.exit_code, 0) << r.output << test::ReadFileText(log);
  EXPECT_EQ(printed, 0) << test::ReadFileText(dirs / "printer.log");
  EXPECT_EQ(test::ReadFileText(log).find("message"), std::string::npos) << test::ReadFileText(log);
  EXPECT_NE(test::ReadFileText(log).find("window\t0\tmain"), std::string::npos) << test::ReadFileText(log);
  EXPECT_EQ(test::Names(out), std::vector<std::string>{"Doc.kdoc"});
  CMessageTable catalog(1045);
  ScriptedPrompt prompt;
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(base + ".kdoc", 1), 0u);
  ASSERT_EQ(doc.page_list()->GetCount(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto got = doc.page_list()->GetAt(i).bytes();
    EXPECT_EQ(test::Bytes(got.begin(), got.end()), pages[i]);
  }
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(folder.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// "/dl" tells its caller whether a document was made: every way a job can
// end without one ends the program with status 1. Each case has a printer
// root, settings, temporary folder and output folder of its own; the cases
// run side by side in one shell, each writing its program's status to a file.
TEST_F(ProgramTest, EveryPrintedJobThatMadeNoDocumentEndsWithStatusOne) {
  VEL_REQUIRE_TOOL("python3");
  std::string user = test::RunCommand("id -un").output;
  user.resize(user.find_first_of("\r\n") == std::string::npos ? user.size() : user.find_first_of("\r\n"));
  TempDir dirs;
  test::WriteFileBytes(dirs / "stream.bin", test::PageStream(test::ThreePages()));
  const std::string driver = std::string(VEL_SOURCE_DIR) + "/app/tests/printer_driver.py";
  struct Case {
    const char* what;
    std::string printer;  // a shell command playing the printer in $F, the user's printer folder
    const char* script;   // the prompt's answers
    bool own_turn;        // takes its turn at the single-instance lock (no "/nc")
    bool folder_open;     // the user's printer folder is open to others
    bool ask_where;       // the user's setting: ask where the container goes
    bool destination_missing;
    std::vector<const char*> shown;  // in the prompt's log
  };
  const std::string prints =
      "python3 " + test::ShellQuote(driver) + " \"$F\" " + test::ShellQuote((dirs / "stream.bin").string());
  const std::string handed_over =
      "i=0; until [ -s \"$F/" + std::string(kPrinterHandoffFile) + "\" ] || [ $i -ge 600 ]; do sleep 0.05; "
      "i=$((i+1)); done; ";
  const std::vector<Case> cases = {
      {"another copy runs", "", "\n", true, false, false, false, {"message\t414\t"}},
      {"the printer's folder is open to others", "", "\n", false, true, false, false,
       {"message\t409\t", "(CSplashDialog-InitHelper-ReadPrinterTempFolder)"}},
      {"the job is not a plain file", handed_over + "mkfifo \"$(cat \"$F/" + kPrinterHandoffFile + "\")\"", "\n",
       false, false, false, false, {"message\t409\t", "0x0000000D", "(CSplashDialog-OnTimer-WaitForKDoc)"}},
      {"the destination's folder is missing", prints, "\n", false, false, false, true,
       {"message\t409\t", "(CSplashDialog-OnTimer-MoveTempToDest)"}},
      {"the person cancels the choice of the destination", prints, "cancel\n", false, false, true, false,
       {"save\t"}},
      {"the container cannot be made", prints + " --truncate 100", "\n", false, false, false, false,
       {"message\t274\t", "message\t409\t", "(CSplashDialog-OnTimer-new CSignedDocObj)"}},
  };

  // The copy that holds the single-instance lock: the test itself.
  platform::InstanceLock running("DezazudIvirar");
  ASSERT_TRUE(running.TakeRunning());
  running.Decide(true);

  std::string all;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path d = dirs / std::to_string(i);
    const fs::path folder = d / "printer" / "Vellorum" / "Temp" / user;
    fs::create_directories(d / "printer");
    fs::create_directories(d / "registry");
    fs::create_directories(d / "tmp");
    fs::create_directories(d / "out");
    if (c.folder_open) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0750));
    }
    if (c.ask_where) {
      setenv("VELDOC_REGISTRY_DIR", (d / "registry").c_str(), 1);
      CInstallMarker started_before;  // else the first start resets the setting
      ASSERT_EQ(WriteRegDword(platform::RegHive::kCurrentUser, kUserKey, kValueKdocAskSave, 1), 0u);
      setenv("VELDOC_REGISTRY_DIR", registry_.path().c_str(), 1);
    }
    test::WriteFileText(d / "script", c.script);
    const fs::path base = (c.destination_missing ? d / "out" / "missing" : d / "out") / "Doc";
    const std::string program =
        std::string(kPrinterDirVariable) + "=" + test::ShellQuote((d / "printer").string()) +
        " VELDOC_REGISTRY_DIR=" + test::ShellQuote((d / "registry").string()) +
        (c.own_turn ? "" : " TMPDIR=" + test::ShellQuote((d / "tmp").string())) +
        " VELDOC_PROMPT_SCRIPT=" + test::ShellQuote((d / "script").string()) +
        " VELDOC_PROMPT_LOG=" + test::ShellQuote((d / "log").string()) + " timeout 120 " +
        test::ShellQuote(VEL_SCRIPTED_PROGRAM) + (c.own_turn ? " /dl " : " /nc /dl ") +
        test::ShellQuote(base.string()) + " >" + test::ShellQuote((d / "output").string()) + " 2>&1";
    all += "( F=" + test::ShellQuote(folder.string()) + "; " + (c.printer.empty() ? "" : "( " + c.printer + " ) & ") +
           program + "; echo $? >" + test::ShellQuote((d / "status").string()) + "; wait ) & ";
  }
  test::RunCommand(all + "wait");

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path d = dirs / std::to_string(i);
    const std::string log = test::ReadFileText(d / "log");
    EXPECT_EQ(test::ReadFileText(d / "status"), "1\n") << test::ReadFileText(d / "output") << log;
    for (const char* text : c.shown) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_EQ(log.find("window\t0\tmain"), std::string::npos) << log;
    for (const auto& entry : fs::recursive_directory_iterator(d / "out"))
      EXPECT_NE(entry.path().extension(), ".kdoc") << entry.path();
  }
}

// "/ex" packs the file and the program itself into the cabinet the person names.
TEST_F(ProgramTest, ExportPacksTheFileWithTheProgram) {
  VEL_REQUIRE_TOOL("cabextract");
  TempDir dir;
  const fs::path source = dir / "umowa.txt";
  test::WriteFileText(source, "Treść umowy.\n");
  const fs::path script = dir / "script";
  test::WriteFileText(script, "file:" + (dir / "umowa.cab").string() + "\n");
  auto r = test::RunCommand("VELDOC_PROMPT_SCRIPT=" + test::ShellQuote(script.string()) + " timeout 300 " +
                            test::ShellQuote(VEL_SCRIPTED_PROGRAM) + " /nc /ex " + test::ShellQuote(source.string()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  r = test::RunCommand("cabextract -t " + test::ShellQuote((dir / "umowa.cab").string()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("umowa.txt"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("DezazudIvirar"), std::string::npos) << r.output;
}

// An archive that cannot be written whole (its folder on a full disk) leaves
// the file the person agreed to replace as it was, with nothing beside it, and
// the failure is told. The disk is a small one of a private mount namespace,
// looked at before the namespace ends.
TEST_F(ProgramTest, AnExportCutOffKeepsTheFileItWasToReplace) {
  if (test::RunCommand("unshare -m true").exit_code != 0) GTEST_SKIP() << "no private mount namespace here";
  TempDir dir;
  const fs::path out = dir / "out", source = dir / "umowa.bin", log = dir / "log";
  fs::create_directories(out);
  std::vector<uint8_t> filler(300 * 1024);
  uint32_t x = 12345;
  for (uint8_t& b : filler) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  test::WriteFileBytes(source, filler);
  const fs::path script = dir / "script";
  test::WriteFileText(script, "file:" + (out / "umowa.cab").string() + "\n" + std::to_string(IDYES) + "\n");
  const std::string in_namespace =
      "mount -t tmpfs -o size=128k tmpfs \"$1\" && printf 'Archiwum Ewy Trzcinskiej' >\"$1/umowa.cab\" && "
      "VELDOC_PROMPT_SCRIPT=\"$2\" VELDOC_PROMPT_LOG=\"$3\" timeout 300 \"$4\" /nc /ex \"$5\" >/dev/null 2>&1; "
      "echo \"[$(ls -A \"$1\" | tr '\\n' ' ')][$(cat \"$1/umowa.cab\" 2>/dev/null)]\"";
  const auto r = test::RunCommand("unshare -m sh -c " + test::ShellQuote(in_namespace) + " sh " +
                                  test::ShellQuote(out.string()) + " " + test::ShellQuote(script.string()) + " " +
                                  test::ShellQuote(log.string()) + " " + test::ShellQuote(VEL_SCRIPTED_PROGRAM) +
                                  " " + test::ShellQuote(source.string()));
  EXPECT_EQ(r.output, "[umowa.cab ][Archiwum Ewy Trzcinskiej]\n");
  const std::string shown = test::ReadFileText(log);
  EXPECT_NE(shown.find("message\t209\t"), std::string::npos) << shown;
  EXPECT_NE(shown.find("message\t246\t"), std::string::npos) << shown;
}

// No one's environment answers the shipped program's questions: nothing in it
// reads the test build's script or knows its prompt; the test build has both,
// so the search finds them where they are.
TEST_F(ProgramTest, OnlyTheTestBuildAnswersFromAScript) {
  const std::string shipped = test::ReadFileText(VEL_PROGRAM), scripted = test::ReadFileText(VEL_SCRIPTED_PROGRAM);
  for (const char* what : {"VELDOC_PROMPT_SCRIPT", "VELDOC_PROMPT_LOG", "VELDOC_PROMPT_CLOSE_WHEN", "ScriptedPrompt"}) {
    EXPECT_EQ(shipped.find(what), std::string::npos) << what;
    EXPECT_NE(scripted.find(what), std::string::npos) << what;
  }
}

TEST_F(ProgramTest, MainWindowInBothLanguages) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  struct Case {
    uint32_t lang;
    const char* close;
  } cases[] = {{1045, "Zamknij"}, {1033, "Close"}};
  for (const Case& c : cases) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::RegHive::kLocalMachine, "SOFTWARE\\Marvot-TI\\VELDOC", key), 0u);
    ASSERT_EQ(platform::RegSetDword(key, "LangID", c.lang), 0u);

    ScriptedPrompt prompt;
    prompt.QueueMessageAnswer(IDNO);
    prompt.QueueMessageAnswer(IDYES);
    StartupServices services;
    services.prompt = &prompt;
    services.snapshot = [] { return std::vector<platform::ProcessEntry>{}; };
    bool shown = false;
    services.main_window = [&](const std::string& doc, const CMessageTable& catalog) {
      CMainWindow w(catalog, prompt, doc);
      w.show();
      auto* close = w.findChild<QPushButton*>("1067");
      if (close == nullptr) {
        ADD_FAILURE() << "no close button";
        return true;
      }
      EXPECT_EQ(close->text().toStdString(), c.close);
      close->click();  // answered No: stays open
      EXPECT_TRUE(w.isVisible());
      close->click();  // answered Yes: closes
      EXPECT_FALSE(w.isVisible());
      shown = true;
      const fs::path shot = fs::path(VEL_BINARY_DIR) / ("main_window_" + std::to_string(c.lang) + ".png");
      w.grab().save(QString::fromStdString(shot.string()));
      return true;
    };
    CViewerApp app;
    EXPECT_FALSE(app.InitInstance({"  /tmp/doc.kdoc "}, services));
    EXPECT_TRUE(shown);
    ASSERT_EQ(prompt.shown().size(), 2u);
    EXPECT_EQ(prompt.shown()[0].id, 354);
  }
}

}  // namespace
}  // namespace vel::app
