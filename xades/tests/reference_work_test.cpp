// The reading the reference digests of a document ask for is counted before
// it is done: a content read by many References or many signatures is read
// once, and References that would read more than the document's budget are
// refused, as input the engine does not take, before any of it is read.
#include "xades/reference_work.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/signer.h"
#include "platform/tests/test_pki.h"
#include "xades/signature_discovery.h"
#include "xades/tests/reference_work_documents.h"
#include "xades/verification.h"
#include "xades/xml_signed_document.h"

namespace vel::xades {
namespace {

struct ContextDeleter {
  void operator()(XadesVerifyContext* c) const { xadesVerifyContextFree(c); }
};
using ContextPtr = std::unique_ptr<XadesVerifyContext, ContextDeleter>;

class ReferenceWorkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<vel::test::TestPki>();
    pin_ = std::make_unique<vel::test::ScriptedPin>();
    pin_->Install();
    ASSERT_EQ(platform::OpenSignerForCertificate(pki_->signer.cert, &signer_), 0u);
  }
  static void TearDownTestSuite() {
    signer_.reset();
    pin_.reset();
    pki_.reset();
  }

  // The document loaded for verification, and the verdict on each top-level
  // signature in turn, all through one context as the program checks them.
  struct Checked {
    XmlDocPtr doc;
    ContextPtr ctx;
    std::vector<uint32_t> verdicts;
    size_t documentBytes = 0;
  };
  static Checked Check(const std::string& xml, int signatures) {
    Checked c;
    c.doc = xadesParseMemory(xml);
    EXPECT_TRUE(c.doc);
    if (!c.doc) return c;
    c.ctx.reset(xadesVerifyContextLoadSchema(nullptr));
    for (int i = 0; i < signatures; ++i)
      c.verdicts.push_back(xadesVerifySignature(c.ctx.get(), c.doc.get(), nullptr, i, -1, true));
    c.documentBytes = readingBytes(reinterpret_cast<const xmlNode*>(c.doc.get()), false, SIZE_MAX);
    return c;
  }

  static std::unique_ptr<vel::test::TestPki> pki_;
  static std::unique_ptr<vel::test::ScriptedPin> pin_;
  static std::unique_ptr<platform::Signer> signer_;
};
std::unique_ptr<vel::test::TestPki> ReferenceWorkTest::pki_;
std::unique_ptr<vel::test::ScriptedPin> ReferenceWorkTest::pin_;
std::unique_ptr<platform::Signer> ReferenceWorkTest::signer_;

// Many References to one Object, canonical or through the base64 transform:
// the Object is read once per reading, the signature verifies, and checking
// it again reads nothing more.
TEST_F(ReferenceWorkTest, ManyReferencesToOneObjectReadItOnce) {
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      {"200 canonical", test::ManyReferences(*signer_, test::ContentItems(256 << 10), 200, false)},
      {"200 base64", test::ManyReferences(*signer_, test::Base64Content(192 << 10), 200, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.xml.empty());
    Checked checked = Check(c.xml, 1);
    ASSERT_TRUE(checked.ctx);
    EXPECT_EQ(checked.verdicts, std::vector<uint32_t>{kVerifyOk});
    const ReferenceWork& work = checked.ctx->referenceWork;
    // The content and the signed properties.
    EXPECT_EQ(work.made(), 2u);
    EXPECT_LE(work.spent(), checked.documentBytes);
    EXPECT_GT(work.spent(), checked.documentBytes / 2);
    const size_t spent = work.spent();
    EXPECT_EQ(xadesVerifySignature(checked.ctx.get(), checked.doc.get(), nullptr, 0, -1, true), kVerifyOk);
    EXPECT_EQ(xadesVerifyDocument(checked.ctx.get(), checked.doc.get(), nullptr), kVerifyOk);
    EXPECT_EQ(checked.ctx->referenceWork.spent(), spent);
  }
}

// References to elements nested in one another read the innermost content
// once each: past the budget (four times the document, and a little) the
// signature is refused before any of it is read, on every road; a few of
// them still verify.
TEST_F(ReferenceWorkTest, ReadingPastTheBudgetIsRefusedBeforeItIsDone) {
  const std::string content = test::ContentItems(128 << 10);
  const std::string refused = test::NestedReferences(*signer_, content, 64);
  const std::string accepted = test::NestedReferences(*signer_, content, 3);
  ASSERT_FALSE(refused.empty());
  ASSERT_FALSE(accepted.empty());

  Checked checked = Check(refused, 1);
  ASSERT_TRUE(checked.ctx);
  EXPECT_EQ(checked.verdicts, std::vector<uint32_t>{kVerifyReferenceWorkExceeded});
  EXPECT_TRUE(isUnsupportedStatus(kVerifyReferenceWorkExceeded));
  const ReferenceWork& work = checked.ctx->referenceWork;
  EXPECT_EQ(work.made(), 0u);
  EXPECT_EQ(work.spent(), work.budget());
  EXPECT_EQ(work.budget(), ReferenceWork::kDocumentMultiple * checked.documentBytes + ReferenceWork::kSlack);
  EXPECT_EQ(xadesVerifyDocument(checked.ctx.get(), checked.doc.get(), nullptr), kVerifyReferenceWorkExceeded);
  EXPECT_EQ(checked.ctx->referenceWork.made(), 0u);
  // The object the program holds says the same, and shows no content.
  XmlSignedDocument held(reinterpret_cast<const uint8_t*>(refused.data()), static_cast<uint32_t>(refused.size()));
  EXPECT_EQ(held.Verify(0), kVerifyReferenceWorkExceeded);
  uint32_t size = 0;
  EXPECT_EQ(held.GetContent(nullptr, &size), kContentNotSigned);

  Checked fine = Check(accepted, 1);
  EXPECT_EQ(fine.verdicts, std::vector<uint32_t>{kVerifyOk});
  EXPECT_EQ(fine.ctx->referenceWork.made(), 5u);
}

// The budget is the document's, not each signature's: many signatures, each
// over its own content or all over one, read each content once, and a
// signature checked after the budget is spent is refused.
TEST_F(ReferenceWorkTest, ManySignaturesShareTheDocumentsBudget) {
  constexpr int kSignatures = 60;
  const struct {
    const char* what;
    bool shared;
    size_t made;
  } cases[] = {
      {"each over its own content", false, 2 * kSignatures},
      {"all over one content", true, kSignatures + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string xml = test::ManySignatures(*signer_, kSignatures, test::ContentItems(4 << 10), c.shared);
    ASSERT_FALSE(xml.empty());
    Checked checked = Check(xml, kSignatures);
    ASSERT_TRUE(checked.ctx);
    EXPECT_EQ(checked.verdicts, std::vector<uint32_t>(kSignatures, kVerifyOk));
    EXPECT_EQ(checked.ctx->referenceWork.made(), c.made);
    EXPECT_LE(checked.ctx->referenceWork.spent(), checked.documentBytes);
  }

  // Signatures each over one of the elements nested in one Object read the
  // innermost content once each: those checked after the budget is spent
  // are refused, whatever the order they are checked in.
  XmlDocPtr doc = xadesParseMemory(std::string("<dokument/>"));
  xmlNode* root = xmlDocGetRootElement(doc.get());
  constexpr int kNested = 12;
  std::string nested = test::ContentItems(256 << 10);
  for (int k = kNested; k >= 1; --k) nested = "<czesc Id=\"E" + std::to_string(k) + "\">" + nested + "</czesc>";
  ASSERT_TRUE(test::AppendSignature(root, 1, {test::ObjectText("O", nested)}, {{"O"}, {"E1"}}, *signer_));
  for (int k = 1; k < kNested; ++k)
    ASSERT_TRUE(test::AppendSignature(root, k + 1, {}, {{"O"}, {"E" + std::to_string(k + 1)}}, *signer_));
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "last first" : "first first");
    Checked checked = Check(test::DocumentBytes(doc.get()), 0);
    std::vector<uint32_t> verdicts(kNested);
    for (int i = 0; i < kNested; ++i) {
      const int at = backwards ? kNested - 1 - i : i;
      verdicts[i] = xadesVerifySignature(checked.ctx.get(), checked.doc.get(), nullptr, at, -1, true);
    }
    const auto firstRefused = std::find(verdicts.begin(), verdicts.end(), kVerifyReferenceWorkExceeded);
    EXPECT_GT(firstRefused - verdicts.begin(), 2);
    EXPECT_LT(firstRefused - verdicts.begin(), kNested - 2);
    EXPECT_TRUE(std::all_of(verdicts.begin(), firstRefused, [](uint32_t v) { return v == kVerifyOk; }));
    EXPECT_TRUE(std::all_of(firstRefused, verdicts.end(), [](uint32_t v) { return v == kVerifyReferenceWorkExceeded; }));
    EXPECT_LE(checked.ctx->referenceWork.spent(), checked.ctx->referenceWork.budget());
  }
}

// The count stops where the budget ends: a reading is measured no further
// than what is left.
TEST(ReferenceWorkCount, CountingStopsAtTheCap) {
  const std::string xml = "<r>" + test::ContentItems(1 << 20) + "</r>";
  XmlDocPtr doc = xadesParseMemory(xml);
  ASSERT_TRUE(doc);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const size_t whole = readingBytes(root, false, SIZE_MAX);
  // Escapes are counted as the characters they stand for.
  EXPECT_GT(whole, xml.size() * 9 / 10);
  EXPECT_LT(whole, xml.size() + xml.size() / 8);
  EXPECT_LT(readingBytes(root, false, 1000), 1200u);
  // The text alone, as the base64 transform reads it.
  const size_t text = readingBytes(root, true, SIZE_MAX);
  EXPECT_LT(text, whole * 3 / 4);
}

}  // namespace
}  // namespace vel::xades
