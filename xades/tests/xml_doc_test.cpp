#include "xades/xml_doc.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/test_support.h"
#include "xades/engine_messages.h"
#include "xades/node_helpers.h"
#include "xades/tests/hostile_xml.h"

namespace vel::xades {
namespace {

std::string ContentOf(xmlDoc* doc) {
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc, &out, &size);
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(size));
  xmlFree(out);
  XmlCharPtr content(xmlNodeGetContent(xmlDocGetRootElement(doc)));
  return text + "\n" + (content ? reinterpret_cast<const char*>(content.get()) : "");
}

TEST(XmlDoc, ExternalEntityNamingALocalFileIsNotRead) {
  test::TempDir dir;
  const std::string secret = "unique-secret-7f3a91c2";
  test::WriteFileText(dir / "secret.txt", secret);
  const std::string doc_text = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                               (dir / "secret.txt").string() + "\">]>\n<r a=\"1\">&x;</r>";
  std::string diagnostics;
  XmlDocPtr doc = xadesParseMemory(doc_text, &diagnostics);
  if (doc) {
    EXPECT_EQ(ContentOf(doc.get()).find(secret), std::string::npos);
  }
  // Also from a file, and through the XPath string value.
  test::WriteFileText(dir / "doc.xml", doc_text);
  doc = xadesParseFile(dir / "doc.xml", &diagnostics);
  if (doc) {
    EXPECT_EQ(ContentOf(doc.get()).find(secret), std::string::npos);
    auto context = xadesNewXPathContext(doc.get());
    XPathObjectPtr s = xadesEval(context.get(), "string(/r)");
    ASSERT_TRUE(s);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->stringval)).find(secret), std::string::npos);
    XmlCharPtr c14n = c14nDocument(doc.get(), kC14nMethodInclusive);
    if (c14n) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(c14n.get())).find(secret), std::string::npos);
    }
  }
}

TEST(XmlDoc, HostileDocumentsAreRefusedOrHarmless) {
  // Entity expansion bomb.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
  std::string last = "a";
  for (char e = 'b'; e <= 'k'; ++e) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += "&" + last + ";";
    bomb += std::string("<!ENTITY ") + e + " \"" + refs + "\">";
    last = std::string(1, e);
  }
  bomb += "]><l>&k;</l>";
  // 10^10 characters would be the expansion: libxml2's amplification check refuses it.
  EXPECT_FALSE(xadesParseMemory(bomb));
  XmlDocPtr doc;

  // 100,000-deep nesting is refused (libxml2's own depth limit).
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  std::string diagnostics;
  EXPECT_FALSE(xadesParseMemory(deep, &diagnostics));
  EXPECT_FALSE(diagnostics.empty());

  // A DTD on the network is never fetched (no network access, no DTD load):
  // the document parses from its own bytes.
  doc = xadesParseMemory(
      "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://dtd.example.invalid/r.dtd\"><r>t</r>");
  ASSERT_TRUE(doc);
  EXPECT_STREQ(reinterpret_cast<const char*>(getElementText(xmlDocGetRootElement(doc.get()))), "t");

  EXPECT_FALSE(xadesParseMemory("<r>"));
  EXPECT_FALSE(xadesParseMemory(""));
}

// An element with more attributes than any signed document needs is refused
// before the parser checks them for duplicates pair by pair: 10,000 are
// read, 10,001 are not, counted as xmllint reads the markup: namespace
// declarations are attributes, and what stands in quoted values, comments,
// CDATA sections and processing instructions is none; UTF-16 is counted by
// its units; the defaults an internal subset declares count too.
TEST(XmlDoc, AttributesPerElementAreLimitedBeforeTheParse) {
  const auto attributes = [](size_t n, const std::string& prefix = "a") {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += " " + prefix + std::to_string(k) + "=\"" + std::to_string(k % 10) + "\"";
    return out;
  };
  const auto element = [&](size_t n) { return "<e" + attributes(n) + "/>"; };
  const std::string many(20000, '=');
  const auto utf16 = [](const std::string& text) {
    std::string out = "\xFF\xFE";
    for (const char c : text) out += std::string{c, '\0'};
    return out;
  };
  std::string defaults = "<!DOCTYPE r [<!ATTLIST e";
  for (size_t k = 0; k <= kMaxAttributesPerElement; ++k) defaults += " d" + std::to_string(k) + " CDATA \"x\"";
  const struct {
    const char* what;
    std::string xml;
    bool read;
  } cases[] = {
      {"10,000 attributes", "<r>" + element(10000) + "</r>", true},
      {"10,001 attributes", "<r>" + element(10001) + "</r>", false},
      {"10,000 on each of two elements", "<r" + attributes(10000) + ">" + element(10000) + "</r>", true},
      {"10,001 namespace declarations", "<r" + attributes(10001, "xmlns:p") + "/>", false},
      {"'=' and '>' in a quoted value", "<r a='" + many + ">" + many + "' b=\"" + many + "\"/>", true},
      {"'=' in text, a comment, CDATA and a PI",
       "<?p " + many + "?><r>" + many + "<!--" + many + "--><![CDATA[<x " + many + ">]]><?q " + many + "?></r>",
       true},
      {"10,000 in UTF-16", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>" + element(10000) + "</r>"), true},
      {"10,001 in UTF-16", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>" + element(10001) + "</r>"), false},
      {"10,001 defaults declared", defaults + ">]><r><e/></r>", false},
      {"a parameter entity in the internal subset", "<!DOCTYPE r [<!ENTITY % p \"\">%p;]><r/>", false},
      {"a few defaults declared", "<!DOCTYPE r [<!ATTLIST r d CDATA \"x\" Id ID #IMPLIED><!-- % -->]><r/>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(attributesWithinLimit(c.xml), c.read);
    std::string diagnostics;
    XmlDocPtr doc = xadesParseMemory(c.xml, &diagnostics);
    EXPECT_EQ(doc != nullptr, c.read) << diagnostics;
  }
}

// The same limits hold however the attributes reach the parser: in an
// entity's replacement text (directly, through another entity, or written
// as character references), as declared defaults added to those written,
// spread over a document's elements (their work is charged: the square of
// each one's count, and the namespace declarations each name is looked up
// through), or in any encoding a converter reads (EBCDIC, UTF-7, UCS-4
// too): the limits are counted on the decoded text. Entity declarations
// and references are counted as the parser meets them. The code pages a
// signed document is written in are read.
TEST(XmlDoc, AttributeLimitsHoldHoweverTheAttributesArrive) {
  const auto attributes = [](size_t n, const std::string& prefix = "a") {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += " " + prefix + std::to_string(k) + "='1'";
    return out;
  };
  const std::string over = "<x" + attributes(kMaxAttributesPerElement + 1) + "/>";
  const auto entity = [](const std::string& declarations, const std::string& use) {
    return "<?xml version=\"1.0\"?><!DOCTYPE r [" + declarations + "]><r>" + use + "</r>";
  };
  std::string charRefs = over;
  for (size_t at = 0; (at = charRefs.find('<', at)) != std::string::npos;) charRefs.replace(at, 1, "&#60;");
  const auto utf16 = [](const std::string& text) {
    std::string out = "\xFE\xFF";
    for (const char c : text) out += std::string{'\0', c};
    return out;
  };
  // IBM037 (EBCDIC) of the ASCII text.
  const auto ebcdic = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      static const std::string ascii = " <>?=\"'./0123456789abcdefghijklmnopqrstuvwxyzIBM";
      static const char* const code =
          "\x40\x4C\x6E\x6F\x7E\x7F\x7D\x4B\x61\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7\xF8\xF9\x81\x82\x83\x84\x85\x86"
          "\x87\x88\x89\x91\x92\x93\x94\x95\x96\x97\x98\x99\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xC9\xC2\xD4";
      out += code[ascii.find(c)];
    }
    return out;
  };
  std::string defaults = "<!ATTLIST x";
  for (size_t k = 0; k < 6000; ++k) defaults += " d" + std::to_string(k) + " CDATA '1'";
  defaults += ">";
  const std::string atLimit = "<x" + attributes(kMaxAttributesPerElement) + "/>";
  std::string declarations, references;
  for (size_t k = 0; k <= kMaxEntityDeclarations; ++k) declarations += "<!ENTITY e" + std::to_string(k) + " 't'>";
  std::string predefined;
  for (size_t k = 0; k <= kMaxEntityReferences; ++k) {
    references += "&e0;";
    predefined += "&lt;";
  }
  std::string lookedUp;
  for (size_t k = 0; k <= kMaxAttributesPerElement; ++k) lookedUp += "<p0:y/>";
  const struct {
    const char* what;
    std::string xml;
    bool read;
  } cases[] = {
      {"10,001 in an entity used once", entity("<!ENTITY e \"" + over + "\">", "&e;"), false},
      {"10,001 in an entity another one names", entity("<!ENTITY f \"" + over + "\"><!ENTITY e \"&f;\">", "&e;"),
       false},
      {"10,001 in an entity written as character references", entity("<!ENTITY e \"" + charRefs + "\">", "&e;"),
       false},
      {"10,001 in an entity of a UTF-16 document",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE r [<!ENTITY e \"" + over + "\">]><r>&e;</r>"),
       false},
      {"10,001 in IBM037", ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?><r>" + over + "</r>"), false},
      {"one attribute in IBM037", ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?><r a='1'/>"), true},
      {"UTF-7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><r>+ADw-x a='1'/+AD4-</r>", true},
      {"10,001 in UTF-7",
       "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + hostile::InEncoding("<r>" + over + "</r>", "UTF-7"), false},
      {"UCS-4", std::string("\0\0\0<\0\0\0r\0\0\0/\0\0\0>", 16), true},
      {"10,001 in UCS-4", hostile::InEncoding("<r>" + over + "</r>", "UCS-4BE"), false},
      {"6,000 written and 6,000 declared defaults", entity(defaults, "<x" + attributes(6000, "b") + "/>"), false},
      {"three elements of 10,000", "<r" + attributes(10000) + ">" + atLimit + atLimit + "</r>", false},
      {"10,000 namespace declarations looked up 10,001 times",
       "<r" + attributes(kMaxAttributesPerElement, "xmlns:p") + ">" + lookedUp + "</r>", false},
      {"10,001 entity declarations", entity(declarations, ""), false},
      {"100,001 entity references in an attribute value", entity("<!ENTITY e0 't'>", "<x a='" + references + "'/>"),
       false},
      {"100,001 entity references in text, through an entity",
       entity("<!ENTITY e0 't'><!ENTITY e \"" + references + "\">", "&e;"), false},
      {"100,001 predefined references", "<r a='" + predefined + "'>" + predefined + "</r>", true},
      {"10,000 in an entity used twice", entity("<!ENTITY e \"" + atLimit + "\">", "&e;&e;"), true},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"\xC5\xBC\"/>",
       true},
      {"UTF-16 big-endian", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a='1'/>"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string diagnostics;
    XmlDocPtr doc = xadesParseMemory(c.xml, &diagnostics);
    EXPECT_EQ(doc != nullptr, c.read) << diagnostics;
  }
  // The code pages of Polish documents are read, as such: the same text as in UTF-8.
  for (const char* code_page : {"windows-1250", "ISO-8859-2", "CP1250", "iso8859-2"}) {
    SCOPED_TRACE(code_page);
    const bool windows = std::string(code_page).ends_with("1250");
    XmlDocPtr doc = xadesParseMemory("<?xml version=\"1.0\" encoding=\"" + std::string(code_page) +
                                     "\"?><r>g\xEA" + (windows ? "\x9C" : "\xB6") + "l" + (windows ? "\xB9" : "\xB1") +
                                     "</r>");
    ASSERT_TRUE(doc);
    EXPECT_STREQ(reinterpret_cast<const char*>(getElementText(xmlDocGetRootElement(doc.get()))),
                 "g\xC4\x99\xC5\x9Bl\xC4\x85");
  }
}

// A document is decoded once, with the converter its first bytes or its
// declaration name, as libxml2 itself reads it: the code pages, KOI8-R,
// libxml2's own name "latin1", the multi-byte encodings, UTF-16 and UCS-4.
// A name no converter knows, bytes that are no text in the named encoding,
// and a declaration that contradicts the first bytes are refused for their
// encoding.
TEST(XmlDoc, EncodingsAreReadByTheirConverters) {
  const auto in = [](const char* encoding, const std::string& root_text) {
    return hostile::InEncoding("<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?><r a='" +
                                   root_text + "'>" + root_text + "</r>",
                               encoding);
  };
  const std::string russian = "Договор поставки", german = "Größe der Lieferung", polish = "Zażółć gęślą jaźń",
                    japanese = "契約書の本文";
  const struct {
    const char* what;
    std::string xml;
    std::string text;  // the root's text; empty: refused for its encoding
  } cases[] = {
      {"KOI8-R", in("KOI8-R", russian), russian},
      {"latin1", in("latin1", german), german},
      {"ISO-8859-1", in("ISO-8859-1", german), german},
      {"windows-1250", in("windows-1250", polish), polish},
      {"ISO-8859-2", in("ISO-8859-2", polish), polish},
      {"Shift_JIS", in("Shift_JIS", japanese), japanese},
      {"EUC-JP", in("EUC-JP", japanese), japanese},
      {"GB18030", in("GB18030", japanese), japanese},
      {"UTF-16LE with its mark", hostile::InEncoding("\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>" + russian + "</r>", "UTF-16LE"),
       russian},
      {"UCS-4 big-endian", hostile::InEncoding("<r>" + japanese + "</r>", "UCS-4BE"), japanese},
      {"ISO-8859-12, which no converter knows", "<?xml version=\"1.0\" encoding=\"ISO-8859-12\"?><r>x</r>", ""},
      {"a name nobody knows", "<?xml version=\"1.0\" encoding=\"no-such-code\"?><r>x</r>", ""},
      {"US-ASCII holding other bytes", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><r>\xE9</r>", ""},
      {"a UTF-8 mark over ISO-8859-2", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><r>x</r>", ""},
      {"UTF-16 named over 8-bit bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>x</r>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.xml.empty());
    XmlRefusal refusal = XmlRefusal::kNone;
    XmlDocPtr doc = xadesParseMemory(c.xml, nullptr, &refusal);
    if (c.text.empty()) {
      EXPECT_FALSE(doc);
      EXPECT_EQ(refusal, XmlRefusal::kEncoding);
      continue;
    }
    ASSERT_TRUE(doc);
    EXPECT_EQ(refusal, XmlRefusal::kNone);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    EXPECT_STREQ(reinterpret_cast<const char*>(getElementText(root)), c.text.c_str());
  }
}

// The namespace work of the canonicalisations is counted as the parse meets
// each element (the square of the declarations in scope there, shadowed ones
// included) and a document past kMaxNamespaceWork is refused for it, before
// any canonicalisation runs; a document at the limit, and one with a handful
// of declarations over many elements, are read.
TEST(XmlDoc, NamespaceWorkIsCountedAndBounded) {
  std::string nested;
  for (int i = 0; i < 250; ++i) nested += "<e" + hostile::NamespaceDeclarations(20) + ">";
  for (int i = 0; i < 250; ++i) nested += "</e>";
  ASSERT_EQ(hostile::NamespaceWorkOf(500, 199), kMaxNamespaceWork);
  const struct {
    const char* what;
    std::string xml;
    bool read;
  } cases[] = {
      {"500 declarations over 199 elements: at the limit", hostile::NamespaceHeavy(500, 199), true},
      {"500 declarations over 200 elements", hostile::NamespaceHeavy(500, 200), false},
      {"5,000 declarations over 1,000 elements", hostile::NamespaceHeavy(5000, 1000), false},
      {"1,000 declarations over 10,000 elements", hostile::NamespaceHeavy(1000, 10000), false},
      {"5,000 declarations over 100 elements", hostile::NamespaceHeavy(5000, 100), false},
      {"10 declarations over 200,000 elements", hostile::NamespaceHeavy(10, 200000), true},
      {"the same 20 prefixes declared again 250 deep", nested, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlRefusal refusal = XmlRefusal::kNone;
    XmlDocPtr doc = xadesParseMemory(c.xml, nullptr, &refusal);
    EXPECT_EQ(doc != nullptr, c.read);
    EXPECT_EQ(refusal, c.read ? XmlRefusal::kNone : XmlRefusal::kNamespaceWork);
  }
}

TEST(XmlDoc, LibxmlDiagnosticsDoNotReachTheEngineStream) {
  XadesMessageCapture capture;
  std::string diagnostics;
  EXPECT_FALSE(xadesParseMemory("<a><b></a>", &diagnostics));
  EXPECT_NE(diagnostics.find("line 1"), std::string::npos);
  EXPECT_TRUE(capture.text().empty());
  xadesPrint("generateSign\nNiepoprawna struktura dokumentu\n");
  EXPECT_EQ(capture.text(), "generateSign\nNiepoprawna struktura dokumentu\n");
}

TEST(XmlDoc, CanonicalisationNumbers) {
  EXPECT_EQ(c14nModeOf(0).mode, XML_C14N_1_0);
  EXPECT_EQ(c14nModeOf(0).withComments, 0);
  EXPECT_EQ(c14nModeOf(1).mode, XML_C14N_1_0);
  EXPECT_EQ(c14nModeOf(1).withComments, 1);
  EXPECT_EQ(c14nModeOf(2).mode, XML_C14N_EXCLUSIVE_1_0);
  EXPECT_EQ(c14nModeOf(7).mode, XML_C14N_1_0);
  EXPECT_EQ(c14nMethodOfAlgorithm(kC14nExclusive), 2);
  EXPECT_EQ(c14nMethodOfAlgorithm("http://www.w3.org/2001/10/xml-exc-c14n#"), -1);
  EXPECT_EQ(c14nMethodOfAlgorithm(kC14nWithComments), 1);
  EXPECT_EQ(c14nMethodOfAlgorithm(kC14nInclusive), 0);
}

constexpr char kNested[] =
    "<Signatures><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"A\">"
    "<ds:Object><ds:Signature Id=\"A1\"/></ds:Object></ds:Signature>"
    "<x><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"B\"/></x>"
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"C\"/></Signatures>";

std::string IdOf(const xmlNode* n) { return n ? getNodeProp(n, "Id").value_or("?") : "none"; }

TEST(NodeHelpers, TopLevelCountAgreesWithItsQuery) {
  const std::string ds = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
  const char* const documents[] = {
      kNested,
      "<!--a--><r><x/><y>t</y></r><?pi?>",
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:Object><ds:Signature/></ds:Object>"
      "</ds:Signature>",
      "<r xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><Signature/><ds:Signature/><a><b><ds:Signature/>"
      "</b></a><ds:Signature><ds:Signature/></ds:Signature></r>",
      "<!DOCTYPE r [<!ENTITY e \"<Signature xmlns='http://www.w3.org/2000/09/xmldsig#'/>\">]><r>&e;</r>",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    XmlDocPtr doc = xadesParseMemory(std::string_view(text));
    ASSERT_TRUE(doc);
    auto ctx = xadesNewXPathContext(doc.get());
    XPathObjectPtr asked = xadesEval(ctx.get(), "//xmldsig:Signature[not(ancestor::xmldsig:Signature)]");
    EXPECT_EQ(topLevelSignatureCount(ctx.get()), static_cast<int>(nodesOf(asked.get()).size()));
  }
  EXPECT_EQ(topLevelSignatureCount(nullptr), -1);
}

TEST(NodeHelpers, FourWaysToCountSignatures) {
  XmlDocPtr doc = xadesParseMemory(std::string_view(kNested));
  ASSERT_TRUE(doc);
  auto ctx = xadesNewXPathContext(doc.get());
  // Children of the root: A, C.
  EXPECT_EQ(IdOf(rootSignatureAt(ctx.get(), 0)), "A");
  EXPECT_EQ(IdOf(rootSignatureAt(ctx.get(), 1)), "C");
  EXPECT_EQ(IdOf(rootSignatureAt(ctx.get(), 2)), "none");
  // Top level anywhere: A, B, C.
  EXPECT_EQ(topLevelSignatureCount(ctx.get()), 3);
  EXPECT_EQ(IdOf(topLevelSignatureAt(ctx.get(), 1)), "B");
  // All: A, A1, B, C.
  EXPECT_EQ(anySignatureCount(ctx.get()), 4);
  EXPECT_EQ(IdOf(anySignatureAt(ctx.get(), 1)), "A1");
  // Below one signature: its counter-signature A1.
  xmlNode* a = anySignatureAt(ctx.get(), 0);
  EXPECT_EQ(IdOf(signatureInContextAt(ctx.get(), a, 0)), "A1");
  EXPECT_EQ(IdOf(signatureInContextAt(ctx.get(), a, 1)), "none");
  EXPECT_EQ(IdOf(topLevelSignatureAt(ctx.get(), -1)), "none");

  // A root that is itself a Signature is signature 0.
  XmlDocPtr single = xadesParseMemory(std::string_view(
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"S\"/>"));
  auto ctx2 = xadesNewXPathContext(single.get());
  EXPECT_EQ(IdOf(rootSignatureAt(ctx2.get(), 0)), "S");
}

TEST(NodeHelpers, TextsAndAttributes) {
  XmlDocPtr doc = xadesParseMemory(std::string_view(
      "<!DOCTYPE r [<!ATTLIST r d CDATA \"dflt\"><!ENTITY e \"E\">]>"
      "<r a=\"\" b=\"x&amp;y\" c=\"p&e;q\"><t>text</t><u><v/></u><w><![CDATA[cd]]></w></r>"));
  ASSERT_TRUE(doc);
  xmlNode* r = xmlDocGetRootElement(doc.get());
  EXPECT_EQ(getNodeProp(r, "a"), std::string());
  EXPECT_EQ(getNodeProp(r, "b"), "x&y");
  EXPECT_EQ(getNodeProp(r, "c"), "p&e;q");  // the reference is kept, never expanded
  // A DTD default is in no canonical form: it is never read as written.
  EXPECT_EQ(getNodeProp(r, "d"), std::nullopt);
  EXPECT_EQ(getNodeProp(r, "missing"), std::nullopt);
  EXPECT_EQ(getNodeProp(nullptr, "a"), std::nullopt);
  xmlNode* t = xmlFirstElementChild(r);
  EXPECT_STREQ(reinterpret_cast<const char*>(getElementText(t)), "text");
  EXPECT_EQ(getElementText(xmlNextElementSibling(t)), nullptr);
  EXPECT_EQ(getElementText(xmlNextElementSibling(xmlNextElementSibling(t))), nullptr);
  EXPECT_EQ(getElementText(nullptr), nullptr);
  EXPECT_TRUE(nameIs(t, "t"));
  EXPECT_FALSE(nameIs(t, "tt"));
  xmlDoc* fresh = xadesNewDoc("1.0");
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(fresh->version), "1.0");
  xadesFreeDoc(fresh);
  xadesFreeDoc(nullptr);
}

}  // namespace
}  // namespace vel::xades

namespace vel::xades {
namespace {

// The parts of a Signature: only exact XMLDSig names in the schema's order,
// each at most once; anything else leaves no parts at all.
TEST(NodeHelpers, SignaturePartsTakeOnlyTheSchemasElements) {
  const std::string si = "<ds:SignedInfo/>", sv = "<ds:SignatureValue>AAAA</ds:SignatureValue>",
                    ki = "<ds:KeyInfo><x:X509Data><ds:X509Certificate>AQ==</ds:X509Certificate></x:X509Data>"
                         "<ds:X509Data>\n<ds:X509Certificate>Ag==</ds:X509Certificate></ds:X509Data></ds:KeyInfo>",
                    qp = "<ds:Object>\n<xa:QualifyingProperties><xa:UnsignedProperties><xa:UnsignedSignatureProperties/>"
                         "</xa:UnsignedProperties></xa:QualifyingProperties></ds:Object>";
  const struct {
    const char* what;
    std::string children;
    bool parts;
  } cases[] = {
      {"the schema's order, indented", "\n" + si + "\n" + sv + "\n" + ki + "\n" + qp + "<ds:Object/>\n", true},
      {"no KeyInfo, no Object", si + sv, true},
      {"a look-alike of another namespace", si + sv + "<x:KeyInfo/>" + ki, false},
      {"a name that begins the expected one", si + "<ds:S>AAAA</ds:S>" + sv, false},
      {"a name that the expected one begins", si + sv + "<ds:KeyInfoX/>" + ki, false},
      {"KeyInfo twice", si + sv + ki + ki, false},
      {"SignatureValue twice", si + sv + sv, false},
      {"out of order", sv + si, false},
      {"KeyInfo after an Object", si + sv + qp + ki, false},
  };
  for (const auto& c : cases) {
    XmlDocPtr doc = xadesParseMemory(
        "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" xmlns:x=\"urn:x\" "
        "xmlns:xa=\"http://uri.etsi.org/01903/v1.3.2#\">" +
        c.children + "</ds:Signature>");
    ASSERT_TRUE(doc) << c.what;
    const xmlNode* signature = xmlDocGetRootElement(doc.get());
    const auto parts = signatureParts(signature);
    EXPECT_EQ(parts.has_value(), c.parts) << c.what;
    if (!c.parts) {
      EXPECT_EQ(signatureValueOf(signature), nullptr) << c.what;
      EXPECT_EQ(signerCertificateOf(signature), nullptr) << c.what;
    }
  }
  XmlDocPtr doc = xadesParseMemory(
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" xmlns:x=\"urn:x\" "
      "xmlns:xa=\"http://uri.etsi.org/01903/v1.3.2#\">" + si + sv + ki + qp + "</ds:Signature>");
  const xmlNode* signature = xmlDocGetRootElement(doc.get());
  // The first X509Certificate of an XMLDSig X509Data, never the look-alike's.
  XmlCharPtr text(xmlNodeGetContent(signerCertificateOf(signature)));
  EXPECT_STREQ(reinterpret_cast<const char*>(text.get()), "Ag==");
  EXPECT_NE(unsignedSignaturePropertiesOf(signature), nullptr);
  doc = xadesParseMemory(
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" xmlns:x=\"urn:x\" "
      "xmlns:xa=\"http://uri.etsi.org/01903/v1.3.2#\">" + si + sv + qp + qp + "</ds:Signature>");
  EXPECT_EQ(qualifyingPropertiesOf(xmlDocGetRootElement(doc.get())), nullptr);  // two: neither
}

}  // namespace
}  // namespace vel::xades
