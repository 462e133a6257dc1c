// The shipped program on a virtual display checks every page before it signs
// or prints: Sign on page 1 of a document whose page 2 is cut short, and
// Print, each name page 2 in a message box before anything else happens (its
// text selected and read back through the clipboard), and No leaves the
// document as it was and prints nothing.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/registry_names.h"
#include "app/tests/xvfb_fixture.h"
#include "platform/tests/emf_hostile_pages.h"

namespace vel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PageCheckOnXvfbTest : public xvfb::ProgramOnXvfb {
 protected:
  void SetUp() override {
    xvfb::ProgramOnXvfb::SetUp();
    VEL_REQUIRE_TOOL("xclip");
    fs::create_directories(env / "pages");
    test::WriteCabinet(cab, env / "pages",
                       {{"00001.emf", test::EmfPage(1)},
                        {"00002.emf", test::HostilePages()[0].make()},
                        {"00003.emf", test::EmfPage(3)}});
    document = test::ReadFileBytes(cab);
  }

  // Clicks the control `id` of the main window showing the document, and
  // returns the text of the message box the program shows then ("Vellorum
  // Sign" its whole title), answered No with Escape; empty when none came.
  std::string MessageAfterClicking(const char* id, const std::string& keys_before = {}) {
    QPoint control;
    {
      xvfb::LaidOutWindow layout(cab, kLangIdPolish);
      EXPECT_TRUE(layout.ok());
      control = layout.Centre(id);
    }
    StartDisplay();
    const std::string window = StartProgram(cab);
    if (window.empty()) return {};
    Click(window, control);
    if (!keys_before.empty()) {
      // A dialog of the program's before the check: it takes the keys once it has the focus.
      for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        std::string focus = Xdotool("getwindowfocus");
        focus = focus.substr(0, focus.find('\n'));
        if (!focus.empty() && focus != window && !Xdotool("getwindowname " + focus).empty()) break;
        std::this_thread::sleep_for(50ms);
      }
      std::this_thread::sleep_for(300ms);
      Xdotool("key --clearmodifiers " + keys_before);
    }
    const std::string box = WaitForWindow(kAppCaption);
    if (box.empty()) return {};
    std::this_thread::sleep_for(300ms);
    Screen(std::string("page_check_") + id + "_xvfb.png");
    const std::string text = display_session_->CopiedText(
        [&] {
          Click(box, {150, 20});  // on the text, which can be selected
          Xdotool("key --clearmodifiers ctrl+a ctrl+c");
        },
        10s);
    Xdotool("windowfocus --sync " + box);
    Xdotool("key --clearmodifiers Escape");
    // The box goes, and the main window is the program's only one again.
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !VisibleWindows(kAppCaption).empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(VisibleWindows(kAppCaption).empty()) << "the box did not close";
    return text;
  }

  fs::path cab = env / "umowa.kdoc";
  test::Bytes document;
};

TEST_F(PageCheckOnXvfbTest, SigningFromPageOneNamesPageTwoBeforeAnythingIsSigned) {
  const std::string text = MessageAfterClicking("1012");
  EXPECT_NE(text.find("Strona 2 nie może zostać pokazana w całości"), std::string::npos) << text;
  EXPECT_NE(text.find("Czy mimo to chcesz podpisać dokument?"), std::string::npos) << text;
  // No certificate was asked for: the main window is the only one shown, and
  // the document is as it was.
  std::this_thread::sleep_for(500ms);
  std::istringstream shown(display_session_->WindowNames());
  for (std::string name; std::getline(shown, name);)
    EXPECT_EQ(name, "Vellorum Sign 3.0.0.25 [" + cab.string() + "]");
  EXPECT_EQ(test::ReadFileBytes(cab), document);
}

TEST_F(PageCheckOnXvfbTest, PrintingACutPageSaysSoFirstAndNoPrintsNothing) {
  // The print dialog proposes a PDF file beside the document: Return prints there.
  const std::string text = MessageAfterClicking("1007", "Return");
  EXPECT_NE(text.find("Strona 2 nie może zostać pokazana w całości"), std::string::npos) << text;
  EXPECT_NE(text.find("Czy mimo to chcesz drukować?"), std::string::npos) << text;
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(env / "umowa.pdf"));
  EXPECT_EQ(test::ReadFileBytes(cab), document);
}

}  // namespace
}  // namespace vel::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);  // the window laid out here, to know where its controls are
  return RUN_ALL_TESTS();
}
