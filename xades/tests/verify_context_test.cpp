/*
 * Checks the verification context that holds a compiled XAdES schema and a validation context. It
 * covers sharing the built-in schema between contexts, validating a copied signature, and the
 * X509SerialNumber forms the schema accepts. It also checks `isDecimalInteger`, the exact keys of
 * the built-in schemas, and that `xadesVerifyContextCreate` refuses imports from a local file.
 * Contexts come from `xadesVerifyContextLoadSchema(nullptr)` and end in `xadesVerifyContextFree`,
 * which leaves an attached document alone, or `xadesVerifyContextFreeAll`, which frees it.
 */
#include "xades/verify_context.h"

#include <gtest/gtest.h>

#include <libxml/xmlschemas.h>

#include <string>

#include "platform/testing/test_support.h"
#include "xades/node_helpers.h"
#include "xades/verification.h"

namespace vel::xades {
namespace {

// A minimal signature whose only variable part is the SERIAL placeholder; the digest and signature
// values are dummies, so only the schema, not the cryptography, is exercised.
constexpr const char* kSignature =
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s\"><ds:SignedInfo>"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
    "<ds:Reference URI=\"#o\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
    "<ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>"
    "<ds:SignatureValue>AAAA</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509IssuerSerial>"
    "<ds:X509IssuerName>CN=Test Root</ds:X509IssuerName><ds:X509SerialNumber>SERIAL</ds:X509SerialNumber>"
    "</ds:X509IssuerSerial></ds:X509Data></ds:KeyInfo></ds:Signature>";

std::string SignatureWithSerial(const std::string& serial) {
  std::string text = kSignature;
  // Swaps the six characters of "SERIAL" for the given text, so "12" yields
  // <ds:X509SerialNumber>12</ds:X509SerialNumber>.
  text.replace(text.find("SERIAL"), 6, serial);
  return text;
}

// Lets `ContextPtr` end a context with `xadesVerifyContextFree`, which keeps any attached document
// alive.
struct ContextDeleter {
  void operator()(XadesVerifyContext* c) const { xadesVerifyContextFree(c); }
};
using ContextPtr = std::unique_ptr<XadesVerifyContext, ContextDeleter>;

TEST(VerifyContext, BuiltInSchemaCompilesOnceAndValidatesSignatures) {
  ContextPtr a(xadesVerifyContextLoadSchema(nullptr));
  ContextPtr b(xadesVerifyContextLoadSchema(nullptr));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->schema.get(), b->schema.get());            // compiled once
  // Each context has its own validation context, so two contexts never share validation state.
  EXPECT_NE(a->validation.get(), b->validation.get());    // a validation context each
  XmlDocPtr doc = xadesParseMemory(SignatureWithSerial("12"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(0, validateSignatureByCopy(a.get(), xmlDocGetRootElement(doc.get())));
  // An element the schema does not allow.
  XmlDocPtr bad = xadesParseMemory(std::string(kSignature).replace(std::string(kSignature).find("<ds:SignatureValue>"), 0, "<ds:Bogus/>"));
  ASSERT_TRUE(bad);
  EXPECT_NE(0, validateSignatureByCopy(a.get(), xmlDocGetRootElement(bad.get())));
}

TEST(VerifyContext, LongSerialsAreRewrittenOnEveryPath) {
  ContextPtr ctx(xadesVerifyContextLoadSchema(nullptr));
  ASSERT_TRUE(ctx);
  // Forty digits, well past the twenty that fit a 64-bit integer, so an arbitrary-precision serial
  // must still validate.
  const std::string long_serial(40, '7');
  // The schema's integer collapses white space: blanks and line breaks
  // around the digits are allowed, not inside them.
  for (const std::string& serial : {std::string("12"), long_serial, std::string("  +0042"), std::string("12 "),
                                    std::string("1\t"), std::string("\n  12\n")}) {
    XmlDocPtr doc = xadesParseMemory(SignatureWithSerial(serial));
    ASSERT_TRUE(doc);
    EXPECT_EQ(0, validateSignatureByCopy(ctx.get(), xmlDocGetRootElement(doc.get()))) << serial;
  }
  // Each of these stays invalid after white space collapses: a letter, a blank inside the digits,
  // nothing but a line break, or a blank after the sign.
  for (const std::string& serial : {std::string("12a"), std::string("1 2"), std::string("\n"), std::string("+ 1")}) {
    XmlDocPtr doc = xadesParseMemory(SignatureWithSerial(serial));
    ASSERT_TRUE(doc);
    EXPECT_NE(0, validateSignatureByCopy(ctx.get(), xmlDocGetRootElement(doc.get()))) << serial;
  }
}

TEST(VerifyContext, DecimalIntegerTest) {
  // 0 means accepted and -1 refused: leading blanks and a lone sign pass, while a trailing blank,
  // a leading tab, empty text and null fail.
  struct Case { const char* text; int expected; } cases[] = {
      {"0", 0}, {"0012", 0}, {"-5", 0}, {"+5", 0}, {"  7", 0}, {"+", 0},
      {"", -1}, {nullptr, -1}, {"1 ", -1}, {"\t1", -1}, {"1a", -1}, {"--1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, isDecimalInteger(c.text)) << (c.text ? c.text : "null");
}

TEST(VerifyContext, SchemaKeysAreExactAndNothingElseLoads) {
  EXPECT_TRUE(builtInSchemaFor("http://xades/xmldsig.xsd"));
  EXPECT_TRUE(builtInSchemaFor("http://xades/c14n.xsd"));
  EXPECT_TRUE(builtInSchemaFor("http://xades/xades.xsd"));
  // Keys are compared byte for byte, so a change of case or a trailing blank finds nothing.
  EXPECT_FALSE(builtInSchemaFor("http://XADES/xmldsig.xsd"));
  EXPECT_FALSE(builtInSchemaFor("http://xades/c14n.xsd "));
  EXPECT_FALSE(builtInSchemaFor("in_memory_buffer"));

  // A schema importing a local file: the loader refuses it, so it does not compile.
  test::TempDir dir;
  test::WriteFileText(dir / "other.xsd",
                      "<schema xmlns=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:x\">"
                      "<element name=\"e\"/></schema>");
  const std::string importing =
      "<schema xmlns=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:y\" xmlns:x=\"urn:x\">"
      "<import namespace=\"urn:x\" schemaLocation=\"" + (dir / "other.xsd").string() + "\"/>"
      "<element name=\"f\"><complexType><sequence><element ref=\"x:e\"/></sequence></complexType></element>"
      "</schema>";
  // The import names a real file on disk, yet creation returns null because the loader does not
  // read it.
  EXPECT_EQ(nullptr, xadesVerifyContextCreate(importing.data(), importing.size()));
  // A schema importing one of the keys compiles from memory.
  const std::string keyed =
      "<schema xmlns=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:y\""
      " xmlns:c=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"
      "<import namespace=\"http://www.w3.org/2001/10/xml-exc-c14n#\" schemaLocation=\"http://xades/c14n.xsd\"/>"
      "<element name=\"f\"><complexType><sequence><element ref=\"c:InclusiveNamespaces\"/></sequence>"
      "</complexType></element></schema>";
  // Here the import's schemaLocation is one of the built-in keys, so it resolves from memory.
  ContextPtr ctx(xadesVerifyContextCreate(keyed.data(), keyed.size()));
  EXPECT_TRUE(ctx);
}

TEST(VerifyContext, ReleaseKeepsOrFreesTheDocument) {
  // Freeing a null context is a no-op that still reports success.
  EXPECT_EQ(0, xadesVerifyContextFree(nullptr));
  EXPECT_EQ(0, xadesVerifyContextFreeAll(nullptr));
  XmlDocPtr doc = xadesParseMemory(SignatureWithSerial("1"));
  XadesVerifyContext* ctx = xadesVerifyContextLoadSchema(nullptr);
  ASSERT_TRUE(ctx);
  // A borrowed document: the caller's XmlDocPtr still owns it.
  ctx->document = doc.get();
  EXPECT_EQ(0, xadesVerifyContextFree(ctx));
  // The plain free leaves the attached document intact.
  EXPECT_NE(nullptr, xmlDocGetRootElement(doc.get()));  // still usable
  ctx = xadesVerifyContextLoadSchema(nullptr);
  // Ownership passes to the context, so FreeAll must free it, and the released XmlDocPtr does not
  // free it a second time.
  ctx->document = doc.release();
  EXPECT_EQ(0, xadesVerifyContextFreeAll(ctx));  // LSan would report the document otherwise
}

}  // namespace
}  // namespace vel::xades
