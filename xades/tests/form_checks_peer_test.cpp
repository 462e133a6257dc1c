// The checks above BES on fixtures made with openssl: C and X-L elements
// over certificates and CRLs from `openssl ca`, signature time stamps from
// `openssl ts -reply`; each tampering must fail.
#include "xades/form_checks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "cryptolib/status.h"
#include "cryptolib/tests/crl_test_ca.h"
#include "cryptolib/tests/signed_data_edits.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "platform/testing/test_support.h"
#include "xades/base64.h"
#include "xades/crypto_helpers.h"
#include "xades/document_access.h"
#include "xades/node_helpers.h"
#include "xades/tests/form_elements.h"
#include "xades/tests/sign_fixture.h"
#include "xades/tests/trusted_tsa.h"
#include "xades/tests/xades_peer_fixture.h"
#include "xades/verification.h"
#include "xades/xades_template.h"
#include "xades/xml_signed_document.h"

namespace vel::xades {
namespace {

using test::AsText;
using test::CertRefXml;
using test::CrlRefXml;
using test::CrlValueXml;
using test::InsertUnsignedProperty;
using test::Bytes;
using test::Q;

constexpr auto& kSha1 = test::kSha1Uri;
constexpr char kSha256[] = "http://www.w3.org/2001/04/xmlenc#sha256";

xmlNode* Find(xmlDoc* doc, const char* name) {
  for (xmlNode* n = xmlDocGetRootElement(doc); n != nullptr; n = nextElementInOrder(n)) {
    if (nameIs(n, name)) return n;
  }
  return nullptr;
}

constexpr char kDsDeclaration[] = " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
constexpr char kXadesDeclaration[] = " xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"";

// The element of `doc` that `marker` starts (or lies in the start tag of),
// canonicalised by xmllint as it stands there: cut out with `inScope`, the
// declarations made above it, written on it.
std::string XmllintC14n(const std::filesystem::path& dir, const std::string& doc, const std::string& element,
                        const std::string& marker, const std::string& inScope, bool exclusive = false) {
  std::string text = test::ElementText(doc, element, marker);
  EXPECT_FALSE(text.empty()) << marker;
  text.insert(1 + element.size(), inScope);
  vel::test::WriteFileText(dir / "part.xml", text);
  const auto r = vel::test::RunCommand(std::string("xmllint ") + (exclusive ? "--exc-c14n " : "--c14n ") +
                                       Q(dir / "part.xml"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

class FormChecksPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_REQUIRE_TOOL("openssl");
    root_ = std::make_unique<vel::test::TestCa>(dir_.path(), "root", "/C=PL/O=Testowe Centrum/CN=Root CA");
    sub_ = std::make_unique<vel::test::TestCa>(dir_.path(), "sub", "/C=DE/O=Testowe Centrum/CN=Sub CA");
    root_crl_ = root_->Crl();
    other_root_crl_ = root_->Crl(-7200);
    sub_crl_ = sub_->Crl();
    chain_.chains.emplace_back();
    chain_.chains[0].elements.push_back({Cert(sub_->cert_der()), CrlOf(sub_crl_)});
    chain_.chains[0].elements.push_back({Cert(root_->cert_der()), CrlOf(root_crl_)});
    ASSERT_EQ(buildCertRefs(&certs_, &chain_), 0);
    ASSERT_EQ(buildCrlRefs(&crls_, &chain_), 0);
  }
  static CertPtr Cert(const std::vector<uint8_t>& der) { return xadesCertCreate(der.data(), der.size()); }
  static CrlPtr CrlOf(const std::vector<uint8_t>& der) { return xadesCrlCreate(der.data(), der.size()); }

  using Parts = test::FormParts;
  Parts Good(const std::string& sep) const {
    return test::BuildFormParts(chain_, {sub_->cert_der(), root_->cert_der()}, {sub_crl_, root_crl_}, sep);
  }
  static std::string Document(const Parts& p) {
    return "<UnsignedSignatureProperties xmlns=\"http://uri.etsi.org/01903/v1.3.2#\" "
           "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">" + p.sep + test::CompleteRefsXml(p) + p.sep +
           test::ValuesXml(p) + "</UnsignedSignatureProperties>";
  }
  // Both checks on one document: {references against the path, values}.
  std::pair<int, int> Run(const Parts& p) const {
    XmlDocPtr doc = xadesParseMemory(Document(p));
    EXPECT_TRUE(doc);
    if (!doc) return {-100, -100};
    xmlDoc* d = doc.get();
    return {compareRefsOf(Find(d, "CompleteCertificateRefs"), Find(d, "CompleteRevocationRefs"), &chain_),
            compareValuesWithRefsOf(Find(d, "CertificateValues"), Find(d, "RevocationValues"),
                                    Find(d, "CompleteCertificateRefs"), Find(d, "CompleteRevocationRefs"))};
  }

  vel::test::TempDir dir_;
  std::unique_ptr<vel::test::TestCa> root_, sub_;
  std::vector<uint8_t> root_crl_, other_root_crl_, sub_crl_;
  crypto::CertChainContext chain_;
  XadesCertRefList certs_;
  XadesCrlRefList crls_;
};

TEST_F(FormChecksPeer, GoodReferencesAndValuesPassIndentedOrNot) {
  for (const std::string sep : {"", "\n  "}) {
    EXPECT_EQ(Run(Good(sep)), std::make_pair(0, 0)) << "separator: [" << sep << "]";
  }
  EXPECT_EQ(compareRefsForCertificate(nullptr, nullptr, nullptr), kRefsNotBuilt);
}

TEST_F(FormChecksPeer, ModesAndTheCascade) {
  Parts good = Good("");
  Parts bad = good;
  bad.certRefs = CertRefXml(certs_[0], kSha1, *certs_[1].digest);
  for (const Parts* p : {&good, &bad}) {
    XmlDocPtr doc = xadesParseMemory(Document(*p));
    FormCheckEntry entry;
    EXPECT_EQ(verifyAllFormsOf(entry, &chain_), 0);  // BES: nothing to check
    entry.completeCertificateRefs = Find(doc.get(), "CompleteCertificateRefs");
    entry.completeRevocationRefs = Find(doc.get(), "CompleteRevocationRefs");
    entry.hasC = true;
    const int c = p == &good ? 0 : kCompleteRefsFailed;
    EXPECT_EQ(verifyFormOf(entry, &chain_, kVerifyCompleteRefs), c);
    EXPECT_EQ(verifyAllFormsOf(entry, &chain_), c);
    entry.certificateValues = Find(doc.get(), "CertificateValues");
    entry.revocationValues = Find(doc.get(), "RevocationValues");
    entry.hasXL = true;
    EXPECT_EQ(verifyFormOf(entry, &chain_, kVerifyValuesWithRefs), p == &good ? 0 : kValuesFailed);
    EXPECT_EQ(verifyAllFormsOf(entry, &chain_), p == &good ? 0 : kValuesFailed);
    // A time stamp the entry carries but that cannot be read fails.
    entry.signature = xmlDocGetRootElement(doc.get());
    entry.signatureTimeStampCount = 1;
    EXPECT_EQ(verifyFormOf(entry, &chain_, kVerifySignatureTimeStamps), kCompleteRefsFailed);
    entry.hasA = true;
    entry.archiveTimeStampCount = 1;
    EXPECT_EQ(verifyAllFormsOf(entry, &chain_), kArchiveTimeStampFailed);
  }
}

TEST_F(FormChecksPeer, Sha256ReferenceDigestsAreVerified) {
  Parts p = Good("");
  const auto sha256 = [](const std::vector<uint8_t>& der) {
    std::vector<uint8_t> d(32);
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), d.data(), &n, EVP_sha256(), nullptr);
    return base64Encode(d);
  };
  p.certRefs = CertRefXml(certs_[0], kSha256, sha256(sub_->cert_der())) +
               CertRefXml(certs_[1], kSha256, sha256(root_->cert_der()));
  p.crlRefs = CrlRefXml(crls_[0], sha256(sub_crl_), kSha256) + CrlRefXml(crls_[1], sha256(root_crl_), kSha256);
  EXPECT_EQ(Run(p), std::make_pair(0, 0));
  // Swapped SHA-256 digests name the other certificate: no match.
  p.certRefs = CertRefXml(certs_[0], kSha256, sha256(root_->cert_der())) +
               CertRefXml(certs_[1], kSha256, sha256(sub_->cert_der()));
  EXPECT_EQ(Run(p), std::make_pair(kRefMismatch, kRefMismatch));
}

TEST_F(FormChecksPeer, EveryTamperingFails) {
  std::string flipped = *certs_[1].digest;
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  XadesCertRef wrongSerial = certs_[0];
  wrongSerial.serial = *wrongSerial.serial + "1";
  XadesCrlRef utcTime = crls_[0];
  utcTime.issueTime = "2026-01-01T00:00:00Z";
  const struct Case {
    const char* what;
    std::function<void(Parts&)> tamper;
    std::pair<int, int> expected;
  } cases[] = {
      {"flipped certificate digest",
       [&](Parts& p) { p.certRefs = CertRefXml(certs_[0], kSha1, *certs_[0].digest) + CertRefXml(certs_[1], kSha1, flipped); },
       {kRefMismatch, kRefMismatch}},
      {"changed serial", [&](Parts& p) { p.certRefs = CertRefXml(wrongSerial, kSha1, *wrongSerial.digest); },
       {kRefMismatch, kRefMismatch}},
      {"issue time in UTC", [&](Parts& p) { p.crlRefs = CrlRefXml(utcTime, *utcTime.digest) + CrlRefXml(crls_[1], *crls_[1].digest); },
       {kRefMismatch, kRefMismatch}},
      {"flipped CRL digest", [&](Parts& p) { p.crlRefs = CrlRefXml(crls_[0], flipped) + CrlRefXml(crls_[1], *crls_[1].digest); },
       {kRefMismatch, kRefMismatch}},
      {"foreign CRL value",
       [&](Parts& p) {
         p.crlValues = CrlValueXml(sub_crl_) + CrlValueXml(other_root_crl_);
       },
       {0, kRefMismatch}},
      {"unknown digest algorithm", [&](Parts& p) { p.certRefs = CertRefXml(certs_[0], "urn:x-digest", *certs_[0].digest); },
       {kRefDigestUnsupported, kRefDigestUnsupported}},
      {"unreadable references", [&](Parts& p) { p.certRefs = "<Cert/>"; }, {kNoCertRefs, kRefsUnreadable}},
      {"reordered reference parts",
       [&](Parts& p) {
         p.certRefs = "<Cert><IssuerSerial/><CertDigest/></Cert>";
       },
       {kNoCertRefs, kRefsUnreadable}},
      {"foreign value element", [&](Parts& p) { p.certValues += "<Other>AAAA</Other>"; }, {0, kBadCertificateValue}},
      {"no certificate values", [&](Parts& p) { p.certValues.clear(); }, {0, kNoCertificateValues}},
      {"no CRL values", [&](Parts& p) { p.crlValues.clear(); }, {0, kNoRevocationValues}},
      {"foreign CRL value element", [&](Parts& p) { p.crlValues += "<EncapsulatedX509Certificate>AA</EncapsulatedX509Certificate>"; },
       {0, kBadRevocationValue}},
  };
  for (const Case& c : cases) {
    Parts p = Good("");
    c.tamper(p);
    EXPECT_EQ(Run(p), c.expected) << c.what;
  }
}

// A CRL reference's IssueTime names an instant: written in UTC with Z, with
// any offset or with a fraction of zeros it matches the CRL on a machine in
// Polish time as in UTC; a time an hour off, an offset of the wrong sign, a
// fraction that is not zero or a time without a zone matches nothing.
TEST_F(FormChecksPeer, IssueTimeIsTheInstantItNames) {
  // thisUpdate shifted by `shift` seconds, written with `zone` after it.
  const auto written = [](const std::vector<uint8_t>& crl, int shift, const std::string& zone) {
    const std::time_t t = CrlOf(crl)->this_update().ToTimeT() + shift;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text + zone;
  };
  const struct {
    const char* what;
    int shift;
    std::string zone;
    bool matches;
  } cases[] = {
      {"UTC with Z", 0, "Z", true},
      {"UTC with +00:00", 0, "+00:00", true},
      {"two hours east", 7200, "+02:00", true},
      {"offset with minutes, west", -19800, "-05:30", true},
      {"fraction of zeros", 0, ".000Z", true},
      {"an hour off", 3600, "Z", false},
      {"offset of the wrong sign", 7200, "-02:00", false},
      {"fraction that is not zero", 0, ".5Z", false},
      {"no zone", 0, "", false},
  };
  for (const char* zone : {"Europe/Warsaw", "UTC"}) {
    vel::test::ZoneScope tz(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " / " + c.what);
      Parts p = Good("");
      p.crlRefs.clear();
      for (size_t i = 0; i < crls_.size(); ++i) {
        XadesCrlRef ref = crls_[i];
        ref.issueTime = written(i == 0 ? sub_crl_ : root_crl_, c.shift, c.zone);
        p.crlRefs += CrlRefXml(ref, *ref.digest);
      }
      const int expected = c.matches ? 0 : kRefMismatch;
      EXPECT_EQ(Run(p), std::make_pair(expected, expected));
    }
  }
}

// Two CAs of one country whose names are UTF8Strings: their full issuer texts
// differ, the short texts of earlier versions do not; the serial and the
// digest still keep their references apart.
TEST_F(FormChecksPeer, SameCountryCasDoNotMatchEachOthersReferences) {
  vel::test::TestCa one(dir_.path(), "one", "/C=PL/O=Pierwsze Centrum/CN=CA Jeden");
  vel::test::TestCa two(dir_.path(), "two", "/C=PL/O=Drugie Centrum/CN=CA Dwa");
  crypto::CertChainContext chain;
  chain.chains.emplace_back();
  chain.chains[0].elements.push_back({Cert(one.cert_der()), CrlOf(one.Crl())});
  crypto::CertChainContext other;
  other.chains.emplace_back();
  other.chains[0].elements.push_back({Cert(two.cert_der()), CrlOf(two.Crl())});
  XadesCertRefList oneRefs, twoRefs;
  XadesCrlRefList oneCrls, twoCrls;
  ASSERT_EQ(buildCertRefs(&oneRefs, &chain), 0);
  ASSERT_EQ(buildCertRefs(&twoRefs, &other), 0);
  ASSERT_EQ(buildCrlRefs(&oneCrls, &chain), 0);
  ASSERT_EQ(buildCrlRefs(&twoCrls, &other), 0);
  EXPECT_EQ(oneRefs[0].issuer, "CN=CA Jeden,O=Pierwsze Centrum,C=PL");
  EXPECT_EQ(oneRefs[0].shortIssuer, twoRefs[0].shortIssuer);  // the short text, pinned
  EXPECT_EQ(oneRefs[0].shortIssuer, "C=PL");
  EXPECT_EQ(compareRefsWithChain(&oneRefs, &oneCrls, &chain), kRefsMatch);
  EXPECT_EQ(compareRefsWithChain(&twoRefs, &oneCrls, &chain), kRefMismatch);
  EXPECT_EQ(compareRefsWithChain(&oneRefs, &twoCrls, &chain), kRefMismatch);
  // References written with the short text by earlier versions.
  XadesCertRefList oneShort = oneRefs, twoShort = twoRefs;
  oneShort[0].issuer = twoShort[0].issuer = "C=PL";
  EXPECT_EQ(compareRefsWithChain(&oneShort, &oneCrls, &chain), kRefsMatch);
  EXPECT_EQ(compareRefsWithChain(&twoShort, &oneCrls, &chain), kRefMismatch);
}

// Signature time stamps: tokens from `openssl ts -reply` over the canonical
// SignatureValue pass with SHA-1 and SHA-256 imprints; a token over other
// data, a damaged token or none at all fail.
class TimeStampChecksPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<vel::test::TestPki>();
    trusted_ = std::make_unique<vel::test::TestTsa>();
    test::TrustTsa(*trusted_);
  }
  static void TearDownTestSuite() {
    trusted_.reset();
    pki_.reset();
  }
  void SetUp() override {
    VEL_REQUIRE_TOOL("openssl");
    VEL_REQUIRE_TOOL("xmllint");
    pin_.Install();
    config_ = trusted_->WriteFiles(dir_.path());
  }

  // A token from `openssl ts -reply` with the trusted authority, or with the
  // authority whose configuration is given.
  Bytes Token(const std::string& data, const char* digest, std::filesystem::path config = {}) {
    if (config.empty()) config = config_;
    vel::test::WriteFileText(dir_ / "data.bin", data);
    auto r = vel::test::RunCommand("openssl ts -query -data " + Q(dir_ / "data.bin") + " -" + digest +
                                   " -cert -out " + Q(dir_ / "q.tsq") + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    r = vel::test::RunCommand("openssl ts -reply -config " + Q(config) + " -queryfile " + Q(dir_ / "q.tsq") +
                              " -token_out -out " + Q(dir_ / "t.der") + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return vel::test::ReadFileBytes(dir_ / "t.der");
  }

  static Bytes Stamp(const Bytes& doc, const Bytes& token) {
    uint32_t size = 0;
    const uint32_t length = static_cast<uint32_t>(doc.size());
    EXPECT_EQ(xadesAddSignatureTimeStamp(doc.data(), length, token.data(), static_cast<uint32_t>(token.size()),
                                         nullptr, &size, 1),
              234u);
    Bytes out(size);
    EXPECT_EQ(xadesAddSignatureTimeStamp(doc.data(), length, token.data(), static_cast<uint32_t>(token.size()),
                                         out.data(), &size, 1),
              0u);
    out.resize(size);
    return out;
  }

  // Signature-1 of our own signing with a signature time stamp and complete
  // references (one Cert, then `revocationRefs`) that name no real path.
  std::string SignedWithRefs(const std::string& revocationRefs) {
    Bytes signedDoc;
    EXPECT_EQ(test::SignTwice(test::DefaultDocument(), pki_->signer.cert.get(), &signedDoc), 0u);
    const Bytes doc = test::AsBytes(test::WithTemplateCertificate(AsText(signedDoc)));
    XmlDocPtr parsed = xadesParseMemory(AsText(doc));
    const auto c14n = signatureValueC14N(test::ElementWithId(parsed.get(), "Signature-1"));
    EXPECT_TRUE(c14n);
    return InsertUnsignedProperty(
        AsText(Stamp(doc, Token(c14n.value_or(""), "sha1"))),
        "<P:CompleteCertificateRefs><P:CertRefs><P:Cert><P:CertDigest><ds:DigestMethod xmlns:ds=\"" +
            std::string(kXmlDsigNs) + "\" Algorithm=\"" + kSha1 + "\"/><ds:DigestValue xmlns:ds=\"" + kXmlDsigNs +
            "\">QUFBQQ==</ds:DigestValue></P:CertDigest><P:IssuerSerial><ds:X509IssuerName xmlns:ds=\"" + kXmlDsigNs +
            "\">CN=Nikt</ds:X509IssuerName><ds:X509SerialNumber xmlns:ds=\"" + kXmlDsigNs +
            "\">7</ds:X509SerialNumber></P:IssuerSerial></P:Cert></P:CertRefs></P:CompleteCertificateRefs>" +
            revocationRefs);
  }

  static std::unique_ptr<vel::test::TestPki> pki_;
  static std::unique_ptr<vel::test::TestTsa> trusted_;  // its root in the user's Root store
  vel::test::TempDir dir_;
  std::filesystem::path config_;
  vel::test::ScriptedPin pin_;
};
std::unique_ptr<vel::test::TestPki> TimeStampChecksPeer::pki_;
std::unique_ptr<vel::test::TestTsa> TimeStampChecksPeer::trusted_;

TEST_F(TimeStampChecksPeer, SignatureTimeStamps) {
  Bytes doc;
  ASSERT_EQ(test::SignTwice(test::DefaultDocument(), pki_->signer.cert.get(), &doc), 0u);
  XmlDocPtr parsed = xadesParseMemory(AsText(doc));
  const auto c14n = signatureValueC14N(test::ElementWithId(parsed.get(), "Signature-1"));
  ASSERT_TRUE(c14n);
  // A changed imprint inside the signed TSTInfo: the token's signature fails
  // (an unchecked signature would report a different imprint instead).
  Bytes damaged = Token(*c14n, "sha1");
  Bytes imprint(20);
  unsigned int n = 0;
  EVP_Digest(c14n->data(), c14n->size(), imprint.data(), &n, EVP_sha1(), nullptr);
  const auto at = std::search(damaged.begin(), damaged.end(), imprint.begin(), imprint.end());
  ASSERT_NE(at, damaged.end());
  *at ^= 0x01;
  const struct {
    const char* what;
    Bytes token;
    int expected;
  } cases[] = {
      {"SHA-1 imprint", Token(*c14n, "sha1"), kTsPassed},
      {"SHA-256 imprint", Token(*c14n, "sha256"), kTsPassed},
      {"BER token, eContent in pieces", vel::test::ToBer(Token(*c14n, "sha256")), kTsPassed},
      {"other data", Token(*c14n + " ", "sha1"), kTsImprintDiffers},
      {"imprint changed in the token", damaged, kTsUnreadable},
      {"not a token", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, kTsUnreadable},
  };
  for (const auto& c : cases) {
    XmlDocPtr stamped = xadesParseMemory(AsText(Stamp(doc, c.token)));
    ASSERT_TRUE(stamped) << c.what;
    EXPECT_EQ(verifySignatureTimeStampOf(test::ElementWithId(stamped.get(), "Signature-1"), 1), c.expected)
        << c.what;
  }
  // A count beyond the tokens the signature holds is a missing token.
  XmlDocPtr stamped = xadesParseMemory(AsText(Stamp(doc, Token(*c14n, "sha1"))));
  EXPECT_EQ(verifySignatureTimeStampOf(test::ElementWithId(stamped.get(), "Signature-1"), 2), kTsUnreadable);
  EXPECT_EQ(verifySignatureTimeStampOf(test::ElementWithId(stamped.get(), "Signature-1"), 0), kTsPassed);
}

// A signature time stamp counts only when an authority made it and that
// authority passes the path check, anchored in the user's Root store;
// otherwise every entry point that checks it gives the status of the cause
// (the certificate's purpose, or the path check's), never 0.
TEST_F(TimeStampChecksPeer, AuthorityMustPassThePathCheck) {
  Bytes signedDoc;
  ASSERT_EQ(test::SignTwice(test::DefaultDocument(), pki_->signer.cert.get(), &signedDoc), 0u);
  const Bytes doc = test::AsBytes(test::WithTemplateCertificate(AsText(signedDoc)));
  XmlDocPtr parsed = xadesParseMemory(AsText(doc));
  const auto c14n = signatureValueC14N(test::ElementWithId(parsed.get(), "Signature-1"));
  ASSERT_TRUE(c14n);
  vel::test::TestTsa untrusted, rootWithoutCrl;
  test::TrustTsa(rootWithoutCrl, false);
  const struct {
    const char* what;
    const vel::test::TestTsa* tsa;
    uint32_t expected;
    // The authority's TSTInfo signed again by this identity, which is no
    // authority: the signer stamping a time on their own signature.
    const vel::test::TestIdentity* resignedBy = nullptr;
  } cases[] = {
      {"root in the user's store with a current CRL", trusted_.get(), 0},
      {"root in no store of the user", &untrusted, crypto::CERT_E_CHAINING},
      {"root trusted, no CRL to check the authority", &rootWithoutCrl, crypto::CRYPT_E_NO_REVOCATION_CHECK},
      {"stamped by the signer's own certificate", trusted_.get(), 0x800B0106, &pki_->signer},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = dir_ / ("tsa" + std::to_string(k++));
    std::filesystem::create_directories(dir);
    Bytes token = Token(*c14n, "sha1", c.tsa->WriteFiles(dir));
    if (c.resignedBy != nullptr)
      token = vel::test::ResignedToken(dir, token, {{pki_->CertFile(*c.resignedBy), pki_->KeyFile(*c.resignedBy)}},
                                       true, dir / "ca.pem");
    const Bytes stamped = Stamp(doc, token);
    XmlSignedDocument held(stamped.data(), static_cast<uint32_t>(stamped.size()));
    const std::unique_ptr<XadesSignatureNode> tree = held.CreateSignatureTree();
    ASSERT_FALSE(tree->build_failed());
    XadesSignatureNode* node = tree->next();  // Signature-1
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->VerifySignatureTimeStamp(), c.expected);
    EXPECT_EQ(node->VerifyEx(true), c.expected);
    EXPECT_EQ(node->Verify(), 0u);  // the signature itself is sound
  }
}

// A signature time stamp covers the SignatureValue as it stands in the
// document, with the declarations in scope there (a root declaring a
// namespace of its own), canonicalised by the method the time stamp names:
// xmllint canonicalises it for the authority. One that names no method may
// also cover the engine's own stamping input; one that names a method the
// engine does not have (an empty Algorithm too) is unsupported, never
// correct or invalid, and its node in the tree names that cause.
TEST_F(TimeStampChecksPeer, SignatureTimeStampOverTheValueWhereItStands) {
  const std::string bare = test::DefaultDocument();
  const std::string scoped = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signatures xmlns:obcy=\"urn:example:obcy\">" +
                             bare.substr(bare.find("<ds:Signature")) + "</Signatures>";
  Bytes signedDoc;
  ASSERT_EQ(test::SignTwice(scoped, pki_->signer.cert.get(), &signedDoc), 0u);
  const Bytes doc = test::AsBytes(test::WithTemplateCertificate(AsText(signedDoc)));
  XmlDocPtr parsed = xadesParseMemory(AsText(doc));
  const auto own = signatureValueC14N(test::ElementWithId(parsed.get(), "Signature-1"));
  ASSERT_TRUE(own);
  const std::string inScope = std::string(kDsDeclaration) + " xmlns:obcy=\"urn:example:obcy\"";
  const auto where = [&](bool exclusive) {
    return XmllintC14n(dir_.path(), AsText(doc), "ds:SignatureValue", "Id=\"SignatureValue-1\"", inScope, exclusive);
  };
  const std::string inclusive = where(false), exclusive = where(true);
  ASSERT_NE(inclusive, *own);  // the declaration in scope is part of it
  constexpr char kEmptyAlgorithm[] = "(empty)";  // Algorithm=""
  const struct {
    const char* what;
    std::string method;  // "" names none
    std::string stamped;
    int check;
    uint32_t status;
  } cases[] = {
      {"no method, where it stands", "", inclusive, kTsPassed, 0},
      {"no method, the engine's own stamping input", "", *own, kTsPassed, 0},
      {"inclusive named", kC14nInclusive, inclusive, kTsPassed, 0},
      {"inclusive named, a copy of its own stamped", kC14nInclusive, *own, kTsImprintDiffers, kVerifyFailed},
      {"exclusive named (draft)", kC14nExclusive, exclusive, kTsPassed, 0},
      {"exclusive named (Recommendation)", "http://www.w3.org/2001/10/xml-exc-c14n#", exclusive, kTsPassed, 0},
      {"exclusive named, inclusive stamped", kC14nExclusive, inclusive, kTsImprintDiffers, kVerifyFailed},
      {"canonical XML 1.1 named", "http://www.w3.org/2006/12/xml-c14n11", *own, kTsUnsupportedMethod,
       kVerifyUnsupportedAlgorithm},
      {"empty Algorithm", kEmptyAlgorithm, inclusive, kTsUnsupportedMethod, kVerifyUnsupportedAlgorithm},
      {"no method, other data", "", inclusive + " ", kTsImprintDiffers, kVerifyFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stamped = AsText(Stamp(doc, Token(c.stamped, "sha256")));
    if (!c.method.empty()) {
      const std::string open = "<xades:SignatureTimeStamp>";
      stamped.replace(stamped.find(open), open.size(),
                      open + "<ds:CanonicalizationMethod Algorithm=\"" +
                          (c.method == kEmptyAlgorithm ? "" : c.method) + "\"/>");
    }
    XmlDocPtr held = xadesParseMemory(stamped);
    ASSERT_TRUE(held);
    EXPECT_EQ(verifySignatureTimeStampOf(test::ElementWithId(held.get(), "Signature-1"), 1), c.check);
    XmlSignedDocument document(reinterpret_cast<const uint8_t*>(stamped.data()), static_cast<uint32_t>(stamped.size()));
    const std::unique_ptr<XadesSignatureNode> tree = document.CreateSignatureTree();
    ASSERT_FALSE(tree->build_failed());
    XadesSignatureNode* node = tree->next();  // Signature-1
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->VerifySignatureTimeStamp(), c.status);
    EXPECT_EQ(node->VerifyEx(true), c.status);
    EXPECT_EQ(node->Verify(), 0u);
    // The tree shows the time stamp's signer checked over the same input;
    // one whose method the engine does not have names that cause, in both
    // languages, never changed data.
    ASSERT_NE(node->time_stamp_signers(), nullptr);
    const uint32_t signer = node->time_stamp_signers()->Verify();
    EXPECT_EQ(signer == 0, c.check == kTsPassed);
    EXPECT_EQ(signer == crypto::LIB_E_XADES_TIMESTAMP_METHOD, c.check == kTsUnsupportedMethod) << std::hex << signer;
  }
  EXPECT_NE(std::string(crypto::GetErrorTextEn(crypto::LIB_E_XADES_TIMESTAMP_METHOD)).find("canonicalization method"),
            std::string::npos);
  EXPECT_NE(std::string(crypto::GetErrorTextPl(crypto::LIB_E_XADES_TIMESTAMP_METHOD)).find("metodę kanonikalizacji"),
            std::string::npos);
}

// XAdES-X and archive time stamps over the engine's canonical inputs.
TEST_F(TimeStampChecksPeer, RefsAndArchiveTimeStamps) {
  Bytes signedDoc;
  ASSERT_EQ(test::SignTwice(test::DefaultDocument(), pki_->signer.cert.get(), &signedDoc), 0u);
  XmlDocPtr parsed = xadesParseMemory(AsText(signedDoc));
  const auto c14n = signatureValueC14N(test::ElementWithId(parsed.get(), "Signature-1"));
  ASSERT_TRUE(c14n);
  const std::string refs =
      "<P:CompleteCertificateRefs><P:CertRefs><P:Cert><P:CertDigest><ds:DigestMethod "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
      "<ds:DigestValue xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">QUFBQQ==</ds:DigestValue></P:CertDigest>"
      "</P:Cert></P:CertRefs></P:CompleteCertificateRefs><P:CompleteRevocationRefs><P:CRLRefs/>"
      "</P:CompleteRevocationRefs>";
  const std::string withRefs = InsertUnsignedProperty(AsText(Stamp(signedDoc, Token(*c14n, "sha1"))), refs);

  const auto signatureOf = [](const XmlDocPtr& doc) { return test::ElementWithId(doc.get(), "Signature-1"); };
  XmlDocPtr refsDoc = xadesParseMemory(withRefs);
  ASSERT_TRUE(refsDoc);
  const auto sigAndRefs = refsTimeStampInput(signatureOf(refsDoc), kSigAndRefsTimeStamp);
  const auto refsOnly = refsTimeStampInput(signatureOf(refsDoc), kRefsOnlyTimeStamp);
  ASSERT_TRUE(sigAndRefs && refsOnly);
  const auto xStamp = [&](const char* element, const Bytes& token) {
    return InsertUnsignedProperty(withRefs, std::string("<P:") + element + "><P:EncapsulatedTimeStamp>" + base64Encode(token) +
                                "</P:EncapsulatedTimeStamp></P:" + element + ">");
  };
  const struct {
    const char* what;
    std::string doc;
    int expected;
  } xCases[] = {
      {"SigAndRefs", xStamp("SigAndRefsTimeStamp", Token(*sigAndRefs, "sha256")), kTsPassed},
      {"RefsOnly", xStamp("RefsOnlyTimeStamp", Token(*refsOnly, "sha1")), kTsPassed},
      {"over the signature value only", xStamp("SigAndRefsTimeStamp", Token(*c14n, "sha1")), kTsImprintDiffers},
  };
  for (const auto& c : xCases) {
    XmlDocPtr doc = xadesParseMemory(c.doc);
    ASSERT_TRUE(doc) << c.what;
    EXPECT_EQ(verifyRefsTimeStampOf(signatureOf(doc), 1), c.expected) << c.what;
  }
  // A reference changed after stamping.
  std::string changed = xCases[0].doc;
  changed.replace(changed.find("QUFBQQ=="), 8, "QUFBQg==");
  XmlDocPtr changedDoc = xadesParseMemory(changed);
  EXPECT_EQ(verifyRefsTimeStampOf(signatureOf(changedDoc), 1), kTsImprintDiffers);

  // Archive time stamp over the X form.
  XmlDocPtr xDoc = xadesParseMemory(xCases[0].doc);
  size_t length = 0;
  auto archive = archiveTimeStampInput(signatureOf(xDoc), 0, &length);
  ASSERT_TRUE(archive);
  if (length != 0) archive->resize(length);
  const auto aStamp = [&](const Bytes& token) {
    return InsertUnsignedProperty(xCases[0].doc, "<P:ArchiveTimeStamp><P:EncapsulatedTimeStamp>" + base64Encode(token) +
                                     "</P:EncapsulatedTimeStamp></P:ArchiveTimeStamp>");
  };
  const std::string archived = aStamp(Token(*archive, "sha1"));
  XmlDocPtr aDoc = xadesParseMemory(archived);
  EXPECT_EQ(verifyArchiveTimeStampOf(signatureOf(aDoc), 1, -1), kTsPassed);
  XmlDocPtr otherDoc = xadesParseMemory(aStamp(Token(*archive + "x", "sha1")));
  EXPECT_EQ(verifyArchiveTimeStampOf(signatureOf(otherDoc), 1, -1), kTsImprintDiffers);
  std::string tampered = archived;
  tampered.replace(tampered.find("QUFBQQ=="), 8, "QUFBQg==");
  XmlDocPtr tamperedDoc = xadesParseMemory(tampered);
  EXPECT_EQ(verifyArchiveTimeStampOf(signatureOf(tamperedDoc), 1, -1), kTsImprintDiffers);

  // The archive input as XAdES 1.3.2 builds it, of xmllint's canonical parts
  // as they stand: what each reference covers, SignedInfo, SignatureValue,
  // KeyInfo, then the unsigned properties before the time stamp.
  const std::string& x = xCases[0].doc;
  const std::string ds = kDsDeclaration, both = ds + kXadesDeclaration;
  const auto documentOrder = [&](bool exclusive) {
    const auto part = [&](const char* element, const std::string& marker, const std::string& inScope) {
      return XmllintC14n(dir_.path(), x, element, marker, inScope, exclusive);
    };
    return part("xades:SignedProperties", "Id=\"SignedProperties-1\"", both) +
           part("ds:Object", "Id=\"Object-1\"", ds) + part("ds:Object", "Id=\"Object-2\"", ds) +
           part("ds:SignedInfo", "Id=\"SignedInfo-1\"", ds) +
           part("ds:SignatureValue", "Id=\"SignatureValue-1\"", ds) + part("ds:KeyInfo", "Id=\"KeyInfo-1\"", ds) +
           part("xades:SignatureTimeStamp", "<xades:SignatureTimeStamp>", both) +
           part("xades:CompleteCertificateRefs", "<xades:CompleteCertificateRefs>", both) +
           part("xades:CompleteRevocationRefs", "<xades:CompleteRevocationRefs>", both) +
           part("xades:SigAndRefsTimeStamp", "<xades:SigAndRefsTimeStamp>", both);
  };
  const std::string inclusive = documentOrder(false), exclusive = documentOrder(true);
  ASSERT_NE(inclusive, exclusive);
  const auto archiveWith = [&](const std::string& method, const std::string& stamped) {
    return InsertUnsignedProperty(
        x, "<P:ArchiveTimeStamp>" +
               (method.empty() ? "" : "<ds:CanonicalizationMethod Algorithm=\"" + method + "\"/>") +
               "<P:EncapsulatedTimeStamp>" + base64Encode(Token(stamped, "sha256")) +
               "</P:EncapsulatedTimeStamp></P:ArchiveTimeStamp>");
  };
  const std::string inOrder = archiveWith("", inclusive);
  const struct {
    const char* what;
    std::string doc;
    int expected;
  } orderCases[] = {
      {"document order, no method", inOrder, kTsPassed},
      {"document order, inclusive named", archiveWith(kC14nInclusive, inclusive), kTsPassed},
      {"document order, exclusive named", archiveWith(kC14nExclusive, exclusive), kTsPassed},
      {"exclusive named, inclusive stamped", archiveWith(kC14nExclusive, inclusive), kTsImprintDiffers},
      {"canonical XML 1.1 named", archiveWith("http://www.w3.org/2006/12/xml-c14n11", inclusive),
       kTsUnsupportedMethod},
      {"signed content changed", std::string(inOrder).replace(inOrder.find("1200.00"), 7, "1200.01"),
       kTsImprintDiffers},
      {"earlier property changed", std::string(inOrder).replace(inOrder.find("QUFBQQ=="), 8, "QUFBQg=="),
       kTsImprintDiffers},
  };
  for (const auto& c : orderCases) {
    XmlDocPtr doc = xadesParseMemory(c.doc);
    ASSERT_TRUE(doc) << c.what;
    EXPECT_EQ(verifyArchiveTimeStampOf(signatureOf(doc), 1, -1), c.expected) << c.what;
  }
}

// A XAdES-X time stamp that names its own canonicalisation covers the parts
// of its kind, each canonicalised where it stands by that method, as xmllint
// forms them: for a SigAndRefsTimeStamp the SignatureValue, the signature
// time stamp and the references; for a RefsOnlyTimeStamp the references.
// A token over another form is not correct; a method the engine does not
// have is unsupported.
TEST_F(TimeStampChecksPeer, XadesXTimeStampsAreReadByTheMethodTheyName) {
  const std::string withRefs = SignedWithRefs("<P:CompleteRevocationRefs><P:CRLRefs/></P:CompleteRevocationRefs>");
  XmlDocPtr refsDoc = xadesParseMemory(withRefs);
  ASSERT_TRUE(refsDoc);
  const auto engineInput = refsTimeStampInput(test::ElementWithId(refsDoc.get(), "Signature-1"), kSigAndRefsTimeStamp);
  ASSERT_TRUE(engineInput);
  const std::string ds = kDsDeclaration, both = ds + kXadesDeclaration;
  const auto inPlace = [&](bool withValue, bool exclusive) {
    const auto part = [&](const char* element, const std::string& marker, const std::string& inScope) {
      return XmllintC14n(dir_.path(), withRefs, element, marker, inScope, exclusive);
    };
    return (withValue ? part("ds:SignatureValue", "Id=\"SignatureValue-1\"", ds) +
                            part("xades:SignatureTimeStamp", "<xades:SignatureTimeStamp>", both)
                      : std::string()) +
           part("xades:CompleteCertificateRefs", "<xades:CompleteCertificateRefs>", both) +
           part("xades:CompleteRevocationRefs", "<xades:CompleteRevocationRefs>", both);
  };
  const std::string sigAndRefsExclusive = inPlace(true, true), sigAndRefsInclusive = inPlace(true, false);
  const std::string refsOnlyExclusive = inPlace(false, true);
  ASSERT_NE(sigAndRefsExclusive, sigAndRefsInclusive);
  const std::string recommendation = "http://www.w3.org/2001/10/xml-exc-c14n#";
  const auto xStamp = [&](const std::string& element, const std::string& method, const std::string& stamped) {
    return InsertUnsignedProperty(withRefs, "<P:" + element + "><ds:CanonicalizationMethod Algorithm=\"" + method +
                                                "\"/><P:EncapsulatedTimeStamp>" +
                                                base64Encode(Token(stamped, "sha256")) +
                                                "</P:EncapsulatedTimeStamp></P:" + element + ">");
  };
  const struct {
    const char* what;
    std::string xml;
    int check;
    uint32_t status;
  } cases[] = {
      {"SigAndRefs, exclusive named and stamped", xStamp("SigAndRefsTimeStamp", recommendation, sigAndRefsExclusive),
       kTsPassed, 0},
      {"SigAndRefs, exclusive (draft) named and stamped",
       xStamp("SigAndRefsTimeStamp", kC14nExclusive, sigAndRefsExclusive), kTsPassed, 0},
      {"SigAndRefs, inclusive named and stamped", xStamp("SigAndRefsTimeStamp", kC14nInclusive, sigAndRefsInclusive),
       kTsPassed, 0},
      {"SigAndRefs, exclusive named, inclusive stamped",
       xStamp("SigAndRefsTimeStamp", recommendation, sigAndRefsInclusive), kTsImprintDiffers, kVerifyFailed},
      {"SigAndRefs, exclusive named, the engine's own input stamped",
       xStamp("SigAndRefsTimeStamp", recommendation, *engineInput), kTsImprintDiffers, kVerifyFailed},
      {"RefsOnly, exclusive named and stamped", xStamp("RefsOnlyTimeStamp", recommendation, refsOnlyExclusive),
       kTsPassed, 0},
      {"RefsOnly, exclusive named, the SigAndRefs form stamped",
       xStamp("RefsOnlyTimeStamp", recommendation, sigAndRefsExclusive), kTsImprintDiffers, kVerifyFailed},
      {"canonical XML 1.1 named", xStamp("SigAndRefsTimeStamp", "http://www.w3.org/2006/12/xml-c14n11",
                                         sigAndRefsInclusive),
       kTsUnsupportedMethod, kVerifyUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDocPtr held = xadesParseMemory(c.xml);
    ASSERT_TRUE(held);
    EXPECT_EQ(verifyRefsTimeStampOf(test::ElementWithId(held.get(), "Signature-1"), 1), c.check);
    XmlSignedDocument document(reinterpret_cast<const uint8_t*>(c.xml.data()), static_cast<uint32_t>(c.xml.size()));
    const std::unique_ptr<XadesSignatureNode> tree = document.CreateSignatureTree();
    ASSERT_FALSE(tree->build_failed());
    XadesSignatureNode* node = tree->next();  // Signature-1
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->VerifyRefsTimeStamp(), c.status);
  }
}

// XAdES-X and archive time stamps count only when their authority passes the
// same path check as a signature time stamp's: one from an authority outside
// the user's stores fails with the path check's status, and a failure of any
// other check still outweighs it.
TEST_F(TimeStampChecksPeer, EveryTimeStampsAuthorityMustPassThePathCheck) {
  const std::string withRefs = SignedWithRefs("<P:CompleteRevocationRefs/>");
  const auto signatureOf = [](const XmlDocPtr& d) { return test::ElementWithId(d.get(), "Signature-1"); };
  const auto stamped = [](const std::string& xml, const char* element, const Bytes& token) {
    return InsertUnsignedProperty(xml, std::string("<P:") + element + "><P:EncapsulatedTimeStamp>" +
                                           base64Encode(token) + "</P:EncapsulatedTimeStamp></P:" + element + ">");
  };
  // The XAdES-X form with a token of the given authority, and an archive
  // time stamp over the X form made with the trusted one.
  const auto xForm = [&](const std::filesystem::path& config) {
    XmlDocPtr d = xadesParseMemory(withRefs);
    const auto input = refsTimeStampInput(signatureOf(d), kSigAndRefsTimeStamp);
    EXPECT_TRUE(input);
    return stamped(withRefs, "SigAndRefsTimeStamp", Token(input.value_or(""), "sha1", config));
  };
  const auto aForm = [&](const std::string& x, const std::filesystem::path& config) {
    XmlDocPtr d = xadesParseMemory(x);
    size_t length = 0;
    auto input = archiveTimeStampInput(signatureOf(d), 0, &length);
    EXPECT_TRUE(input);
    if (input && length != 0) input->resize(length);
    return stamped(x, "ArchiveTimeStamp", Token(input.value_or(""), "sha1", config));
  };
  vel::test::TestTsa untrusted;
  std::filesystem::create_directories(dir_ / "untrusted");
  const auto untrustedConfig = untrusted.WriteFiles(dir_ / "untrusted");
  const std::string trustedX = xForm(config_);
  const struct {
    const char* what;
    std::string xml;
    uint32_t refs, archive;  // statuses of the two checks
  } cases[] = {
      {"X and A by the trusted authority", aForm(trustedX, config_), 0, 0},
      {"X by an authority outside the stores", xForm(untrustedConfig), crypto::CERT_E_CHAINING, 0},
      {"A by an authority outside the stores", aForm(trustedX, untrustedConfig), 0, crypto::CERT_E_CHAINING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDocPtr parsedCase = xadesParseMemory(c.xml);
    ASSERT_TRUE(parsedCase);
    uint32_t status = 0;
    EXPECT_EQ(verifyRefsTimeStampOf(signatureOf(parsedCase), 1, &status), c.refs ? kTsAuthorityNotTrusted : 0);
    EXPECT_EQ(status, c.refs);
    status = 0;
    const int archives = c.xml.find("ArchiveTimeStamp") != std::string::npos ? 1 : 0;
    EXPECT_EQ(verifyArchiveTimeStampOf(signatureOf(parsedCase), archives, -1, &status),
              c.archive ? kTsAuthorityNotTrusted : 0);
    EXPECT_EQ(status, c.archive);

    XmlSignedDocument held(reinterpret_cast<const uint8_t*>(c.xml.data()), static_cast<uint32_t>(c.xml.size()));
    const std::unique_ptr<XadesSignatureNode> tree = held.CreateSignatureTree();
    ASSERT_FALSE(tree->build_failed());
    XadesSignatureNode* node = tree->next();  // Signature-1
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->VerifyRefsTimeStamp(), c.refs);
    EXPECT_EQ(node->VerifyArchiveTimeStamp(), c.archive);
    EXPECT_EQ(node->VerifySignatureTimeStamp(), 0u);
    // The complete references do not name the signer's path: that failure,
    // not the authority's status, is the signature's.
    EXPECT_EQ(node->VerifyEx(true), kVerifyFailed);
  }
  // A signature time stamp naming a method the engine does not have cannot
  // be checked: unsupported, although a form checked before it failed.
  std::string unknownMethod = trustedX;
  unknownMethod.insert(unknownMethod.find("SignatureTimeStamp>") + 19,
                       "<ds:CanonicalizationMethod xmlns:ds=\"" + std::string(kXmlDsigNs) +
                           "\" Algorithm=\"http://www.w3.org/2006/12/xml-c14n11\"/>");
  XmlSignedDocument held(reinterpret_cast<const uint8_t*>(unknownMethod.data()),
                         static_cast<uint32_t>(unknownMethod.size()));
  const std::unique_ptr<XadesSignatureNode> tree = held.CreateSignatureTree();
  ASSERT_FALSE(tree->build_failed());
  XadesSignatureNode* node = tree->next();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->VerifySignatureTimeStamp(), kVerifyUnsupportedAlgorithm);
  EXPECT_EQ(node->VerifyCompleteRefs(), kVerifyFailed);
  EXPECT_EQ(node->VerifyEx(true), kVerifyUnsupportedAlgorithm);
}

}  // namespace
}  // namespace vel::xades
