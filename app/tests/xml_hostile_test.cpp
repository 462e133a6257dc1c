// Hostile XML on the program's road (signed source, signature tree, the
// verdicts of the signatures page, the content it would present): an entity
// bomb, deep nesting, an external entity naming a local file, a 100 MB
// Object, an element of 80,000 attributes, and 40,000 attributes brought in
// by an entity, in any encoding a converter reads, or declared defaults, or
// spread over elements; thousands of namespace declarations over the
// content. Each is refused or shown as not correct; nothing hangs and
// nothing is read from outside the document. A refused one says why.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/message_catalog.h"
#include "app/signature_verifier.h"
#include "app/signed_source.h"
#include "platform/tests/test_pki.h"
#include "xades/tests/hostile_xml.h"

namespace vel::app {
namespace {

using Bytes = std::vector<uint8_t>;

// A signature whose value is not real around `object_body`, after `doctype`.
std::string Document(const std::string& doctype, const std::string& object_body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
         "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"S\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
         "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
         "<ds:Reference URI=\"#O\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
         "<ds:DigestValue>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</ds:DigestValue></ds:Reference></ds:SignedInfo>"
         "<ds:SignatureValue>AAAA</ds:SignatureValue><ds:Object/><ds:Object Id=\"O\">" +
         object_body + "</ds:Object></ds:Signature>";
}

// The text with its first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(XmlHostile, RefusedOrNeverCorrectAndNothingReadFromOutside) {
  vel::test::TempDir dir;
  setenv("VELDOC_REGISTRY_DIR", (dir.path() / "registry").c_str(), 1);
  setenv("VELDOC_STORE_DIR", (dir.path() / "stores").c_str(), 1);
  const std::filesystem::path secret = dir.path() / "secret.txt";
  constexpr char kSecret[] = "TAJNE-DANE-Z-DYSKU";
  vel::test::WriteFileText(secret, kSecret);

  std::string bomb = "<!DOCTYPE ds:Signature [<!ENTITY a0 \"hahahahahahahahahaha\">";
  for (int i = 1; i <= 10; ++i)
    bomb += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
      std::string r;
      for (int k = 0; k < 10; ++k) r += "&a" + std::to_string(i - 1) + ";";
      return r;
    }() + "\">";
  bomb += "]>";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<g>";
  for (int i = 0; i < 100000; ++i) deep += "</g>";
  struct Case {
    const char* what;
    std::string xml;
  };
  const Case cases[] = {
      {"entity bomb", Document(bomb, "&a10;")},
      {"deep nesting", Document("", deep)},
      {"external entity naming a local file",
       Document("<!DOCTYPE ds:Signature [<!ENTITY x SYSTEM \"file://" + secret.string() + "\">]>", "&x;")},
      {"external entity in an attribute default",
       Document("<!DOCTYPE ds:Signature [<!ENTITY x SYSTEM \"" + secret.string() +
                    "\"><!ATTLIST ds:Object Encoding CDATA \"&x;\">]>",
                "tekst")},
      {"100 MB Object", Document("", std::string(100u << 20, 'A'))},
  };
  CMessageTable catalog(1045);
  CSignatureVerifier verifier(catalog, false, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes(c.xml.begin(), c.xml.end());
    SignedSource source(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0, true);
    const SourceVerdict verdict = VerifySource(verifier, source);
    EXPECT_NE(verdict.worst, kClassCorrect);
    std::string shown = verdict.message;
    for (const SignatureTreeItem& item : verdict.items) shown += item.text + item.detail;
    uint32_t size = 0;
    const uint32_t status = source.GetContent(nullptr, &size);
    EXPECT_NE(status, 234u) << "unsigned content handed out";
    EXPECT_EQ(shown.find(kSecret), std::string::npos);
  }
}

// An element of 80,000 attributes (1.2 MB) is refused before the parser
// checks them for duplicates pair by pair: the program's road, in a child
// bounded in CPU seconds, finishes well within them and holds no signed
// document.
TEST(XmlHostile, ManyAttributesOnOneElementDoNotHang) {
  std::string attributes;
  for (int i = 0; i < 80000; ++i) attributes += " atrybut" + std::to_string(i) + "=\"x\"";
  const std::string xml = Document("", "<dane" + attributes + "/>");
  ASSERT_GT(xml.size(), 1200000u);
  const Bytes bytes(xml.begin(), xml.end());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit cpu{3, 3};
    ::setrlimit(RLIMIT_CPU, &cpu);
    SignedSource source(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0, true);
    ::_exit(source.kind() == SignedSource::kXmlDocument ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "stopped by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// 40,000 attributes on one element, however they reach the parser and in
// whichever encoding a converter reads, are refused as the same attributes
// written plainly in UTF-8 are: no signed document, and the same verdict on
// the signatures page, which says the data is invalid and why.
TEST(XmlHostile, AttributeLimitHoldsHoweverTheAttributesArrive) {
  vel::test::TempDir dir;
  setenv("VELDOC_REGISTRY_DIR", (dir.path() / "registry").c_str(), 1);
  setenv("VELDOC_STORE_DIR", (dir.path() / "stores").c_str(), 1);
  const auto attributes = [](int n, const std::string& name) {
    std::string out;
    for (int i = 0; i < n; ++i) out += " " + name + std::to_string(i) + "='1'";
    return out;
  };
  const std::string element = "<dane" + attributes(40000, "a") + "/>";
  const auto declared = [](const std::string& encoding, const std::string& xml) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>" + xml.substr(xml.find('\n'));
  };
  const std::string entity = "<!DOCTYPE ds:Signature [<!ENTITY e \"" + element + "\">]>";
  std::string defaults = "<!DOCTYPE ds:Signature [<!ATTLIST dane" + attributes(6000, "d") + ">]>";
  for (size_t at = 0; (at = defaults.find("='1'", at)) != std::string::npos;) defaults.replace(at, 4, " CDATA '1'");
  std::string spread = "<dane" + attributes(10000, "a") + ">";
  for (int i = 0; i < 3; ++i) spread += "<dane" + attributes(10000, "a") + "/>";
  spread += "</dane>";
  struct Case {
    const char* what;
    std::string xml;
  };
  const Case cases[] = {
      {"in an entity used once", Document(entity, "&e;")},
      {"in an entity another one names",
       Document("<!DOCTYPE ds:Signature [<!ENTITY f \"" + element + "\"><!ENTITY e \"&f;\">]>", "&e;")},
      {"in an entity of a UTF-16 document",
       xades::hostile::InEncoding(declared("UTF-16", Document(entity, "&e;")), "UTF-16")},
      {"written in IBM037", xades::hostile::InEncoding(declared("IBM037", Document("", element)), "IBM037")},
      {"in an entity of a KOI8-R document",
       xades::hostile::InEncoding(declared("KOI8-R", Document(entity, "&e;")), "KOI8-R")},
      {"in an entity of a latin1 document", declared("latin1", Document(entity, "&e;"))},
      {"written in Shift_JIS", xades::hostile::InEncoding(declared("Shift_JIS", Document("", element)), "Shift_JIS")},
      {"in an entity of a UTF-7 document",  // iconv would write the declaration's '<' in base64 too
       [&] {
         const std::string xml = declared("UTF-7", Document(entity, "&e;"));
         const size_t body = xml.find("?>") + 2;
         return xml.substr(0, body) + xades::hostile::InEncoding(xml.substr(body), "UTF-7");
       }()},
      {"written in UCS-4", xades::hostile::InEncoding(declared("UCS-4", Document("", element)), "UCS-4BE")},
      {"6,000 written, 6,000 declared defaults", Document(defaults, "<dane" + attributes(6000, "b") + "/>")},
      {"spread over four elements of 10,000", Document("", spread)},
  };
  CMessageTable catalog(1045);
  CSignatureVerifier verifier(catalog, false, {});
  const auto verdict_of = [&](const std::string& xml, uint32_t* kind) {
    const Bytes bytes(xml.begin(), xml.end());
    SignedSource source(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0, true);
    *kind = source.kind();
    return VerifySource(verifier, source);
  };
  uint32_t kind = 0;
  const SourceVerdict plain = verdict_of(Document("", element), &kind);
  ASSERT_NE(kind, SignedSource::kXmlDocument);
  EXPECT_EQ(plain.worst, kClassInvalid);
  std::string reason;
  EXPECT_EQ(plain.message, catalog.StatusText(13) + " " + catalog.Get(reason, 561, ""));
  const std::string too_much_work = catalog.StatusText(13) + " " + catalog.Get(reason, 562, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.xml.empty());
    const SourceVerdict verdict = verdict_of(c.xml, &kind);
    EXPECT_NE(kind, SignedSource::kXmlDocument);
    EXPECT_EQ(verdict.worst, plain.worst);
    EXPECT_EQ(verdict.message, std::string(c.what).starts_with("spread") ? too_much_work : plain.message);
  }
}

// A document refused before it could be read says so on the signatures
// page, in the catalog's language: the invalid-input text and the reason
// (its encoding, or which limit), never an empty list.
TEST(XmlHostile, RefusedDocumentsSayWhy) {
  vel::test::TempDir dir;
  setenv("VELDOC_REGISTRY_DIR", (dir.path() / "registry").c_str(), 1);
  setenv("VELDOC_STORE_DIR", (dir.path() / "stores").c_str(), 1);
  std::string declarations;
  for (int i = 0; i <= 10000; ++i) declarations += "<!ENTITY e" + std::to_string(i) + " 't'>";
  std::string bomb = "<!DOCTYPE ds:Signature [<!ENTITY a0 \"hahahahahahahahahaha\">";
  for (int i = 1; i <= 6; ++i) {
    std::string tens;
    for (int k = 0; k < 10; ++k) tens += "&a" + std::to_string(i - 1) + ";";
    bomb += "<!ENTITY a" + std::to_string(i) + " \"" + tens + "\">";
  }
  bomb += "]>";
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<g>";
  for (int i = 0; i < 300; ++i) deep += "</g>";
  const std::string utf8 = "encoding=\"UTF-8\"";
  const struct {
    const char* what;
    std::string xml;
    xades::XmlRefusal refusal;
    int reason;
  } cases[] = {
      {"ISO-8859-12", Replaced(Document("", "tekst"), utf8, "encoding=\"ISO-8859-12\""), xades::XmlRefusal::kEncoding,
       560},
      {"10,001 entities", Document("<!DOCTYPE ds:Signature [" + declarations + "]>", "tekst"),
       xades::XmlRefusal::kEntities, 563},
      {"an entity bomb", Document(bomb, "&a6;"), xades::XmlRefusal::kExpansion, 564},
      {"5,000 namespace declarations over 1,000 elements",
       Replaced(Document("", xades::hostile::Items(1000)), "<ds:Signature ",
                "<ds:Signature" + xades::hostile::NamespaceDeclarations(5000) + " "),
       xades::XmlRefusal::kNamespaceWork, 565},
      {"300 levels deep", Document("", deep), xades::XmlRefusal::kDepth, 566},
  };
  for (const uint32_t language : {1045u, 1033u}) {
    CMessageTable catalog(language);
    CSignatureVerifier verifier(catalog, false, {});
    const std::string invalid = language == 1033 ? "The data is invalid. " : "Niepoprawne dane wejściowe. ";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Bytes bytes(c.xml.begin(), c.xml.end());
      SignedSource source(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0, true);
      EXPECT_NE(source.kind(), SignedSource::kXmlDocument);
      EXPECT_EQ(source.refusal(), c.refusal);
      const SourceVerdict verdict = VerifySource(verifier, source);
      EXPECT_EQ(verdict.worst, kClassInvalid);
      std::string reason;
      EXPECT_EQ(verdict.message, invalid + catalog.Get(reason, c.reason, ""));
    }
  }
}

}  // namespace
}  // namespace vel::app
