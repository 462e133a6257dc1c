// The real program on a virtual display: started with a container, it shows
// the page once the signatures are checked; Next page and Fit width are
// clicked with xdotool, the screen is kept as a PNG, and the Close button
// with its question ends the process. Printing goes through Qt's own print
// dialog to a PDF file; the scroll bars, the arrows and the wheel are read
// back from the screen.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "app/default_settings.h"
#include "app/kdoc_document.h"
#include "app/printer_job.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/tests/bomb_cabinet.h"
#include "app/tests/page_drawing.h"
#include "app/tests/xvfb_fixture.h"
#include "app/ui/main_window.h"
#include "app/viewer_app.h"
#include "cryptolib/cms_classes.h"
#include "platform/tests/test_pki.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace vel::app {
namespace {

using xvfb::WaitFor;
using test::Bytes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramOnXvfbTest : public xvfb::ProgramOnXvfb {
 protected:
  void SetEnglish() {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::RegHive::kLocalMachine, kMachineKey, key), 0u);
    ASSERT_EQ(platform::RegSetDword(key, kValueLangId, kLangIdEnglish), 0u);
  }

  // Where the named controls of the program's window are: the same window
  // laid out here over the same file, at the same size.
  std::vector<QPoint> Centres(const fs::path& file, uint32_t language, std::initializer_list<const char*> ids) {
    xvfb::LaidOutWindow layout(file, language);
    EXPECT_TRUE(layout.ok());
    std::vector<QPoint> centres;
    for (const char* id : ids) centres.push_back(layout.Centre(id));
    return centres;
  }

  // The program started as `wrapper` (a shell in a private mount namespace
  // that execs "$0" "$@"; empty: none) followed by `program` and `args`.
  pid_t Start(const std::string& program, const std::vector<std::string>& wrapper,
              const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = test::ProgramEnvironment(display_, env / "reg", env / "stores");
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    return test::Spawn(argv, environment, env / "program.log");
  }

  // What the program's test build shows for the same run, its questions
  // answered by `answers` (one a line): one line per message, "<text>\t<caption>"
  // with its line breaks as blanks; and its exit status.
  std::vector<std::string> TestBuildShows(const std::vector<std::string>& wrapper,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& extra_env, const std::string& answers,
                                          int* status) {
    const fs::path script = env / "script", log = env / "prompt.log";
    test::WriteFileText(script, answers);
    fs::remove(log);
    std::vector<std::string> extra = extra_env;
    extra.push_back("VELDOC_PROMPT_SCRIPT=" + script.string());
    extra.push_back("VELDOC_PROMPT_LOG=" + log.string());
    const pid_t pid = Start(VEL_SCRIPTED_PROGRAM, wrapper, args, extra);
    *status = WaitFor(pid, 90s);
    if (*status == -1) xvfb::Stop(pid);
    std::vector<std::string> out;
    std::istringstream lines(test::ReadFileText(log));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("message\t", 0) != 0) continue;
      const size_t text = line.find('\t', 8) + 1, caption = line.find('\t', text) + 1;
      out.push_back(line.substr(text, line.find('\t', caption) - text));
    }
    return out;
  }

  // Answers the shipped program's next message box titled `title` with
  // `key`: one not answered before, so that a box still closing is never
  // answered twice; false when no such box came.
  bool Answer(const std::string& title, const std::string& key) { return AnswerBox(NextBox(title), key, ""); }

  // The program's exit status once it has ended.
  int ExitStatus() {
    const int status = WaitFor(program_, 60s);
    if (status != -1) program_ = -1;
    return status;
  }

  std::string Log() { return test::ReadFileText(env / "program.log"); }

  // The user's folder of the printer under the printer root the shipped
  // program is given: the root starts empty, as on a fresh machine, and the
  // program makes the folders.
  fs::path PrinterFolder() const {
    std::string user = test::RunCommand("id -un").output;
    user.resize(std::min(user.size(), user.find_first_of("\r\n")));
    return env / "state" / "Vellorum" / "Temp" / user;
  }

  // Starts the shipped program's printer-job mode for the container `base`
  // (.kdoc) on an empty printer root, waits until it waits for the job, then
  // prints `pages` through the printer's hand-off: the printer driver's
  // process id, or -1.
  pid_t PrintJobOnto(const std::string& base, const std::vector<Bytes>& pages) {
    if (!test::HaveTool("python3")) return -1;
    const fs::path state = env / "state";
    fs::create_directories(state);
    test::WriteFileBytes(env / "stream.bin", test::PageStream(pages));
    StartDisplay();
    StartProgramWith({"/nc", "/dl", base}, {std::string(kPrinterDirVariable) + "=" + state.string()});
    // The mode waits for the job once its hand-off file names it; the window
    // shown then is its progress window, not a question.
    const fs::path handed = PrinterFolder() / kPrinterHandoffFile;
    for (int i = 0; i < 900 && !(fs::exists(handed) && fs::file_size(handed) > 0); ++i)
      std::this_thread::sleep_for(100ms);
    const std::string splash = WaitForWindow(kAppCaption);
    if (!fs::exists(handed) || splash.empty()) return -1;
    seen_boxes_.insert(splash);
    return test::Spawn({"python3", std::string(VEL_SOURCE_DIR) + "/app/tests/printer_driver.py", PrinterFolder().string(),
                        (env / "stream.bin").string()},
                       {}, env / "printer.log");
  }

  // The next box titled `title` not seen before; empty when none came in 90 s.
  std::string NextBox(const std::string& title = kAppCaption) {
    std::string box;
    for (const auto end = std::chrono::steady_clock::now() + 90s;
         box.empty() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      for (const std::string& id : VisibleWindows(title))
        if (seen_boxes_.count(id) == 0) box = id;
    }
    if (!box.empty()) seen_boxes_.insert(box);
    return box;
  }

  // The next box titled `title` not seen before, kept as `shot` (none when
  // empty) and answered with `key`; false when none came.
  bool AnswerNextBox(const std::string& key, const std::string& shot, const std::string& title = kAppCaption) {
    return AnswerBox(NextBox(title), key, shot);
  }
  bool AnswerBox(const std::string& box, const std::string& key, const std::string& shot) {
    if (box.empty()) return false;
    std::this_thread::sleep_for(300ms);
    if (!shot.empty()) Screen(shot);
    Xdotool("windowfocus --sync " + box);
    Xdotool("key --clearmodifiers " + key);
    return true;
  }

  std::set<std::string> seen_boxes_;
};

// Every way a document given at start fails to open says what is wrong, in
// English when the program speaks English, then closes with the closing
// message and a failure status. The texts are read from the program's test
// build, the same run with its questions answered from a script; the shipped
// program shows the same boxes on the display. The full temporary folder
// needs a mount of its own: that run is in a private mount namespace.
TEST_F(ProgramOnXvfbTest, FailedOpensSayWhatIsWrongAndEndWithAFailureStatus) {
  SetEnglish();
  const bool namespaces = test::RunCommand("unshare -m true").exit_code == 0;
  fs::create_directories(env / "pages");
  const fs::path folder = env / "folder.kdoc", unsafe = env / "unsafe.kdoc", damaged = env / "damaged.kdoc",
                 big = env / "big.kdoc", small_tmp = env / "small-tmp";
  fs::create_directories(folder);
  test::WriteFileBytes(unsafe, test::BombCabinet({{"00001.emf", 16, 16}, {"../00002.emf", 16, 16}}));
  test::WriteFileText(damaged, "MSCF and nothing a cabinet needs");
  // Three members of 5000 bytes declare 15000 bytes: less than the 16 KiB a
  // small temporary folder has free, more than its four pages hold.
  test::WriteFileBytes(big, test::BombCabinet({{"00001.emf", 5000, 5000}, {"00002.emf", 5000, 5000},
                                               {"00003.emf", 5000, 5000}}));
  // A container whose first page is no metafile: no page to show.
  const fs::path no_page = env / "no-page.kdoc";
  test::WriteCabinet(no_page, env / "pages", {{"00001.emf", Bytes(200, 0x11)}, {"00002.emf", test::EmfPage(2)}});
  fs::create_directories(small_tmp);
  const std::vector<std::string> small_temp_shell{
      "unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=16k tmpfs \"$TMPDIR\" && exec \"$0\" \"$@\""};

  struct Case {
    const char* what;
    fs::path document;
    bool small_temp;               // TMPDIR is a 16 KiB tmpfs of its own
    std::vector<std::string> has;  // in the first message's text; none: the closing message is the only one
    const char* lacks;
  };
  const Case cases[] = {
      {"a folder", folder, false, {"0x0000010B", "folder"}, "Access is denied"},
      {"a member named outside its folder", unsafe, false, {"0x0000007B", "\"../00002.emf\"", "outside"}, "0xFFFFFFFF"},
      {"a damaged container", damaged, false, {"0xFFFFFFFF", "does not contain signature"}, "Nie"},
      {"a temporary folder that fills up",
       big,
       true,
       {"0x00000070", small_tmp.string() + ": There is not enough space on the disk."},
       "0xFFFFFFFF"},
      {"a first page that is no metafile", no_page, false, {}, ""},
  };
  StartDisplay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.small_temp && !namespaces) {
      ADD_FAILURE() << "no private mount namespace here: the full temporary folder was not tried";
      continue;
    }
    const std::vector<std::string> args{"/nc", c.document.string()};
    const std::vector<std::string> wrapper = c.small_temp ? small_temp_shell : std::vector<std::string>{};
    const std::vector<std::string> extra{"TMPDIR=" + (c.small_temp ? small_tmp : env.temp()).string()};
    const std::string title = "Vellorum Sign 3.0.0.25 [" + c.document.string() + "]";

    int status = -1;
    const auto shown = TestBuildShows(wrapper, args, extra, "", &status);
    EXPECT_EQ(status, 1) << Log();
    seen_boxes_.clear();  // a new program may get the ids of the last one's windows
    const bool told = !c.has.empty();
    ASSERT_EQ(shown.size(), told ? 2u : 1u) << Log();
    if (told) {
      for (const std::string& part : c.has) EXPECT_NE(shown[0].find(part), std::string::npos) << shown[0];
      EXPECT_EQ(shown[0].find(c.lacks), std::string::npos) << shown[0];
      EXPECT_TRUE(shown[0].ends_with("\t" + title)) << shown[0];
    }
    EXPECT_EQ(shown.back(), "The attempt to open the file failed. The application will be closed.\tVellorum Sign");

    program_ = Start(VEL_PROGRAM, wrapper, args, extra);
    if (told) {
      EXPECT_TRUE(Answer(title, "Return"));
    }
    EXPECT_TRUE(Answer(kAppCaption, "Return"));
    EXPECT_EQ(ExitStatus(), 1) << Log();
  }
}

// A signed file that another program holds locked for writing: the shipped
// program asks to retry while it is held, reads it once it is free; Cancel
// ends the open, and the program closes as for any failed open.
TEST_F(ProgramOnXvfbTest, ASignedFileHeldByAnotherProgramIsReadOnRetry) {
  const fs::path file = env / "held.p7";
  test::WriteFileBytes(file, Bytes(300, 0x13));  // no signed form: opens without signatures
  StartDisplay();
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retry" : "cancel");
    // Not inherited by the program: its lock would then hold the file itself.
    const int holder = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    seen_boxes_.clear();  // a new program may get the ids of the last one's windows
    program_ = Start(VEL_PROGRAM, {}, {"/nc", file.string()}, {});
    // Retry while it is still held: asked again. The file is let go only
    // once that second question shows, so that the retry surely met it held.
    EXPECT_TRUE(AnswerNextBox("Return", "held_file_xvfb.png", kProductTitle)) << display_session_->WindowNames();
    const std::string again = NextBox(kProductTitle);
    if (retry) ::close(holder);
    EXPECT_TRUE(AnswerBox(again, retry ? "Return" : "Escape", "held_file_again_xvfb.png"));
    if (retry) {
      EXPECT_FALSE(WaitForWindow("Vellorum Sign 3.0.0.25 [" + file.string() + "]").empty());
      xvfb::Stop(program_);
      program_ = -1;
      continue;
    }
    ::close(holder);
    EXPECT_TRUE(AnswerNextBox("Return", "held_file_failed_xvfb.png"));  // the open failed
    EXPECT_TRUE(AnswerNextBox("Return", "held_file_closing_xvfb.png"));  // the program closes
    EXPECT_EQ(ExitStatus(), 1) << Log();
  }
}

// A container on a read-only mount cannot be opened for writing where it is:
// the program offers to copy it elsewhere, as for a file it may not write.
// Declined, the program closes as for any failed open.
TEST_F(ProgramOnXvfbTest, ReadOnlyMountOffersACopy) {
  if (test::RunCommand("unshare -m true").exit_code != 0) GTEST_SKIP() << "no private mount namespace here";
  SetEnglish();
  const fs::path folder = env / "ro";
  fs::create_directories(folder);
  fs::create_directories(env / "pages");
  const fs::path cab = folder / "doc.kdoc";
  test::WriteCabinet(cab, env / "pages", {{"00001.emf", test::EmfPage(1)}});
  const std::vector<std::string> read_only_shell{
      "unshare", "-m", "sh", "-c",
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$0\" \"$@\""};
  const std::vector<std::string> args{folder.string(), "/nc", cab.string()};
  StartDisplay();

  int status = -1;
  const auto shown = TestBuildShows(read_only_shell, args, {}, std::to_string(IDNO) + "\n", &status);
  EXPECT_EQ(status, 1) << Log();
  ASSERT_EQ(shown.size(), 2u) << Log();
  EXPECT_EQ(shown[0],
            "Program cannot open the document from the current location Do you want to copy the document in another "
            "location to open it?\tVellorum Sign");
  EXPECT_EQ(shown[1], "The attempt to open the file failed. The application will be closed.\tVellorum Sign");

  program_ = Start(VEL_PROGRAM, read_only_shell, args, {});
  EXPECT_TRUE(Answer(kAppCaption, "Escape"));  // No
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Answer(kAppCaption, "Return"));
  EXPECT_EQ(ExitStatus(), 1) << Log();
}

// Accepted, the copy replaces a file the user chose to overwrite only once it
// is whole: cut off by a file size limit (the signal of a write past it
// ignored, so that the write fails as on a full disk), the failure is told and
// the old file stays as it was, nothing left beside it.
TEST_F(ProgramOnXvfbTest, ACopyCutOffKeepsTheFileItWasToReplace) {
  if (test::RunCommand("unshare -m true").exit_code != 0) GTEST_SKIP() << "no private mount namespace here";
  SetEnglish();
  const fs::path folder = env / "ro", out = env / "out";
  fs::create_directories(folder);
  fs::create_directories(out);
  fs::create_directories(env / "pages");
  const fs::path cab = folder / "doc.kdoc";
  std::vector<uint8_t> filler(300 * 1024);
  uint32_t x = 12345;
  for (uint8_t& b : filler) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  test::WriteCabinet(cab, env / "pages", {{"00001.emf", test::EmfPage(1)}, {"filler.bin", filler}});
  ASSERT_GT(fs::file_size(cab), 256u * 1024);
  const fs::path target = out / "kopia.kdoc";
  test::WriteFileText(target, "An older document of Ewa Trzcinska.\n");
  const std::vector<std::string> limited_read_only_shell{
      "unshare", "-m", "sh", "-c",
      "trap '' XFSZ && ulimit -f 256 && mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && "
      "exec \"$0\" \"$@\""};
  const std::vector<std::string> args{folder.string(), "/nc", cab.string()};
  StartDisplay();

  int status = -1;
  const auto shown = TestBuildShows(limited_read_only_shell, args, {},
                                    std::to_string(IDYES) + "\nfile:" + target.string() + "\n" +
                                        std::to_string(IDYES) + "\n",
                                    &status);
  EXPECT_EQ(status, 1) << Log();
  ASSERT_EQ(shown.size(), 4u) << Log();
  EXPECT_EQ(shown[1], "The file: " + target.string() + " already exist. Do you want to overwrite it?\tVellorum Sign");
  EXPECT_EQ(shown[2], "An error occurred. The file has not been written down:   " + target.string() + "\tVellorum Sign");
  EXPECT_EQ(shown[3], "The attempt to open the file failed. The application will be closed.\tVellorum Sign");
  EXPECT_EQ(test::ReadFileText(target), "An older document of Ewa Trzcinska.\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

  // The shipped program, answered on the display: Yes to the copy, the target
  // typed into the save dialog, Yes to overwriting it, then the two messages.
  program_ = Start(VEL_PROGRAM, limited_read_only_shell, args, {});
  EXPECT_TRUE(Answer(kAppCaption, "Return"));  // Yes, copy it
  std::this_thread::sleep_for(300ms);
  const std::string dialog = WaitForWindow("Save As");
  ASSERT_FALSE(dialog.empty());
  std::this_thread::sleep_for(300ms);
  Xdotool("windowfocus --sync " + dialog);
  Xdotool("key --clearmodifiers ctrl+a");
  Xdotool("type --delay 10 " + test::ShellQuote(target.string()));
  Xdotool("key --clearmodifiers Return");
  EXPECT_TRUE(Answer(kAppCaption, "Return"));  // Yes, overwrite
  std::this_thread::sleep_for(300ms);
  Screen("copy_cut_off_xvfb.png");
  EXPECT_TRUE(Answer(kAppCaption, "Return"));  // the failed save
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Answer(kAppCaption, "Return"));  // the program closes
  EXPECT_EQ(ExitStatus(), 1) << Log();
  EXPECT_EQ(test::ReadFileText(target), "An older document of Ewa Trzcinska.\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// An English program's certificate chooser is English from the start: an
// unsigned container has had nothing verified before Sign is pressed.
TEST_F(ProgramOnXvfbTest, CertificateChooserSpeaksEnglishBeforeAnyVerification) {
  SetEnglish();
  fs::create_directories(env / "pages");
  const fs::path cab = env / "unsigned.kdoc";
  test::WriteCabinet(cab, env / "pages", {{"00001.emf", test::EmfPage(1)}});
  const QPoint sign = Centres(cab, kLangIdEnglish, {"1012"})[0];

  StartDisplay();
  const std::string window = StartProgram(cab);
  ASSERT_FALSE(window.empty());
  Click(window, sign);
  const std::string chooser = WaitForWindow("Select certificate");
  ASSERT_FALSE(chooser.empty());
  Screen("chooser_english_xvfb.png");
  Xdotool("windowfocus --sync " + chooser);
  Xdotool("key --clearmodifiers Escape");
}

// The empty window tells how to open a document, in its title too, and Enter
// opens the dialog for choosing one. A file the program does not read is
// refused with its two messages, and the window is empty again, its title
// still in the program's language.
TEST_F(ProgramOnXvfbTest, EmptyWindowLeadsToOpeningADocument) {
  SetEnglish();
  const fs::path refused = env / "notes.txt";
  test::WriteFileText(refused, "Not a signed document.\n");
  const std::string title = "Vellorum Sign 3.0.0.25 [no document]";
  StartDisplay();
  StartProgramWith({"/nc"});
  const std::string window = WaitForWindow(title);
  ASSERT_FALSE(window.empty());
  seen_boxes_.insert(window);
  std::this_thread::sleep_for(300ms);
  Screen("empty_window_xvfb.png");
  // The program's own icon, which the window manager shows.
  if (test::HaveTool("xprop")) {
    const std::string icon = test::RunCommand("DISPLAY=" + display_ + " xprop -id " + window + " _NET_WM_ICON").output;
    EXPECT_TRUE(icon.starts_with("_NET_WM_ICON(CARDINAL) = ")) << icon.substr(0, 200);
  }
  Xdotool("windowfocus --sync " + window);
  Xdotool("key --clearmodifiers Return");
  // Qt's open dialog, titled in the program's language.
  std::string dialog = WaitForWindow("Open");
  ASSERT_FALSE(dialog.empty());
  std::this_thread::sleep_for(300ms);
  Xdotool("windowfocus --sync " + dialog);
  Xdotool("type --delay 10 " + test::ShellQuote(refused.string()));
  Xdotool("key --clearmodifiers Return");
  // A name the file field completes takes the first Return: while the dialog
  // still shows, it gets another.
  for (const auto end = std::chrono::steady_clock::now() + 90s;
       VisibleWindows(kAppCaption).empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(3s);
    if (VisibleWindows("Open") == std::vector<std::string>{dialog} && VisibleWindows(kAppCaption).empty()) {
      Xdotool("windowfocus --sync " + dialog);
      Xdotool("key --clearmodifiers Return");
    }
  }
  ASSERT_TRUE(AnswerNextBox("Return", "refused_file_xvfb.png"));  // the file's message
  ASSERT_TRUE(AnswerNextBox("Return", "refused_file_closing_xvfb.png"));  // the open failed
  std::vector<std::string> titled;
  for (int i = 0; i < 50 && (titled = VisibleWindows(title)).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(titled, std::vector<std::string>{window}) << display_session_->WindowNames();
  Screen("refused_file_empty_window_xvfb.png");
  // Once more, and nothing chosen.
  Xdotool("windowfocus --sync " + window);
  Xdotool("key --clearmodifiers Return");
  dialog = WaitForWindow("Open");
  ASSERT_FALSE(dialog.empty());
  Xdotool("windowfocus --sync " + dialog);
  Xdotool("key --clearmodifiers Escape");
  std::this_thread::sleep_for(300ms);
  Xdotool("windowfocus --sync " + window);
  Xdotool("key --clearmodifiers Escape");
  EXPECT_EQ(ExitStatus(), 0) << Log();
}

TEST_F(ProgramOnXvfbTest, OpensPagesThroughAndClosesWithTheQuestion) {
  const fs::path cab = env / "doc.kdoc";
  fs::create_directories(env / "pages");
  test::WriteCabinet(cab, env / "pages",
                     {{"00001.emf", test::EmfPage(1)}, {"00002.emf", test::EmfPage(2)}, {"00003.emf", test::EmfPage(3)}});
  SetEnglish();
  // The program opens the container itself.
  const std::vector<QPoint> at = Centres(cab, kLangIdEnglish, {"1010", "1006", "1067"});
  const QPoint next = at[0], fit = at[1], close = at[2];

  StartDisplay();
  const std::string window = StartProgram(cab);
  ASSERT_FALSE(window.empty());
  const auto click = [&](QPoint p) { Click(window, p); };
  // Columns of the screen that show page n's rectangle (its red is 40 * n).
  const auto page_columns = [](const QImage& screen, int n) {
    int columns = 0;
    for (int x = 0; x < screen.width(); ++x)
      for (int y = 0; y < screen.height(); y += 2) {
        const QRgb p = screen.pixel(x, y);
        if (qRed(p) == 40 * n && qGreen(p) == 0 && qBlue(p) == 0) {
          ++columns;
          break;
        }
      }
    return columns;
  };
  // A loaded machine shows the window before its first page: the buttons are
  // clicked once that page is drawn, and the screen is looked at again for a
  // while after each click. The columns of page n once more than `over`.
  const fs::path shot = fs::path(VEL_BINARY_DIR) / "main_window_xvfb.png";
  const auto columns_once = [&](int n, int over) {
    int columns = page_columns(Screen(shot.filename().string()), n);
    for (int i = 0; i < 150 && columns <= over; ++i) {
      std::this_thread::sleep_for(100ms);
      columns = page_columns(Screen(shot.filename().string()), n);
    }
    return columns;
  };
  ASSERT_GT(columns_once(1, 0), 0) << shot;
  click(next);
  ASSERT_GT(columns_once(2, 0), 0) << shot;
  click(fit);
  // Page 2 drawn across the page's width: the main window, not a message in
  // its place.
  EXPECT_GT(columns_once(2, 300), 300) << shot;

  // Close, and Yes (the default button) to the question: the process ends.
  click(close);
  // The question carries the main window's title: it is the other window
  // of that name.
  seen_boxes_.insert(window);
  ASSERT_TRUE(AnswerNextBox("Return", "close_question_xvfb.png", "Vellorum Sign 3.0.0.25 [" + cab.string() + "]"))
      << display_session_->WindowNames();
  const int status = WaitFor(program_, 60s);
  EXPECT_EQ(status, 0) << "the program did not end well; its output:\n"
                       << test::RunCommand("cat " + test::ShellQuote((env / "program.log").string())).output;
  if (status != -1) program_ = -1;
}

// The test build's script in the shipped program's environment answers none
// of its questions: a second copy shows that one already runs and waits for
// the person, and nothing is written to the script's log.
TEST_F(ProgramOnXvfbTest, ShippedProgramAsksWhateverItsEnvironmentSays) {
  // The copy already running: a process under the program's own name.
  fs::create_directories(env / "running");
  const fs::path running = env / "running/DezazudIvirar";
  fs::copy_file("/bin/sleep", running);
  const pid_t first = fork();
  if (first == 0) {
    execl(running.c_str(), "DezazudIvirar", "120", nullptr);
    _exit(127);
  }
  const struct Ender {
    pid_t pid;
    ~Ender() { xvfb::Stop(pid); }
  } ender{first};
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    for (const auto& p : platform::SnapshotProcesses().value_or(std::vector<platform::ProcessEntry>{}))
      seen = seen || (p.pid == first && p.exe_name == "DezazudIvirar");
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(seen);

  StartDisplay();
  const fs::path script = env / "script", log = env / "prompt.log";
  test::WriteFileText(script, "");
  StartProgramWith({}, {"VELDOC_PROMPT_SCRIPT=" + script.string(), "VELDOC_PROMPT_LOG=" + log.string()});
  const std::string box = WaitForWindow(kAppCaption);
  ASSERT_FALSE(box.empty());
  std::this_thread::sleep_for(300ms);
  Screen("second_copy_xvfb.png");

  Xdotool("windowfocus --sync " + box);
  Xdotool("key --clearmodifiers Return");
  const int status = WaitFor(program_, 60s);
  EXPECT_EQ(status, 0) << "the program did not end";
  if (status != -1) program_ = -1;
  EXPECT_FALSE(fs::exists(log));
}

// Copies of the shipped program started at the same moment: exactly one
// opens its window, the others say that one runs. A copy that ended and was
// never collected keeps nobody out. Each run has a process namespace of its
// own, so that the copies other tests run meanwhile are not seen.
TEST_F(ProgramOnXvfbTest, OfCopiesStartedTogetherOneRunsAndADefunctCopyKeepsNobodyOut) {
  if (test::RunCommand("unshare -pf --mount-proc true").exit_code != 0)
    GTEST_SKIP() << "no private process namespace here";
  const std::string window_title = "Vellorum Sign 3.0.0.25 [brak dokumentu]";
  const std::vector<std::string> in_namespace{"unshare", "-pf", "--kill-child", "--mount-proc"};
  StartDisplay();

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> wrapper = in_namespace;
    wrapper.insert(wrapper.end(), {"sh", "-c", "\"$0\" & \"$0\" & \"$0\" & wait"});
    program_ = Start(VEL_PROGRAM, wrapper, {}, {});
    // Every copy stays until it is stopped, each with its window or its box:
    // their lives overlap however slowly they start.
    for (const auto end = std::chrono::steady_clock::now() + 90s;
         VisibleWindows(window_title).size() + VisibleWindows(kAppCaption).size() < 3 &&
         std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1s);  // none more comes
    EXPECT_EQ(VisibleWindows(window_title).size(), 1u) << display_session_->WindowNames() << Log();
    EXPECT_EQ(VisibleWindows(kAppCaption).size(), 2u) << display_session_->WindowNames() << Log();
    if (round == 0) Screen("copies_started_together_xvfb.png");
    xvfb::Stop(program_);
    program_ = -1;
    bool gone = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s; !gone && std::chrono::steady_clock::now() < end;) {
      gone = VisibleWindows(window_title).empty() && VisibleWindows(kAppCaption).empty();
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(gone) << "the last round's windows stay: " << display_session_->WindowNames();
    // The namespace's copies are killed after their wrapper, not with it:
    // the next round starts once the copy that ran has let its lock go, as a
    // copy still running would rightly keep the next ones out.
    bool free = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s; !free && std::chrono::steady_clock::now() < end;) {
      platform::InstanceLock probe("DezazudIvirar");
      free = probe.TakeRunning();
      probe.Decide(false);
      if (!free) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(free) << "a copy of the last round still runs";
  }

  // The defunct copy: a process of the program's name that ends at once and
  // whose parent, the program itself, never collects it.
  fs::create_directories(env / "defunct");
  const fs::path defunct = env / "defunct/DezazudIvirar";
  fs::copy_file("/bin/true", defunct);
  test::WriteFileText(env / "defunct.sh", "\"$2\" &\nsleep 1\nexec \"$1\"\n");
  std::vector<std::string> wrapper = in_namespace;
  wrapper.insert(wrapper.end(), {"sh", "-c", "sh " + test::ShellQuote((env / "defunct.sh").string()) +
                                                 " \"$0\" \"$1\"; exit $?"});
  program_ = Start(VEL_PROGRAM, wrapper, {defunct.string()}, {});
  ASSERT_FALSE(WaitForWindow(window_title).empty());
  EXPECT_TRUE(VisibleWindows(kAppCaption).empty());
}

// Whether process `pid` still runs `exe` (not ended, nor waiting to be collected).
bool Runs(int pid, const std::string& exe) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (fs::read_symlink(proc / "exe", ec).filename() != exe || ec) return false;
  const std::string stat = test::ReadFileText(proc / "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The program killed while its busy indicator shows: the waiting program
// goes with it at once, instead of staying on top of every window. The
// indicator shows from the window's start until the document's signatures
// are shown; the program is held still (SIGSTOP) once it shows, then killed.
TEST_F(ProgramOnXvfbTest, TheWaitingProgramEndsWhenTheProgramIsKilled) {
  const fs::path cab = env / "doc.kdoc";
  fs::create_directories(env / "pages");
  test::WriteCabinet(cab, env / "pages", {{"00001.emf", test::EmfPage(1)}});
  StartDisplay();
  int waiting = 0;
  for (int attempt = 0; attempt < 5 && waiting == 0; ++attempt) {
    StartProgramWith({"/nc", cab.string()});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (waiting == 0 && std::chrono::steady_clock::now() < deadline) {
      for (const auto& child : test::ChildProcesses(program_)) {
        if (!Runs(child.first, "VelSWait")) continue;
        ::kill(program_, SIGSTOP);
        if (Runs(child.first, "VelSWait")) {
          waiting = child.first;
          break;
        }
        ::kill(program_, SIGCONT);  // it was ended meanwhile
      }
      if (waiting == 0) ::usleep(500);
    }
    if (waiting != 0) ::kill(program_, SIGKILL);
    xvfb::Stop(program_);
    program_ = -1;
  }
  ASSERT_NE(waiting, 0) << "the busy indicator never showed";
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    gone = !Runs(waiting, "VelSWait");
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  if (!gone) ::kill(waiting, SIGKILL);
  EXPECT_TRUE(gone) << "the waiting program outlived the program";
}

// The id of the first shown window whose whole title is one of `titles`
// (a dialog closed before, kept hidden, is not); empty when none shows within
// 90 s.
std::string WaitForAnyWindow(test::XvfbDisplay& display, const std::vector<std::string>& titles) {
  for (const auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
    for (const std::string& t : titles) {
      const std::string found =
          display.Xdotool("search --onlyvisible --name " + test::ShellQuote("^" + t + "$"));
      if (!found.empty()) return found.substr(0, found.find('\n'));
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// The number of colours in a rectangle of the screen: 1 where nothing is drawn.
size_t Colours(const QImage& screen, QRect r) {
  std::set<QRgb> seen;
  r = r.intersected(screen.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) seen.insert(screen.pixel(x, y));
  return seen.size();
}

// Without a print server the print dialog offers a PDF file: the program
// writes every page into it. A print that cannot be written is told.
TEST_F(ProgramOnXvfbTest, PrintsToAPdfFileAndTellsAFailedPrint) {
  VEL_REQUIRE_TOOL("pdfinfo");
  const fs::path cab = env / "doc.kdoc";
  fs::create_directories(env / "pages");
  test::WriteCabinet(cab, env / "pages",
                     {{"00001.emf", test::EmfPage(1)}, {"00002.emf", test::EmfPage(2)}, {"00003.emf", test::EmfPage(3)}});
  const QPoint print = Centres(cab, kLangIdPolish, {"1007"})[0];

  StartDisplay();
  const std::string window = StartProgram(cab);
  ASSERT_FALSE(window.empty());
  // Print, the file named through the output file's field (its label's
  // mnemonic), Return for the default button. The dialog's window, its title
  // and the key for Yes in its language.
  struct PrintDialog {
    std::string window, title, yes;
  };
  const auto print_to = [&](const fs::path& file) -> PrintDialog {
    Click(window, print);
    const std::string dialog = WaitForAnyWindow(*display_session_, {"Drukowanie", "Print"});
    if (dialog.empty()) return {};
    const bool polish = Xdotool("getwindowname " + dialog) != "Print\n";
    Xdotool("windowfocus --sync " + dialog);
    Xdotool(std::string("key --clearmodifiers ") + (polish ? "alt+p" : "alt+f"));
    Xdotool("key --clearmodifiers ctrl+a");
    Xdotool("type --delay 10 " + test::ShellQuote(file.string()));
    std::this_thread::sleep_for(300ms);
    Screen("print_dialog_xvfb.png");
    Xdotool("key --clearmodifiers Return");
    return {dialog, polish ? "Drukowanie" : "Print", polish ? "alt+t" : "alt+y"};
  };

  const fs::path pdf = env / "printed.pdf";
  ASSERT_FALSE(print_to(pdf).window.empty()) << display_session_->WindowNames();
  std::string pages;
  for (const auto end = std::chrono::steady_clock::now() + 90s;
       pages.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    const auto r = test::RunCommand("pdfinfo " + test::ShellQuote(pdf.string()) + " 2>/dev/null");
    if (const size_t at = r.output.find("Pages:"); r.exit_code == 0 && at != std::string::npos)
      pages = r.output.substr(at + 6, r.output.find('\n', at) - at - 6);
  }
  ASSERT_FALSE(pages.empty()) << "no PDF written; windows shown:\n" << display_session_->WindowNames();
  EXPECT_EQ(std::stoi(pages), 3);

  // A file that takes nothing, and the open document itself: the dialog asks
  // whether to replace it (a window of the dialog's title), Yes; the print
  // fails, and the document stays as it was.
  const Bytes document = test::ReadFileBytes(cab);
  for (const fs::path& file : {fs::path("/dev/full"), cab}) {
    SCOPED_TRACE(file.string());
    const PrintDialog dialog = print_to(file);
    ASSERT_FALSE(dialog.window.empty());
    std::string question;
    const auto end = std::chrono::steady_clock::now() + 90s;
    for (int i = 1; question.empty() && std::chrono::steady_clock::now() < end; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::vector<std::string> shown = VisibleWindows(dialog.title);
      for (const auto& id : shown)
        if (id != dialog.window) question = id;
      // A name the file field completes takes the first Return: the dialog
      // alone still shows, and gets another.
      if (question.empty() && i % 10 == 0 && shown == std::vector<std::string>{dialog.window}) {
        Xdotool("windowfocus --sync " + dialog.window);
        Xdotool("key --clearmodifiers Return");
      }
    }
    ASSERT_FALSE(question.empty()) << display_session_->WindowNames();
    Xdotool("windowfocus --sync " + question);
    Xdotool("key --clearmodifiers " + dialog.yes);
    const std::string box = WaitForWindow(kProductTitle);
    ASSERT_FALSE(box.empty());
    std::this_thread::sleep_for(300ms);
    Screen("print_failed_xvfb.png");
    Xdotool("windowfocus --sync " + box);
    Xdotool("key --clearmodifiers Return");
    // Print is clicked again once the box has gone: while it shows, the
    // window takes no clicks.
    bool gone = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s; !gone && std::chrono::steady_clock::now() < end;) {
      const std::vector<std::string> boxes = VisibleWindows(kProductTitle);
      gone = std::find(boxes.begin(), boxes.end(), box) == boxes.end();
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(gone) << display_session_->WindowNames();
  }
  EXPECT_EQ(test::ReadFileBytes(cab), document);
}

// A CRL list from an older edition holding the root's former address (in
// capitals): at start the shipped program asks, OK replaces that line with
// the current address, and every other line keeps its spelling.
TEST_F(ProgramOnXvfbTest, FormerCrlAddressIsReplacedAtStartKeepingTheOtherLines) {
  std::string former(kRootCrlFormerHttp);
  for (char& ch : former) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other = "http://Crl.Vellorum-Test.pl/Lista/Biezaca.crl";
  CInstallMarker started_before;  // else the first start resets the settings
  ASSERT_EQ(WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueCrlUrls, former + "\r\n" + other),
            0u);
  const fs::path cab = env / "doc.kdoc";
  fs::create_directories(env / "pages");
  test::WriteCabinet(cab, env / "pages", {{"00001.emf", test::EmfPage(1)}});

  StartDisplay();
  StartProgramWith({"/nc", cab.string()});
  EXPECT_TRUE(Answer(kAppCaption, "Return"));  // OK
  ASSERT_FALSE(WaitForWindow("Vellorum Sign 3.0.0.25 [" + cab.string() + "]").empty());
  EXPECT_EQ(CRegString(std::string(kUserKey) + "\\" + kValueCrlUrls, "", true, platform::RegHive::kCurrentUser).Get(),
            std::string(kRootCrlCurrent) + "\r\n" + other + "\r\n");
}

// The printer-job mode of the shipped program over a signed container of the
// job's name: the question whether to drop the signatures is answered Yes,
// the job becomes the container, the signed original is kept beside it under
// its own name and the person is told where; then the new container opens.
TEST_F(ProgramOnXvfbTest, PrintedJobOverASignedContainerKeepsTheSignedOriginal) {
  VEL_REQUIRE_TOOL("python3");
  const std::vector<Bytes> pages = test::ThreePages();
  fs::create_directories(env / "out");
  fs::create_directories(env / "src");
  const std::string base = (env / "out" / "Doc").string();
  test::WriteCabinet(base + ".kdoc", env / "src",
                     {{"00001.emf", test::EmfPage(8)}, {"signatures.p7b", {0x30, 0x80, 0x42}}});
  const Bytes original = test::ReadFileBytes(base + ".kdoc");

  const pid_t printer = PrintJobOnto(base, pages);
  ASSERT_GT(printer, 0) << Log();
  EXPECT_TRUE(AnswerNextBox("Return", "printed_over_signed_question_xvfb.png")) << display_session_->WindowNames();
  EXPECT_TRUE(AnswerNextBox("Return", "printed_over_signed_kept_xvfb.png")) << display_session_->WindowNames();
  const int printed = WaitFor(printer, 30s);
  if (printed == -1) xvfb::Stop(printer);
  EXPECT_EQ(printed, 0) << test::ReadFileText(env / "printer.log");
  ASSERT_FALSE(WaitForWindow("Vellorum Sign 3.0.0.25 [" + base + ".kdoc]").empty());
  std::this_thread::sleep_for(1s);  // drawn
  Screen("printed_over_signed_xvfb.png");
  // The open window holds the container; it is read once the program has ended.
  xvfb::Stop(program_);
  program_ = -1;

  EXPECT_EQ(test::ReadFileBytes(base + " (podpisany).kdoc"), original);
  EXPECT_EQ(test::Names(env / "out"), (std::vector<std::string>{"Doc (podpisany).kdoc", "Doc.kdoc"}));
  // The printer root was empty: the program made the shared folder and the
  // user's own.
  EXPECT_EQ(fs::status(PrinterFolder().parent_path()).permissions(), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(fs::status(PrinterFolder()).permissions(), fs::perms::owner_all);
  CMessageTable catalog(kLangIdPolish);
  ScriptedPrompt prompt;
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(base + ".kdoc", 1), 0u);
  ASSERT_EQ(doc.page_list()->GetCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto got = doc.page_list()->GetAt(i).bytes();
    EXPECT_EQ(Bytes(got.begin(), got.end()), pages[i]);
  }
}

// A job printed onto a container name in a shared sticky folder (as /tmp),
// where another user has put a link of that name to this user's own
// container: the link is not followed, the person is told, and the container
// behind it stays as it was.
TEST_F(ProgramOnXvfbTest, APrintedJobIsNotWrittenThroughAnotherUsersLinkInASharedFolder) {
  VEL_REQUIRE_TOOL("python3");
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  const fs::path shared = env / "shared", home = env / "home";
  fs::create_directories(shared);
  fs::create_directories(home);
  fs::create_directories(env / "src");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(::chown(shared.c_str(), 4343, 4343), 0);
  const fs::path mine = home / "moja.kdoc";
  test::WriteCabinet(mine, env / "src", {{"00001.emf", test::EmfPage(8)}});
  const Bytes original = test::ReadFileBytes(mine);
  const std::string base = (shared / "Doc").string();
  fs::create_symlink(mine, base + ".kdoc");
  ASSERT_EQ(::lchown((base + ".kdoc").c_str(), 4242, 4242), 0);

  const pid_t printer = PrintJobOnto(base, test::ThreePages());
  ASSERT_GT(printer, 0) << Log();
  // Access denied, then the program closes.
  EXPECT_TRUE(AnswerNextBox("Return", "printed_through_link_denied_xvfb.png")) << display_session_->WindowNames();
  EXPECT_TRUE(AnswerNextBox("Return", "printed_through_link_closes_xvfb.png")) << display_session_->WindowNames();
  EXPECT_NE(ExitStatus(), -1) << Log();
  if (WaitFor(printer, 30s) == -1) xvfb::Stop(printer);
  EXPECT_EQ(test::ReadFileBytes(mine), original);
  EXPECT_EQ(test::Names(home), std::vector<std::string>{"moja.kdoc"});
  EXPECT_EQ(test::Names(shared), std::vector<std::string>{"Doc.kdoc"});
  EXPECT_TRUE(fs::is_symlink(base + ".kdoc"));
}

// A printer folder that others may write without the sticky bit: the shipped
// program refuses it before anything is handed over, names it and says what
// is wrong in its box, and ends with a failure status; the folder stays as it
// was. The text is read from the test build's same run.
TEST_F(ProgramOnXvfbTest, ARefusedPrinterFolderIsNamedInTheBoxAndTheProgramFails) {
  SetEnglish();
  const fs::path state = env / "state", temp = state / "Vellorum" / "Temp";
  fs::create_directories(temp);
  fs::permissions(temp, fs::perms::all);
  fs::create_directories(env / "out");
  const std::vector<std::string> args{"/nc", "/dl", (env / "out" / "Doc").string()};
  const std::vector<std::string> extra{std::string(kPrinterDirVariable) + "=" + state.string()};
  StartDisplay();
  int status = -1;
  const auto shown = TestBuildShows({}, args, extra, "", &status);
  EXPECT_EQ(status, 1) << Log();
  ASSERT_EQ(shown.size(), 1u) << Log();
  EXPECT_TRUE(shown[0].starts_with("Other users may write to the printer's folder " + temp.string() +
                                   " (mode 0777) and it has no sticky bit"))
      << shown[0];
  EXPECT_NE(shown[0].find("sudo chmod +t " + temp.string()), std::string::npos) << shown[0];

  program_ = Start(VEL_PROGRAM, {}, args, extra);
  // The progress window and the box carry the same title; the box, made
  // after it, has the higher window id.
  std::vector<std::string> windows;
  for (int i = 0; i < 600 && windows.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    windows = VisibleWindows(kAppCaption);
  }
  ASSERT_EQ(windows.size(), 2u) << display_session_->WindowNames() << Log();
  const auto box = std::max_element(windows.begin(), windows.end(), [](const std::string& a, const std::string& b) {
    return std::stoull(a) < std::stoull(b);
  });
  EXPECT_TRUE(AnswerBox(*box, "Return", "printer_folder_refused_xvfb.png"));
  EXPECT_EQ(ExitStatus(), 1) << Log();
  EXPECT_EQ(fs::status(temp).permissions(), fs::perms::all);
  EXPECT_TRUE(fs::is_empty(temp));
}

// A printed job while another copy of the program runs (here the test holds
// the running copy's lock): the shipped program says that one runs, hands
// nothing over and ends with a failure status, as every job that made no
// document does.
TEST_F(ProgramOnXvfbTest, APrintedJobRefusedBecauseAnotherCopyRunsFails) {
  SetEnglish();
  const fs::path state = env / "state";
  fs::create_directories(state);
  fs::create_directories(env / "out");
  platform::InstanceLock running("DezazudIvirar");
  ASSERT_TRUE(running.TakeRunning());
  running.Decide(true);
  const std::vector<std::string> args{"/dl", (env / "out" / "Doc").string()};
  const std::vector<std::string> extra{std::string(kPrinterDirVariable) + "=" + state.string()};
  StartDisplay();
  int status = -1;
  const auto shown = TestBuildShows({}, args, extra, "", &status);
  EXPECT_EQ(status, 1) << Log();
  ASSERT_EQ(shown.size(), 1u) << Log();
  EXPECT_EQ(shown[0], "Vellorum Sign is already run. Close the application, then repeat action.\tVellorum Sign");

  program_ = Start(VEL_PROGRAM, {}, args, extra);
  EXPECT_TRUE(AnswerNextBox("Return", "printed_job_refused_xvfb.png"));
  EXPECT_EQ(ExitStatus(), 1) << Log();
  EXPECT_TRUE(fs::is_empty(state));
  EXPECT_TRUE(fs::is_empty(env / "out"));
}

// A container whose page is taller and narrower than the view, signed and
// not: once the signatures are checked the vertical bar is there, and the
// horizontal one is not (the bars fit the view as shown, not the window before
// it was laid out, where the page was wider than the view). A wheel notch
// scrolls a tenth of the view, the bar's arrow one pixel.
TEST_F(ProgramOnXvfbTest, ScrollBarsFollowTheViewTheWheelAndTheArrows) {
  test::EmfWriter tall(400, 900, 100);
  tall.CreateBrush(1, 0, test::Rgb(0, 0, 160)).Select(1);
  tall.Rectangle(20, 60, 380, 880);
  const Bytes page = tall.Finish();
  const Bytes stream = test::PageStream({page, page});
  const Bytes content(stream.begin() + 4, stream.end());
  Bytes signature;
  {
    test::TestPki pki;
    test::ScriptedPin pin;
    pin.Install();
    auto message = crypto::CreateDetachedCmsMessage(content.data(), static_cast<uint32_t>(content.size()),
                                                    pki.signer.cert.get());
    ASSERT_NE(message, nullptr);
    signature.assign(message->Signature().begin(), message->Signature().end());
  }
  StartDisplay();
  for (const bool signed_ : {true, false}) {
    const std::string name = signed_ ? "signed" : "plain";
    SCOPED_TRACE(name);
    const fs::path cab = env / (name + ".kdoc");
    fs::create_directories(env / name);
    std::vector<std::pair<std::string, Bytes>> members{{"00001.emf", page}, {"00002.emf", page}};
    if (signed_) members.push_back({"signatures.p7b", signature});
    test::WriteCabinet(cab, env / name, members);

    CMessageTable catalog(kLangIdPolish);
    ScriptedPrompt prompt;
    CMainWindow layout(catalog, prompt, cab.string());
    layout.resize(960, 760);
    layout.show();
    QApplication::processEvents();
    ASSERT_EQ(layout.Init(), 0);
    ASSERT_TRUE(test::EventsUntil([&] { return !layout.page_drawing(); }));
    CDocViewPage* v = layout.viewer();
    const auto place = [&](QWidget* w) { return QRect(w->mapTo(&layout, QPoint(0, 0)), w->size()); };
    const QRect vbar = place(v->vertical_bar()), hbar = place(v->horizontal_bar()), view = place(v->picture());
    ASSERT_GT(v->picture()->image().height(), view.height());
    ASSERT_LT(v->picture()->image().width(), view.width());
    const int notch = std::max(1, view.height() / 10);
    layout.ResetViewer();

    const std::string window = StartProgram(cab);
    ASSERT_FALSE(window.empty());
    // The row where the page's blue begins, in the middle of the view.
    const auto blue_top = [&](const QImage& screen) {
      for (int y = view.top(); y <= view.bottom(); ++y)
        if (screen.pixel(view.center().x(), y) == qRgb(0, 0, 160)) return y;
      return -1;
    };
    // The screen once `shown` holds of it, or as it stands after a minute.
    const auto screen_once = [&](const std::string& shot, const std::function<bool(const QImage&)>& shown) {
      QImage screen = Screen(shot);
      for (auto end = std::chrono::steady_clock::now() + 60s;
           !screen.isNull() && !shown(screen) && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        screen = Screen(shot);
      }
      return screen;
    };
    // The window takes the document's title once the signatures are checked;
    // the page is looked at until it is drawn.
    QImage screen = screen_once("scroll_" + name + "_xvfb.png", [&](const QImage& s) { return blue_top(s) >= 0; });
    ASSERT_FALSE(screen.isNull());
    EXPECT_GT(Colours(screen, vbar), 3u) << "no vertical bar";
    EXPECT_EQ(Colours(screen, hbar), 1u) << "a horizontal bar for a page narrower than the view";
    const int top = blue_top(screen);
    EXPECT_GT(top, view.top());

    // Each step is looked at until the page has moved.
    Xdotool("mousemove --window " + window + " " + std::to_string(view.center().x()) + " " +
            std::to_string(view.center().y()) + " click 5");
    screen = screen_once("scroll_" + name + "_wheel_xvfb.png", [&](const QImage& s) { return blue_top(s) != top; });
    EXPECT_EQ(blue_top(screen), top - notch);
    // The bar's lower arrow.
    Click(window, QPoint(vbar.center().x(), vbar.bottom() - vbar.width() / 2));
    screen = screen_once("scroll_" + name + "_arrow_xvfb.png",
                         [&](const QImage& s) { return blue_top(s) != top - notch; });
    EXPECT_EQ(blue_top(screen), top - notch - 1);
    xvfb::Stop(program_);
    program_ = -1;
  }
}

}  // namespace
}  // namespace vel::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
