// Signing and decrypting in the real program on a virtual display. Every
// question is answered with keys on the program's own dialogs, as a person
// would: the certificate chosen in the selection window, the digest
// confirmed, the key file's password and the token's PIN typed into the PIN
// dialog; the key file itself comes into the store through velcert, as a
// user's does. What the program wrote is checked with cabextract and openssl;
// every message box is kept as a picture (the texts themselves are checked by
// the signing flow's own tests).
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <QApplication>
#include <QImage>
#include <QRegularExpression>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "app/content_opener.h"
#include "app/kdoc_document.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/tests/kdoc_fixture.h"
#include "app/tests/window_layout.h"
#include "app/tests/xvfb_session.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_prompt.h"
#include "cabinet/cabinet.h"
#include "cryptolib/tests/crl_test_ca.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "platform/registry.h"
#include "platform/testing/http_test_server.h"
#include "platform/tests/test_pki.h"

namespace vel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::ShellQuote;

// Typed through the keyboard, so printable ASCII; a blank inside.
constexpr char kPassword[] = "Tajne-haslo 7";

class SigningOnXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "cabextract", "openssl", "softhsm2-util", "pkcs11-tool"})
      if (test::RunCommand(std::string("command -v ") + tool).exit_code != 0) GTEST_SKIP() << tool << " missing";
    setenv("VELDOC_STORE_DIR", (env / "stores").c_str(), 1);
    ca = test::MakeIdentity("Test CA", nullptr, {0x01}, true, false);
    jan = test::MakeIdentity("Jan Kowalski", &ca, {0x11}, false, false);
    test::WriteFileText(env / "ca.pem", test::CertPem(ca.x509.get()));
    test::WriteFileText(env / "jan.pem", test::CertPem(jan.x509.get()));
    // Jan's key file imported as a user imports it, the password on standard
    // input: velcert puts his certificate into "My" bound to its own copy of
    // the file, so the file handed to it is gone before the program starts.
    const fs::path key_file = env / "jan.p12";
    test::WritePkcs12(key_file, jan, kPassword);
    const test::CommandResult imported =
        test::RunCommand("printf '%s\\n' " + ShellQuote(kPassword) + " | " + VEL_CERT_TOOL + " import " +
                         ShellQuote(key_file.string()) + " --password-fd 0");
    ASSERT_EQ(imported.exit_code, 0) << imported.output;
    fs::remove(key_file);
    AddTo("ROOT", ca);
    // The user's settings as after a first start, which resets them.
    CInstallMarker first_start;
  }
  void TearDown() override {
    test::Stop(program_);
    display_.reset();
  }

  void AddTo(const char* store_name, const test::TestIdentity& id) {
    std::unique_ptr<platform::CertStore> store;
    ASSERT_EQ(platform::CertStore::Open(platform::kStoreCurrentUser, store_name, &store), 0u);
    ASSERT_EQ(store->AddCertificate(id.cert, platform::AddDisposition::kUseExisting), 0u);
  }

  // The row of a certificate in the selection window: the store's order.
  int RowOf(const test::TestIdentity& id) {
    std::unique_ptr<platform::CertStore> store;
    EXPECT_EQ(platform::CertStore::Open(platform::kStoreCurrentUser, "My", &store), 0u);
    int row = 0;
    for (const auto& c : store->Certificates()) {
      if (c->sha1() == id.cert->sha1()) return row;
      ++row;
    }
    ADD_FAILURE() << "not in My";
    return 0;
  }

  // doc.kdoc, made from a printer job of `stream` as the program makes it.
  void MakeContainer(const Bytes& stream) {
    test::WriteFileBytes(env / "doc.kdsc", stream);
    CMessageTable catalog(kLangIdPolish);
    ScriptedPrompt prompt;
    CSignedDocObj job(catalog, prompt);
    ASSERT_EQ(job.Open((env / "doc.kdsc").string(), 0), 0u) << job.error_text();
  }

  // Starts the program with `file` on a display of its own.
  void Launch(const fs::path& file, const std::vector<std::string>& extra_env = {}) {
    test::Stop(program_);
    if (!display_) display_ = std::make_unique<test::XvfbDisplay>(env / "fb");
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    std::vector<std::string> environment = test::ProgramEnvironment(display_->name(), env / "reg", env / "stores");
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    // "/nc": other tests run copies of the program meanwhile.
    program_ = test::Spawn({VEL_PROGRAM, "/nc", file.string()}, environment, env / "program.log");
    ASSERT_GT(program_, 0);
    main_.clear();
    last_dialog_.clear();
  }

  // Waits for the main window showing `file`, and gives it the size of the
  // layout the test measured.
  void WaitForMainWindow(const fs::path& file) {
    main_ = WaitForWindow("Vellorum Sign 3.0.0.25 [" + file.string() + "]");
    ASSERT_FALSE(main_.empty());
    display_->Xdotool("windowsize " + main_ + " 960 760");
    display_->Xdotool("windowmove " + main_ + " 0 0");
    std::this_thread::sleep_for(300ms);
  }

  // Publishes a CRL of each CA on 127.0.0.1 and names them in the settings.
  void PublishCrls(const std::vector<const test::TestIdentity*>& cas) {
    fs::create_directories(env / "www");
    crls_ = std::make_unique<test::StaticFileServer>(env / "www");
    std::string urls;
    for (size_t i = 0; i < cas.size(); ++i) {
      const std::string name = "ca" + std::to_string(i) + ".crl";
      crls_->Publish(name, test::EmptyCrl(*cas[i]));
      urls += crls_->Url(name) + "\r\n";
    }
    WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueCrlUrls, urls);
  }

  // The first window with exactly this title, within 90 s; empty when none.
  std::string WaitForWindow(const std::string& title) {
    const std::string pattern =
        "^" + QRegularExpression::escape(QString::fromStdString(title)).toStdString() + "$";
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string found = display_->Xdotool("search --onlyvisible --name " + ShellQuote(pattern));
      if (!found.empty()) return found.substr(0, found.find('\n'));
      if (test::WaitFor(program_, 100ms) != -1) {
        program_ = -1;
        break;
      }
    }
    ADD_FAILURE() << "no window \"" << title << "\"; windows shown:\n"
                  << display_->WindowNames() << "the program's output:\n"
                  << test::ReadFileText(env / "program.log");
    return {};
  }

  // The window that takes the keyboard next: another than the last dialog
  // and than the main window. Empty (and a failure) when none comes in 60 s.
  // `again`, when given, is done anew every 5 s until one comes: a click the
  // window ignored while it was still busy with the last step.
  std::string NextDialog(const char* what, const std::function<void()>& again = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto next_try = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (again && std::chrono::steady_clock::now() >= next_try) {
        again();
        next_try = std::chrono::steady_clock::now() + 5s;
      }
      std::string focus = display_->Xdotool("getwindowfocus");
      focus = focus.substr(0, focus.find('\n'));
      if (!focus.empty() && focus != last_dialog_ && focus != main_ &&
          !display_->Xdotool("getwindowname " + focus).empty()) {
        std::this_thread::sleep_for(300ms);  // drawn and ready for keys
        last_dialog_ = focus;
        return focus;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no " << what << "; windows shown:\n" << display_->WindowNames();
    Shot(std::string("missing_") + what);
    return {};
  }

  // The process that shows window `window`.
  int PidOf(const std::string& window) {
    const std::string pid = display_->Xdotool("getwindowpid " + window);
    return pid.empty() ? -1 : std::atoi(pid.c_str());
  }
  // Ends a copy of the program that another copy started, and waits until it is gone.
  void EndCopy(int pid) {
    ::kill(pid, SIGTERM);
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         fs::exists("/proc/" + std::to_string(pid) + "/exe") && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/exe")) << "the copy did not end";
  }
  // The presentation copies in the temporary folder.
  std::vector<std::string> ContentCopies() {
    std::vector<std::string> out;
    for (const auto& n : test::Names(env.temp()))
      if (n.rfind(kContentPrefix, 0) == 0) out.push_back(n);
    return out;
  }

  void Keys(const std::string& keys) {
    display_->Xdotool("key --clearmodifiers " + keys);
    std::this_thread::sleep_for(150ms);
  }
  void Type(const std::string& text) { display_->Xdotool("type --delay 40 " + ShellQuote(text)); }

  void Shot(const std::string& name) {
    const QImage screen = display_->Screen();
    EXPECT_FALSE(screen.isNull());
    screen.save(QString::fromStdString((fs::path(VEL_BINARY_DIR) / (name + "_xvfb.png")).string()));
  }

  void Click(QPoint p) {
    display_->Xdotool("mousemove --window " + main_ + " " + std::to_string(p.x()) + " " + std::to_string(p.y()) +
                      " click 1");
    std::this_thread::sleep_for(200ms);
  }

  // Sign clicked, the row chosen in the selection window (the first Down
  // highlights the first row), the digest confirmed. A busy window ignores
  // the click (it may still check the signatures of the last step), so it is
  // clicked again until the selection comes.
  void StartSigning(QPoint sign, int row, const char* shot = nullptr) {
    Click(sign);
    ChooseCertificate(row, shot, [&] { Click(sign); });
  }
  void ChooseCertificate(int row, const char* shot = nullptr, const std::function<void()>& again = {}) {
    NextDialog("certificate selection", again);
    std::string keys = "Down";
    for (int i = 0; i < row; ++i) keys += " Down";
    Keys(keys);
    Keys("Tab Tab space");  // past "Pokaż" to "Wybierz"
    EXPECT_TRUE(Answer("confirmation", "Return", shot));
  }

  // The message box that comes next, kept as a picture under `shot` and
  // answered with `key`; false when none came.
  bool Answer(const char* what, const std::string& key, const char* shot = nullptr,
              const std::function<void()>& again = {}) {
    if (NextDialog(what, again).empty()) return false;
    if (shot != nullptr) Shot(shot);
    Keys(key);
    return true;
  }

  // The PIN dialog that comes next, answered with `typed` and Enter (or
  // Escape when `typed` is empty).
  void EnterPin(const char* what, const std::string& typed, const char* shot = nullptr) {
    if (NextDialog(what).empty()) return;
    if (shot != nullptr) Shot(shot);
    if (typed.empty()) {
      Keys("Escape");
      return;
    }
    Type(typed);
    Keys("Return");
  }

  // `in` signed by Jan with openssl, its content inside (DER), as `out`.
  void SignWithOpenSsl(const fs::path& in, const fs::path& out) {
    test::WriteFileText(env / "jan.key", test::KeyPem(jan.key.get()));
    const auto r = test::RunCommand("openssl cms -sign -binary -nodetach -outform DER -in " +
                                    ShellQuote(in.string()) + " -out " + ShellQuote(out.string()) + " -signer " +
                                    ShellQuote((env / "jan.pem").string()) + " -inkey " +
                                    ShellQuote((env / "jan.key").string()));
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // `openssl cms -verify` of the container's signatures over its pages.
  test::CommandResult OpenSslVerify(const fs::path& cab, const fs::path& content) {
    const auto dir = env / "check";
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(test::RunCommand("cabextract -q -d " + ShellQuote(dir.string()) + " " + ShellQuote(cab.string())).exit_code,
              0);
    return test::RunCommand("openssl cms -verify -binary -inform DER -in " +
                            ShellQuote((dir / "signatures.p7b").string()) + " -content " +
                            ShellQuote(content.string()) + " -CAfile " + ShellQuote((env / "ca.pem").string()) +
                            " -purpose any -out /dev/null -certsout " + ShellQuote((dir / "signers.pem").string()));
  }

  test::KdocEnvironment env;
  test::TestIdentity ca, jan;
  std::unique_ptr<test::StaticFileServer> crls_;
  std::unique_ptr<test::XvfbDisplay> display_;
  pid_t program_ = -1;
  std::string main_, last_dialog_;
};

// A 3-page container signed with a key file's password typed into the
// dialog, after a cancelled dialog and a password wrong three times left it
// as it was; then co-signed with a key on a token and time-stamped. openssl
// accepts both signers and the program shows both correct.
TEST_F(SigningOnXvfbTest, SignsWithAKeyFileThenCoSignsWithATokenAndATimeStamp) {
  // The co-signer's key on a SoftHSM2 token, bound in "My".
  test::SoftHsmToken token;
  ASSERT_TRUE(token.ok);
  const test::TestIdentity piotr = test::MakeIdentity("Piotr Wisniewski", &ca, {0x12}, false, false);
  token.Put(piotr, "02", "podpis");
  AddTo("My", piotr);
  ASSERT_EQ(platform::WriteKeyBinding(platform::kStoreCurrentUser, *piotr.cert,
                                      {platform::KeyReference::Kind::kPkcs11Object, token.Uri("02")}),
            0u);
  // The time-stamp authority on 127.0.0.1, and the CRLs of both CAs.
  test::TempDir tsa_dir;
  test::TestTsa tsa;
  test::TsaResponder responder(tsa_dir.path(), tsa);
  AddTo("ROOT", tsa.ca);
  PublishCrls({&ca, &tsa.ca});
  WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueTsaHost, responder.Url("/tsa"));

  // The container, made from a printer job of three pages.
  const Bytes stream = test::PageStream(test::ThreePages());
  test::WriteFileBytes(env / "content.bin", Bytes(stream.begin() + 4, stream.end()));
  ASSERT_NO_FATAL_FAILURE(MakeContainer(stream));
  const fs::path container = env / "doc.kdoc";
  const Bytes unsigned_bytes = test::ReadFileBytes(container);
  // Opened through a link, the real file readable by its group and marked
  // with an extended attribute; a killed run left a new file beside it and a
  // working folder in the temporary folder.
  ASSERT_EQ(::chmod(container.c_str(), 0640), 0);
  const bool attributes = ::setxattr(container.c_str(), "user.vellorum.note", "umowa", 5, 0) == 0;
  const fs::path link = env / "link.kdoc";
  fs::create_symlink(container, link);
  test::WriteFileBytes(env / ".kdocQw34Er", Bytes(100, 0x55));
  fs::create_directories(env / "tmp" / "kdocAb12Cd");
  ASSERT_EQ(::chmod((env / "tmp" / "kdocAb12Cd").c_str(), 0700), 0);  // as a killed run's mkdtemp left it

  // Where the Sign button, the first tab and Close are: the same window laid
  // out here, at the same size.
  QPoint sign, first_tab, close;
  {
    xvfb::LaidOutWindow layout(container, kLangIdPolish);
    ASSERT_TRUE(layout.ok());
    sign = layout.Centre("1012");
    close = layout.Centre("1067");
    first_tab = layout.Tab(0);
  }

  Launch(link, {"SOFTHSM2_CONF=" + std::string(std::getenv("SOFTHSM2_CONF")), "TMPDIR=" + (env / "tmp").string()});
  WaitForMainWindow(link);
  if (HasFatalFailure() || main_.empty()) return;
  EXPECT_FALSE(fs::exists(env / ".kdocQw34Er"));
  EXPECT_FALSE(fs::exists(env / "tmp" / "kdocAb12Cd"));
  const int jan_row = RowOf(jan), piotr_row = RowOf(piotr);

  // Cancel at the PIN dialog: the reason is said, the file is as it was.
  StartSigning(sign, jan_row, "confirmation");
  EnterPin("password dialog", "", "pin_dialog");
  EXPECT_TRUE(Answer("cancel message", "Return", "sign_cancelled"));
  EXPECT_EQ(test::ReadFileBytes(container), unsigned_bytes);

  // A wrong password, asked again each time with the warning, until the
  // tries run out.
  StartSigning(sign, jan_row);
  EnterPin("password dialog", "zle haslo");
  EnterPin("password asked again", "zle haslo", "pin_dialog_retry");
  EnterPin("password asked a third time", "zle haslo");
  EXPECT_TRUE(Answer("wrong password message", "Return", "sign_wrong_password"));
  EXPECT_EQ(test::ReadFileBytes(container), unsigned_bytes);

  // Signed: one wrong try, then the right password; no time stamp.
  StartSigning(sign, jan_row);
  EnterPin("password dialog", "zle");
  EnterPin("password asked again", kPassword);
  Answer("time-stamp question", "Escape");
  EXPECT_TRUE(Answer("signed message", "Return", "signed"));
  // The signature went into the real file, which kept its mode and its
  // attribute; the link stays a link.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(container).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  if (attributes) {
    char note[16] = {};
    EXPECT_EQ(::getxattr(container.c_str(), "user.vellorum.note", note, sizeof note), 5);
    EXPECT_STREQ(note, "umowa");
  }
  auto verified = OpenSslVerify(container, env / "content.bin");
  EXPECT_EQ(verified.exit_code, 0) << verified.output;

  // Co-signed with the token's key after one wrong PIN, and time-stamped;
  // the signed time-stamp request uses the key again, so its PIN is asked
  // once more.
  Click(first_tab);
  StartSigning(sign, piotr_row);
  EnterPin("token PIN dialog", "0000", "pin_dialog_token");
  EnterPin("token PIN asked again", token.pin, "pin_dialog_token_retry");
  Answer("time-stamp question", "Return", "time_stamp_question");
  EnterPin("token PIN for the time-stamp request", token.pin);
  EXPECT_TRUE(Answer("co-signed message", "Return", "cosigned"));
  std::this_thread::sleep_for(1s);  // the signatures page, checked anew
  Shot("signatures_page");

  verified = OpenSslVerify(container, env / "content.bin");
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  const std::string signers = test::ReadFileText(env / "check/signers.pem");
  EXPECT_NE(signers.find(test::CertPem(jan.x509.get())), std::string::npos);
  EXPECT_NE(signers.find(test::CertPem(piotr.x509.get())), std::string::npos);

  // Closed with its question; what the program shows is what this process reads.
  Click(first_tab);
  Click(close);
  EXPECT_TRUE(Answer("closing question", "Return"));
  EXPECT_EQ(test::WaitFor(program_, 60s), 0) << test::ReadFileText(env / "program.log");
  program_ = -1;
  CMessageTable catalog(kLangIdEnglish);
  ScriptedPrompt prompt;
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(container.string(), 1), 0u);
  const auto& entries = doc.signature_list().entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_EQ(e->status, kSignatureCorrect) << e->status_text;
  EXPECT_EQ(entries[1]->time_stamp_status, kSignatureCorrect);
}

// The program killed while it writes the signed container anew, then
// started again on it: nothing of the killed run is left in the temporary
// folder, the writer's files holding the compressed pages among them.
TEST_F(SigningOnXvfbTest, AKillWhileSigningLeavesNoDocumentBytesAfterTheNextStart) {
  // A container that carries a large copy of the program, so that the
  // writer is caught at work.
  const Bytes stream = test::PageStream(test::ThreePages());
  ASSERT_NO_FATAL_FAILURE(MakeContainer(stream));
  const fs::path container = env / "doc.kdoc", parts = env / "parts";
  fs::create_directories(parts);
  ASSERT_EQ(cabinet::ExtractCabinet(container.c_str(), (parts.string() + "/").c_str()), 1);
  Bytes program(32 << 20);
  std::mt19937 random(11);
  for (auto& b : program) b = static_cast<uint8_t>(random());
  test::WriteFileBytes(parts / kViewerMember, program);
  std::vector<std::string> members;
  for (const auto& n : test::Names(parts)) members.push_back((parts / n).string());
  std::vector<const char*> names;
  for (const auto& m : members) names.push_back(m.c_str());
  fs::remove(container);
  ASSERT_EQ(cabinet::CreateCabinet(static_cast<int>(names.size()), names.data(), container.c_str()), 1);
  const Bytes unsigned_bytes = test::ReadFileBytes(container);
  QPoint sign;
  {
    xvfb::LaidOutWindow layout(container, kLangIdPolish);
    ASSERT_TRUE(layout.ok());
    sign = layout.Centre("1012");
  }
  const fs::path temp = env / "tmp";
  const std::vector<std::string> temp_env{"TMPDIR=" + temp.string()};
  const std::vector<std::string> before = test::Names(temp);  // the test's own
  // What the program keeps in the temporary folder now.
  auto kept = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string top = fs::relative(it->path(), temp).begin()->string();
      if (std::find(before.begin(), before.end(), top) == before.end()) out.push_back(it->path());
    }
    return out;
  };
  auto is_writers = [](const fs::path& p) { return p.filename().string().rfind("xx", 0) == 0; };

  Launch(container, temp_env);
  WaitForMainWindow(container);
  if (HasFatalFailure() || main_.empty()) return;
  const int jan_row = RowOf(jan);
  StartSigning(sign, jan_row);
  EnterPin("password dialog", kPassword);
  Answer("time-stamp question", "Escape");
  std::vector<fs::path> left;
  for (int i = 0; i < 200000 && std::none_of(left.begin(), left.end(), is_writers); ++i) {
    left = kept();
    if (std::none_of(left.begin(), left.end(), is_writers)) ::usleep(200);
  }
  const auto children = test::ChildProcesses(program_);
  ::kill(program_, SIGKILL);
  ::waitpid(program_, nullptr, 0);
  program_ = -1;
  for (const auto& child : children) ::kill(child.first, SIGKILL);  // the waiting program
  ASSERT_TRUE(std::any_of(left.begin(), left.end(), is_writers)) << "the writer was not caught at work";
  EXPECT_EQ(test::ReadFileBytes(container), unsigned_bytes);

  Launch(container, temp_env);
  WaitForMainWindow(container);
  // Only the empty files of the single-instance lock stay.
  std::error_code ec;
  for (const auto& p : left) EXPECT_FALSE(fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0) << p;
  for (const auto& p : kept()) EXPECT_FALSE(is_writers(p)) << p;
}

// The size of the message box a text gives, laid out here by the program's
// own prompt on a screen as large as the display's.
QSize DrawnMessageSize(const std::string& text, uint32_t style) {
  QSize size;
  QTimer::singleShot(300, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      size = box->size();
      box->close();
    }
  });
  QtPrompt().ShowMessage(0, text, kAppCaption, style);
  return size;
}

// A time-stamp server that cannot be reached: the signature is not kept and
// the message says, in the program's language, that no connection could be
// made. The box on the display has the size this text gives (its longest
// line sets the width), not the size of an unknown error's box.
TEST_F(SigningOnXvfbTest, AnUnreachableTimeStampServerIsNamedInTheMessage) {
  WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueTsaHost,
                 "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/tsa");
  WriteRegDword(platform::RegHive::kCurrentUser, kUserKey, kValueTsaSignReq, 0);
  ASSERT_NO_FATAL_FAILURE(MakeContainer(test::PageStream(test::ThreePages())));
  const fs::path container = env / "doc.kdoc";
  const Bytes unsigned_bytes = test::ReadFileBytes(container);
  const struct {
    uint32_t language;
    const char* failed;
    const char* reason;
    const char* unknown;
  } cases[] = {
      {kLangIdPolish, "Próba podpisu zakończona błędem!", "Nie można nawiązać połączenia z serwerem.",
       "Nieznany błąd."},
      {kLangIdEnglish, "Attempt ended with the error!", "A connection with the server could not be made.",
       "Unknown error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_EQ(WriteRegDword(platform::RegHive::kLocalMachine, kMachineKey, kValueLangId, c.language), 0u);
    QPoint sign;
    {
      xvfb::LaidOutWindow layout(container, c.language);
      ASSERT_TRUE(layout.ok());
      sign = layout.Centre("1012");
    }
    Launch(container);
    WaitForMainWindow(container);
    if (HasFatalFailure() || main_.empty()) return;
    StartSigning(sign, RowOf(jan));
    EnterPin("password dialog", kPassword);
    Answer("time-stamp question", "Return");
    const std::string box = NextDialog("failure message");
    if (box.empty()) return;
    Shot(c.language == kLangIdEnglish ? "tsa_unreachable_en" : "tsa_unreachable_pl");
    // The box as the display shows it (no window manager: no frame).
    const std::string geometry = display_->Xdotool("getwindowgeometry --shell " + box);
    auto field = [&](const char* key) {
      const size_t at = geometry.find(std::string("\n") + key + "=");
      return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + std::strlen(key) + 2);
    };
    const QSize shown(field("WIDTH"), field("HEIGHT"));
    const auto drawn = [&](const char* reason) {
      return DrawnMessageSize(std::string(c.failed) + "\n\n" + reason + " (0x00002EFD)", MB_ICONHAND | MB_SYSTEMMODAL);
    };
    const QSize named = drawn(c.reason), unknown = drawn(c.unknown);
    ASSERT_NE(named.width(), unknown.width());
    EXPECT_EQ(shown.width(), named.width()) << geometry;
    EXPECT_LE(std::abs(shown.height() - named.height()), 4) << geometry;
    Keys("Return");
    test::Stop(program_);
    program_ = -1;
    EXPECT_EQ(test::ReadFileBytes(container), unsigned_bytes);
  }
}

// Another program writes over the open container in place (as `cp` over it
// does, heedless of the lock) while the person enters the password: the
// signature made over the pages shown is not saved with other pages; the
// failure says why, and the other program's file stays as it wrote it.
TEST_F(SigningOnXvfbTest, PagesWrittenOverWhileSigningAreNotSigned) {
  ASSERT_NO_FATAL_FAILURE(MakeContainer(test::PageStream(test::ThreePages())));
  const fs::path container = env / "doc.kdoc";
  fs::create_directories(env / "other");
  std::vector<Bytes> pages = test::ThreePages();
  pages[1][pages[1].size() / 2] ^= 1;
  test::WriteCabinet(env / "other.kdoc", env / "other",
                     {{"00001.emf", pages[0]}, {"00002.emf", pages[1]}, {"00003.emf", pages[2]}});
  const Bytes other = test::ReadFileBytes(env / "other.kdoc");
  QPoint sign;
  {
    xvfb::LaidOutWindow layout(container, kLangIdPolish);
    ASSERT_TRUE(layout.ok());
    sign = layout.Centre("1012");
  }
  Launch(container);
  WaitForMainWindow(container);
  if (HasFatalFailure() || main_.empty()) return;
  StartSigning(sign, RowOf(jan));
  test::WriteFileBytes(container, other);
  EnterPin("password dialog", kPassword);
  Answer("time-stamp question", "Escape");
  const std::string box = NextDialog("failure message");
  ASSERT_FALSE(box.empty());
  Shot("pages_written_over");
  // The box as the display shows it: the size of the failure with its reason.
  const std::string geometry = display_->Xdotool("getwindowgeometry --shell " + box);
  const size_t at = geometry.find("\nWIDTH=");
  ASSERT_NE(at, std::string::npos) << geometry;
  const QSize failure = DrawnMessageSize(
      "Błąd! Nie można dodać podpisu do pliku!\n\nDokument został zmieniony przez inny program od chwili otwarcia.",
      MB_ICONHAND | MB_SYSTEMMODAL);
  EXPECT_EQ(std::atoi(geometry.c_str() + at + 7), failure.width()) << geometry;
  Keys("Return");
  EXPECT_EQ(test::ReadFileBytes(container), other);
}

// A message enveloped for Jan's certificate, and a package encrypted for it,
// each opened after the question, with the password typed into the dialog:
// the signed content inside is shown with its correct signature.
TEST_F(SigningOnXvfbTest, DecryptsAMessageAndAPackageWithThePasswordTyped) {
  PublishCrls({&ca});
  test::WriteFileText(env / "jan.key", test::KeyPem(jan.key.get()));
  test::WriteFileText(env / "content.txt", "Umowa najmu lokalu nr 7.\r\n");
  const std::string signer = " -signer " + ShellQuote((env / "jan.pem").string()) + " -inkey " +
                             ShellQuote((env / "jan.key").string());
  const std::string recipient = " " + ShellQuote((env / "jan.pem").string());
  const auto run = [](const std::string& command) {
    const auto r = test::RunCommand(command);
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.output;
  };
  const auto in = [this](const char* name) { return " -in " + ShellQuote((env / name).string()); };
  const auto out = [this](const char* name) { return " -out " + ShellQuote((env / name).string()); };
  run("openssl cms -sign -binary -nodetach -outform DER" + in("content.txt") + out("inner.p7") + signer);
  run("openssl smime -encrypt -binary -aes128" + in("inner.p7") + out("message.p7") + recipient);
  run("openssl smime -sign -crlfeol -md sha256" + in("content.txt") + out("inner.eml") + signer);
  run("openssl smime -encrypt -aes256 -crlfeol" + in("inner.eml") + out("umowa.vestPro") + recipient);

  struct Case {
    const char* file;
    const char* shot;
  } cases[] = {{"message.p7", "decrypted_message"}, {"umowa.vestPro", "decrypted_package"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = env / c.file;
    Launch(file);
    Answer("decrypt question", "Return");
    EnterPin("password dialog", "zle");
    EnterPin("password asked again", kPassword);
    WaitForMainWindow(file);
    if (HasFatalFailure() || main_.empty()) return;
    std::this_thread::sleep_for(1s);  // the signature checked
    Shot(c.shot);
    test::Stop(program_);
    program_ = -1;
  }
}

// A signed document whose content is itself one of the program's documents:
// presenting it starts another copy of the program on it, and once that copy
// ends the first one has collected it (no ended child is left behind). The
// copy of the content stays in the temporary folder while the program runs,
// and the next start, once it has ended, removes it.
TEST_F(SigningOnXvfbTest, PresentedInnerDocumentOpensInACopyThatIsCollected) {
  PublishCrls({&ca});
  test::WriteFileText(env / "content.txt", "Umowa najmu lokalu nr 7.\r\n");
  const fs::path outer = env / "umowa.p7.p7";
  ASSERT_NO_FATAL_FAILURE(SignWithOpenSsl(env / "content.txt", env / "inner.p7"));
  ASSERT_NO_FATAL_FAILURE(SignWithOpenSsl(env / "inner.p7", outer));
  QPoint present;
  {
    xvfb::LaidOutWindow layout(outer, kLangIdPolish);
    ASSERT_TRUE(layout.ok());
    present = layout.Centre("1057");
  }

  const std::vector<std::string> temp_env{"TMPDIR=" + env.temp().string()};
  Launch(outer, temp_env);
  WaitForMainWindow(outer);
  if (HasFatalFailure() || main_.empty()) return;
  std::this_thread::sleep_for(1s);  // the signature checked
  Click(present);
  // The copy is a whole start of the program: a loaded machine takes long.
  std::string copy;
  for (const auto end = std::chrono::steady_clock::now() + 90s;
       copy.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    copy = display_->Xdotool("search --onlyvisible --name " +
                             ShellQuote("^Vellorum Sign 3\\.0\\.0\\.25 \\[.*umowa\\.p7\\]$"));
    copy = copy.substr(0, copy.find('\n'));
  }
  ASSERT_FALSE(copy.empty()) << display_->WindowNames();
  Shot("presented_inner_document");
  // The copy runs on its own: nothing of the first program waits for it, and
  // it leaves no ended child behind when it ends.
  const int shown_by = PidOf(copy);
  ASSERT_GT(shown_by, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(shown_by) + "/exe").filename(),
            fs::path(VEL_PROGRAM).filename());
  EXPECT_TRUE(test::ChildProcesses(program_).empty());
  EndCopy(shown_by);
  EXPECT_TRUE(test::ChildProcesses(program_).empty());

  const std::vector<std::string> copies = ContentCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(fs::exists(env.temp() / copies[0] / "tmpvr_umowa.p7"));
  test::Stop(program_);
  program_ = -1;
  EXPECT_EQ(ContentCopies(), copies);  // nothing removes it at the end: a viewer may still read it
  Launch(outer, temp_env);
  WaitForMainWindow(outer);
  EXPECT_EQ(ContentCopies(), std::vector<std::string>{});
}

// A container presented from a signed file is shown from a temporary copy
// that goes at a later start. Signed there, the person is told so and
// chooses where to keep it: the signature goes into the kept document, which
// openssl accepts and which stays after the next start; the copy is as it was.
TEST_F(SigningOnXvfbTest, APresentedContainerIsSignedWhereThePersonKeepsIt) {
  PublishCrls({&ca});
  const Bytes stream = test::PageStream(test::ThreePages());
  test::WriteFileBytes(env / "content.bin", Bytes(stream.begin() + 4, stream.end()));
  ASSERT_NO_FATAL_FAILURE(MakeContainer(stream));
  const fs::path outer = env / "umowa.kdoc.p7";
  ASSERT_NO_FATAL_FAILURE(SignWithOpenSsl(env / "doc.kdoc", outer));
  QPoint present, sign;
  {
    xvfb::LaidOutWindow layout(outer, kLangIdPolish);
    ASSERT_TRUE(layout.ok());
    present = layout.Centre("1057");
  }
  {
    xvfb::LaidOutWindow layout(env / "doc.kdoc", kLangIdPolish);
    ASSERT_TRUE(layout.ok());
    sign = layout.Centre("1012");
  }
  fs::create_directories(env / "kept");
  const fs::path kept = env / "kept" / "umowa.kdoc";
  const std::vector<std::string> temp_env{"TMPDIR=" + env.temp().string()};

  Launch(outer, temp_env);
  WaitForMainWindow(outer);
  if (HasFatalFailure() || main_.empty()) return;
  std::this_thread::sleep_for(1s);  // the signature checked
  Click(present);
  main_.clear();
  for (const auto end = std::chrono::steady_clock::now() + 90s;
       main_.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    main_ = display_->Xdotool("search --onlyvisible --name " + ShellQuote("\\[.*/tmpvr_umowa\\.kdoc\\]$"));
    main_ = main_.substr(0, main_.find('\n'));
  }
  ASSERT_FALSE(main_.empty()) << display_->WindowNames();
  const int shown_by = PidOf(main_);
  display_->Xdotool("windowsize " + main_ + " 960 760");
  display_->Xdotool("windowmove " + main_ + " 0 0");
  std::this_thread::sleep_for(1s);
  const std::vector<std::string> copies = ContentCopies();
  ASSERT_EQ(copies.size(), 1u);
  const fs::path copy = env.temp() / copies[0] / "tmpvr_umowa.kdoc";
  const Bytes presented = test::ReadFileBytes(copy);

  Click(sign);
  EXPECT_TRUE(Answer("presentation copy message", "Return", "presentation_copy_message", [&] { Click(sign); }));
  if (!NextDialog("save dialog").empty()) {
    Keys("ctrl+a");
    Type(kept.string());
    Keys("Return");
  }
  ChooseCertificate(RowOf(jan));
  EnterPin("password dialog", kPassword);
  Answer("time-stamp question", "Escape");
  EXPECT_TRUE(Answer("signed message", "Return", "presented_signed"));
  EXPECT_EQ(display_->Xdotool("getwindowname " + main_), "Vellorum Sign 3.0.0.25 [" + kept.string() + "]\n");
  const auto verified = OpenSslVerify(kept, env / "content.bin");
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  EXPECT_EQ(test::ReadFileBytes(copy), presented);

  EndCopy(shown_by);
  test::Stop(program_);
  program_ = -1;
  Launch(outer, temp_env);
  WaitForMainWindow(outer);
  EXPECT_EQ(ContentCopies(), std::vector<std::string>{});
  EXPECT_EQ(OpenSslVerify(kept, env / "content.bin").exit_code, 0);
}

// A proxy switched off on the settings page is no longer used. While it is
// on (a proxy that has gone away) no CRL request reaches the CRL server;
// switched off and saved, the next document's CRL comes straight from it.
TEST_F(SigningOnXvfbTest, AProxySwitchedOffOnTheSettingsPageIsNoLongerUsed) {
  PublishCrls({&ca});
  ASSERT_EQ(WriteRegDword(platform::RegHive::kCurrentUser, kUserKey, kValueProxyEnabled, 1), 0u);
  ASSERT_EQ(WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueProxyName, "127.0.0.1"), 0u);
  ASSERT_EQ(WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueProxyPort,
                           std::to_string(test::UnusedPort())),
            0u);
  test::WriteFileText(env / "content.txt", "Umowa najmu lokalu nr 7.\r\n");
  for (const char* name : {"pierwsza.p7", "druga.p7"})
    ASSERT_NO_FATAL_FAILURE(SignWithOpenSsl(env / "content.txt", env / name));
  const fs::path first = env / "pierwsza.p7", second = env / "druga.p7";
  // Where the tabs, the proxy box, Save and Open are.
  QPoint document_tab, settings_tab, proxy_box, save, open;
  {
    xvfb::LaidOutWindow layout(first, kLangIdPolish);
    ASSERT_TRUE(layout.ok());
    document_tab = layout.Tab(0);
    settings_tab = layout.Tab(2);
    open = layout.Centre("1003");
    layout.ShowTab(2);
    proxy_box = layout.Box("1050");
    save = layout.Centre("1046");
  }
  const auto crl_requests = [this] {
    const std::string log = test::ReadFileText(env / "www.log");
    size_t n = 0;
    for (size_t at = log.find("GET /ca0.crl"); at != std::string::npos; at = log.find("GET /ca0.crl", at + 1)) ++n;
    return n;
  };

  Launch(first);
  WaitForMainWindow(first);
  if (HasFatalFailure() || main_.empty()) return;
  std::this_thread::sleep_for(2s);  // the signature checked
  EXPECT_EQ(crl_requests(), 0u) << "the CRL came past the proxy that is switched on";

  Click(settings_tab);
  Click(proxy_box);
  Click(save);
  EXPECT_TRUE(Answer("saved message", "Return", "proxy_switched_off"));
  Click(document_tab);
  Click(open);
  if (NextDialog("open dialog").empty()) return;
  Type(second.string());
  Keys("Return");
  WaitForMainWindow(second);
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       crl_requests() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(crl_requests(), 1u) << "the CRL did not come straight from its server";
}

}  // namespace
}  // namespace vel::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A screen as large as the virtual display's, so that what is drawn here
  // (message boxes wrap their text by the screen's width) is drawn as there.
  // Copies of this test started together read it while another writes it:
  // each writes its own and renames it into place, so none reads half a file.
  const std::string screen = std::string(VEL_BINARY_DIR) + "/offscreen_as_xvfb.json";
  const std::string written = screen + "." + std::to_string(::getpid());
  vel::test::WriteFileText(written, R"({"screens": [{"name": "screen0", "x": 0, "y": 0, "width": 1024,
    "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  std::filesystem::rename(written, screen);
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screen).c_str(), 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
