// The engine's verdicts on documents of outside producers and on our own:
// xadesjs (tests/node/sign.js) and `xmlsec1 --sign` on a XAdES template sign
// with a key made by openssl, good copies must verify on every path, and each
// verdict, good or tampered, must equal `xmlsec1 --verify`'s and xadesjs's.
// The schema checks of the signatures must agree with xmllint and
// python3-xmlschema; a 30-digit serial number, which libxml2 cannot hold as
// an integer, is accepted by the engine on every path.
#include "xades/verification.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cryptolib/status.h"
#include "xades/base64.h"
#include "xades/node_helpers.h"
#include "xades/property_tables.h"
#include "xades/tests/sign_fixture.h"
#include "xades/signature_node.h"
#include "xades/tests/xades_peer_fixture.h"
#include "xades/xml_signed_document.h"

namespace vel::xades {
namespace {

using test::AsText;
using test::Bytes;
using test::Q;
using test::Shown;
using vel::test::RunCommand;

constexpr char kLongSerial[] = "123456789012345678901234567890";
constexpr char kXmlDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kXadesNs[] = "http://uri.etsi.org/01903/v1.3.2#";
constexpr char kIdAttrs[] =
    " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Signature"
    " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object"
    " --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties"
    " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:SignatureValue"
    " --id-attr:Id http://uri.etsi.org/01903/v1.2.2#:SignedProperties"
    " --id-attr:Id http://uri.etsi.org/01903/v1.1.1#:SignedProperties";

// The signed content of the foreign documents, as the Objects of our own
// default document hold it.
constexpr char kContentObjects[] =
    "<ds:Object Id=\"Object-1\"><umowa xmlns=\"urn:example:umowa\"><strona>Firma Obca"
    "</strona><kwota waluta=\"PLN\">1200.00</kwota></umowa></ds:Object>"
    "<ds:Object Id=\"Object-2\">Tekst umowy</ds:Object>";

struct ContextDeleter {
  void operator()(XadesVerifyContext* c) const { xadesVerifyContextFree(c); }
};
using ContextPtr = std::unique_ptr<XadesVerifyContext, ContextDeleter>;

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text of every element `open` ... `close` replaced.
std::string ReplacedBetween(std::string text, const std::string& open, const std::string& close,
                            const std::string& by) {
  size_t from = text.find(open);
  EXPECT_NE(from, std::string::npos) << open;
  for (; from != std::string::npos; from = text.find(open, from + 1)) {
    const size_t to = text.find(close, from);
    if (to == std::string::npos) break;
    text.replace(from + open.size(), to - from - open.size(), by);
  }
  return text;
}

// The text from `open` to the end of `close`, removed.
std::string Removed(std::string text, const std::string& open, const std::string& close) {
  const size_t from = text.find(open);
  const size_t to = from == std::string::npos ? from : text.find(close, from);
  EXPECT_NE(to, std::string::npos) << open;
  if (to != std::string::npos) text.erase(from, to + close.size() - from);
  return text;
}

// One character of the first (or last) element `open` changed, `offset`
// into its text: a digit stays a digit, a base64 letter a base64 letter.
std::string Flipped(std::string text, const std::string& open, size_t offset, bool last = false) {
  size_t at = last ? text.rfind(open) : text.find(open);
  EXPECT_NE(at, std::string::npos) << open;
  if (at == std::string::npos) return text;
  char& c = text[text.find('>', at) + 1 + offset];
  if (c >= '0' && c <= '9')
    c = c == '1' ? '2' : '1';
  else
    c = c == 'A' ? 'B' : 'A';
  return text;
}

// An attribute added to the root element's start tag.
std::string OnRoot(std::string text, const std::string& attribute) {
  size_t at = text.find('<');
  while (at != std::string::npos && text[at + 1] == '?') at = text.find('<', at + 1);
  at = at == std::string::npos ? at : text.find_first_of(" >", at);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.insert(at, attribute);
  return text;
}

// An element cut out of a document as a document of its own, with the
// declarations of the two prefixes it may use.
std::string StandAlone(const std::string& doc, const std::string& element, const std::string& marker) {
  std::string text = test::WithDsDeclaration(test::ElementText(doc, element, marker));
  EXPECT_FALSE(text.empty()) << element;
  if (text.find("xmlns:xades=") == std::string::npos)
    text.insert(text.find(' '), std::string(" xmlns:xades=\"") + kXadesNs + "\"");
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text;
}

// A signed document and the signature in it the checks look at.
struct Fixture {
  std::string name;
  std::string xml;
  std::string id;         // Id of the signature
  int index = 0;          // its number among the top-level signatures
  bool whole = true;      // every signature in it is real: the whole-document check applies
  std::filesystem::path ca;  // trust anchor for xmlsec1
};

class VerificationPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"xmlsec1", "xmllint", "node", "openssl"})
      ASSERT_TRUE(vel::test::HaveTool(tool)) << tool << ": run scripts/deps.sh";
    pki_ = std::make_unique<vel::test::TestPki>();
    MakeForeignSigner();
    vel::test::ScriptedPin pin;
    pin.Install();
    Bytes own;
    ASSERT_EQ(test::SignTwice(test::DefaultDocument(), pki_->signer.cert.get(), &own), 0u);
    fixtures_.push_back({"own signing", test::WithTemplateCertificate(AsText(own)), "Signature-1", 1,
                         false, Dir() / "ca.pem"});
    // Declarations on the first signature are in scope of the content it holds.
    const std::string declared = test::FirstSignature(
        test::ContentObject("Object-1", "<umowa xmlns=\"urn:example:umowa\"><kwota>1200.00</kwota></umowa>"),
        std::string(" xmlns:xades=\"") + kXadesNs + "\" xmlns:obcy=\"urn:example:obcy\"");
    ASSERT_EQ(test::SignTwice(declared, pki_->signer.cert.get(), &own), 0u);
    fixtures_.push_back({"own signing, declarations on the first signature",
                         test::WithTemplateCertificate(AsText(own)), "Signature-1", 1, false,
                         Dir() / "ca.pem"});
    fixtures_.push_back(XadesJs("SHA-256"));
    fixtures_.push_back(XadesJs("SHA-1"));
    fixtures_.push_back(XadesJs("SHA-512"));
    fixtures_.push_back(XmlSec("xmlsec1 indented", kC14nInclusive, "rsa-sha256", "sha256", true));
    fixtures_.push_back(XmlSec("xmlsec1 compact", kC14nInclusive, "rsa-sha1", "sha1", false));
    fixtures_.push_back(XmlSec("xmlsec1 with comments", kC14nWithComments, "rsa-sha384", "sha384", true));
    // Declarations on the signature are in scope of everything signed in it.
    fixtures_.push_back(XmlSec("xmlsec1 declarations on the signature", kC14nInclusive, "rsa-sha256",
                               "sha256", false,
                               " xmlns:xades=\"" + std::string(kXadesNs) + "\" xmlns:obcy=\"urn:example:obcy\""));
    // xmlsec1 wraps the SHA-512 digests over two lines. (The exclusive
    // identifier of the recommendation is unsupported: the engine knows only
    // the draft's.)
    fixtures_.push_back(XmlSec("xmlsec1 wrapped digests", kC14nInclusive, "rsa-sha512", "sha512", false));
  }
  static void TearDownTestSuite() {
    fixtures_.clear();
    pki_.reset();
  }

  static std::filesystem::path Dir() { return pki_->dir.path(); }
  static std::filesystem::path Foreign() { return Dir() / "foreign"; }

  // An outside CA and signer made by the openssl tool, the signer's serial
  // number 30 digits long.
  static void MakeForeignSigner() {
    const auto d = Foreign();
    std::filesystem::create_directories(d);
    for (const std::string& command : {
             "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Q(d / "ca.key") + " -out " +
                 Q(d / "ca.pem") + " -subj '/CN=Urzad Testowy Alfa/O=Alfa Certyfikaty' -days 30",
             "openssl req -newkey rsa:2048 -nodes -keyout " + Q(d / "signer.key") + " -out " +
                 Q(d / "signer.csr") + " -subj '/CN=Celina Obca/O=Obca Firma'",
             "openssl x509 -req -in " + Q(d / "signer.csr") + " -CA " + Q(d / "ca.pem") +
                 " -CAkey " + Q(d / "ca.key") + " -set_serial " + kLongSerial + " -days 30 -out " +
                 Q(d / "signer.pem"),
             "openssl pkcs8 -topk8 -nocrypt -in " + Q(d / "signer.key") + " -outform DER -out " +
                 Q(d / "signer.pk8"),
             "openssl x509 -in " + Q(d / "signer.pem") + " -outform DER -out " + Q(d / "signer.der"),
             // A second certificate over the signer's own key, to another name.
             "openssl req -new -key " + Q(d / "signer.key") + " -out " + Q(d / "other.csr") +
                 " -subj '/CN=Inna Osoba/O=Obca Firma'",
             "openssl x509 -req -in " + Q(d / "other.csr") + " -CA " + Q(d / "ca.pem") + " -CAkey " +
                 Q(d / "ca.key") + " -set_serial 77 -days 30 -out " + Q(d / "other.pem")}) {
      const auto r = RunCommand(command + " 2>&1");
      ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
    }
  }

  static Fixture XadesJs(const std::string& hash) {
    const auto d = Foreign();
    const auto node = std::filesystem::path(VEL_SOURCE_DIR) / "xades/tests/node";
    const std::string id = "Signature-js-" + hash;
    vel::test::WriteFileText(d / "content.xml", std::string("<c xmlns:ds=\"") + kXmlDsigNs + "\">" +
                                                    kContentObjects + "</c>");
    const auto out = d / (id + ".xml");
    const auto r = RunCommand("NODE_PATH=" + Q(node / "node_modules") + " node " +
                              Q(node / "sign.js") + " " + Q(d / "signer.pk8") + " " +
                              Q(d / "signer.der") + " " + Q(d / "content.xml") + " " + Q(out) + " " +
                              id + " " + hash + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return {"xadesjs " + hash, vel::test::ReadFileText(out), id, 0, true, d / "ca.pem"};
  }

  // A XAdES-BES template signed by xmlsec1: the qualifying properties in the
  // first Object, the content in the next ones.
  static Fixture XmlSec(const std::string& name, const std::string& c14n, const std::string& method,
                        const std::string& digest, bool indented,
                        const std::string& root_declarations = "") {
    const std::string id = "Signature-xs-" + digest + (indented ? "-i" : "");
    const std::string t = XmlSecTemplate(id, c14n, method, digest, indented, root_declarations);
    return {name, XmlSecSign(t, id, Foreign() / "signer.pem"), id, 0, true, Foreign() / "ca.pem"};
  }

  static std::string XmlSecTemplate(const std::string& id, const std::string& c14n, const std::string& method,
                                    const std::string& digest, bool indented,
                                    const std::string& root_declarations = "") {
    const auto d = Foreign();
    const std::string digest_uri = digest == "sha1"     ? std::string(kXmlDsigNs) + "sha1"
                                   : digest == "sha384" ? "http://www.w3.org/2001/04/xmldsig-more#sha384"
                                                        : "http://www.w3.org/2001/04/xmlenc#" + digest;
    const std::string method_uri = method == "rsa-sha1"
                                       ? std::string(kXmlDsigNs) + method
                                       : "http://www.w3.org/2001/04/xmldsig-more#" + method;
    const auto cert_digest = RunCommand("openssl dgst -" + digest + " -binary " +
                                        Q(d / "signer.der") + " | openssl base64 -A");
    int depth = 0;
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // One line of the template; a leading "</" closes, a trailing "/>" or
    // an element closed on its line keeps the depth.
    auto line = [&](const std::string& text) {
      const bool closes = text.starts_with("</");
      const bool opens = !closes && !text.ends_with("/>") && text.find("</") == std::string::npos;
      if (closes) --depth;
      if (indented) t += "\n" + std::string(2 * depth, ' ');
      t += text;
      if (opens) ++depth;
    };
    line("<ds:Signature xmlns:ds=\"" + std::string(kXmlDsigNs) + "\"" + root_declarations + " Id=\"" +
         id + "\">");
    line("<ds:SignedInfo>");
    line("<ds:CanonicalizationMethod Algorithm=\"" + c14n + "\"/>");
    line("<ds:SignatureMethod Algorithm=\"" + method_uri + "\"/>");
    for (const std::string& uri : {"#SignedProperties-" + id, std::string("#Object-1"),
                                   std::string("#Object-2")}) {
      line("<ds:Reference URI=\"" + uri + "\"" +
           (uri[1] == 'S' ? " Type=\"http://uri.etsi.org/01903#SignedProperties\"" : "") + ">");
      line("<ds:DigestMethod Algorithm=\"" + digest_uri + "\"/>");
      line("<ds:DigestValue></ds:DigestValue>");
      line("</ds:Reference>");
    }
    line("</ds:SignedInfo>");
    line("<ds:SignatureValue></ds:SignatureValue>");
    line("<ds:KeyInfo>");
    line("<ds:X509Data></ds:X509Data>");
    line("</ds:KeyInfo>");
    line("<ds:Object>");
    line("<xades:QualifyingProperties xmlns:xades=\"" + std::string(kXadesNs) + "\" Target=\"#" + id +
         "\">");
    line("<xades:SignedProperties Id=\"SignedProperties-" + id + "\">");
    line("<xades:SignedSignatureProperties>");
    line("<xades:SigningTime>2026-12-01T10:00:00Z</xades:SigningTime>");
    line("<xades:SigningCertificate>");
    line("<xades:Cert>");
    line("<xades:CertDigest>");
    line("<ds:DigestMethod Algorithm=\"" + digest_uri + "\"/>");
    line("<ds:DigestValue>" + cert_digest.output + "</ds:DigestValue>");
    line("</xades:CertDigest>");
    line("<xades:IssuerSerial>");
    line("<ds:X509IssuerName>CN=Urzad Testowy Alfa,O=Alfa Certyfikaty</ds:X509IssuerName>");
    line("<ds:X509SerialNumber>" + std::string(kLongSerial) + "</ds:X509SerialNumber>");
    line("</xades:IssuerSerial>");
    line("</xades:Cert>");
    line("</xades:SigningCertificate>");
    line("</xades:SignedSignatureProperties>");
    line("</xades:SignedProperties>");
    line("</xades:QualifyingProperties>");
    line("</ds:Object>");
    line(kContentObjects);
    line("</ds:Signature>");
    return t + "\n";
  }

  // The template's Signature alone, its Objects renamed after `id` so that
  // several stand side by side, naming `firm` in its content.
  static std::string SideBySide(const std::string& id, const std::string& c14n, const std::string& method,
                                const std::string& digest, const std::string& firm) {
    std::string t = XmlSecTemplate(id, c14n, method, digest, false);
    t = t.substr(t.find("<ds:Signature"));
    for (const std::string name : {"Object-1", "Object-2"}) {
      for (size_t at = t.find("\"#" + name + "\""); at != std::string::npos; at = t.find("\"#" + name + "\""))
        t.replace(at, name.size() + 3, "\"#" + id + "-" + name + "\"");
      t = Replaced(t, "Id=\"" + name + "\"", "Id=\"" + id + "-" + name + "\"");
    }
    return Replaced(t, "Firma Obca", firm);
  }

  // The template signed by xmlsec1 with the foreign signer's key, `cert`
  // (PEM) in KeyInfo; `name` names its files.
  // With a `node` Id, that signature of the template is signed.
  static std::string XmlSecSign(const std::string& t, const std::string& name, const std::filesystem::path& cert,
                                const std::string& node = "") {
    const auto d = Foreign();
    const auto in = d / (name + ".tmpl.xml");
    const auto out = d / (name + ".xml");
    vel::test::WriteFileText(in, t);
    const auto r = RunCommand("xmlsec1 --sign" + std::string(kIdAttrs) + (node.empty() ? "" : " --node-id " + node) +
                              " --privkey-pem " + Q(d / "signer.key") + "," + Q(cert) + " --output " + Q(out) +
                              " " + Q(in) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return vel::test::ReadFileText(out);
  }

  // The engine's result on each path that reaches the signature.
  struct Verdicts {
    std::vector<std::pair<std::string, uint32_t>> paths;
    bool AllOk() const {
      for (const auto& [path, rc] : paths)
        if (rc != kVerifyOk) return false;
      return true;
    }
    bool NoneOk() const {
      for (const auto& [path, rc] : paths)
        if (rc == kVerifyOk) return false;
      return true;
    }
    std::string Text() const {
      std::string s;
      for (const auto& [path, rc] : paths) s += path + "=" + std::to_string(rc) + " ";
      return s;
    }
  };

  static Verdicts EngineVerdicts(const Fixture& f, const std::string& xml) {
    Verdicts v;
    XmlDocPtr doc = xadesParseMemory(xml);
    if (!doc) return {{{"parse", 0xFFFFFFFFu}}};
    ContextPtr ctx(xadesVerifyContextLoadSchema(nullptr));
    v.paths.emplace_back("signature", xadesVerifySignature(ctx.get(), doc.get(), nullptr, f.index, -1, true));
    if (f.whole) {
      ContextPtr whole(xadesVerifyContextLoadSchema(nullptr));
      v.paths.emplace_back("document", xadesVerifyDocument(whole.get(), doc.get(), nullptr));
    }
    const Bytes bytes = test::AsBytes(xml);
    XmlSignedDocument held(bytes.data(), static_cast<uint32_t>(bytes.size()));
    v.paths.emplace_back("XmlSignedDocument", held.Verify(f.index));
    return v;
  }

  static std::unique_ptr<vel::test::TestPki> pki_;
  static std::vector<Fixture> fixtures_;
};
std::unique_ptr<vel::test::TestPki> VerificationPeer::pki_;
std::vector<Fixture> VerificationPeer::fixtures_;

// Good and tampered copies of every fixture: the engine's verdict on each
// path equals xmlsec1's and xadesjs's, and only the good copies verify.
TEST_F(VerificationPeer, VerdictsAgreeWithXmlSecAndXadesJs) {
  struct Tampering {
    const char* name;
    std::function<std::string(const std::string&)> apply;
    // xadesjs leaves inherited xml:* attributes out of its canonical forms,
    // so it does not see that tampering.
    bool xadesjs_sees = true;
  } tamperings[] = {
      {"good", [](const std::string& x) { return x; }},
      {"content byte", [](const std::string& x) { return Replaced(x, "1200.00", "1200.01"); }},
      {"signature value", [](const std::string& x) { return Flipped(x, "<ds:SignatureValue", 8, true); }},
      {"signed serial number",
       [](const std::string& x) { return Flipped(x, "<ds:X509SerialNumber", 3, true); }},
      {"reference digest", [](const std::string& x) { return Flipped(x, "<ds:DigestValue", 4); }},
      // Inclusive forms carry what is in scope: a declaration or an xml:lang
      // added above the signed elements changes them.
      {"namespace on the root",
       [](const std::string& x) { return OnRoot(x, " xmlns:obcy2=\"urn:example:obcy2\""); }},
      {"xml:lang on the root", [](const std::string& x) { return OnRoot(x, " xml:lang=\"de\""); },
       false},
  };
  for (const Fixture& f : fixtures_) {
    for (const Tampering& t : tamperings) {
      SCOPED_TRACE(f.name + " / " + t.name);
      const std::string xml = t.apply(f.xml);
      const bool good = std::string(t.name) == "good";
      const auto file = Dir() / "case.xml";
      vel::test::WriteFileText(file, xml);
      const auto xmlsec = test::XmlSecVerify(file, f.id, f.ca);
      const auto js = test::XadesJsVerify(file, f.id);
      const Verdicts ours = EngineVerdicts(f, xml);
      EXPECT_EQ(xmlsec.exit_code == 0, good) << xmlsec.output;
      if (t.xadesjs_sees) {
        EXPECT_EQ(js.exit_code == 0, good) << js.output;
      }
      if (good) {
        EXPECT_TRUE(ours.AllOk()) << ours.Text();
      } else {
        EXPECT_TRUE(ours.NoneOk()) << ours.Text();
      }
    }
  }
}

// Valid documents of xmlsec1 that the engine must not refuse: a reference by
// bare name ("#id") leaves comments out even under a SignedInfo
// canonicalised with comments, and an element identified by xml:id is found
// as one with Id. Changed content must still fail, as must an identifier two
// elements carry.
TEST_F(VerificationPeer, BareNameReferencesAndXmlIdAsXmlSecReadsThem) {
  const std::string comment = Replaced(kContentObjects, "<strona>", "<!-- uwaga --><strona>");
  const std::string xmlId = Replaced(kContentObjects, "<ds:Object Id=\"Object-2\">Tekst umowy",
                                     "<ds:Object Id=\"Object-2\"><tekst xml:id=\"tresc-2\">Tekst umowy</tekst>");
  const struct {
    const char* name;
    const char* c14n;
    std::string content;
    std::string secondUri;
    std::string changed;  // a byte of signed content, then its change
  } cases[] = {
      {"comment in the content, SignedInfo with comments", kC14nWithComments, comment, "#Object-2", "Firma Obca"},
      {"comment in the content, SignedInfo without", kC14nInclusive, comment, "#Object-2", "Firma Obca"},
      {"xml:id target", kC14nInclusive, xmlId, "#tresc-2", "Tekst umowy"},
      {"xml:id target, SignedInfo with comments", kC14nWithComments, xmlId + "<!-- koniec -->", "#tresc-2",
       "Tekst umowy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "Signature-bn-" + std::to_string(n++);
    std::string t = XmlSecTemplate(id, c.c14n, "rsa-sha256", "sha256", false);
    t = Replaced(Replaced(t, kContentObjects, c.content), "URI=\"#Object-2\"", "URI=\"" + c.secondUri + "\"");
    const Fixture f{c.name, XmlSecSign(t, id, Foreign() / "signer.pem"), id, 0, true, Foreign() / "ca.pem"};
    const std::string changed = Replaced(f.xml, c.changed, std::string(c.changed) + "!");
    // The identifier of the target on a second element too.
    const std::string twice = Replaced(f.xml, "<ds:Object Id=\"Object-1\">",
                                       "<ds:Object Id=\"Object-1\"><inny Id=\"" + c.secondUri.substr(1) + "\"/>");
    for (const auto& [what, xml, good] : {std::tuple{"as signed", f.xml, true}, std::tuple{"changed", changed, false},
                                          std::tuple{"identifier twice", twice, false}}) {
      SCOPED_TRACE(what);
      const auto file = Dir() / "case.xml";
      vel::test::WriteFileText(file, xml);
      if (std::string(what) != "identifier twice") {
        const auto xmlsec = test::XmlSecVerify(file, f.id, f.ca);
        EXPECT_EQ(xmlsec.exit_code == 0, good) << xmlsec.output;
      }
      const Verdicts ours = EngineVerdicts(f, xml);
      EXPECT_TRUE(good ? ours.AllOk() : ours.NoneOk()) << ours.Text();
    }
  }
}

// Signatures whose properties are not bound to them, or whose signing
// certificate is not the one that verifies them: xmlsec1 signs each
// tampered template with the foreign signer's key, so every digest and
// signature value is right, and only the XAdES rules can refuse them.
TEST_F(VerificationPeer, PropertiesMustBeSignedAndNameTheSigner) {
  const auto d = Foreign();
  const std::string forgedTime = "2020-01-01T00:00:00Z";
  struct Tampering {
    const char* name;
    std::function<std::string(const std::string& t, const std::string& id, const std::string& digest)> apply;
    std::filesystem::path cert = {};  // in KeyInfo
    uint32_t expected = kVerifyFailed;
  };
  // The CA's certificate digest and serial, as another certificate's Cert.
  const auto caDigest = [&](const std::string& digest) {
    return RunCommand("openssl x509 -in " + Q(d / "ca.pem") + " -outform DER | openssl dgst -" + digest +
                      " -binary | openssl base64 -A")
        .output;
  };
  const std::string caSerial =
      RunCommand("openssl x509 -in " + Q(d / "ca.pem") +
                 " -noout -serial | cut -d= -f2 | python3 -c 'import sys; print(int(sys.stdin.read(), 16), end=\"\")'")
          .output;
  ASSERT_FALSE(caSerial.empty());
  const auto certDigestReplaced = [](const std::string& t, const std::string& by) {
    const size_t from = t.find("<ds:DigestValue>", t.find("<xades:CertDigest>")) + 16;
    return t.substr(0, from) + by + t.substr(t.find('<', from));
  };
  const std::string serial = "<ds:X509SerialNumber>" + std::string(kLongSerial);
  const Tampering tamperings[] = {
      {"SignedProperties Reference without its Type",
       [](const std::string& t, const std::string&, const std::string&) {
         return Replaced(t, " Type=\"http://uri.etsi.org/01903#SignedProperties\"", "");
       }},
      {"no Reference to the SignedProperties",
       [](const std::string& t, const std::string&, const std::string&) {
         return Removed(t, "<ds:Reference URI=\"#SignedProperties-", "</ds:Reference>");
       }},
      {"signed properties moved into an Object, an unsigned copy in their place",
       [&](const std::string& t, const std::string&, const std::string&) {
         const std::string real = test::ElementText(t, "xades:SignedProperties", "Id=\"SignedProperties-");
         const std::string forged = Replaced(Replaced(real, "Id=\"SignedProperties-", "Id=\"Forged-"),
                                       "2026-12-01T10:00:00Z", forgedTime);
         const std::string moved = "<ds:Object>" +
                                   Replaced(real, "<xades:SignedProperties",
                                            "<xades:SignedProperties xmlns:xades=\"" + std::string(kXadesNs) + "\"") +
                                   "</ds:Object>";
         return Replaced(Replaced(t, real, forged), "</ds:Signature>", moved + "</ds:Signature>");
       }},
      {"Target naming another signature",
       [](const std::string& t, const std::string& id, const std::string&) {
         return Replaced(t, "Target=\"#" + id + "\"", "Target=\"#Signature-inny\"");
       }},
      {"no SigningCertificate",
       [](const std::string& t, const std::string&, const std::string&) {
         return Removed(t, "<xades:SigningCertificate>", "</xades:SigningCertificate>");
       }},
      {"CertDigest of another certificate",
       [&](const std::string& t, const std::string&, const std::string& digest) {
         return certDigestReplaced(t, caDigest(digest));
       }},
      {"serial number of another certificate",
       [&](const std::string& t, const std::string&, const std::string&) {
         return Replaced(t, serial, "<ds:X509SerialNumber>123456789012345678901234567891");
       }},
      {"the CA's Cert",
       [&](const std::string& t, const std::string&, const std::string& digest) {
         return Replaced(certDigestReplaced(t, caDigest(digest)), serial, "<ds:X509SerialNumber>" + caSerial);
       }},
      {"KeyInfo certificate over the signer's key issued to another name",
       [](const std::string& t, const std::string&, const std::string&) { return t; }, d / "other.pem"},
      {"CertDigest by an algorithm the engine does not know",
       [](const std::string& t, const std::string&, const std::string&) {
         const size_t at = t.find("Algorithm=\"", t.find("<xades:CertDigest>")) + 11;
         return t.substr(0, at) + "urn:x-digest" + t.substr(t.find('"', at));
       },
       {}, kVerifyUnsupportedAlgorithm},
  };
  struct Base {
    const char* method;
    const char* digest;
    bool indented;
  } bases[] = {{"rsa-sha1", "sha1", false}, {"rsa-sha256", "sha256", true}};
  for (const Base& b : bases) {
    const std::string id = std::string("Signature-xp-") + b.digest;
    const std::string t = XmlSecTemplate(id, kC14nInclusive, b.method, b.digest, b.indented);
    const Fixture f{id, "", id, 0, true, d / "ca.pem"};
    for (const Tampering& c : tamperings) {
      SCOPED_TRACE(std::string(b.digest) + " / " + c.name);
      const std::string xml =
          XmlSecSign(c.apply(t, id, b.digest), "tampered", c.cert.empty() ? d / "signer.pem" : c.cert);
      const Verdicts ours = EngineVerdicts(f, xml);
      for (const auto& [path, rc] : ours.paths) EXPECT_EQ(rc, c.expected) << path;
      // The property tables show only what is signed: never the forged time.
      XmlDocPtr doc = xadesParseMemory(xml);
      ASSERT_TRUE(doc);
      XadesSignContext sig;
      sig.signature = xmlDocGetRootElement(doc.get());
      const SignatureInfoTablePtr table = getSignedPropertiesTable(sig);
      ASSERT_TRUE(table);
      for (const SignatureInfoRow& row : table->rows) EXPECT_NE(row.data, forgedTime);
    }
    // Form elements outside the signed properties' QualifyingProperties
    // reveal no form of a signature that is otherwise correct.
    const std::string outside =
        Replaced(t, "</ds:Signature>",
                 "<ds:Object><xades:UnsignedSignatureProperties xmlns:xades=\"" + std::string(kXadesNs) +
                     "\"><xades:CompleteCertificateRefs/><xades:ArchiveTimeStamp/></xades:UnsignedSignatureProperties>"
                     "</ds:Object></ds:Signature>");
    const std::string xml = XmlSecSign(outside, "outside", d / "signer.pem");
    const Bytes bytes = test::AsBytes(xml);
    XmlSignedDocument held(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(held.Verify(0), kVerifyOk) << b.digest;
    EXPECT_EQ(held.GetSignatureForms(0), 0) << b.digest;
  }
}

// A document validated by xmllint and by python3-xmlschema with the XAdES
// schema of the tests: true when valid.
std::pair<bool, bool> PeerSchemaVerdicts(const std::filesystem::path& file) {
  const auto xsd = test::TestData() / "schemas/XAdES.xsd";
  const auto xmllint =
      RunCommand("xmllint --noout --nonet --schema " + Q(xsd) + " " + Q(file) + " 2>&1");
  const auto python = RunCommand(
      "/usr/bin/python3 -c 'import sys, xmlschema; "
      "xmlschema.XMLSchema(sys.argv[1]).validate(sys.argv[2])' " +
      Q(xsd) + " " + Q(file) + " 2>&1");
  return {xmllint.exit_code == 0, python.exit_code == 0};
}

// The signature check by copy and the qualifying-properties check against
// both schema validators, on each fixture's signature and on variants of
// our own. libxml2 takes no xs:integer of more than 24 digits, so xmllint
// refuses a 30-digit serial number that the schema allows: the engine checks
// it is decimal and validates it as "1", and agrees with python3-xmlschema.
TEST_F(VerificationPeer, SchemaChecksAgreeWithXmllintAndXmlSchema) {
  struct Case {
    std::string name;
    std::string signature;  // a document whose root is the signature
    bool signature_valid;
    bool properties_valid;
    bool long_serial;
  };
  std::vector<Case> cases;
  for (const Fixture& f : fixtures_)
    cases.push_back({f.name, StandAlone(f.xml, "ds:Signature", "Id=\"" + f.id + "\""), true, true,
                     f.xml.find(kLongSerial) != std::string::npos});
  const std::string own = cases.front().signature;
  const std::string serial_open = "<ds:X509SerialNumber>";
  const std::string serial_close = "</ds:X509SerialNumber>";
  cases.push_back({"30-digit serial", ReplacedBetween(own, serial_open, serial_close, kLongSerial),
                   true, true, true});
  cases.push_back({"signed serial with leading zeros",
                   ReplacedBetween(own, serial_open, serial_close, "+00042"), true, true, false});
  cases.push_back({"hexadecimal serial", ReplacedBetween(own, serial_open, serial_close, "7A3B"),
                   false, false, false});
  cases.push_back({"serial with an inner blank",
                   ReplacedBetween(own, serial_open, serial_close, "12 34"), false, false, false});
  cases.push_back({"no CertDigest", Removed(own, "<xades:CertDigest>", "</xades:CertDigest>"), false,
                   false, false});
  cases.push_back({"no Target", Replaced(own, " Target=\"#Signature-1\"", ""), false, false, false});
  cases.push_back({"no CanonicalizationMethod",
                   Removed(own, "<ds:CanonicalizationMethod", "/>"), false, true, false});

  ContextPtr ctx(xadesVerifyContextLoadSchema(nullptr));
  ASSERT_TRUE(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDocPtr doc = xadesParseMemory(c.signature);
    ASSERT_TRUE(doc);
    const bool ours_signature = validateSignatureByCopy(ctx.get(), xmlDocGetRootElement(doc.get())) == 0;
    const bool ours_properties = checkQualifyingPropertiesSchema(ctx->validation.get(), doc.get()) == 0;
    EXPECT_EQ(ours_signature, c.signature_valid);
    EXPECT_EQ(ours_properties, c.properties_valid);

    const auto signature_file = Dir() / "schema-signature.xml";
    const auto properties_file = Dir() / "schema-properties.xml";
    vel::test::WriteFileText(signature_file, c.signature);
    vel::test::WriteFileText(properties_file,
                             StandAlone(c.signature, "xades:QualifyingProperties",
                                        "xades:QualifyingProperties"));
    for (const auto& [file, ours] :
         {std::pair{signature_file, ours_signature}, std::pair{properties_file, ours_properties}}) {
      SCOPED_TRACE(file.filename().string());
      const auto [xmllint, python] = PeerSchemaVerdicts(file);
      EXPECT_EQ(python, ours);
      // libxml2's integer limit, pinned: should xmllint ever take the long
      // serial, the rewrite is no longer needed.
      EXPECT_EQ(xmllint, c.long_serial ? false : ours);
    }
  }
}

// A content reference with the base64 transform covers only the decoded
// text of its Object: the Object's Encoding and any markup around the text
// are outside every digest. However they are changed, the signature stays
// correct (xmlsec1 agrees) and what is shown is exactly the decoded bytes.
TEST_F(VerificationPeer, ContentIsReadAsItsReferenceReadsIt) {
  const std::string content = "Umowa nr 7, kwota 1200.00 PLN";
  const std::string encoded = base64Encode(test::AsBytes(content));
  const std::string encoding = std::string(" Encoding=\"") + kBase64Transform + "\"";
  const std::string id = "Signature-xs-base64";
  std::string t = XmlSecTemplate(id, kC14nInclusive, "rsa-sha1", "sha1", false);
  t = Replaced(t, "<ds:Reference URI=\"#Object-1\">",
               "<ds:Reference URI=\"#Object-1\"><ds:Transforms><ds:Transform Algorithm=\"" +
                   std::string(kBase64Transform) + "\"/></ds:Transforms>");
  const std::string object1 = test::ElementText(t, "ds:Object", "Id=\"Object-1\"");
  ASSERT_FALSE(object1.empty());
  t = Replaced(t, object1, "<ds:Object Id=\"Object-1\"" + encoding + ">" + encoded + "</ds:Object>");
  const Fixture f{"xmlsec1 base64", XmlSecSign(t, id, Foreign() / "signer.pem"), id, 0, true, Foreign() / "ca.pem"};
  const std::string signedObject = "<ds:Object Id=\"Object-1\"" + encoding + ">" + encoded + "</ds:Object>";
  const struct {
    const char* name;
    std::string object;
  } cases[] = {
      {"as signed", signedObject},
      {"Encoding removed", "<ds:Object Id=\"Object-1\">" + encoded + "</ds:Object>"},
      {"markup around the text, Encoding removed",
       "<ds:Object Id=\"Object-1\"><p xmlns=\"urn:example:x\" title=\"Kwota 9999 PLN\"><b/></p>" + encoded +
           "<!-- Kwota 9999 PLN --></ds:Object>"},
      {"markup around the text, Encoding kept",
       "<ds:Object Id=\"Object-1\"" + encoding + "><p xmlns=\"urn:example:x\" title=\"Kwota 9999 PLN\"/>" +
           encoded + "</ds:Object>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = Replaced(f.xml, signedObject, c.object);
    const auto file = Dir() / "case.xml";
    vel::test::WriteFileText(file, xml);
    const auto xmlsec = test::XmlSecVerify(file, f.id, f.ca);
    EXPECT_EQ(xmlsec.exit_code, 0) << xmlsec.output;
    const Verdicts ours = EngineVerdicts(f, xml);
    EXPECT_TRUE(ours.AllOk()) << ours.Text();
    EXPECT_EQ(Shown(xml), std::make_pair(0u, content));
  }
}

// Two signatures side by side, each over an Object of its own. The content
// is the Object the first one's reference names, wherever the Objects
// stand: with the Objects swapped between the signatures the first still
// verifies and shows its own content, and when it fails, nothing is shown,
// never the Object of the other signature.
TEST_F(VerificationPeer, ContentIsChosenByTheReferenceNotTheOrder) {
  const auto own = [&](const std::string& id, const std::string& firm) {
    return SideBySide(id, kC14nInclusive, "rsa-sha1", "sha1", firm);
  };
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Podpisy>" + own("Sig-A", "Firma A") +
                    own("Sig-B", "Firma B") + "</Podpisy>";
  doc = XmlSecSign(doc, "two-a", Foreign() / "signer.pem", "Sig-A");
  doc = XmlSecSign(doc, "two-b", Foreign() / "signer.pem", "Sig-B");
  const auto contentOf = [&](const std::string& id) {
    const std::string first = test::ElementText(doc, "ds:Object", "Id=\"" + id + "-Object-1\"");
    const std::string second = test::ElementText(doc, "ds:Object", "Id=\"" + id + "-Object-2\"");
    EXPECT_FALSE(first.empty() || second.empty());
    return first + second;
  };
  const std::string a = contentOf("Sig-A"), b = contentOf("Sig-B");
  const size_t atA = doc.find(a), atB = doc.find(b);
  ASSERT_LT(atA, atB);
  std::string swapped = doc;
  swapped.replace(atB, b.size(), a);
  swapped.replace(atA, a.size(), b);

  const auto verdicts = [](const std::string& xml) {
    const Bytes bytes = test::AsBytes(xml);
    XmlSignedDocument held(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return std::make_pair(held.Verify(0), held.Verify(1));
  };
  const auto [inPlace, inPlaceShown] = Shown(doc);
  ASSERT_EQ(inPlace, 0u);
  EXPECT_NE(inPlaceShown.find("Firma A"), std::string::npos) << inPlaceShown;
  // The second is sound but over content not shown: said so, not forged.
  EXPECT_EQ(verdicts(doc), std::make_pair(kVerifyOk, kVerifyContentNotCovered));
  // Swapped: the same verdicts and the same content.
  EXPECT_EQ(verdicts(swapped), verdicts(doc));
  EXPECT_EQ(Shown(swapped), Shown(doc));
  // The first signature's content changed: it fails, and the content of the
  // second, which stands where the first's stood, is not given out.
  const std::string changed = Replaced(swapped, "Firma A", "Firma Z");
  EXPECT_EQ(verdicts(changed).first, kVerifyDigestMismatch);
  EXPECT_EQ(Shown(changed).first, kContentNotSigned);
}

// A counter-signature of a counter-signature: the top-level signature
// carries CS-1 over its SignatureValue, and CS-1 carries CS-2 over its own;
// xmlsec1 signs each level. Every node verifies, on the tree and on the
// document, as xmlsec1 verifies each; a changed inner value makes that one
// invalid and leaves the others correct, and a changed middle value makes the
// middle one and the one over it fail.
TEST_F(VerificationPeer, NestedCounterSignaturesVerifyAtEveryLevel) {
  std::string t = XmlSecTemplate("Sig-N", kC14nInclusive, "rsa-sha256", "sha256", false);
  t = Replaced(t, "<ds:SignatureValue></ds:SignatureValue>", "<ds:SignatureValue Id=\"Value-Sig-N\"></ds:SignatureValue>");
  const std::string props = test::ElementText(t, "xades:SignedProperties", "Id=\"SignedProperties-Sig-N\"");
  ASSERT_FALSE(props.empty());
  const std::string sha256 = "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>";
  const auto unsignedProperties = [](const std::string& inside) {
    return "<xades:UnsignedProperties><xades:UnsignedSignatureProperties>" + inside +
           "</xades:UnsignedSignatureProperties></xades:UnsignedProperties>";
  };
  const auto counter = [&](const std::string& id, const std::string& over, const std::string& inner) {
    return "<xades:CounterSignature><ds:Signature Id=\"" + id + "\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" +
           std::string(kC14nInclusive) +
           "\"/><ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
           "<ds:Reference Type=\"http://uri.etsi.org/01903#CountersignedSignature\" URI=\"#" + over + "\">" + sha256 +
           "<ds:DigestValue></ds:DigestValue></ds:Reference><ds:Reference "
           "Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#SignedProperties-" + id + "\">" + sha256 +
           "<ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue Id=\"Value-" + id +
           "\"></ds:SignatureValue><ds:KeyInfo><ds:X509Data></ds:X509Data></ds:KeyInfo><ds:Object>"
           "<xades:QualifyingProperties Target=\"#" + id + "\">" +
           Replaced(props, "Id=\"SignedProperties-Sig-N\"", "Id=\"SignedProperties-" + id + "\"") +
           (inner.empty() ? "" : unsignedProperties(inner)) +
           "</xades:QualifyingProperties></ds:Object></ds:Signature></xades:CounterSignature>";
  };
  t = Replaced(t, "</xades:SignedProperties>",
               "</xades:SignedProperties>" +
                   unsignedProperties(counter("CS-1", "Value-Sig-N", counter("CS-2", "Value-CS-1", ""))));
  const auto cert = Foreign() / "signer.pem";
  std::string doc = XmlSecSign(t, "nested-top", cert, "Sig-N");
  doc = XmlSecSign(doc, "nested-1", cert, "CS-1");
  doc = XmlSecSign(doc, "nested-2", cert, "CS-2");

  struct Levels {
    uint32_t top, middle, inner, document;
  };
  const auto engine = [](const std::string& xml) {
    const Bytes bytes = test::AsBytes(xml);
    XadesSignatureNode tree(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_FALSE(tree.build_failed());
    XadesSignatureNode* middle = tree.first_child();
    XadesSignatureNode* inner = middle != nullptr ? middle->first_child() : nullptr;
    if (inner == nullptr) return Levels{1, 1, 1, 1};
    EXPECT_EQ(inner->kind(), XadesSignatureNode::kCounterSignature);
    // The full check of a counter-signature runs with its forms: both of
    // its entry points give the same answer.
    EXPECT_EQ(inner->Verify(), inner->VerifySignatureTimeStamp());
    XmlDocPtr parsed = xadesParseMemory(xml);
    ContextPtr whole(xadesVerifyContextLoadSchema(nullptr));
    return Levels{tree.VerifyEx(true), middle->Verify(), inner->Verify(),
                  xadesVerifyDocument(whole.get(), parsed.get(), nullptr)};
  };
  const auto peer = [&](const std::string& xml, const std::string& id) {
    const auto file = Dir() / "nested.xml";
    vel::test::WriteFileText(file, xml);
    return test::XmlSecVerify(file, id, Foreign() / "ca.pem").exit_code == 0;
  };
  // The middle value changed, the inner one's digest of it no longer holds.
  const struct {
    const char* what;
    std::string xml;
    uint32_t middle, inner;
  } cases[] = {
      {"as signed", doc, kVerifyOk, kVerifyOk},
      {"inner value changed", Flipped(doc, "<ds:SignatureValue Id=\"Value-CS-2\"", 8), kVerifyOk, kVerifyFailed},
      {"middle value changed", Flipped(doc, "<ds:SignatureValue Id=\"Value-CS-1\"", 8), kVerifyFailed,
       kVerifyDigestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(peer(c.xml, "Sig-N"));
    EXPECT_EQ(peer(c.xml, "CS-1"), c.middle == kVerifyOk);
    EXPECT_EQ(peer(c.xml, "CS-2"), c.inner == kVerifyOk);
    const Levels ours = engine(c.xml);
    EXPECT_EQ(ours.top, kVerifyOk);
    EXPECT_EQ(ours.middle, c.middle);
    EXPECT_EQ(ours.inner, c.inner);
    EXPECT_EQ(ours.document == kVerifyOk, c.middle == kVerifyOk && c.inner == kVerifyOk) << ours.document;
  }
}

// Three sound signatures side by side, each over Objects of its own, as
// xmlsec1 verifies each: the one over the shown content is correct; one over
// other content is not correct either, but says that it does not cover what
// is shown rather than that it is forged; one canonicalised exclusively (the
// Recommendation's identifier) is unsupported. A change to the content of
// either checked one makes that one invalid, and only that one.
TEST_F(VerificationPeer, SignaturesOverOtherContentSayTheyDoNotCoverIt) {
  const auto own = [&](const std::string& id, const std::string& c14n, const std::string& firm) {
    return SideBySide(id, c14n, "rsa-sha256", "sha256", firm);
  };
  const std::string exclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Podpisy>" + own("Sig-A", kC14nInclusive, "Firma A") +
                    own("Sig-B", kC14nInclusive, "Firma B") + own("Sig-C", exclusive, "Firma C") + "</Podpisy>";
  for (const char* id : {"Sig-A", "Sig-B", "Sig-C"}) doc = XmlSecSign(doc, id, Foreign() / "signer.pem", id);

  const auto verdicts = [](const std::string& xml) {
    const Bytes bytes = test::AsBytes(xml);
    XmlSignedDocument held(bytes.data(), static_cast<uint32_t>(bytes.size()));
    XadesSignatureNode tree(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::vector<uint32_t> out;
    int k = 0;
    for (XadesSignatureNode* n = &tree; n != nullptr; n = n->next(), ++k) {
      // The document's and the tree's answers agree, with forms or without.
      EXPECT_EQ(held.Verify(k), n->VerifyEx(true)) << k;
      out.push_back(n->Verify());
    }
    return out;
  };
  const auto peer = [&](const std::string& xml) {
    const auto file = Dir() / "three.xml";
    vel::test::WriteFileText(file, xml);
    std::vector<bool> out;
    for (const char* id : {"Sig-A", "Sig-B", "Sig-C"})
      out.push_back(test::XmlSecVerify(file, id, Foreign() / "ca.pem").exit_code == 0);
    return out;
  };
  const struct {
    const char* what;
    std::string xml;
    std::vector<bool> peer;
    std::vector<uint32_t> ours;
  } cases[] = {
      {"as signed", doc, {true, true, true}, {kVerifyOk, kVerifyContentNotCovered, kVerifyUnsupportedAlgorithm}},
      {"shown content changed", Replaced(doc, "Firma A", "Firma Z"), {false, true, true},
       {kVerifyDigestMismatch, kVerifyContentNotCovered, kVerifyUnsupportedAlgorithm}},
      {"other content changed", Replaced(doc, "Firma B", "Firma Z"), {true, false, true},
       {kVerifyOk, kVerifyDigestMismatch, kVerifyUnsupportedAlgorithm}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peer(c.xml), c.peer);
    EXPECT_EQ(verdicts(c.xml), c.ours);
  }
  // The second one's value changed: invalid, not "not covered".
  const size_t second = doc.find("Id=\"Sig-B\"");
  std::string forged = doc;
  const size_t value = forged.find("<ds:SignatureValue>", second) + 19 + 8;
  forged[value] = forged[value] == 'A' ? 'B' : 'A';
  EXPECT_EQ(peer(forged), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(verdicts(forged), (std::vector<uint32_t>{kVerifyOk, kVerifyFailed, kVerifyUnsupportedAlgorithm}));
  // What is shown is the first one's content. A document of the first two
  // alone is not correct as a whole, for the same reason.
  EXPECT_EQ(Shown(doc).first, 0u);
  EXPECT_NE(Shown(doc).second.find("Firma A"), std::string::npos);
  std::string two = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Podpisy>" + own("Sig-A", kC14nInclusive, "Firma A") +
                    own("Sig-B", kC14nInclusive, "Firma B") + "</Podpisy>";
  for (const char* id : {"Sig-A", "Sig-B"}) two = XmlSecSign(two, id, Foreign() / "signer.pem", id);
  XmlDocPtr parsed = xadesParseMemory(two);
  ContextPtr whole(xadesVerifyContextLoadSchema(nullptr));
  EXPECT_EQ(xadesVerifyDocument(whole.get(), parsed.get(), nullptr), kVerifyContentNotCovered);
  // The status says what it is, in both languages.
  EXPECT_NE(std::string(crypto::GetErrorTextEn(kVerifyContentNotCovered)).find("does not cover the content shown"),
            std::string::npos);
  EXPECT_NE(std::string(crypto::GetErrorTextPl(kVerifyContentNotCovered)).find("nie obejmuje"), std::string::npos);
}

// References the engine does not follow: an XPointer to the whole document
// (the signatures filtered out by XPath), an XPointer to one element, and
// no URI at all (detached content the application would supply). Each makes
// its own signature unsupported and nothing else: the plain signature beside
// it is correct on every path and its content is shown; the document as a
// whole is unsupported, never invalid input. xmlsec1 verifies both
// signatures where it can resolve the reference.
TEST_F(VerificationPeer, ReferencesNotFollowedLeaveOnlyTheirSignatureUnsupported) {
  const std::string plain = SideBySide("Sig-A", kC14nInclusive, "rsa-sha256", "sha256", "Firma A");
  const std::string other = SideBySide("Sig-B", kC14nInclusive, "rsa-sha256", "sha256", "Firma B");
  const std::string objectRef = "<ds:Reference URI=\"#Sig-B-Object-2\">";
  // The signatures left out by an XPath filter, as older producers write it.
  const std::string filter =
      "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><ds:XPath>"
      "not(ancestor-or-self::ds:Signature)</ds:XPath></ds:Transform></ds:Transforms>";
  const struct {
    const char* what;
    std::string reference;  // in place of the second signature's reference to its second Object
    bool xmlsec;            // whether xmlsec1 can resolve it
  } forms[] = {
      {"#xpointer(/)", "<ds:Reference URI=\"#xpointer(/)\">" + filter, true},
      {"#xpointer(id('...'))", "<ds:Reference URI=\"#xpointer(id('Sig-B-Object-2'))\">", true},
      {"no URI", "<ds:Reference>", false},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    // The plain signature first, so that the other one signs it as it stands.
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Podpisy>" + plain +
                      Replaced(other, objectRef, form.reference) + "</Podpisy>";
    doc = XmlSecSign(doc, "plain", Foreign() / "signer.pem", "Sig-A");
    if (form.xmlsec) {
      doc = XmlSecSign(doc, "other", Foreign() / "signer.pem", "Sig-B");
    } else {
      // Signed with the URI, which is then taken away.
      doc = XmlSecSign(Replaced(doc, form.reference, objectRef), "other", Foreign() / "signer.pem", "Sig-B");
      doc = Replaced(doc, objectRef, form.reference);
    }
    const auto file = Dir() / "forms.xml";
    vel::test::WriteFileText(file, doc);
    EXPECT_EQ(test::XmlSecVerify(file, "Sig-A", Foreign() / "ca.pem").exit_code, 0);
    if (form.xmlsec) {
      const auto r = test::XmlSecVerify(file, "Sig-B", Foreign() / "ca.pem");
      EXPECT_EQ(r.exit_code, 0) << r.output;
    }
    const Bytes bytes = test::AsBytes(doc);
    XmlSignedDocument held(bytes.data(), static_cast<uint32_t>(bytes.size()));
    int count = 0;
    EXPECT_EQ(held.GetSignatureCount(&count), 0u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(held.Verify(0), kVerifyOk);
    EXPECT_EQ(held.Verify(1), kVerifyUnsupportedAlgorithm);
    const std::unique_ptr<XadesSignatureNode> tree = held.CreateSignatureTree();
    ASSERT_FALSE(tree->build_failed());
    ASSERT_NE(tree->next(), nullptr);
    EXPECT_EQ(tree->VerifyEx(true), kVerifyOk);
    EXPECT_EQ(tree->next()->VerifyEx(true), kVerifyUnsupportedAlgorithm);
    EXPECT_EQ(Shown(doc).first, 0u);
    EXPECT_NE(Shown(doc).second.find("Firma A"), std::string::npos);
    XmlDocPtr parsed = xadesParseMemory(doc);
    ContextPtr whole(xadesVerifyContextLoadSchema(nullptr));
    EXPECT_EQ(xadesVerifyDocument(whole.get(), parsed.get(), nullptr), kVerifyUnsupportedAlgorithm);
  }
}

// Qualifying properties of other XAdES versions, in signatures xmlsec1
// verifies: SigningCertificateV2 and the v1.4.1 unsigned properties of
// current producers, the v1.2.2 and v1.1.1 namespaces of older ones. The
// engine does not check them: unsupported, with a text that names the newer
// or older form, never invalid input and never correct. The 1.3.2 schema
// still judges 1.3.2 properties, and a serial number written on a line of
// its own is the number it holds. Only a signature whose integrity holds is
// unsupported: one changed is invalid.
TEST_F(VerificationPeer, OtherXadesVersionsAreUnsupportedNotInvalid) {
  const std::string id = "Sig-V";
  const std::string t = XmlSecTemplate(id, kC14nInclusive, "rsa-sha256", "sha256", false);
  const auto cert = Foreign() / "signer.pem";
  const auto withUnsigned = [](const std::string& signedDoc, const std::string& property) {
    return Replaced(signedDoc, "</xades:SignedProperties>",
                    "</xades:SignedProperties><xades:UnsignedProperties><xades:UnsignedSignatureProperties>" +
                        property + "</xades:UnsignedSignatureProperties></xades:UnsignedProperties>");
  };
  const auto inNamespace = [&](const std::string& ns) {
    return Replaced(t, "xmlns:xades=\"" + std::string(kXadesNs) + "\"", "xmlns:xades=\"" + ns + "\"");
  };
  const std::string v141 = " xmlns:xa141=\"http://uri.etsi.org/01903/v1.4.1#\"";
  const std::string plain = XmlSecSign(t, "version-plain", cert);
  const struct {
    const char* what;
    std::string xml;
    uint32_t expected;
  } cases[] = {
      {"SigningCertificateV2",
       XmlSecSign(Removed(Replaced(Replaced(t, "<xades:SigningCertificate>", "<xades:SigningCertificateV2>"),
                                   "</xades:SigningCertificate>", "</xades:SigningCertificateV2>"),
                          "<xades:IssuerSerial>", "</xades:IssuerSerial>"),
                  "version-v2", cert),
       kVerifyNewerXadesForm},
      {"v1.4.1 TimeStampValidationData",
       withUnsigned(plain, "<xa141:TimeStampValidationData" + v141 +
                               "><xades:CertificateValues/></xa141:TimeStampValidationData>"),
       kVerifyNewerXadesForm},
      {"v1.4.1 ArchiveTimeStamp",
       withUnsigned(plain, "<xa141:ArchiveTimeStamp" + v141 +
                               "><xades:EncapsulatedTimeStamp>MAA=</xades:EncapsulatedTimeStamp></xa141:ArchiveTimeStamp>"),
       kVerifyNewerXadesForm},
      {"v1.2.2 namespace", XmlSecSign(inNamespace("http://uri.etsi.org/01903/v1.2.2#"), "version-122", cert),
       kVerifyOlderXadesForm},
      {"v1.1.1 namespace", XmlSecSign(inNamespace("http://uri.etsi.org/01903/v1.1.1#"), "version-111", cert),
       kVerifyOlderXadesForm},
      {"1.3.2 with an element its schema does not have",
       XmlSecSign(Replaced(t, "<xades:SigningCertificate>", "<xades:Nieznany/><xades:SigningCertificate>"),
                  "version-unknown", cert),
       kVerifyNotAcceptable},
      {"serial number on a line of its own",
       XmlSecSign(Replaced(t, std::string(">") + kLongSerial + "<", std::string(">\n      ") + kLongSerial + "\n    <"),
                  "version-serial", cert),
       kVerifyOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = Dir() / "version.xml";
    vel::test::WriteFileText(file, c.xml);
    const auto xmlsec = test::XmlSecVerify(file, id, Foreign() / "ca.pem");
    EXPECT_EQ(xmlsec.exit_code, 0) << xmlsec.output;
    const Verdicts ours = EngineVerdicts({c.what, c.xml, id, 0, true, {}}, c.xml);
    for (const auto& [path, rc] : ours.paths) EXPECT_EQ(rc, c.expected) << path;
    // The tree's node, as the signatures page asks it.
    const Bytes bytes = test::AsBytes(c.xml);
    XadesSignatureNode tree(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_FALSE(tree.build_failed());
    EXPECT_EQ(tree.VerifyEx(true), c.expected);
    // A form check alone says the same of another version; the schema is the
    // full check's (no time stamp to check here).
    EXPECT_EQ(tree.VerifySignatureTimeStamp(), c.expected == kVerifyNotAcceptable ? kVerifyOk : c.expected);
    if (!isUnsupportedStatus(c.expected)) continue;
    // Integrity comes first: changed, such a signature is invalid on every
    // path, as xmlsec1 finds it, whatever version its properties are of.
    for (const auto& [change, xml, verdict] :
         {std::tuple{"content byte", Replaced(c.xml, "1200.00", "1200.01"), kVerifyDigestMismatch},
          std::tuple{"signature value", Flipped(c.xml, "<ds:SignatureValue", 8, true), kVerifyFailed}}) {
      SCOPED_TRACE(change);
      vel::test::WriteFileText(file, xml);
      EXPECT_NE(test::XmlSecVerify(file, id, Foreign() / "ca.pem").exit_code, 0);
      for (const auto& [path, rc] : EngineVerdicts({c.what, xml, id, 0, true, {}}, xml).paths)
        EXPECT_EQ(rc, verdict) << path;
      const Bytes changed = test::AsBytes(xml);
      XadesSignatureNode changedTree(changed.data(), static_cast<uint32_t>(changed.size()));
      ASSERT_FALSE(changedTree.build_failed());
      EXPECT_EQ(changedTree.VerifyEx(true), verdict);
      EXPECT_EQ(changedTree.VerifySignatureTimeStamp(), verdict);
    }
  }
  EXPECT_TRUE(isUnsupportedStatus(kVerifyNewerXadesForm) && isUnsupportedStatus(kVerifyOlderXadesForm));
  for (const auto& [status, names] : {std::pair{kVerifyNewerXadesForm, "v1.4.1"}, {kVerifyOlderXadesForm, "v1.2.2"}}) {
    EXPECT_NE(std::string(crypto::GetErrorTextEn(status)).find(names), std::string::npos);
    EXPECT_NE(std::string(crypto::GetErrorTextPl(status)).find(names), std::string::npos);
  }
}

// A second signature over the first one's content through the base64
// transform signs only the decoded text: it vouches for the content while
// what is shown is that decoded text (the first signature signs the
// Object's Encoding), and for nothing once the Encoding is dropped and the
// text would be shown as it stands.
TEST_F(VerificationPeer, ContentIsShownOnlyInAFormItsSignaturesFix) {
  const std::string content = "Umowa nr 7, kwota 1200.00 PLN";
  const std::string encoded = base64Encode(test::AsBytes(content));
  const std::string encoding = std::string(" Encoding=\"") + kBase64Transform + "\"";
  const std::string object = "<ds:Object Id=\"Object-1\"" + encoding + ">" + encoded + "</ds:Object>";
  const auto compact = [](const std::string& id) {
    const std::string t = XmlSecTemplate(id, kC14nInclusive, "rsa-sha1", "sha1", false);
    return t.substr(t.find("<ds:Signature"));
  };
  std::string a = compact("Sig-A");
  a = Replaced(a, test::ElementText(a, "ds:Object", "Id=\"Object-1\""), object);
  std::string b = Removed(Replaced(compact("Sig-B"), kContentObjects, ""), "<ds:Reference URI=\"#Object-2\">",
                          "</ds:Reference>");
  b = Replaced(b, "<ds:Reference URI=\"#Object-1\">",
               "<ds:Reference URI=\"#Object-1\"><ds:Transforms><ds:Transform Algorithm=\"" +
                   std::string(kBase64Transform) + "\"/></ds:Transforms>");
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Podpisy>" + a + b + "</Podpisy>";
  doc = XmlSecSign(doc, "fix-a", Foreign() / "signer.pem", "Sig-A");
  doc = XmlSecSign(doc, "fix-b", Foreign() / "signer.pem", "Sig-B");
  const auto verdicts = [](const std::string& xml) {
    const Bytes bytes = test::AsBytes(xml);
    XmlSignedDocument held(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return std::make_pair(held.Verify(0), held.Verify(1));
  };
  EXPECT_EQ(verdicts(doc), std::make_pair(kVerifyOk, kVerifyOk));
  EXPECT_EQ(Shown(doc), std::make_pair(0u, content));
  const std::string dropped = Replaced(doc, object, "<ds:Object Id=\"Object-1\">" + encoded + "</ds:Object>");
  EXPECT_EQ(verdicts(dropped), std::make_pair(kVerifyDigestMismatch, kVerifyContentNotCovered));
  EXPECT_EQ(Shown(dropped).first, kContentNotSigned);
}

}  // namespace
}  // namespace vel::xades
