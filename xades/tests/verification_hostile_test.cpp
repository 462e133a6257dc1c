// Hostile variants of a document we signed: wrapping, entities, outside
// schema and DTD locations, huge base64. Each is refused (never 0), nothing
// outside the document is read or fetched, and nothing crashes or hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/test_support.h"
#include "xades/document_access.h"
#include "xades/tests/sign_fixture.h"
#include "xades/verification.h"
#include "xades/xades_template.h"
#include "xades/xml_signed_document.h"

namespace vel::xades {
namespace {

using test::AsText;
using test::Shown;

struct ContextDeleter {
  void operator()(XadesVerifyContext* c) const { xadesVerifyContextFree(c); }
};
using ContextPtr = std::unique_ptr<XadesVerifyContext, ContextDeleter>;

// The whole document and our signature alone; 0xFFFFFFFF when it does not parse.
std::pair<uint32_t, uint32_t> Verdicts(const std::string& xml) {
  XmlDocPtr doc = xadesParseMemory(xml);
  if (!doc) return {0xFFFFFFFF, 0xFFFFFFFF};
  ContextPtr whole(xadesVerifyContextLoadSchema(nullptr));
  const uint32_t document = xadesVerifyDocument(whole.get(), doc.get(), nullptr);
  ContextPtr one(xadesVerifyContextLoadSchema(nullptr));
  return {document, xadesVerifySignature(one.get(), doc.get(), nullptr, 1, -1, true)};
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A listening socket on 127.0.0.1 that tells whether anyone connected.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), len));
    EXPECT_EQ(0, listen(fd_, 4));
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len));
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool Contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class VerificationHostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<vel::test::TestPki>();
    vel::test::ScriptedPin pin;
    pin.Install();
    test::Bytes out;
    ASSERT_EQ(test::SignTwice(test::DefaultDocument(), pki_->signer.cert.get(), &out), 0u);
    good_ = test::WithTemplateCertificate(AsText(out));
  }
  static void TearDownTestSuite() { pki_.reset(); }

  static std::unique_ptr<vel::test::TestPki> pki_;
  static std::string good_;
};
std::unique_ptr<vel::test::TestPki> VerificationHostileTest::pki_;
std::string VerificationHostileTest::good_;

TEST_F(VerificationHostileTest, WrappingAndDuplicatesAreRefused) {
  ASSERT_EQ(kVerifyOk, Verdicts(good_).second);
  const std::string signedObject = "<ds:Object Id=\"Object-2\">Tekst umowy</ds:Object>";
  // The signed Object kept under another Id and a forged one given its Id.
  const std::string movedId =
      Replaced(good_, signedObject,
               "<ds:Object Id=\"Object-2-kept\">Tekst umowy</ds:Object>"
               "<ds:Object Id=\"Object-2\">Tekst zmieniony</ds:Object>");
  // The signed Object wrapped inside a new one, a forged one in its place.
  const std::string wrapped =
      Replaced(good_, signedObject,
               "<ds:Object><opakowanie>" + signedObject +
                   "</opakowanie></ds:Object><ds:Object Id=\"Object-2\">Tekst zmieniony</ds:Object>");
  // A second copy of our signature whose SignatureValue was altered.
  const auto sigStart = good_.rfind("<ds:Signature ");
  const auto sigEnd = good_.find("</ds:Signature>", sigStart) + 15;
  std::string copy = good_.substr(sigStart, sigEnd - sigStart);
  const auto value = copy.find("<ds:SignatureValue>") + 19;
  copy[value] = copy[value] == 'A' ? 'B' : 'A';
  const std::string secondSignature = Replaced(good_, "</ds:Signature>", "</ds:Signature>" + copy);
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {{"moved Id", movedId}, {"wrapped", wrapped}, {"second signature", secondSignature}};
  for (const auto& c : cases) {
    const auto [document, one] = Verdicts(c.xml);
    EXPECT_NE(kVerifyOk, document) << c.name;
    EXPECT_NE(kVerifyOk, one) << c.name;
  }
}

// Tamperings of what a signature covers and of the algorithms it names: an
// algorithm or a reference the engine cannot follow is unsupported (never
// "changed", never correct), and a signature is correct only when it covers
// what the document shows.
TEST_F(VerificationHostileTest, WhatIsShownAndHowItIsSignedMustAgree) {
  const std::string object2Reference = "<ds:Reference URI=\"#Object-2\">";
  const auto withTransform = [&](const std::string& algorithm) {
    return Replaced(good_, object2Reference,
                    object2Reference + "<ds:Transforms><ds:Transform Algorithm=\"" + algorithm +
                        "\"/></ds:Transforms>");
  };
  const auto withC14n = [&](const std::string& algorithm) {
    const std::string signedInfo = "<ds:SignedInfo Id=\"SignedInfo-1\"><ds:CanonicalizationMethod Algorithm=\"";
    return Replaced(good_, signedInfo + kC14nInclusive, signedInfo + algorithm);
  };
  // A signature over a document whose first signature holds no content.
  vel::test::ScriptedPin pin;
  pin.Install();
  test::Bytes nothing;
  ASSERT_EQ(test::SignTwice(test::FirstSignature(""), pki_->signer.cert.get(), &nothing), 0u);
  const std::string overNothing = test::WithTemplateCertificate(test::AsText(nothing));
  ASSERT_EQ(overNothing.find("<ds:Reference URI=\"#"), std::string::npos);

  struct Case {
    const char* name;
    std::string xml;
    uint32_t verdict;  // of signature 1
  } cases[] = {
      {"unknown transform", withTransform("urn:example:nieznany"), kVerifyUnsupportedAlgorithm},
      {"base64 identifier as a prefix", withTransform(std::string(kBase64Transform) + "-other"),
       kVerifyUnsupportedAlgorithm},
      {"enveloped signature", Replaced(withTransform(kEnvelopedTransform), object2Reference, "<ds:Reference URI=\"\">"),
       kVerifyUnsupportedAlgorithm},
      {"reference to an outside file", Replaced(good_, object2Reference, "<ds:Reference URI=\"umowa.xml\">"),
       kVerifyUnsupportedAlgorithm},
      {"reference to an outside address",
       Replaced(good_, object2Reference, "<ds:Reference URI=\"http://127.0.0.1:9/umowa\">"),
       kVerifyUnsupportedAlgorithm},
      {"unknown canonicalisation", withC14n("urn:example:c14n"), kVerifyUnsupportedAlgorithm},
      {"exclusive canonicalisation of the recommendation", withC14n("http://www.w3.org/2001/10/xml-exc-c14n#"),
       kVerifyUnsupportedAlgorithm},
      {"unknown digest", Replaced(good_, object2Reference + "<ds:DigestMethod Algorithm=\"" + kSha1,
                                  object2Reference + "<ds:DigestMethod Algorithm=\"" + kSha1 + "-other"),
       kVerifyUnsupportedAlgorithm},
      {"unknown signature method",
       Replaced(good_, std::string("SignatureMethod Algorithm=\"") + kRsaSha1 + "\"/><ds:Reference Id",
                std::string("SignatureMethod Algorithm=\"") + kRsaSha1 + "-other\"/><ds:Reference Id"),
       kVerifyUnsupportedAlgorithm},
      // Sound, but over nothing shown: said so, and still not correct.
      {"no content signed", overNothing, kVerifyContentNotCovered},
  };
  ASSERT_EQ(kVerifyOk, Verdicts(good_).second);
  ASSERT_EQ(Shown(good_).first, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [document, one] = Verdicts(c.xml);
    EXPECT_EQ(one, c.verdict);
    EXPECT_NE(document, kVerifyOk);
    // Nothing is shown as signed content.
    EXPECT_EQ(Shown(c.xml).first, kContentNotSigned);
  }
  // Another Object put first is no content: the reference chooses what is
  // shown, wherever the Objects stand.
  const std::string objectFirst =
      Replaced(good_, "<ds:Object Id=\"Object-1\">",
               "<ds:Object Id=\"Object-X\">Inna umowa</ds:Object><ds:Object Id=\"Object-1\">");
  EXPECT_EQ(Verdicts(objectFirst).second, kVerifyOk);
  EXPECT_EQ(Shown(objectFirst), Shown(good_));
}

// Markup inside the shown Object: what canonical forms drop (a CDATA
// section's delimiters, a comment) leaves the verdict and what is shown as
// they were; a processing instruction is signed content, so adding one is a
// change; an entity reference is never read as the text it stands for.
TEST_F(VerificationHostileTest, MarkupInTheContentIsShownOnlyAsItIsSigned) {
  const std::string text = "<uwagi>zazolc gesla jazn &amp; &lt;koniec&gt;</uwagi>";
  const auto with = [&](const std::string& uwagi) { return Replaced(good_, text, uwagi); };
  std::string entity = with("<uwagi>&u;</uwagi>");
  entity.insert(entity.find("?>") + 2, "<!DOCTYPE Signatures [<!ENTITY u \"zazolc gesla jazn &#38;#38; &#38;#60;koniec>\">]>");
  const struct {
    const char* name;
    std::string xml;
    uint32_t verdict;
  } cases[] = {
      {"CDATA", with("<uwagi><![CDATA[zazolc gesla jazn & <koniec>]]></uwagi>"), kVerifyOk},
      {"comment", with("<uwagi>zazolc gesla<!-- dopisek --> jazn &amp; &lt;koniec&gt;</uwagi>"), kVerifyOk},
      {"processing instruction", with(text + "<?dopisek kwota=\"9999.00\"?>"), kVerifyDigestMismatch},
      {"entity reference", entity, kVerifyDigestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verdicts(c.xml).second, c.verdict);
    if (c.verdict == kVerifyOk) EXPECT_EQ(Shown(c.xml), Shown(good_));
    else EXPECT_EQ(Shown(c.xml).first, kContentNotSigned);
  }
}

// A document under a "Signatures" root with signature n added over its
// Object-1 by exclusive canonicalisation (a namespace the content does not
// use is then no part of its digest).
std::string SignedExclusively(const platform::CertPtr& cert, const std::string& document, int n) {
  XmlDocPtr doc = xadesParseMemory(document);
  const std::string id = "Signature-" + std::to_string(n);
  XmlDocPtr templateDoc = xadesNewDocPtr();
  xmlNode* sig = createSignatureTemplate(templateDoc.get(), id.c_str(), "ds", kTemplateXadesBes, n);
  xmlSetProp(xmlFirstElementChild(xmlFirstElementChild(sig)), BAD_CAST "Algorithm", BAD_CAST kC14nExclusive);
  addReference(sig, test::ElementWithId(doc.get(), "Object-1"), nullptr, nullptr, 0);
  std::unique_ptr<platform::Signer> signer;
  EXPECT_EQ(platform::OpenSignerForCertificate(cert, &signer), 0u);
  XadesSignContextPtr record =
      xadesSignContextCreateWithCert(sig, xmlDocGetRootElement(doc.get()), DocOwnership::kShared, *signer);
  EXPECT_TRUE(record && addKeyInfoX509DataX509Certificate(record.get()) && fillSigningCertificate(record.get()) &&
              generateDigests(record.get()) && generateSign(record.get()));
  xmlUnlinkNode(sig);
  xmlAddChild(xmlDocGetRootElement(doc.get()), sig);
  return test::DocumentText(doc.get());
}

// What is shown of an Object is its canonical form by the method its digest
// was made with: a declaration the signature leaves out of the digest is
// left out of what is shown too, wherever it is written.
TEST_F(VerificationHostileTest, ContentIsShownByTheMethodItsDigestWasMadeWith) {
  vel::test::ScriptedPin pin;
  pin.Install();
  // Beside the document's own signature, as the program adds one.
  std::string document = test::DefaultDocument();
  document.insert(document.find("?>") + 3, "<Signatures>");
  const std::string exclusive =
      test::WithTemplateCertificate(SignedExclusively(pki_->signer.cert, document + "</Signatures>", 1));
  ASSERT_EQ(Verdicts(exclusive).second, kVerifyOk);
  const auto [code, shown] = Shown(exclusive);
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(shown.find("xmlns:ds"), std::string::npos) << shown;
  // The same Object signed inclusively first, exclusively after: shown in
  // the first one's form, which the second does not fix.
  const std::string both = SignedExclusively(pki_->signer.cert, good_, 2);
  ASSERT_EQ(Shown(both), Shown(good_));
  const auto declared = [](const std::string& xml, const std::string& at) {
    return Replaced(xml, at, at + " xmlns:obcy=\"urn:example:obcy\"");
  };
  const struct {
    const char* name;
    std::string xml;
    std::pair<uint32_t, std::string> shown;
  } cases[] = {
      {"on the Object", declared(exclusive, "<ds:Object Id=\"Object-1\""), Shown(exclusive)},
      {"on the root", declared(exclusive, "<Signatures"), Shown(exclusive)},
      {"above an Object also signed inclusively", declared(both, "<Signatures"), {kContentNotSigned, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(c.xml), c.shown);
  }
  EXPECT_EQ(Verdicts(cases[0].xml).second, kVerifyOk);
}

TEST_F(VerificationHostileTest, EntitiesAndOutsideLocationsAreNeitherExpandedNorFetched) {
  Listener server;
  const std::string http = "http://127.0.0.1:" + std::to_string(server.port());
  vel::test::TempDir dir;
  const auto secret = dir / "poufne.txt";
  vel::test::WriteFileText(secret, "POUFNE");
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN | IN_ACCESS), 0);

  std::string lol = "<!ENTITY l0 \"lol\">";
  for (int k = 1; k < 10; ++k)
    lol += "<!ENTITY l" + std::to_string(k) + " \"" + [&] {
      std::string s;
      for (int r = 0; r < 10; ++r) s += "&l" + std::to_string(k - 1) + ";";
      return s;
    }() + "\">";
  // The whole signed document under a document type declaration, the
  // signed text of Object-2 written as `use`.
  auto withDoctype = [&](const std::string& subset, const std::string& use) {
    std::string xml = Replaced(good_, "Tekst umowy", use);
    xml.insert(xml.find("?>") + 2, "<!DOCTYPE Signatures " + subset + ">");
    return xml;
  };
  const std::string schemaLocated = Replaced(
      good_, "Id=\"Signature-0\"",
      "Id=\"Signature-0\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://www.w3.org/2000/09/xmldsig# " + http + "/xmldsig.xsd "
      "http://uri.etsi.org/01903/v1.3.2# file://" + secret.string() + "\"");
  enum Outcome { kNotParsed, kNotCorrect, kReadAsWithout, kDigestChanged };
  struct Case {
    const char* name;
    std::string xml;
    Outcome outcome;
  } cases[] = {
      {"entity bomb", withDoctype("[" + lol + "]", "&l9;"), kNotParsed},
      // An outside entity is never read: its reference stands for nothing the
      // signature covers, so the signed text is missing.
      {"local entity", withDoctype("[<!ENTITY s SYSTEM \"file://" + secret.string() + "\">]", "&s;"), kNotCorrect},
      {"network entity", withDoctype("[<!ENTITY s SYSTEM \"" + http + "/e\">]", "&s;"), kNotCorrect},
      // An outside subset is never read either: the document reads as it
      // would without the declaration.
      {"network DTD", withDoctype("SYSTEM \"" + http + "/d.dtd\"", "Tekst umowy"), kReadAsWithout},
      {"local DTD", withDoctype("SYSTEM \"" + secret.string() + "\"", "Tekst umowy"), kReadAsWithout},
      // The schema locations are only ignored: the schema check passes, and
      // the declaration added above the signed Objects is caught by their
      // digests.
      {"schema locations", schemaLocated, kDigestChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xadesParseMemory(c.xml) != nullptr, c.outcome != kNotParsed);
    const auto [document, one] = Verdicts(c.xml);
    const auto [shownCode, shown] = Shown(c.xml);
    EXPECT_FALSE(server.Contacted());
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the local file was read";
    EXPECT_EQ(shown.find("POUFNE"), std::string::npos);
    switch (c.outcome) {
      case kNotParsed:
        EXPECT_EQ(one, 0xFFFFFFFF);
        EXPECT_NE(shownCode, 0u);
        break;
      case kNotCorrect:
        EXPECT_NE(kVerifyOk, document);
        EXPECT_NE(kVerifyOk, one);
        break;
      case kReadAsWithout:
        EXPECT_EQ(one, Verdicts(good_).second);
        EXPECT_EQ(Shown(c.xml), Shown(good_));
        break;
      case kDigestChanged:
        EXPECT_EQ(kVerifyDigestMismatch, one);
        break;
    }
  }
  close(watch);
}

// An internal entity referenced many times stands for far more than the
// document holds (here 3,000 references to 4,000 characters: 12 MB from a
// 13 KB document). Such a document is refused wherever it is read, as one
// that does not parse, instead of being expanded by every reader of a text;
// a reference that stands for less than the document is read as before.
TEST_F(VerificationHostileTest, ReferencesThatStandForMoreThanTheDocumentAreRefused) {
  const auto certStart = good_.rfind("<ds:X509Certificate>") + 20;
  const std::string certificate =
      good_.substr(certStart, good_.find("</ds:X509Certificate>", certStart) - certStart);
  std::string many;
  for (int k = 0; k < 3000; ++k) many += "&c;";
  const auto withEntity = [&](const std::string& value, const std::string& in, const std::string& use) {
    std::string xml = Replaced(good_, in, use);
    xml.insert(xml.find("?>") + 2, "<!DOCTYPE ds:Signature [<!ENTITY c \"" + value + "\">]>");
    return xml;
  };
  const std::string large(4000, 'Q');
  const struct {
    const char* what;
    std::string xml;
  } refused[] = {
      {"certificate", withEntity(large, certificate, many)},
      {"content", withEntity(large, "Tekst umowy", many)},
      {"attribute", withEntity(large, "Id=\"Object-2\"", "Id=\"" + many + "\"")},
      {"nested", withEntity(large, "Tekst umowy", "<a>" + many + "</a>")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.xml.data());
    const auto length = static_cast<uint32_t>(c.xml.size());
    EXPECT_FALSE(xadesParseMemory(c.xml));
    int count = -1;
    EXPECT_EQ(getSignatureCount(bytes, length, &count), 192u);
    EXPECT_FALSE(xadesLoadDocument(bytes, length));
    EXPECT_FALSE(getSignerCertContext(bytes, length, 0));
    EXPECT_EQ(Shown(c.xml).first, Shown("<a>").first);
  }
  // The certificate written through one reference: read as written.
  const std::string once = withEntity(certificate, certificate, "&c;");
  const auto* bytes = reinterpret_cast<const uint8_t*>(once.data());
  const auto length = static_cast<uint32_t>(once.size());
  int count = -1;
  EXPECT_EQ(getSignatureCount(bytes, length, &count), 0u);
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(xadesLoadDocument(bytes, length));
  EXPECT_TRUE(getSignerCertContext(bytes, length, 1));
}

TEST_F(VerificationHostileTest, TenMegabytesOfBase64AreRefusedWithoutACrash) {
  const std::string big(10u << 20, 'Q');
  const auto certStart = good_.rfind("<ds:X509Certificate>") + 20;
  const auto certEnd = good_.find("</ds:X509Certificate>", certStart);
  std::string hugeCertificate = good_;
  hugeCertificate.replace(certStart, certEnd - certStart, big);
  std::string hugeValue = good_;
  hugeValue.insert(good_.rfind("</ds:SignatureValue>"), big);
  std::string hugeContent = Replaced(good_, "Tekst umowy", big);
  for (const std::string* xml : {&hugeCertificate, &hugeValue, &hugeContent}) {
    const auto [document, one] = Verdicts(*xml);
    EXPECT_NE(kVerifyOk, document);
    EXPECT_NE(kVerifyOk, one);
  }
}

}  // namespace
}  // namespace vel::xades
