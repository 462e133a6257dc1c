// The signer tree over crafted messages: the shape (siblings, counter-signers
// before time stamps, nesting cap, long chains), the certificate lookup, and
// what each node's Verify reports when one check fails.
#include "cryptolib/cms_signer_tree.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>

#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/tests/cms_tree_fixture.h"
#include "cryptolib/tests/signed_data_edits.h"
#include "cryptolib/tests/tsa_fixture.h"

namespace vel::crypto {
namespace {

using test::ByteVec;
using test::TwoCalls;

// Runs body on a fresh writer and returns the finished encoding, so each helper below only
// describes its elements.
ByteVec Element(const std::function<void(der::Writer&)>& body) {
  der::Writer w;
  body(w);
  return *w.Finish();
}

// Encodes an attribute as a SEQUENCE of the type OID and a SET holding each value's ready-made
// encoding in the given order. An empty values vector gives an empty SET, which the
// unreadable-attribute test relies on.
ByteVec Attr(const std::string& oid, const std::vector<ByteVec>& values) {
  return Element([&](der::Writer& w) {
    w.Begin(der::kSequence);
    w.AddOid(oid);
    w.Begin(der::kSet);
    for (const ByteVec& v : values) w.AddEncoded(v);
    w.End();
    w.End();
  });
}
ByteVec OidValue(const std::string& oid) {
  return Element([&](der::Writer& w) { w.AddOid(oid); });
}
ByteVec OctetsValue(std::span<const uint8_t> b) {
  return Element([&](der::Writer& w) { w.AddOctetString(b); });
}
// EVP_Digest reports the real length in n, and resize trims the EVP_MAX_MD_SIZE buffer to it: 20
// bytes for SHA-1, 32 for SHA-256.
ByteVec Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  ByteVec out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

using test::Crafted;
using test::CraftSignerInfo;

// Parses message, asks Rebuild to add signer_info and, when non-empty, extra_certificate, and
// returns the rebuilt encoding. EXPECT_EQ is used because gtest's ASSERT macros need a void
// function.
ByteVec Splice(const ByteVec& message, const ByteVec& signer_info,
               std::span<const uint8_t> extra_certificate = {}) {
  cms::SignedData sd;
  EXPECT_EQ(cms::ParseSignedData(message, &sd), 0u);
  cms::Splice s;
  s.add_signer = signer_info;
  s.add_certificate = extra_certificate;
  return *cms::Rebuild(sd, s);
}

// Collects n and every node reached through next(). A null start gives an empty vector.
std::vector<CmsSignerNode*> Siblings(CmsSignerNode* n) {
  std::vector<CmsSignerNode*> out;
  for (; n != nullptr; n = n->next()) out.push_back(n);
  return out;
}

// The first four cases show that fractions are dropped and " UTC" is added only with Z or an
// offset. Offsets are subtracted: +0200 turns 12:34:56 into 10:34:56, +0100 carries 00:34:56 back
// to the previous day, and -0100 carries 23:30:00 on 31 December into the next year. Second 60 is
// kept as is. The 9999 case would carry into year 10000 and is refused.
TEST(TimeStampTimeText, FormatsOnlyWholeValidTimes) {
  struct Case {
    const char* gen_time;
    const char* text;  // null: no text
  };
  const Case cases[] = {
      {"20090409123456Z", "2009-04-09 12:34:56 UTC"},
      {"20090409123456", "2009-04-09 12:34:56"},
      {"20090409123456.25Z", "2009-04-09 12:34:56 UTC"},
      {"20090409123456,5", "2009-04-09 12:34:56"},
      {"20090409123456+0200", "2009-04-09 10:34:56 UTC"},
      {"20090409003456+0100", "2009-04-08 23:34:56 UTC"},
      {"20091231233000-0100", "2010-01-01 00:30:00 UTC"},
      {"20090409123456.125+0100", "2009-04-09 11:34:56 UTC"},
      {"20081231235960+0000", "2008-12-31 23:59:60 UTC"},
      {"20090230123456+0100", nullptr},
      {"99991231233000-0100", nullptr},
      {"19991231235960Z", "1999-12-31 23:59:60 UTC"},
      {"", nullptr},
      {"2009040912345", nullptr},
      {"2009040912345Z", nullptr},
      {"200904091234", nullptr},
      {"20091309123456Z", nullptr},
      {"20090400123456Z", nullptr},
      {"20090409243456Z", nullptr},
      {"20090409123456z", nullptr},
      {"20090409123456ZZ", nullptr},
      {"20090409123456.Z", nullptr},
      {"20090409123456+02", nullptr},
      {"2009-04-09 12:34", nullptr},
  };
  for (const Case& c : cases) {
    // The sentinel checks that a refused input leaves the output string as it was.
    std::string text = "untouched";
    const bool ok = TimeStampTimeText(c.gen_time, &text);
    if (c.text == nullptr) {
      EXPECT_FALSE(ok) << c.gen_time;
      EXPECT_EQ(text, "untouched") << c.gen_time;
    } else {
      EXPECT_TRUE(ok) << c.gen_time;
      EXPECT_EQ(text, c.text) << c.gen_time;
    }
  }
}

class SignerTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::TestPki>();
    tsa_ = std::make_unique<test::TestTsa>();
    // 3000 bytes of i*13+1 truncated to uint8_t (1, 14, 27, ... and 261 becomes 5), shared by
    // every test as the signed content.
    for (int i = 0; i < 3000; ++i) content_.push_back(static_cast<uint8_t>(i * 13 + 1));
  }
  static void TearDownTestSuite() {
    tsa_.reset();
    pki_.reset();
  }
  void SetUp() override { pin_.Install(); }

  // Signs content_ with id's certificate, attached or detached, through TwoCalls, and expects
  // status 0.
  static ByteVec Sign(const test::TestIdentity& id, bool detached) {
    ByteVec out;
    EXPECT_EQ(TwoCalls(
                  [&](uint8_t* o, uint32_t* s) {
                    const uint32_t n = static_cast<uint32_t>(content_.size());
                    return detached ? SignMessageDetached(content_.data(), n, id.cert.get(), o, s)
                                    : SignMessageAttached(content_.data(), n, id.cert.get(), o, s);
                  },
                  &out),
              0u);
    return out;
  }
  // A detached message is paired with content_ as the external content. An attached one gets null
  // and 0, so BuildTree must find the content inside the message.
  static std::unique_ptr<CmsSignerNode> Tree(const ByteVec& m, bool detached,
                                             LibraryErrorCode* status = nullptr) {
    return CmsSignerNode::BuildTree(m.data(), static_cast<uint32_t>(m.size()),
                                    detached ? content_.data() : nullptr,
                                    detached ? static_cast<uint32_t>(content_.size()) : 0, status);
  }
  // The attributes of our layout for the content.
  static std::vector<ByteVec> GoodAttributes(const EVP_MD* md = EVP_sha1()) {
    return {Attr(cms::kOidContentType, {OidValue(cms::kOidData)}),
            Attr(cms::kOidMessageDigest, {OctetsValue(Digest(md, content_))})};
  }

  static std::unique_ptr<test::TestPki> pki_;
  static std::unique_ptr<test::TestTsa> tsa_;
  static ByteVec content_;
  test::ScriptedPin pin_;
};
// Static data members declared in the class need these out-of-class definitions.
std::unique_ptr<test::TestPki> SignerTreeTest::pki_;
std::unique_ptr<test::TestTsa> SignerTreeTest::tsa_;
ByteVec SignerTreeTest::content_;

TEST_F(SignerTreeTest, AttachedSignerDigestsTheEncapsulatedContentEveryTime) {
  const ByteVec m = Sign(pki_->signer, false);
  std::unique_ptr<CmsSignerNode> root = Tree(m, false);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind(), CmsSignerNode::kSigner);
  EXPECT_EQ(root->next(), nullptr);
  EXPECT_EQ(root->first_child(), nullptr);
  // A plain signer has no time, so the text is empty.
  EXPECT_EQ(root->GetTimeText(), "");
  ASSERT_NE(root->GetCertificateContext(), nullptr);
  EXPECT_TRUE(std::ranges::equal(root->GetCertificateContext()->der(), pki_->signer.cert->der()));
  std::unique_ptr<Certificate> object = root->GetCertificate();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->IsSame(Certificate(pki_->signer.cert)), 1);
  // Verify is called twice and must give the same answer both times, here and after the content is
  // changed.
  EXPECT_EQ(root->Verify(), 0u);
  EXPECT_EQ(root->Verify(), 0u);
  EXPECT_EQ(root->ShowInfoWindow(nullptr), 120u);

  // One changed content byte inside the message.
  ByteVec changed = m;
  // Locates 16 content bytes from offset 100 inside the encoded message. Flipping one bit there
  // changes the encapsulated content without touching the signature.
  const size_t at = test::Find(changed, std::span(content_).subspan(100, 16));
  ASSERT_NE(at, std::string::npos);
  changed[at] ^= 0x40;
  root = Tree(changed, false);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Verify(), kCryptEHashValue);
  EXPECT_EQ(root->Verify(), kCryptEHashValue);

  // The same signature as a detached one over other content.
  root = CmsSignerNode::BuildTree(m.data(), static_cast<uint32_t>(m.size()), m.data(), 10);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Verify(), kCryptEHashValue);
  // A detached signature read as attached has nothing to check against.
  const ByteVec d = Sign(pki_->signer, true);
  root = Tree(d, false);
  ASSERT_NE(root, nullptr);
  // With no external content and none in the message, Verify reports 13 instead of a hash
  // mismatch. Supplying content_ makes the same message verify.
  EXPECT_EQ(root->Verify(), 13u);
  root = Tree(d, true);
  EXPECT_EQ(root->Verify(), 0u);
}

// Each case splices a co-signer's crafted SignerInfo and certificate into a message that already
// has a valid signer. The first node must keep verifying while the second reports the case's
// expected code.
TEST_F(SignerTreeTest, EachSignerCheckMustHoldOnTheSignedAttributes) {
  const ByteVec base = Sign(pki_->signer, false);
  const ByteVec md1 = Attr(cms::kOidMessageDigest, {OctetsValue(Digest(EVP_sha1(), content_))});
  const ByteVec ct = Attr(cms::kOidContentType, {OidValue(cms::kOidData)});
  struct Case {
    const char* what;
    Crafted crafted;
    LibraryErrorCode expected;
  };
  Crafted good;
  good.attributes = GoodAttributes();
  Crafted sha256 = good;
  sha256.md = EVP_sha256();
  // The SHA-256 digest OID, with the matching md and messageDigest, so name, hash and attribute
  // agree.
  sha256.digest_oid = "2.16.840.1.101.3.4.2.1";
  sha256.attributes = GoodAttributes(EVP_sha256());
  Crafted sha256_named_sha1_digest = sha256;
  // The algorithm is named SHA-256 but the messageDigest holds a SHA-1 value, so the lengths and
  // values differ and the hash check fails.
  sha256_named_sha1_digest.attributes = GoodAttributes();
  Crafted no_digest = good;
  no_digest.attributes = {ct};
  Crafted two_digests = good;
  two_digests.attributes = {ct, md1, Attr(cms::kOidMessageDigest, {OctetsValue(ByteVec(20, 0))})};
  Crafted digest_two_values = good;
  digest_two_values.attributes = {
      ct, Attr(cms::kOidMessageDigest, {OctetsValue(Digest(EVP_sha1(), content_)),
                                        OctetsValue(Digest(EVP_sha1(), content_))})};
  Crafted no_type = good;
  no_type.attributes = {md1};
  Crafted wrong_type = good;
  wrong_type.attributes = {Attr(cms::kOidContentType, {OidValue(cms::kOidSignedData)}), md1};
  Crafted digest_not_octets = good;
  digest_not_octets.attributes = {ct, Attr(cms::kOidMessageDigest, {OidValue("1.2.3")})};
  Crafted no_attributes = good;
  // Without signed attributes the signature is made over the content itself. That case is expected
  // to verify, and the spoilt variant must fail on the signature instead.
  no_attributes.with_attributes = false;
  Crafted no_attributes_spoilt = no_attributes;
  no_attributes_spoilt.spoil_signature = true;
  Crafted spoilt = good;
  spoilt.spoil_signature = true;
  Crafted md5 = good;
  // The MD5 OID named as the digest algorithm is refused with kNteBadAlgId rather than being
  // checked.
  md5.digest_oid = "1.2.840.113549.2.5";
  const Case cases[] = {
      {"our layout", good, 0},
      {"SHA-256 throughout", sha256, 0},
      {"SHA-256 named, SHA-1 digest", sha256_named_sha1_digest, kCryptEHashValue},
      {"no messageDigest", no_digest, kCryptEHashValue},
      {"two messageDigest attributes", two_digests, kCryptEHashValue},
      {"messageDigest with two values", digest_two_values, kCryptEHashValue},
      {"no contentType", no_type, kCryptEHashValue},
      {"contentType of another type", wrong_type, kCryptEHashValue},
      {"messageDigest not an OCTET STRING", digest_not_octets, kCryptEHashValue},
      {"no signed attributes, signature over the content", no_attributes, 0},
      {"no signed attributes, signature changed", no_attributes_spoilt, kNteBadSignature},
      {"signature changed", spoilt, kNteBadSignature},
      {"MD5 named", md5, kNteBadAlgId},
  };
  for (const Case& c : cases) {
    // The message lists the co-signer's digest algorithm, as a message must.
    const ByteVec m = test::ListingDigestAlgorithm(
        Splice(base, CraftSignerInfo(pki_->cosigner, c.crafted, content_), pki_->cosigner.cert->der()),
        c.crafted.digest_oid.c_str());
    std::unique_ptr<CmsSignerNode> root = Tree(m, false);
    ASSERT_NE(root, nullptr) << c.what;
    ASSERT_EQ(Siblings(root.get()).size(), 2u) << c.what;
    EXPECT_EQ(root->Verify(), 0u) << c.what;
    EXPECT_EQ(root->next()->Verify(), c.expected) << c.what;
    // The flat check agrees on correct / not correct.
    const LibraryErrorCode flat = VerifyAttached(m.data(), static_cast<uint32_t>(m.size()), 1);
    EXPECT_EQ(flat == 0, c.expected == 0) << c.what << ": flat " << std::hex << flat;
  }
}

// Certificate lookup must match issuer and serial together. The twin shares the qualified signer's
// serial, and the qualified certificate is listed first, so a serial-only match would hand the
// twin the wrong certificate and its Verify would fail.
TEST_F(SignerTreeTest, CertificateIsNamedByIssuerAndSerialTogether) {
  // Another CA issues a certificate with the qualified signer's serial number;
  // the message holds the qualified signer's certificate first.
  const test::TestIdentity other_ca = test::MakeIdentity("Inne CA", nullptr, {0x02}, true, false);
  const test::TestIdentity twin = test::MakeIdentity("Blizniak", &other_ca, {0x42}, false, false);
  // Guards the premise: if the serials ever differ, the test would no longer probe the issuer
  // comparison.
  ASSERT_TRUE(std::ranges::equal(twin.cert->serial(), pki_->qualified.cert->serial()));
  const ByteVec base = Sign(pki_->qualified, false);
  Crafted good;
  good.attributes = GoodAttributes();
  const ByteVec m = Splice(base, CraftSignerInfo(twin, good, content_), twin.cert->der());
  std::unique_ptr<CmsSignerNode> root = Tree(m, false);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->next(), nullptr);
  ASSERT_NE(root->GetCertificateContext(), nullptr);
  ASSERT_NE(root->next()->GetCertificateContext(), nullptr);
  EXPECT_TRUE(std::ranges::equal(root->GetCertificateContext()->der(), pki_->qualified.cert->der()));
  EXPECT_TRUE(std::ranges::equal(root->next()->GetCertificateContext()->der(), twin.cert->der()));
  EXPECT_EQ(root->Verify(), 0u);
  EXPECT_EQ(root->next()->Verify(), 0u);

  // A signer named by subject key identifier gets no certificate here.
  Crafted by_key = good;
  by_key.by_key_id = true;
  const ByteVec k = Splice(base, CraftSignerInfo(pki_->cosigner, by_key, content_),
                           pki_->cosigner.cert->der());
  root = Tree(k, false);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->next(), nullptr);
  EXPECT_EQ(root->next()->GetCertificateContext(), nullptr);
  EXPECT_EQ(root->next()->GetCertificate(), nullptr);
  // With no certificate found, Verify and ShowInfoWindow both report 13. The parsed SignerInfo is
  // still kept on the node, as the last check shows.
  EXPECT_EQ(root->next()->Verify(), 13u);
  EXPECT_EQ(root->next()->ShowInfoWindow(nullptr), 13u);
  EXPECT_FALSE(root->next()->signer_info().empty());
}

TEST_F(SignerTreeTest, CounterSignersComeFirstAndNestAndCoverTheSignatureValue) {
  ByteVec m = Sign(pki_->signer, true);
  const ByteVec sig0 = test::SignatureValue(m, 0);
  // A time stamp first in attribute order, then a counter-signature with two
  // values, the first counter-signed in turn.
  const ByteVec token = test::TokenOfResponse(test::OpenSslReply(*tsa_, test::TimeStampRequest(sig0)));
  ByteVec attr;
  ASSERT_EQ(MakeSignatureTimeStampAttribute(token, &attr), 0u);
  // The time-stamp attribute is added before the counter-signature attribute. The tree must still
  // list both counter-signers ahead of the time-stamp signer.
  m = test::AddUnsigned(m, 0, attr);
  m = test::AddUnsigned(
      m, 0,
      test::CounterSignatureAttribute({test::CounterSignerInfo(pki_->signer, sig0, &pki_->signer),
                                       test::CounterSignerInfo(pki_->signer, sig0)}));
  std::unique_ptr<CmsSignerNode> root = Tree(m, true);
  ASSERT_NE(root, nullptr);
  const std::vector<CmsSignerNode*> children = Siblings(root->first_child());
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0]->kind(), CmsSignerNode::kCounterSigner);
  EXPECT_EQ(children[1]->kind(), CmsSignerNode::kCounterSigner);
  EXPECT_EQ(children[2]->kind(), CmsSignerNode::kTimeStampSigner);
  ASSERT_NE(children[0]->first_child(), nullptr);
  EXPECT_EQ(children[0]->first_child()->kind(), CmsSignerNode::kCounterSigner);
  EXPECT_EQ(children[0]->first_child()->next(), nullptr);
  EXPECT_EQ(children[1]->first_child(), nullptr);
  for (CmsSignerNode* n : {root.get(), children[0], children[0]->first_child(), children[1],
                           children[2]})
    EXPECT_EQ(n->Verify(), 0u) << n->kind();
  EXPECT_EQ(children[0]->GetTimeText(), "");
  EXPECT_NE(children[2]->GetTimeText(), "");

  // Spoil the first counter-signer's signature: it fails, the one it
  // counter-signs no longer matches, the rest still verify.
  cms::SignedData sd;
  ASSERT_EQ(cms::ParseSignedData(m, &sd), 0u);
  // The counter-signature attribute is the last unsigned attribute of signer 0 because it was
  // appended last. Its first value is the first counter-signer.
  const cms::Attribute& cs = sd.signers[0].unsigned_attrs.back();
  const ByteVec counter(cs.values[0].begin(), cs.values[0].end());
  ByteVec spoilt = m;
  // Walks the counter-signer's top-level elements and keeps the last OCTET STRING. In a SignerInfo
  // that is the signature value, so the other elements need not be decoded.
  const ByteVec own_sig = [&] {
    der::Reader r(counter), si;
    EXPECT_TRUE(r.Enter(der::kSequence, &si));
    std::span<const uint8_t> last;
    while (!si.empty()) {
      der::Element e;
      EXPECT_TRUE(si.ReadElement(&e));
      if (e.tag == der::kOctetString) last = e.content;
    }
    return ByteVec(last.begin(), last.end());
  }();
  const size_t at = test::Find(spoilt, own_sig);
  ASSERT_NE(at, std::string::npos);
  // Flipping a bit inside the signature breaks this counter-signer's signature. The nested
  // counter-signer, which digested the old value, now sees a different hash.
  spoilt[at + 7] ^= 0x01;
  root = Tree(spoilt, true);
  ASSERT_NE(root, nullptr);
  CmsSignerNode* first = root->first_child();
  EXPECT_EQ(root->Verify(), 0u);
  EXPECT_EQ(first->Verify(), kNteBadSignature);
  EXPECT_EQ(first->first_child()->Verify(), kCryptEHashValue);
  EXPECT_EQ(first->next()->Verify(), 0u);
  EXPECT_EQ(first->next()->next()->Verify(), 0u);
}

// A counter-signature without signed attributes signs the counter-signed
// signature value's octets themselves (RFC 5652 section 5.4).
TEST_F(SignerTreeTest, CounterSignerWithoutSignedAttributesCoversTheSignatureValue) {
  const ByteVec m = Sign(pki_->signer, true);
  const ByteVec sig0 = test::SignatureValue(m, 0);
  // Differs from sig0 only by the leading tag and length bytes. That difference is enough to make
  // the signature check fail.
  const ByteVec tlv = OctetsValue(sig0);  // the OCTET STRING, tag and length too
  Crafted bare;
  bare.with_attributes = false;
  Crafted bare_sha256 = bare;
  bare_sha256.md = EVP_sha256();
  bare_sha256.digest_oid = "2.16.840.1.101.3.4.2.1";
  Crafted bare_spoilt = bare;
  bare_spoilt.spoil_signature = true;
  struct Case {
    const char* what;
    Crafted crafted;
    ByteVec signed_bytes;
    LibraryErrorCode expected;
  };
  const Case cases[] = {
      {"over the value's octets", bare, sig0, 0},
      {"SHA-256 over the value's octets", bare_sha256, sig0, 0},
      {"signature changed", bare_spoilt, sig0, kNteBadSignature},
      {"over the whole OCTET STRING", bare, tlv, kNteBadSignature},
      {"over the content", bare, content_, kNteBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ByteVec counter = CraftSignerInfo(pki_->cosigner, c.crafted, c.signed_bytes);
    const ByteVec signed_m = test::AddUnsigned(m, 0, test::CounterSignatureAttribute({counter}));
    // The counter-signer's certificate comes with the message.
    cms::SignedData sd;
    ASSERT_EQ(cms::ParseSignedData(signed_m, &sd), 0u);
    // Only add_certificate is set, so Rebuild adds the co-signer's certificate and no signer.
    cms::Splice add_cert;
    add_cert.add_certificate = pki_->cosigner.cert->der();
    const ByteVec full = *cms::Rebuild(sd, add_cert);
    std::unique_ptr<CmsSignerNode> root = Tree(full, true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Verify(), 0u);
    ASSERT_NE(root->first_child(), nullptr);
    EXPECT_EQ(root->first_child()->kind(), CmsSignerNode::kCounterSigner);
    EXPECT_EQ(root->first_child()->Verify(), c.expected);
  }
}

TEST_F(SignerTreeTest, UnreadableCounterSignaturesAndTimeStampsStayVisibleAsUncheckable) {
  ByteVec m = Sign(pki_->signer, true);
  const ByteVec junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  // Placeholder values that make no SignerInfo or token: one counter-signature value, one
  // time-stamp value, and a time-stamp attribute with an empty SET. Each still yields a child
  // node.
  m = test::AddUnsigned(m, 0, Attr("1.2.840.113549.1.9.6", {junk}));
  m = test::AddUnsigned(m, 0, Attr(kOidSignatureTimeStampToken, {junk}));
  m = test::AddUnsigned(m, 0, Attr(kOidSignatureTimeStampToken, {}));
  std::unique_ptr<CmsSignerNode> root = Tree(m, true);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Verify(), 0u);
  const std::vector<CmsSignerNode*> children = Siblings(root->first_child());
  ASSERT_EQ(children.size(), 3u);
  // Expected kinds in child order. The counter-signature child comes first even though every
  // attribute was appended in the order above.
  const uint32_t kinds[] = {2, 3, 3};
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i]->kind(), kinds[i]);
    EXPECT_TRUE(children[i]->signer_info().empty());
    EXPECT_EQ(children[i]->Verify(), 13u);
    EXPECT_EQ(children[i]->ShowInfoWindow(nullptr), 13u);
    EXPECT_EQ(children[i]->GetTimeText(), "");
  }
}

// A SignerInfo of the right shape that signs nothing, holding `inner` as its
// counter-signature when given.
ByteVec JunkSignerInfo(const ByteVec& inner) {
  return Element([&](der::Writer& w) {
    w.Begin(der::kSequence);
    w.AddInteger(1);
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.End();
    w.AddInteger(5);
    w.End();
    w.Begin(der::kSequence);
    w.AddOid(kOidSha1);
    w.End();
    w.Begin(der::kSequence);
    w.AddOid(cms::kOidRsaEncryption);
    w.End();
    w.AddOctetString(ByteVec(4, 0xAB));
    if (!inner.empty()) {
      w.Begin(der::ContextConstructed(1));
      w.AddEncoded(Attr("1.2.840.113549.1.9.6", {inner}));
      w.End();
    }
    w.End();
  });
}

// Wraps the signer infos in a ContentInfo of SignedData with version 1, no digest algorithms, data
// content type without content, and no certificates. That is why signers built from it report 13
// on Verify.
ByteVec SignedDataWith(const std::vector<ByteVec>& signer_infos) {
  return Element([&](der::Writer& w) {
    w.Begin(der::kSequence);
    w.AddOid(cms::kOidSignedData);
    w.Begin(der::ContextConstructed(0));
    w.Begin(der::kSequence);
    w.AddInteger(1);
    w.Begin(der::kSet);
    w.End();
    w.Begin(der::kSequence);
    w.AddOid(cms::kOidData);
    w.End();
    w.Begin(der::kSet);
    for (const ByteVec& si : signer_infos) w.AddEncoded(si);
    w.End();
    w.End();
    w.End();
    w.End();
  });
}

TEST_F(SignerTreeTest, DeepNestingIsCappedAndLongChainsAreReleased) {
  // Counter-signatures 40 deep: each level's bytes are read again from the
  // start, so only the cap bounds the recursion.
  ByteVec si;
  // The first pass gets an empty si and makes the innermost leaf. Each later pass wraps the
  // previous one, so 40 passes give 39 nested counter-signatures below the outer signer.
  for (int i = 0; i < 40; ++i) si = JunkSignerInfo(si);
  const ByteVec deep = SignedDataWith({si});
  std::unique_ptr<CmsSignerNode> root = Tree(deep, true);
  ASSERT_NE(root, nullptr);
  int levels = 0;
  CmsSignerNode* last = nullptr;
  for (CmsSignerNode* n = root->first_child(); n != nullptr; n = n->first_child()) {
    EXPECT_EQ(n->kind(), CmsSignerNode::kCounterSigner);
    ++levels;
    last = n;
  }
  // The nodes go one level past the cap. That last node is made but its SignerInfo is not parsed,
  // so signer_info is empty and Verify reports 13.
  EXPECT_EQ(levels, kMaxCounterSignatureDepth + 1);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->signer_info().empty());
  EXPECT_EQ(last->Verify(), 13u);

  // 60,000 signers in one message are refused whole, before any node is made.
  const ByteVec one = JunkSignerInfo({});
  LibraryErrorCode status = 0;
  // Refused with LIB_E_CMS_TOO_MANY_SIGNERS and a null tree. status starts at 0 so the check shows
  // BuildTree wrote it.
  EXPECT_EQ(Tree(SignedDataWith(std::vector<ByteVec>(60000, one)), true, &status), nullptr);
  EXPECT_EQ(status, LIB_E_CMS_TOO_MANY_SIGNERS);
  // The most signers a message may have make a sibling chain as long.
  const ByteVec wide = SignedDataWith(std::vector<ByteVec>(cms::kMaxSigners, one));
  root = Tree(wide, true);
  ASSERT_NE(root, nullptr);
  size_t count = 0;
  for (CmsSignerNode* n = root.get(); n != nullptr; n = n->next()) ++count;
  EXPECT_EQ(count, cms::kMaxSigners);
  EXPECT_EQ(root->Verify(), 13u) << "no certificate";
  // Released on a thread with a stack far smaller than a recursive release
  // of the chain would need.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 32 * 1024 = 32768 bytes of stack for the releasing thread.
  pthread_attr_setstacksize(&attr, 32 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  static_cast<std::unique_ptr<CmsSignerNode>*>(p)->reset();
                  return nullptr;
                },
                &root),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Confirms the reset ran on the other thread and the tree was released.
  EXPECT_EQ(root, nullptr);
}

TEST_F(SignerTreeTest, MessagesThatDoNotDecodeGiveNoTree) {
  const ByteVec m = Sign(pki_->signer, true);
  LibraryErrorCode status = 0;
  EXPECT_EQ(CmsSignerNode::BuildTree(nullptr, 0, nullptr, 0, &status), nullptr);
  // Null input with zero length gives no tree and status 87.
  EXPECT_EQ(status, 87u);
  // Truncations from the empty message up to one byte short of the full message must all be
  // refused with a non-zero status. The cut is cast to long for iterator arithmetic.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{20}, m.size() / 2, m.size() - 1}) {
    status = 0;
    const ByteVec part(m.begin(), m.begin() + static_cast<long>(cut));
    EXPECT_EQ(Tree(part, true, &status), nullptr) << cut;
    EXPECT_NE(status, 0u) << cut;
  }
  // A ContentInfo naming enveloped data with an empty body decodes but is refused with
  // kCryptEInvalidMsgType.
  const ByteVec enveloped = Element([](der::Writer& w) {
    w.Begin(der::kSequence);
    w.AddOid(cms::kOidEnvelopedData);
    w.Begin(der::ContextConstructed(0));
    w.Begin(der::kSequence);
    w.End();
    w.End();
    w.End();
  });
  EXPECT_EQ(Tree(enveloped, true, &status), nullptr);
  EXPECT_EQ(status, kCryptEInvalidMsgType);

  // A SignedData without signers is one signer node that cannot be checked.
  std::unique_ptr<CmsSignerNode> root = Tree(SignedDataWith({}), true);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind(), CmsSignerNode::kSigner);
  EXPECT_TRUE(root->signer_info().empty());
  EXPECT_EQ(root->Verify(), 13u);
  EXPECT_EQ(root->ShowInfoWindow(nullptr), 13u);
}

TEST_F(SignerTreeTest, TimeStampSignerOverATokenOrAResponse) {
  const ByteVec stamped = {1, 2, 3, 4, 5, 6, 7};
  const ByteVec response = test::OpenSslReply(*tsa_, test::TimeStampRequest(stamped));
  const ByteVec token = test::TokenOfResponse(response);
  const std::string gen_time = test::OpenSslGenTime(token);
  ASSERT_GE(gen_time.size(), 15u);
  std::string expected;
  ASSERT_TRUE(TimeStampTimeText(gen_time, &expected));
  // 23 characters is "YYYY-MM-DD HH:MM:SS" (19) plus " UTC" (4). It holds only when the token's
  // time carries a zone, which the later equality with GetTimeText then depends on.
  ASSERT_EQ(expected.size(), 23u);

  // The same checks run on the bare token and on the full response carrying it.
  // ConstructTimeStampSigner must accept both.
  for (const ByteVec* bytes : {&token, &response}) {
    // Starting at 1 shows that status is set to 0 on success rather than left alone.
    LibraryErrorCode status = 1;
    std::unique_ptr<CmsSignerNode> node =
        CmsSignerNode::ConstructTimeStampSigner(*bytes, stamped, &status);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(node->kind(), CmsSignerNode::kTimeStampSigner);
    EXPECT_EQ(node->GetTimeText(), expected);
    ASSERT_NE(node->GetCertificateContext(), nullptr);
    EXPECT_TRUE(std::ranges::equal(node->GetCertificateContext()->der(), tsa_->tsa.cert->der()));
    EXPECT_EQ(node->Verify(), 0u);
    // Other stamped bytes: the imprint does not match.
    const ByteVec other = {1, 2, 3};
    // Three stamped bytes instead of seven no longer match the token's imprint.
    EXPECT_EQ(CmsSignerNode::ConstructTimeStampSigner(*bytes, other)->Verify(), kCryptEHashValue);
    // Without stamped bytes the caller compares the imprint.
    EXPECT_EQ(CmsSignerNode::ConstructTimeStampSigner(*bytes)->Verify(), 0u);
  }
  LibraryErrorCode status = 0;
  // Two bytes that are neither a token nor a response give no node and a non-zero status.
  EXPECT_EQ(CmsSignerNode::ConstructTimeStampSigner(ByteVec{0x30, 0x00}, {}, &status), nullptr);
  EXPECT_NE(status, 0u);
}

}  // namespace
}  // namespace vel::crypto
