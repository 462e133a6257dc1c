// The real program on a virtual display opening XML documents with XAdES
// signatures: one signed by `xmlsec1 --sign` (and one more under a SignedInfo
// canonicalised with comments), one by xadesjs, each under a
// root in the test's store with its CRL published on 127.0.0.1; a copy with
// one changed content byte; one under a root the store does not hold. The
// signatures page shows each verdict (its tree icon, and the detail text
// read back through the clipboard), and "Present content" hands the desktop's
// application for the type (a fake one, in a private XDG folder) exactly the
// signed bytes. A container whose signature carries a time stamp of the
// signer's own making, or of the test authority, is read the same way.
// Screens are kept as PNGs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeWidget>

#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/tests/xml_documents.h"
#include "cryptolib/cms_message.h"
#include "app/tests/xvfb_fixture.h"
#include "app/ui/main_window.h"
#include "cryptolib/tests/crl_test_ca.h"
#include "cryptolib/tests/path_fixture.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "platform/registry.h"
#include "xades/base64.h"
#include "xades/tests/form_elements.h"
#include "xades/tests/hostile_xml.h"
#include "xades/tests/trusted_tsa.h"
#include "xades/xades_template.h"
#include "xades/xml_doc.h"

namespace vel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::path::Party;

// What the tree of the signatures page shows in a screen region: the icons'
// yellow triangle (incomplete) and red cross (invalid), also as the selected
// row tints them.
struct TreeColours {
  bool yellow = false, red = false;
};
TreeColours ColoursIn(const QImage& screen, const QRect& area) {
  TreeColours out;
  for (int y = area.top(); y <= area.bottom() && y < screen.height(); ++y)
    for (int x = area.left(); x <= area.right() && x < screen.width(); ++x) {
      const QRgb p = screen.pixel(x, y);
      if (qRed(p) >= 180 && qGreen(p) >= 170 && qBlue(p) <= 70) out.yellow = true;
      if (qRed(p) >= 150 && qGreen(p) <= 60 && qBlue(p) <= 70) out.red = true;
    }
  return out;
}

class ProgramXmlOnXvfb : public xvfb::ProgramOnXvfb {
 protected:
  void SetUp() override {
    xvfb::ProgramOnXvfb::SetUp();
    for (const char* tool : {"xmlsec1", "openssl", "node", "python3", "xclip"}) VEL_REQUIRE_TOOL(tool);
  }

  // The tree's colours once they are `want`, or as they stand after ten
  // seconds: a slow build under load may draw the checked tree later.
  TreeColours SettledColours(const std::string& shot, const QRect& area, TreeColours want) {
    TreeColours colours = ColoursIn(Screen(shot), area);
    for (int i = 0; i < 100 && (colours.yellow != want.yellow || colours.red != want.red); ++i) {
      std::this_thread::sleep_for(100ms);
      colours = ColoursIn(Screen(shot), area);
    }
    return colours;
  }

  // An English program whose store trusts `root`, with the root's CRL
  // published on 127.0.0.1 as the CRL address.
  void TrustRoot(const Party& root, const platform::CertPtr& root_cert) {
    setenv("VELDOC_STORE_DIR", (env / "stores").c_str(), 1);
    xmltest::AddToStore("ROOT", root_cert);
    fs::create_directories(env / "www");
    files_ = std::make_unique<test::StaticFileServer>(env / "www");
    root_crl_ = test::path::MakeCrl(root);
    files_->Publish("root.crl", {root_crl_->der().begin(), root_crl_->der().end()});
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::RegHive::kLocalMachine, kMachineKey, key), 0u);
    ASSERT_EQ(platform::RegSetDword(key, kValueLangId, kLangIdEnglish), 0u);
    ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, kUserKey, kValueCrlUrls, files_->Url("root.crl")), 0u);
  }

  // A signer under a root the store trusts (TrustRoot), its files in `dir`.
  xmltest::XmlSigner TrustedSigner(const fs::path& dir, const char* root_name) {
    fs::create_directories(dir);
    Party root{root_name}, signer{"Jan Testowy"};
    signer.key.reset(EVP_RSA_gen(2048));
    const auto root_cert = test::path::Issue(root, root, test::path::Ca(1));
    const auto signer_cert = test::path::Issue(signer, root, test::path::Leaf(3));
    TrustRoot(root, root_cert);
    return xmltest::WriteSigner(signer_cert->x509(), signer.key.get(), dir, "a");
  }

  // Where the controls are: the same window laid out here, at the same size,
  // on a document with one signature.
  struct Places {
    QPoint document_tab, signatures_tab, present, first_item, detail, save, open;
    QRect tree_area;
  };
  Places LayOut(const fs::path& document) {
    Places p;
    xvfb::LaidOutWindow layout(document, kLangIdEnglish);
    EXPECT_TRUE(layout.ok());
    if (!layout.ok()) return p;
    p.document_tab = layout.Tab(0);
    p.signatures_tab = layout.Tab(1);
    p.present = layout.Centre("1057");
    p.save = layout.Centre("1066");
    p.open = layout.Centre("1003");
    layout.ShowTab(1);
    auto* tree = layout.window().findChild<QTreeWidget*>("1069");
    EXPECT_TRUE(tree != nullptr && tree->topLevelItemCount() == 1);
    if (tree == nullptr || tree->topLevelItemCount() != 1) return p;
    p.tree_area = QRect(tree->mapTo(&layout.window(), QPoint(0, 0)), tree->size());
    p.first_item = tree->viewport()->mapTo(&layout.window(), tree->visualItemRect(tree->topLevelItem(0)).center());
    p.detail = layout.Centre("1071");
    return p;
  }

  // The detail text of the signatures page, copied through the clipboard:
  // empty when nothing is selected. The tree and the text come once the check
  // has ended, so an empty text is copied again until `limit` has passed.
  std::string DetailText(const std::string& window, const Places& places, std::chrono::seconds limit = 90s) {
    Click(window, places.signatures_tab);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.empty() && std::chrono::steady_clock::now() < end)
      text = display_session_->CopiedText(
          [&] {
            Click(window, places.detail);
            Xdotool("key --clearmodifiers ctrl+a ctrl+c");
          },
          3s);
    return text;
  }

  // Waits for the window titled `title` and gives it `keys`; false when none came.
  bool Keys(const std::string& title, const std::string& keys) {
    const std::string box = WaitForWindow(title);
    if (box.empty()) return false;
    std::this_thread::sleep_for(300ms);
    Xdotool("windowfocus --sync " + box);
    Xdotool("key --clearmodifiers " + keys);
    std::this_thread::sleep_for(300ms);
    return true;
  }

  // Each file opened in the program: the signatures tree's colours (never
  // yellow; red when asked) and what "Present content" hands the desktop's
  // application for text, or that nothing is handed over.
  struct Presented {
    const char* file;
    std::string bytes;
    bool red;
    const char* presented;  // nothing is handed over when null
  };
  void CheckPresented(const std::vector<Presented>& cases, const std::string& shots) {
    const fs::path data = env / "xdg-data", config = env / "xdg-config", presented = env / "presented.bin";
    test::RegisterFakeViewer(data, config, "text/plain", env / "viewer.sh",
                             "cp \"$1\" " + test::ShellQuote(presented.string()) + "\n");
    test::WriteFileText(env / cases[0].file, cases[0].bytes);
    const Places places = LayOut(env / cases[0].file);
    ASSERT_FALSE(HasFailure());

    StartDisplay();
    for (const Presented& c : cases) {
      SCOPED_TRACE(c.file);
      const fs::path file = env / c.file;
      test::WriteFileText(file, c.bytes);
      const std::string window = StartProgram(
          file, {"XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + config.string(), "TMPDIR=" + env.temp().string()});
      ASSERT_FALSE(window.empty());
      Click(window, places.signatures_tab);
      std::this_thread::sleep_for(300ms);
      const std::string shot = shots + fs::path(c.file).stem().string() + ".png";
      const TreeColours colours = SettledColours(shot, places.tree_area, {false, c.red});
      EXPECT_FALSE(colours.yellow) << shot;
      EXPECT_EQ(colours.red, c.red) << shot;

      fs::remove(presented);
      Click(window, places.document_tab);
      Click(window, places.present);
      for (int i = 0; i < 150 && !fs::exists(presented); ++i) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(100ms);
      if (c.presented) EXPECT_EQ(test::ReadFileText(presented), c.presented);
      else EXPECT_FALSE(fs::exists(presented));
      xvfb::Stop(program_);
      program_ = -1;
    }
  }

  // Starts the program on `file`, shows its signatures page and checks the
  // tree settles red or not as `red` says, never yellow; returns the window,
  // empty when none showed.
  std::string OpenSignaturesPage(const fs::path& file, const Places& places, const std::string& shot, bool red) {
    const std::string window = StartProgram(file, {"TMPDIR=" + env.temp().string()});
    EXPECT_FALSE(window.empty());
    if (window.empty()) return window;
    Click(window, places.signatures_tab);
    std::this_thread::sleep_for(300ms);
    const TreeColours colours = SettledColours(shot, places.tree_area, {false, red});
    EXPECT_FALSE(colours.yellow) << shot;
    EXPECT_EQ(colours.red, red) << shot;
    return window;
  }

  std::unique_ptr<test::StaticFileServer> files_;
  platform::CrlPtr root_crl_;  // published by TrustRoot
};

TEST_F(ProgramXmlOnXvfb, SignaturesAndContentOfXmlDocuments) {
  const fs::path dir = env / "pki";
  fs::create_directories(dir);
  // The PKI: a root the store trusts, whose CRL is published, and one it
  // does not know.
  Party root{"Korzen Testowy XML"}, signer{"Jan Testowy"}, stranger_root{"Korzen Obcy"}, stranger{"Ewa Obca"};
  signer.key.reset(EVP_RSA_gen(2048));
  stranger.key.reset(EVP_RSA_gen(2048));
  const auto root_cert = test::path::Issue(root, root, test::path::Ca(1));
  const auto signer_cert = test::path::Issue(signer, root, test::path::Leaf(3));
  const auto stranger_root_cert = test::path::Issue(stranger_root, stranger_root, test::path::Ca(1));
  const auto stranger_cert = test::path::Issue(stranger, stranger_root, test::path::Leaf(4));
  TrustRoot(root, root_cert);

  const xmltest::XmlSigner a = xmltest::WriteSigner(signer_cert->x509(), signer.key.get(), dir, "a");
  const xmltest::XmlSigner s = xmltest::WriteSigner(stranger_cert->x509(), stranger.key.get(), dir, "s");
  const std::string by_xmlsec = xmltest::OneSignature(a, dir);
  test::WriteFileText(dir / "root.pem", test::CertPem(root_cert->x509()));
  const auto peer = xmltest::XmlSecVerify(by_xmlsec, "Sig-A", dir / "root.pem", dir);
  ASSERT_EQ(peer.exit_code, 0) << peer.output;
  // SignedInfo canonicalised with comments, a comment in the signed
  // properties: a reference by bare name leaves it out.
  const std::string commented = xmltest::Replaced(
      xmltest::Replaced(xmltest::XadesTemplate(a, "Sig-C", {"#Object-Sig-C"}, xmltest::ContentObject("Sig-C")),
                        "REC-xml-c14n-20010315\"", "REC-xml-c14n-20010315#WithComments\""),
      "<xades:SignedSignatureProperties>", "<xades:SignedSignatureProperties><!-- podpisano w biurze -->");
  const std::string with_comments = xmltest::XmlSecSign(a, xmltest::kDeclaration + commented, "Sig-C", dir);
  const auto peer_comments = xmltest::XmlSecVerify(with_comments, "Sig-C", dir / "root.pem", dir);
  ASSERT_EQ(peer_comments.exit_code, 0) << peer_comments.output;
  struct Case {
    const char* what;
    std::string file;
    std::string xml;
    int verdict;  // class
  };
  const Case cases[] = {
      {"xmlsec1", "umowa.txt.xml", by_xmlsec, 0},
      {"xadesjs", "umowa.txt_1.xml", xmltest::XadesJsSignature(a, dir), 0},
      {"xmlsec1, SignedInfo with comments", "umowa.txt_2.xml", with_comments, 0},
      {"one changed byte of the content", "zmieniona.txt.xml", xmltest::Replaced(by_xmlsec, "1200.00", "1200.01"), 2},
      {"unknown root", "obca.txt.xml", xmltest::OneSignature(s, dir), 1},
  };

  // The desktop's application for text: a script that keeps what it is given.
  const fs::path data = env / "xdg-data", config = env / "xdg-config", presented = env / "presented.bin";
  test::RegisterFakeViewer(data, config, "text/plain", env / "viewer.sh",
                           "cp \"$1\" " + test::ShellQuote(presented.string()) + "\n");

  const fs::path first = env / cases[0].file;
  test::WriteFileText(first, cases[0].xml);
  const Places places = LayOut(first);
  ASSERT_FALSE(HasFailure());
  const auto& [document_tab, signatures_tab, present, first_item, detail, save, open, tree_area] = places;

  StartDisplay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = env / c.file;
    test::WriteFileText(file, c.xml);
    const std::string window = StartProgram(
        file, {"XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + config.string(), "TMPDIR=" + env.temp().string()});
    ASSERT_FALSE(window.empty());
    Click(window, signatures_tab);
    std::this_thread::sleep_for(300ms);
    const std::string shot = std::string("xml_signatures_") + fs::path(c.file).stem().string() + ".png";
    const TreeColours colours = SettledColours(shot, tree_area, {c.verdict == 1, c.verdict == 2});
    EXPECT_EQ(colours.yellow, c.verdict == 1) << shot;
    EXPECT_EQ(colours.red, c.verdict == 2) << shot;

    // The first signature is selected: its detail text, copied.
    const std::string text = DetailText(window, places);
    EXPECT_TRUE(text.starts_with("Signature - XAdES")) << text;
    EXPECT_EQ(text.find("Correct signature.") != std::string::npos, c.verdict == 0) << text;

    if (c.verdict == 0) {
      // A double click opens the XML signer window of the signature.
      Xdotool("mousemove --window " + window + " " + std::to_string(first_item.x()) + " " +
              std::to_string(first_item.y()) + " click --repeat 2 --delay 80 1");
      std::string signer_window;
      for (int i = 0; i < 50 && signer_window.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        signer_window = Xdotool("search --name '^Signature$'");
      }
      EXPECT_FALSE(signer_window.empty());
      Screen(std::string("xml_signer_window_") + fs::path(c.file).stem().string() + ".png");
      if (!signer_window.empty())
        Xdotool("windowclose " + signer_window.substr(0, signer_window.find('\n')));

      // The signed bytes, exactly, to the desktop's application.
      fs::remove(presented);
      Click(window, document_tab);
      Click(window, present);
      for (int i = 0; i < 250 && !fs::exists(presented); ++i) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(test::ReadFileText(presented), xmltest::kContent);
      Screen(std::string("xml_document_") + fs::path(c.file).stem().string() + ".png");
    }
    xvfb::Stop(program_);
    program_ = -1;
  }
}

// A signed XML document in a .sig file, in the shipped program: presenting
// and saving give its signed content only; saving proposes the signed file's
// path without ".sig"; saving over the signed file itself is refused and the
// file stays as it was; cancelling the Open dialog keeps the signatures shown.
TEST_F(ProgramXmlOnXvfb, SignedXmlInASigFileGivesOnlyItsContentAndStays) {
  const fs::path dir = env / "pki";
  const xmltest::XmlSigner a = TrustedSigner(dir, "Korzen Testowy SIG");
  const fs::path file = env / "umowa.txt.sig", saved = env / "umowa.txt";
  const std::string xml = xmltest::OneSignature(a, dir);
  test::WriteFileText(file, xml);

  const fs::path data = env / "xdg-data", config = env / "xdg-config", presented = env / "presented.bin";
  test::RegisterFakeViewer(data, config, "text/plain", env / "viewer.sh",
                           "cp \"$1\" " + test::ShellQuote(presented.string()) + "\n");
  const Places places = LayOut(file);
  ASSERT_FALSE(HasFailure());

  StartDisplay();
  const std::string window = StartProgram(
      file, {"XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + config.string(), "TMPDIR=" + env.temp().string()});
  ASSERT_FALSE(window.empty());
  const std::string detail = DetailText(window, places);
  EXPECT_TRUE(detail.starts_with("Signature - XAdES")) << detail;
  EXPECT_NE(detail.find("Correct signature."), std::string::npos) << detail;

  Click(window, places.document_tab);
  Click(window, places.present);
  for (int i = 0; i < 250 && !fs::exists(presented); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::ReadFileText(presented), xmltest::kContent);

  // The proposed name, accepted as it is.
  Click(window, places.save);
  ASSERT_TRUE(Keys("Save As", "Return"));
  ASSERT_TRUE(Keys(kProductTitle, "Return"));  // saved
  EXPECT_EQ(test::ReadFileText(saved), xmltest::kContent);

  // The signed file itself: refused, and the dialog comes again.
  Click(window, places.save);
  const std::string dialog = WaitForWindow("Save As");
  ASSERT_FALSE(dialog.empty());
  std::this_thread::sleep_for(300ms);
  Xdotool("windowfocus --sync " + dialog);
  Xdotool("key --clearmodifiers ctrl+a");
  Xdotool("type --delay 10 " + test::ShellQuote(file.string()));
  Xdotool("key --clearmodifiers Return");
  std::this_thread::sleep_for(300ms);
  Screen("sig_saved_over_itself.png");
  ASSERT_TRUE(Keys(kAppCaption, "Return"));
  ASSERT_TRUE(Keys("Save As", "Escape"));
  EXPECT_EQ(test::ReadFileText(file), xml);

  // The Open dialog cancelled: the signature is still shown.
  Click(window, places.open);
  ASSERT_TRUE(Keys("Open", "Escape"));
  EXPECT_EQ(DetailText(window, places), detail);
  Screen("sig_open_cancelled.png");
}

// What the shipped program presents is what the signature its signatures page
// checked covers: a package whose first part ends its header with CR CR LF,
// and a multipart message with an empty first part whose signature carries
// content of its own.
TEST_F(ProgramXmlOnXvfb, PresentsWhatTheCheckedSignatureCovers) {
  const fs::path dir = env / "pki";
  fs::create_directories(dir);
  Party root{"Korzen Testowy SMIME"}, signer{"Jan Testowy"};
  signer.key.reset(EVP_RSA_gen(2048));
  const auto root_cert = test::path::Issue(root, root, test::path::Ca(1));
  const auto signer_cert = test::path::Issue(signer, root, test::path::Leaf(3));
  TrustRoot(root, root_cert);
  const xmltest::XmlSigner a = xmltest::WriteSigner(signer_cert->x509(), signer.key.get(), dir, "a");
  const auto smime = [&](const std::string& name, const std::string& text, const std::string& options) {
    test::WriteFileText(dir / (name + ".txt"), text);
    const auto r = test::RunCommand("openssl smime -sign -crlfeol -md sha256" + options + " -signer " +
                                    test::ShellQuote(a.cert_pem.string()) + " -inkey " +
                                    test::ShellQuote(a.key_pem.string()) + " -in " +
                                    test::ShellQuote((dir / (name + ".txt")).string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  };

  // CR CR LF where the first part's header ends.
  std::string declaration = smime("decl", "OSWIADCZENIE: odstepuje od umowy.\n\nUmowa nr 7/2026: kwota 100.00 PLN.\n",
                                  " -text");
  const std::string header_end = "Content-Type: text/plain\r\n\r\n";
  ASSERT_NE(declaration.find(header_end), std::string::npos);
  declaration.replace(declaration.find(header_end), header_end.size(), "Content-Type: text/plain\r\n\r\r\n");
  // An empty first part; the signature part carries other content.
  test::WriteFileText(dir / "other.txt", "Pelnomocnictwo do wszystkich czynnosci.\n");
  const auto attached = test::RunCommand("openssl cms -sign -binary -nodetach -md sha256 -outform DER -signer " +
                                         test::ShellQuote(a.cert_pem.string()) + " -inkey " +
                                         test::ShellQuote(a.key_pem.string()) + " -in " +
                                         test::ShellQuote((dir / "other.txt").string()) + " | openssl base64");
  ASSERT_EQ(attached.exit_code, 0) << attached.output;
  const std::string empty_part =
      "MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
      "micalg=sha-256; boundary=\"BND\"\r\n\r\n--BND\r\n\r\n--BND\r\nContent-Type: application/pkcs7-signature\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      attached.output + "\r\n--BND--\r\n";

  CheckPresented({
      {"deklaracja.txt.vestPro", declaration, false,
       "OSWIADCZENIE: odstepuje od umowy.\r\n\r\nUmowa nr 7/2026: kwota 100.00 PLN.\r\n"},
      {"pismo.txt.p7", empty_part, true, nullptr},
  }, "smime_signatures_");
}

// Packages as openssl and mail programs make them: one made by
// `openssl cms -sign -nodetach` of a text without a MIME header presents and
// saves its whole text (the first paragraph too, which a header split would
// hide), and a Polish text, quoted-printable or in windows-1250, presents its
// letters decoded.
TEST_F(ProgramXmlOnXvfb, PackagesPresentAndSaveTheWholeSignedTextDecoded) {
  const fs::path dir = env / "pki";
  const xmltest::XmlSigner a = TrustedSigner(dir, "Korzen Testowy MIME");
  const auto sign = [&](const std::string& command, const std::string& text, const fs::path& out) {
    test::WriteFileText(dir / "in.txt", text);
    const auto r = test::RunCommand(command + " -md sha256 -signer " + test::ShellQuote(a.cert_pem.string()) +
                                    " -inkey " + test::ShellQuote(a.key_pem.string()) + " -in " +
                                    test::ShellQuote((dir / "in.txt").string()) + " -out " +
                                    test::ShellQuote(out.string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return test::ReadFileText(out);
  };
  const std::string whole = sign("openssl cms -sign -nodetach",
                                 "Umowa nr 7/2026, kwota 100,00 PLN.\n\nKwota do zaplaty: 999 999,00 PLN.\n",
                                 dir / "umowa.eml");
  const std::string polish = sign("openssl smime -sign -crlfeol",
                                  "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
                                  "Za=C5=BC=C3=B3=C5=82=C4=87 g=C4=99=C5=9Bl=C4=85 ja=C5=BA=C5=84.\n",
                                  dir / "zazolc.eml");
  // What openssl verifies of the first: the whole text, in its signed form.
  const auto verified = test::RunCommand("openssl cms -verify -CAfile " + test::ShellQuote(a.cert_pem.string()) +
                                         " -noverify -in " + test::ShellQuote((dir / "umowa.eml").string()));
  ASSERT_EQ(verified.exit_code, 0) << verified.output;
  const std::string text = "Umowa nr 7/2026, kwota 100,00 PLN.\r\n\r\nKwota do zaplaty: 999 999,00 PLN.\r\n";
  ASSERT_NE(verified.output.find(text), std::string::npos) << verified.output;

  // Polish mail's own charset: presented in UTF-8 as a mail program shows it.
  const std::string cp1250 = sign("openssl smime -sign -crlfeol",
                                  "Content-Type: text/plain; charset=windows-1250\nContent-Transfer-Encoding: 8bit\n\n"
                                  "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1.\n",
                                  dir / "zazolc1250.eml");

  CheckPresented({
      {"umowa.txt.vestPro", whole, false, text.c_str()},
      {"zazolc.txt.vestPro", polish, false, "Zażółć gęślą jaźń.\r\n"},
      {"zazolc1250.txt.vestPro", cp1250, false, "Zażółć gęślą jaźń.\r\n"},
  }, "mime_packages_");

  // Saved under the name proposed: the whole text.
  const fs::path package = env / "umowa.txt.vestPro", saved = env / "umowa.txt";
  const Places places = LayOut(package);
  ASSERT_FALSE(HasFailure());
  const std::string window = StartProgram(package, {"TMPDIR=" + env.temp().string()});
  ASSERT_FALSE(window.empty());
  Click(window, places.document_tab);
  Click(window, places.save);
  ASSERT_TRUE(Keys("Save As", "Return"));
  // A package tells only a failed save.
  for (int i = 0; i < 250 && !fs::exists(saved); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::ReadFileText(saved), text);
  Screen("mime_packages_saved.png");
}

// The shipped program presents what the signed reference covers, read as it
// reads it: through a base64 transform only the decoded bytes, whatever
// markup is put around the text and its Encoding dropped; with two
// signatures whose Objects were swapped, never the other one's Object.
TEST_F(ProgramXmlOnXvfb, PresentsWhatTheReferenceCovers) {
  const fs::path dir = env / "pki";
  const xmltest::XmlSigner a = TrustedSigner(dir, "Korzen Testowy Tresci");
  const std::string base64 = std::string(xmltest::kDsNs) + "base64";

  // One signature over an Object of base64 text through the base64 transform.
  const std::string encoded = test::RunCommand("printf %s '" + std::string(xmltest::kContent) + "' | openssl base64 -A").output;
  const std::string object = "<ds:Object Id=\"Object-Sig-A\" Encoding=\"" + base64 + "\">" + encoded + "</ds:Object>";
  std::string t = xmltest::XadesTemplate(a, "Sig-A", {"#Object-Sig-A"}, object);
  t = xmltest::Replaced(t, "<ds:Reference URI=\"#Object-Sig-A\">",
                        "<ds:Reference URI=\"#Object-Sig-A\"><ds:Transforms><ds:Transform Algorithm=\"" + base64 +
                            "\"/></ds:Transforms>");
  const std::string wrapped = xmltest::Replaced(
      xmltest::XmlSecSign(a, xmltest::kDeclaration + t, "Sig-A", dir), object,
      "<ds:Object Id=\"Object-Sig-A\"><p xmlns=\"urn:example:x\" title=\"Kwota 9999.00 PLN\"><b/></p>" + encoded +
          "</ds:Object>");

  // Two signatures side by side, each over its own Object; the Objects then
  // swapped between them.
  const std::string objectA = "<ds:Object Id=\"Object-Sig-A\">Umowa A: kwota 100.00 PLN.</ds:Object>";
  const std::string objectB = "<ds:Object Id=\"Object-Sig-B\">Umowa B: kwota 900.00 PLN.</ds:Object>";
  std::string two = std::string(xmltest::kDeclaration) + "<Podpisy>" +
                    xmltest::XadesTemplate(a, "Sig-A", {"#Object-Sig-A"}, objectA) +
                    xmltest::XadesTemplate(a, "Sig-B", {"#Object-Sig-B"}, objectB) + "</Podpisy>";
  two = xmltest::XmlSecSign(a, xmltest::XmlSecSign(a, two, "Sig-A", dir), "Sig-B", dir);
  const size_t atA = two.find(objectA), atB = two.find(objectB);
  ASSERT_LT(atA, atB);
  std::string swapped = two;
  swapped.replace(atB, objectB.size(), objectA);
  swapped.replace(atA, objectA.size(), objectB);

  // Swapped, the second signature no longer covers what is shown: with one
  // signature failed nothing is handed out, and never the other one's Object.
  CheckPresented({
      {"opakowana.txt.xml", wrapped, false, xmltest::kContent},
      {"zamienione.txt.xml", swapped, true, nullptr},
      {"zamienione_zmienione.txt.xml", xmltest::Replaced(swapped, "100.00", "999.00"), true, nullptr},
  }, "content_signatures_");
}

// What the program cannot follow or trust is never shown correct: a
// signature whose method the engine does not have, with a C form that does
// not name its path (that form called it invalid before: the text now says
// the algorithm is not supported); a XAdES-X whose references' time stamp
// comes from an authority outside the stores (correct before), beside the
// same from the trusted authority; and a document whose entity, referenced
// 10,000 times inside its certificate, stands for 200 MB: refused with the
// memory of a small document, and the page says why.
TEST_F(ProgramXmlOnXvfb, NeverCorrectWhatItCannotFollowOrTrust) {
  const fs::path dir = env / "pki";
  fs::create_directories(dir);
  Party root{"Korzen Formularzy XML"}, signer{"Jan Formalny"};
  signer.key.reset(EVP_RSA_gen(2048));
  const auto root_cert = test::path::Issue(root, root, test::path::Ca(1));
  const auto signer_cert = test::path::Issue(signer, root, test::path::Leaf(6));
  TrustRoot(root, root_cert);
  vel::test::TestTsa trusted_tsa, outsider_tsa;
  xades::test::TrustTsa(trusted_tsa);
  const xmltest::XmlSigner a = xmltest::WriteSigner(signer_cert->x509(), signer.key.get(), dir, "a");

  // The C form of the signer's path, whose CRL the library's store holds
  // (as after an earlier check).
  {
    std::unique_ptr<platform::CertStore> crls;
    ASSERT_EQ(platform::CertStore::Open(platform::kStoreCurrentUser, crypto::kCrlStoreName, &crls), 0u);
    ASSERT_EQ(crls->AddCrl(root_crl_, platform::AddDisposition::kReplaceExisting), 0u);
  }
  crypto::CertChainContext chain;
  chain.chains.emplace_back();
  chain.chains[0].elements.push_back({signer_cert, root_crl_});
  chain.chains[0].elements.push_back({root_cert, nullptr});
  const auto der = [](std::span<const uint8_t> d) { return test::Bytes(d.begin(), d.end()); };
  const std::string c_form = xades::test::CompleteRefsXml(
      xades::test::BuildFormParts(chain, {der(signer_cert->der()), der(root_cert->der())}, {}, "", "P:"));
  const auto with_unsigned = [](const std::string& doc, const std::string& properties) {
    return xades::test::InsertUnsignedProperty(
        xmltest::Replaced(doc, "</xades:QualifyingProperties>",
                          "<xades:UnsignedProperties><xades:UnsignedSignatureProperties>"
                          "</xades:UnsignedSignatureProperties></xades:UnsignedProperties></xades:QualifyingProperties>"),
        properties);
  };
  // A C form whose reference to the signer's certificate carries another digest.
  std::string other_c_form = c_form;
  char& digest = other_c_form[other_c_form.find("<ds:DigestValue>") + 16];
  digest = digest == 'A' ? 'B' : 'A';
  const std::string unsupported = with_unsigned(
      xmltest::XmlSecSign(a,
                          xmltest::Replaced(xmltest::kDeclaration + xmltest::XadesTemplate(a, "Sig-A", {"#Object-Sig-A"},
                                                                                           xmltest::ContentObject("Sig-A")),
                                            std::string(xmltest::kDsNs) + "rsa-sha1",
                                            "http://www.w3.org/2001/04/xmldsig-more#rsa-sha224"),
                          "Sig-A", dir),
      other_c_form);

  // The X form: the C form and a SigAndRefs time stamp from `tsa`.
  const std::string with_c = with_unsigned(xmltest::OneSignature(a, dir), c_form);
  const xades::XmlDocPtr parsed = xades::xadesParseMemory(with_c);
  ASSERT_TRUE(parsed);
  const auto refs_input = xades::refsTimeStampInput(xmlDocGetRootElement(parsed.get()), xades::kSigAndRefsTimeStamp);
  ASSERT_TRUE(refs_input);
  test::WriteFileText(dir / "refs.bin", *refs_input);
  ASSERT_EQ(test::RunCommand("openssl ts -query -data " + test::ShellQuote((dir / "refs.bin").string()) +
                             " -sha256 -cert -out " + test::ShellQuote((dir / "refs.tsq").string()))
                .exit_code,
            0);
  const auto x_form = [&](const vel::test::TestTsa& tsa, const std::string& name) {
    fs::create_directories(dir / name);
    const auto r = test::RunCommand("openssl ts -reply -config " + test::ShellQuote(tsa.WriteFiles(dir / name).string()) +
                                    " -queryfile " + test::ShellQuote((dir / "refs.tsq").string()) +
                                    " -token_out -out " + test::ShellQuote((dir / name / "t.der").string()) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return xades::test::InsertUnsignedProperty(
        with_c, "<P:SigAndRefsTimeStamp><P:EncapsulatedTimeStamp>" +
                    xades::base64Encode(test::ReadFileBytes(dir / name / "t.der")) +
                    "</P:EncapsulatedTimeStamp></P:SigAndRefsTimeStamp>");
  };

  // 20,000 characters referenced 10,000 times in the certificate.
  std::string expanded = xmltest::OneSignature(a, dir);
  const size_t cert_start = expanded.find("<ds:X509Certificate>") + 20;
  std::string references;
  for (int k = 0; k < 10000; ++k) references += "&c;";
  expanded.replace(cert_start, expanded.find("</ds:X509Certificate>") - cert_start, references);
  expanded.insert(expanded.find("?>") + 2, "<!DOCTYPE ds:Signature [<!ENTITY c \"" + std::string(20000, 'Q') + "\">]>");

  struct Case {
    const char* file;
    std::string xml;
    int verdict;             // class
    const char* status_text;  // in the detail text
  };
  const Case cases[] = {
      {"niewspierany.txt.xml", unsupported, 2, "Invalid algorithm specified."},
      {"znacznik_zaufany.txt.xml", x_form(trusted_tsa, "trusted"), 0, "Correct signature."},
      {"znacznik_obcy.txt.xml", x_form(outsider_tsa, "outsider"), 2, ""},
      {"encje.txt.xml", expanded, 2,
       "The data is invalid. The entity references of the XML document stand for more text than the document "
       "itself holds."},
  };

  test::WriteFileText(env / cases[0].file, cases[0].xml);
  const Places places = LayOut(env / cases[0].file);
  ASSERT_FALSE(HasFailure());
  StartDisplay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = env / c.file;
    test::WriteFileText(file, c.xml);
    const std::string window = StartProgram(file, {"TMPDIR=" + env.temp().string()});
    ASSERT_FALSE(window.empty());
    Click(window, places.signatures_tab);
    std::this_thread::sleep_for(300ms);
    const std::string shot = std::string("xml_never_correct_") + fs::path(c.file).stem().string() + ".png";
    const TreeColours colours = SettledColours(shot, places.tree_area, {false, c.verdict == 2});
    EXPECT_FALSE(colours.yellow) << shot;
    EXPECT_EQ(colours.red, c.verdict == 2) << shot;
    const std::string text = DetailText(window, places);
    EXPECT_EQ(text.find("Correct signature.") != std::string::npos, c.verdict == 0) << text;
    EXPECT_NE(text.find(c.status_text), std::string::npos) << text;
    // The program alone peaks near 50 MB; reading the expansions took 385 MB.
    if (&c == &cases[3]) {
      EXPECT_LT(PeakKb(program_), 150 * 1024);
    }
    xvfb::Stop(program_);
    program_ = -1;
  }
}

// Signed files whose signer's path breaks a rule of RFC 5280 that peers
// apply, in the shipped program: a signer certificate with an unknown
// critical extension, and one under a CA of the CA store whose name
// constraints exclude its name, read red with their cause; the same file of a signer without either
// reads correct. openssl refuses and accepts the same files.
TEST_F(ProgramXmlOnXvfb, PathsThatBreakTheRulesOfPeersAreRed) {
  const fs::path dir = env / "paths";
  fs::create_directories(dir);
  Party root{"Korzen Ograniczen"}, sub{"Urzad Ograniczony"}, plain{"Jan Zwykly"}, critical{"Jan Krytyczny"},
      excluded{"Jan Zakazany"};
  for (Party* p : {&plain, &critical, &excluded}) p->key.reset(EVP_RSA_gen(2048));
  const auto root_cert = test::path::Issue(root, root, test::path::Ca(1));
  TrustRoot(root, root_cert);
  test::WriteFileText(dir / "root.pem", test::CertPem(root_cert->x509()));
  // excludedSubtrees: the directory name CN=Jan Zakazany.
  test::path::CertOptions constrained = test::path::Ca(2);
  const test::Bytes name = test::path::ToDer(test::path::Cn("Jan Zakazany").get(), i2d_X509_NAME);
  using test::path::Tlv;
  constrained.extra = {{"2.5.29.30", Tlv(0x30, Tlv(0xA1, Tlv(0x30, Tlv(0xA4, name))))}};
  constrained.critical = {"2.5.29.30"};
  const auto sub_cert = test::path::Issue(sub, root, constrained);
  xmltest::AddToStore("CA", sub_cert);
  test::WriteFileText(dir / "sub.pem", test::CertPem(sub_cert->x509()));
  test::path::CertOptions unknown = test::path::Leaf(4);
  unknown.extra = {{"1.2.3.4.5.6", {0x05, 0x00}}};
  unknown.critical = {"1.2.3.4.5.6"};
  test::WriteFileText(dir / "content.txt", "Umowa najmu lokalu nr 7.\r\n");

  struct Case {
    const char* file;
    const Party& signer;
    const Party& issuer;
    test::path::CertOptions options;
    const char* status_text;  // in the detail text; "" for a correct signature
  };
  const Case cases[] = {
      {"zwykly.txt.p7", plain, root, test::path::Leaf(3), "Correct signature."},
      {"krytyczny.txt.p7", critical, root, unknown, "A certificate contains an unknown extension that is marked 'critical'."},
      {"zakazany.txt.p7", excluded, sub, test::path::Leaf(5), "The certificate has an invalid name."},
  };
  for (const Case& c : cases) {
    const auto cert = test::path::Issue(c.signer, c.issuer, c.options);
    const xmltest::XmlSigner s = xmltest::WriteSigner(cert->x509(), c.signer.key.get(), dir, c.file);
    const auto q = [](const fs::path& p) { return test::ShellQuote(p.string()); };
    xmltest::Run("openssl cms -sign -binary -nodetach -outform DER -in " + q(dir / "content.txt") + " -signer " +
                 q(s.cert_pem) + " -inkey " + q(s.key_pem) + " -certfile " + q(dir / "sub.pem") + " -out " +
                 q(env / c.file));
    const auto peer = test::RunCommand("openssl cms -verify -binary -inform DER -in " + q(env / c.file) +
                                       " -CAfile " + q(dir / "root.pem") + " -purpose any -out /dev/null 2>&1");
    EXPECT_EQ(peer.exit_code == 0, &c == &cases[0]) << c.file << ": " << peer.output;
  }
  const Places places = LayOut(env / cases[0].file);
  ASSERT_FALSE(HasFailure());
  StartDisplay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string window = OpenSignaturesPage(env / c.file, places,
                                                  std::string("path_rules_") + fs::path(c.file).stem().string() + ".png",
                                                  &c != &cases[0]);
    ASSERT_FALSE(window.empty());
    const std::string text = DetailText(window, places);
    EXPECT_NE(text.find(c.status_text), std::string::npos) << text;
    xvfb::Stop(program_);
    program_ = -1;
  }
}

// XML documents in the shipped program: one signed by xmlsec1 in KOI8-R
// reads correct; the same document declared in a code page that does not
// exist, and a document whose root declares 5,000 namespaces over 1,000
// elements of its content, are refused, and the signatures page says the
// data is invalid and why, red.
TEST_F(ProgramXmlOnXvfb, RefusedDocumentsSayWhy) {
  const fs::path dir = env / "refused";
  const xmltest::XmlSigner a = TrustedSigner(dir, "Korzen Kodowan");
  const std::string content = "Договор поставки: ёлка, щука, объём.";
  const std::string koi8 = xmltest::XmlSecSign(
      a,
      xades::hostile::InEncoding("<?xml version=\"1.0\" encoding=\"KOI8-R\"?>\n" +
                                     xmltest::XadesTemplate(a, "Sig-K", {"#Object-Sig-K"},
                                                            "<ds:Object Id=\"Object-Sig-K\">" + content + "</ds:Object>"),
                                 "KOI8-R"),
      "Sig-K", dir);
  const std::string namespaces = xmltest::Replaced(
      xmltest::kDeclaration + xmltest::XadesTemplate(a, "Sig-N", {"#Object-Sig-N"},
                                                     "<ds:Object Id=\"Object-Sig-N\">" +
                                                         xades::hostile::Items(1000) + "</ds:Object>"),
      "<ds:Signature ", "<ds:Signature" + xades::hostile::NamespaceDeclarations(5000) + " ");
  struct Case {
    const char* file;
    std::string xml;
    const char* detail;
  };
  const Case cases[] = {
      {"umowa-koi8.xml", koi8, "Correct signature."},
      {"umowa-8859-12.xml", xmltest::Replaced(koi8, "KOI8-R", "ISO-8859-12"),
       "The data is invalid. The XML document's encoding is not known, or its bytes are not text in it."},
      {"przestrzenie.xml", namespaces,
       "The data is invalid. The namespace declarations of the XML document would ask more canonicalisation work "
       "than a document may ask."},
  };
  for (const Case& c : cases) test::WriteFileText(env / c.file, c.xml);
  const Places places = LayOut(env / cases[0].file);
  ASSERT_FALSE(HasFailure());
  StartDisplay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string window = OpenSignaturesPage(env / c.file, places,
                                                  std::string("refused_") + fs::path(c.file).stem().string() + ".png",
                                                  &c != &cases[0]);
    ASSERT_FALSE(window.empty());
    const std::string text = DetailText(window, places);
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    xvfb::Stop(program_);
    program_ = -1;
  }
}

// A container whose signature carries a time stamp: one the signer made
// with their own certificate (a token `openssl ts -verify` refuses) shows
// that node red, one from the test authority green. The signer and the
// authority share one root, trusted, its CRL published.
TEST_F(ProgramXmlOnXvfb, ATimeStampTheSignerMadeIsRedInAContainer) {
  const fs::path dir = env / "kdoc";
  fs::create_directories(dir);
  const vel::test::TestTsa tsa;
  const fs::path config = tsa.WriteFiles(dir);
  const vel::test::TestIdentity jan = vel::test::MakeIdentity("Jan Testowy", &tsa.ca, {0x31}, false, false);
  test::WriteFileText(dir / "jan.pem", vel::test::CertPem(jan.x509.get()));
  test::WriteFileText(dir / "jan.key", vel::test::KeyPem(jan.key.get()));
  setenv("VELDOC_STORE_DIR", (env / "stores").c_str(), 1);
  xmltest::AddToStore("ROOT", tsa.ca.cert);
  fs::create_directories(env / "www");
  files_ = std::make_unique<test::StaticFileServer>(env / "www");
  files_->Publish("root.crl", vel::test::EmptyCrl(tsa.ca));
  {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::RegHive::kLocalMachine, kMachineKey, key), 0u);
    ASSERT_EQ(platform::RegSetDword(key, kValueLangId, kLangIdEnglish), 0u);
    ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, kUserKey, kValueCrlUrls, files_->Url("root.crl")), 0u);
  }

  // The pages, Jan's detached signature over them, and time stamps of his
  // signature value: the authority's, and his own over the same TSTInfo.
  const std::vector<test::Bytes> pages = test::ThreePages();
  const test::Bytes stream = test::PageStream(pages);
  test::WriteFileBytes(dir / "content.bin", test::Bytes(stream.begin() + 4, stream.end()));
  const auto q = [](const fs::path& p) { return test::ShellQuote(p.string()); };
  const auto run = [](const std::string& command) {
    const auto r = test::RunCommand(command + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.output;
  };
  run("openssl cms -sign -binary -outform DER -in " + q(dir / "content.bin") + " -signer " + q(dir / "jan.pem") +
      " -inkey " + q(dir / "jan.key") + " -out " + q(dir / "sig.p7b"));
  const test::Bytes signature = test::ReadFileBytes(dir / "sig.p7b");
  const auto length = static_cast<uint32_t>(signature.size());
  uint32_t size = 0;
  ASSERT_EQ(crypto::GetSignerSignatureValue(signature.data(), length, 0, nullptr, &size), 234u);
  test::Bytes value(size);
  ASSERT_EQ(crypto::GetSignerSignatureValue(signature.data(), length, 0, value.data(), &size), 0u);
  test::WriteFileBytes(dir / "value.bin", value);
  run("openssl ts -query -data " + q(dir / "value.bin") + " -sha1 -cert -out " + q(dir / "q.tsq"));
  run("openssl ts -reply -config " + q(config) + " -queryfile " + q(dir / "q.tsq") + " -token_out -out " +
      q(dir / "authority.tok"));
  const test::Bytes by_authority = test::ReadFileBytes(dir / "authority.tok");
  const test::Bytes by_signer =
      vel::test::ResignedToken(dir, by_authority, {{dir / "jan.pem", dir / "jan.key"}}, true, dir / "ca.pem");
  ASSERT_FALSE(HasFailure());

  struct Case {
    const char* file;
    const test::Bytes& token;
    bool red;
  };
  const Case cases[] = {
      {"znacznik_urzedu.kdoc", by_authority, false},
      {"znacznik_podpisujacego.kdoc", by_signer, true},
  };
  for (const Case& c : cases) {
    test::WriteFileBytes(dir / "token.der", c.token);
    const auto peer = test::RunCommand("openssl ts -verify -token_in -in " + q(dir / "token.der") + " -data " +
                                       q(dir / "value.bin") + " -CAfile " + q(dir / "ca.pem") + " 2>&1");
    EXPECT_EQ(peer.exit_code == 0, !c.red) << c.file << "\n" << peer.output;
    std::vector<uint8_t> attribute;
    ASSERT_EQ(crypto::MakeSignatureTimeStampAttribute(c.token, &attribute), 0u);
    uint32_t stamped_size = 0;
    ASSERT_EQ(crypto::AddSignerUnsignedAttribute(signature.data(), length, 0, attribute.data(),
                                                 static_cast<uint32_t>(attribute.size()), nullptr, &stamped_size),
              234u);
    test::Bytes stamped(stamped_size);
    ASSERT_EQ(crypto::AddSignerUnsignedAttribute(signature.data(), length, 0, attribute.data(),
                                                 static_cast<uint32_t>(attribute.size()), stamped.data(),
                                                 &stamped_size),
              0u);
    stamped.resize(stamped_size);
    const fs::path src = dir / fs::path(c.file).stem();
    fs::create_directories(src);
    test::WriteCabinet(env / c.file, src,
                       {{"00001.emf", pages[0]}, {"00002.emf", pages[1]}, {"00003.emf", pages[2]},
                        {"signatures.p7b", stamped}});
  }

  const Places places = LayOut(env / cases[0].file);
  ASSERT_FALSE(HasFailure());
  StartDisplay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(OpenSignaturesPage(env / c.file, places,
                                    std::string("kdoc_time_stamp_") + fs::path(c.file).stem().string() + ".png", c.red)
                     .empty());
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
