// The signer's certificate of an XML signature is the one its signed
// SigningCertificate names by digest, or without that the one whose key
// verifies the signature value, wherever KeyInfo lists it: a chain written
// CA first, or another certificate put before the signer's, changes neither
// the verdict nor the certificate reported as the signer's. xmlsec1, which
// finds the signer's certificate among those KeyInfo lists by its path,
// gives the same verdicts.
#include <gtest/gtest.h>

#include <string>

#include "xades/base64.h"
#include "xades/document_access.h"
#include "xades/node_helpers.h"
#include "xades/tests/sign_fixture.h"
#include "xades/tests/xades_peer_fixture.h"
#include "xades/verification.h"
#include "xades/xml_signed_document.h"

namespace vel::xades {
namespace {

using test::AsText;

std::string Base64Of(const vel::test::TestIdentity& id) { return base64Encode(id.der()); }

std::string Element(const std::string& base64) { return "<ds:X509Certificate>" + base64 + "</ds:X509Certificate>"; }

class SignerCertificatePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<vel::test::TestPki>();
    vel::test::ScriptedPin pin;
    pin.Install();
    test::Bytes out;
    ASSERT_EQ(test::SignTwice(test::DefaultDocument(), pki_->signer.cert.get(), &out), 0u);
    signed_ = test::WithTemplateCertificate(AsText(out));
    // A certificate of no path the test trusts, with a key of its own.
    decoy_ = std::make_unique<vel::test::TestIdentity>(
        vel::test::MakeIdentity("Obcy Podmiot", nullptr, {0x55}, false, false));
  }
  static void TearDownTestSuite() {
    decoy_.reset();
    pki_.reset();
  }

  // The document with the KeyInfo of signature 1 (the last one) holding
  // `x509Data` in place of its own X509Data.
  static std::string WithKeyInfo(const std::string& x509Data) {
    std::string xml = signed_;
    const size_t from = xml.rfind("<ds:X509Data>");
    const size_t to = xml.find("</ds:X509Data>", from) + 14;
    xml.replace(from, to - from, x509Data);
    return xml;
  }

  static std::unique_ptr<vel::test::TestPki> pki_;
  static std::unique_ptr<vel::test::TestIdentity> decoy_;
  static std::string signed_;
};
std::unique_ptr<vel::test::TestPki> SignerCertificatePeerTest::pki_;
std::unique_ptr<vel::test::TestIdentity> SignerCertificatePeerTest::decoy_;
std::string SignerCertificatePeerTest::signed_;

TEST_F(SignerCertificatePeerTest, TheSignersCertificateIsFoundWhereverKeyInfoListsIt) {
  const std::string signer = Element(Base64Of(pki_->signer));
  const std::string ca = Element(Base64Of(pki_->ca));
  const std::string decoy = Element(Base64Of(*decoy_));
  const std::string cosigner = Element(Base64Of(pki_->cosigner));
  const auto data = [](const std::string& certificates) { return "<ds:X509Data>" + certificates + "</ds:X509Data>"; };
  const struct {
    const char* what;
    std::string xml;
    bool verifies;  // ours and xmlsec1's verdict
    const vel::test::TestIdentity* reported;
  } cases[] = {
      {"signer alone", signed_, true, &pki_->signer},
      {"chain, CA first", WithKeyInfo(data(ca + signer)), true, &pki_->signer},
      {"chain, CA last", WithKeyInfo(data(signer + ca)), true, &pki_->signer},
      {"decoy first", WithKeyInfo(data(decoy + signer)), true, &pki_->signer},
      {"decoy in an X509Data before", WithKeyInfo(data(decoy) + data(ca + signer)), true, &pki_->signer},
      {"decoy alone", WithKeyInfo(data(decoy)), false, decoy_.get()},
      {"CA alone", WithKeyInfo(data(ca)), false, &pki_->ca},
  };
  const vel::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.xml.data());
    const auto length = static_cast<uint32_t>(c.xml.size());
    XmlSignedDocument doc(bytes, length);
    EXPECT_EQ(doc.Verify(1) == kVerifyOk, c.verifies) << std::hex << doc.Verify(1);
    const auto reported = doc.GetSignerCertificate(1);
    ASSERT_TRUE(reported && reported->GetContext());
    EXPECT_EQ(reported->GetContext()->sha1_hex(), c.reported->cert->sha1_hex());
    const platform::CertPtr accessed = getSignerCertContext(bytes, length, 1);
    ASSERT_TRUE(accessed);
    EXPECT_EQ(accessed->sha1_hex(), c.reported->cert->sha1_hex());
    vel::test::WriteFileText(dir.path() / "doc.xml", c.xml);
    const auto peer = test::XmlSecVerify(dir.path() / "doc.xml", "Signature-1", pki_->dir.path() / "ca.pem");
    EXPECT_EQ(peer.exit_code == 0, c.verifies) << peer.output;
  }
  // Another certificate of the same CA, with a key of its own, listed first:
  // still the signer's (xmlsec1 takes the first certificate whose path holds
  // and fails with it, so it is no judge here).
  const std::string xml = WithKeyInfo(data(cosigner + ca + signer));
  XmlSignedDocument cosigned(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
  EXPECT_EQ(cosigned.Verify(1), kVerifyOk);
  EXPECT_EQ(cosigned.GetSignerCertificate(1)->GetContext()->sha1_hex(), pki_->signer.cert->sha1_hex());
}

// Without a SigningCertificate that names one of them, the certificate
// whose key verifies the signature value is the signer's: a plain XMLDSig
// signature made by xmlsec1, its chain then written CA first.
TEST_F(SignerCertificatePeerTest, WithoutThePropertyTheKeyThatVerifiesTheValueNamesTheSigner) {
  const vel::test::TempDir dir;
  const std::string ds = kXmlDsigNs;
  vel::test::WriteFileText(
      dir.path() / "template.xml",
      "<ds:Signature xmlns:ds=\"" + ds + "\" Id=\"S\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" +
          kC14nInclusive + "\"/><ds:SignatureMethod Algorithm=\"" + kRsaSha1 +
          "\"/><ds:Reference URI=\"#O\"><ds:DigestMethod Algorithm=\"" + kSha1 +
          "\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo>KEYINFO</ds:KeyInfo>"
          "<ds:Object Id=\"O\">Tekst umowy</ds:Object></ds:Signature>");
  const auto signer = pki_->KeyFile(pki_->signer);
  const auto sign = vel::test::RunCommand("cd " + test::Q(dir.path()) +
                                          " && xmlsec1 --sign --id-attr:Id " + ds + ":Object --privkey-pem " +
                                          test::Q(signer) + " --output signed.xml template.xml 2>&1");
  ASSERT_EQ(sign.exit_code, 0) << sign.output;
  std::string xml = vel::test::ReadFileText(dir.path() / "signed.xml");
  const size_t at = xml.find("KEYINFO");
  ASSERT_NE(at, std::string::npos);
  xml.replace(at, 7,
              "<ds:X509Data>" + Element(Base64Of(pki_->ca)) + Element(Base64Of(*decoy_)) +
                  Element(Base64Of(pki_->signer)) + "</ds:X509Data>");
  vel::test::WriteFileText(dir.path() / "chain.xml", xml);
  const auto peer = vel::test::RunCommand("xmlsec1 --verify --id-attr:Id " + ds + ":Object --trusted-pem " +
                                          test::Q(pki_->dir.path() / "ca.pem") + " " +
                                          test::Q(dir.path() / "chain.xml") + " 2>&1");
  EXPECT_EQ(peer.exit_code, 0) << peer.output;
  XmlDocPtr doc = xadesParseMemory(xml);
  ASSERT_TRUE(doc);
  const xmlNode* chosen = verifyingCertificateOf(xmlDocGetRootElement(doc.get()));
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(textContent(chosen), Base64Of(pki_->signer));
  // With the value changed no key verifies it: the first is taken, and the
  // signature fails with it.
  const size_t value = xml.find("<SignatureValue>") != std::string::npos ? xml.find("<SignatureValue>") + 16
                                                                       : xml.find("<ds:SignatureValue>") + 19;
  xml[value] = xml[value] == 'A' ? 'B' : 'A';
  XmlDocPtr changed = xadesParseMemory(xml);
  ASSERT_TRUE(changed);
  EXPECT_EQ(textContent(verifyingCertificateOf(xmlDocGetRootElement(changed.get()))), Base64Of(pki_->ca));
}

}  // namespace
}  // namespace vel::xades
