// On the program's road (signed source, the verdicts of the signatures page,
// the content it would present), a signed document whose References would
// read many times what it holds is refused with its own text, in Polish and
// in English; one whose many References read one content once verifies.
#include <gtest/gtest.h>

#include <string>

#include "app/message_catalog.h"
#include "app/signature_verifier.h"
#include "app/signed_source.h"
#include "platform/signer.h"
#include "platform/tests/test_pki.h"
#include "xades/tests/reference_work_documents.h"
#include "xades/verification.h"

namespace vel::app {
namespace {

TEST(XmlReferenceWork, ReferencesPastTheBudgetAreRefusedWithTheirOwnText) {
  vel::test::TempDir dir;
  setenv("VELDOC_REGISTRY_DIR", (dir.path() / "registry").c_str(), 1);
  vel::test::TestPki pki;
  vel::test::ScriptedPin pin;
  pin.Install();
  std::unique_ptr<platform::Signer> signer;
  ASSERT_EQ(platform::OpenSignerForCertificate(pki.signer.cert, &signer), 0u);
  const std::string content = xades::test::ContentItems(64 << 10);
  const std::string refused = xades::test::NestedReferences(*signer, content, 64);
  const std::string read_once = xades::test::ManyReferences(*signer, content, 500, false);
  ASSERT_FALSE(refused.empty());
  ASSERT_FALSE(read_once.empty());

  for (const uint32_t language : {crypto::kLanguagePolish, crypto::kLanguageEnglish}) {
    SCOPED_TRACE(language);
    CMessageTable catalog(language);
    CSignatureVerifier verifier(catalog, false, {});
    std::string expected;
    catalog.Get(expected, 580, nullptr);
    ASSERT_FALSE(expected.empty());

    SignedSource source(reinterpret_cast<const uint8_t*>(refused.data()), static_cast<uint32_t>(refused.size()),
                        nullptr, 0, true);
    const SourceVerdict verdict = VerifySource(verifier, source);
    EXPECT_EQ(verdict.worst, kClassInvalid);
    ASSERT_EQ(verdict.items.size(), 1u);
    EXPECT_NE(verdict.items[0].detail.find(expected), std::string::npos) << verdict.items[0].detail;
    uint32_t size = 0;
    EXPECT_NE(source.GetContent(nullptr, &size), 234u) << "unchecked content handed out";

    // Read once, however many References ask: the signature itself verifies
    // (its certificate's path is the signatures page's concern).
    SignedSource once(reinterpret_cast<const uint8_t*>(read_once.data()), static_cast<uint32_t>(read_once.size()),
                      nullptr, 0, true);
    const std::unique_ptr<SignerRef> ref = once.CreateSignerRef();
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->Verify(), 0u);
    EXPECT_EQ(once.GetContent(nullptr, &size), 234u);
  }
}

}  // namespace
}  // namespace vel::app
