// The signer tree of a detached message with three signers, a counter-signer
// and time stamps from `openssl ts -reply`, checked against openssl's own
// reading: every node verifies where openssl verifies, each time text is the
// token's genTime as `openssl ts -reply -text` prints it, and a changed byte
// gives each node the status that belongs to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "cryptolib/cms_classes.h"
#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/cms_signer_tree.h"
#include "cryptolib/tests/cms_tree_fixture.h"
#include "cryptolib/tests/signer_ui_fixture.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "cryptolib/timestamp_token.h"

namespace vel::crypto {
namespace {

using test::ByteVec;
using test::RunCommand;
using test::ShellQuote;
using test::TwoCalls;
using test::signerui::Attr;
using test::signerui::Element;
using test::signerui::OctetsValue;
using test::signerui::Primitive;

std::string Q(const std::filesystem::path& p) { return ShellQuote(p.string()); }

// A SignerInfo of `id` over these signed attributes, put in DER order as
// openssl writes them anew to check the signature.
ByteVec SignerInfoOf(const test::TestIdentity& id, std::vector<ByteVec> signed_attributes,
                     std::vector<ByteVec> unsigned_attributes = {}) {
  std::ranges::sort(signed_attributes);
  test::Crafted c;
  c.attributes = std::move(signed_attributes);
  c.unsigned_attributes = std::move(unsigned_attributes);
  return test::CraftSignerInfo(id, c, {});
}

// "Time stamp: Apr  9 12:34:56 2009 GMT" as "2009-04-09 12:34:56 UTC".
std::string OpenSslTimeText(const std::string& text_output) {
  const std::string key = "Time stamp: ";
  const size_t at = text_output.find(key);
  if (at == std::string::npos) return {};
  std::istringstream in(text_output.substr(at + key.size()));
  std::string month, clock, zone;
  int day = 0, year = 0;
  in >> month >> day >> clock >> year >> zone;
  static const std::map<std::string, int> months = {
      {"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},  {"May", 5},  {"Jun", 6},
      {"Jul", 7}, {"Aug", 8}, {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
  if (!months.contains(month) || clock.size() < 8) return {};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %s%s", year, months.at(month), day,
                clock.substr(0, 8).c_str(), zone == "GMT" ? " UTC" : "");
  return buffer;
}

class SignerTreePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::TestPki>();
    tsa_ = std::make_unique<test::TestTsa>();
    config_ = tsa_->WriteFiles(pki_->dir.path());
    for (int i = 0; i < 6000; ++i) content_.push_back(static_cast<uint8_t>((i * 7) ^ (i >> 5)));
    content_file_ = pki_->dir / "pages.bin";
    test::WriteFileBytes(content_file_, content_);
  }
  static void TearDownTestSuite() {
    tsa_.reset();
    pki_.reset();
  }
  void SetUp() override {
    VEL_REQUIRE_TOOL("openssl");
    pin_.Install();
  }

  // `openssl ts -query` over the bytes, then `openssl ts -reply`: the bare
  // token, or the whole response.
  static ByteVec OpenSslStamp(const ByteVec& data, bool whole_response) {
    const auto dir = pki_->dir.path();
    const std::string n = std::to_string(++files_);
    test::WriteFileBytes(dir / ("data" + n), data);
    test::CommandResult r =
        RunCommand("openssl ts -query -sha1 -cert -no_nonce -data " + Q(dir / ("data" + n)) +
                   " -out " + Q(dir / ("req" + n)));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    r = RunCommand("openssl ts -reply -config " + Q(config_) + " -queryfile " +
                   Q(dir / ("req" + n)) + (whole_response ? "" : " -token_out") + " -out " +
                   Q(dir / ("tsr" + n)));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return test::ReadFileBytes(dir / ("tsr" + n));
  }
  // What `openssl ts -verify` says of a token over the bytes.
  static test::CommandResult OpenSslVerifyToken(const ByteVec& token, const ByteVec& data) {
    const auto dir = pki_->dir.path();
    test::WriteFileBytes(dir / "vt.tok", token);
    test::WriteFileBytes(dir / "vt.dat", data);
    return RunCommand("openssl ts -verify -token_in -in " + Q(dir / "vt.tok") + " -data " +
                      Q(dir / "vt.dat") + " -CAfile " + Q(dir / "ca.pem") + " -untrusted " +
                      Q(dir / "tsa.pem"));
  }
  static std::string OpenSslTokenTime(const ByteVec& token) {
    const auto file = pki_->dir / "tt.tok";
    test::WriteFileBytes(file, token);
    const test::CommandResult r =
        RunCommand("openssl ts -reply -token_in -in " + Q(file) + " -token_out -text");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return OpenSslTimeText(r.output);
  }
  static test::CommandResult OpenSslVerifyMessage(const ByteVec& m, const ByteVec& content) {
    test::WriteFileBytes(pki_->dir / "m.p7s", m);
    test::WriteFileBytes(pki_->dir / "m.bin", content);
    return RunCommand("openssl cms -verify -binary -inform DER -in " + Q(pki_->dir / "m.p7s") +
                      " -content " + Q(pki_->dir / "m.bin") + " -noverify -out /dev/null");
  }

  static std::unique_ptr<test::TestPki> pki_;
  static std::unique_ptr<test::TestTsa> tsa_;
  static std::filesystem::path config_;
  static ByteVec content_;
  static std::filesystem::path content_file_;
  static inline int files_ = 0;
  test::ScriptedPin pin_;
};
std::unique_ptr<test::TestPki> SignerTreePeerTest::pki_;
std::unique_ptr<test::TestTsa> SignerTreePeerTest::tsa_;
std::filesystem::path SignerTreePeerTest::config_;
ByteVec SignerTreePeerTest::content_;
std::filesystem::path SignerTreePeerTest::content_file_;

TEST_F(SignerTreePeerTest, ThreeSignersCounterSignerAndTimeStampsAllVerify) {
  // Three signers: made, co-signed twice.
  std::unique_ptr<DetachedCmsMessage> message = CreateDetachedCmsMessage(
      content_.data(), static_cast<uint32_t>(content_.size()), pki_->signer.cert.get());
  ASSERT_NE(message, nullptr) << GetLastCreateError();
  ASSERT_EQ(message->CoSign(pki_->cosigner.cert.get()), 0u);
  ASSERT_EQ(message->CoSign(pki_->qualified.cert.get()), 0u);
  ByteVec sig[3];
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) {
                return message->GetSignerSignatureValue(i, o, s);
              },
                       &sig[i]),
              0u);

  // Time stamps from openssl over each signature value; signer 1 gets its
  // stamp before its counter-signature, signer 0 a second one stored as a
  // whole response.
  const ByteVec tokens[3] = {OpenSslStamp(sig[0], false), OpenSslStamp(sig[1], false),
                             OpenSslStamp(sig[2], false)};
  const ByteVec response0 = OpenSslStamp(sig[0], true);
  const ByteVec token0b = test::TokenOfResponse(response0);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(message->AddSignerTimeStampToken(i, tokens[i].data(),
                                               static_cast<uint32_t>(tokens[i].size())),
              0u);
    const test::CommandResult r = OpenSslVerifyToken(tokens[i], sig[i]);
    EXPECT_EQ(r.exit_code, 0) << i << ": " << r.output;
  }
  ASSERT_EQ(message->AddSignerTimeStampToken(0, response0.data(),
                                             static_cast<uint32_t>(response0.size())),
            0u);
  // The qualified signer counter-signs signer 1, and its counter-signature
  // gets a time stamp of its own over its signature value (an RSA signature
  // of the same attributes is the same again once the stamp is added).
  const std::vector<ByteVec> counter_attributes = {
      Attr(cms::kOidMessageDigest, {OctetsValue(test::Sha1(sig[1]))})};
  const ByteVec counter_sig = test::SignatureOf(SignerInfoOf(pki_->qualified, counter_attributes));
  const ByteVec counter_token = OpenSslStamp(counter_sig, false);
  EXPECT_EQ(OpenSslVerifyToken(counter_token, counter_sig).exit_code, 0);
  ByteVec counter_stamp;
  ASSERT_EQ(MakeSignatureTimeStampAttribute(counter_token, &counter_stamp), 0u);
  ByteVec bytes(message->Signature().begin(), message->Signature().end());
  bytes = test::AddUnsigned(bytes, 1,
                            test::CounterSignatureAttribute({SignerInfoOf(
                                pki_->qualified, counter_attributes, {counter_stamp})}));
  message = std::make_unique<DetachedCmsMessage>(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                 content_.data(),
                                                 static_cast<uint32_t>(content_.size()));
  {
    const test::CommandResult r = OpenSslVerifyMessage(bytes, content_);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }

  std::unique_ptr<CmsSignerNode> root = message->BuildSignerTree();
  ASSERT_NE(root, nullptr);
  // Shape: three signers; signer 0: two time stamps; signer 1: the
  // counter-signer, then its time stamp; signer 2: one time stamp.
  std::vector<CmsSignerNode*> signers;
  for (CmsSignerNode* n = root.get(); n != nullptr; n = n->next()) signers.push_back(n);
  ASSERT_EQ(signers.size(), 3u);
  const std::vector<std::vector<uint32_t>> kinds = {{3, 3}, {2, 3}, {3}};
  const std::vector<std::vector<const ByteVec*>> stamp_tokens = {
      {&tokens[0], &token0b}, {&tokens[1]}, {&tokens[2]}};
  const test::TestIdentity* identities[] = {&pki_->signer, &pki_->cosigner, &pki_->qualified};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(signers[i]->kind(), CmsSignerNode::kSigner);
    ASSERT_NE(signers[i]->GetCertificateContext(), nullptr);
    EXPECT_TRUE(std::ranges::equal(signers[i]->GetCertificateContext()->der(),
                                   identities[i]->cert->der()));
    EXPECT_EQ(signers[i]->Verify(), 0u) << i;
    EXPECT_EQ(message->VerifySigner(static_cast<uint32_t>(i)), 0u) << i;
    std::vector<CmsSignerNode*> children;
    for (CmsSignerNode* c = signers[i]->first_child(); c != nullptr; c = c->next())
      children.push_back(c);
    ASSERT_EQ(children.size(), kinds[i].size()) << i;
    size_t stamp = 0;
    for (size_t k = 0; k < children.size(); ++k) {
      EXPECT_EQ(children[k]->kind(), kinds[i][k]) << i << "/" << k;
      EXPECT_EQ(children[k]->Verify(), 0u) << i << "/" << k;
      if (children[k]->kind() == CmsSignerNode::kCounterSigner) {
        EXPECT_TRUE(std::ranges::equal(children[k]->GetCertificateContext()->der(),
                                       pki_->qualified.cert->der()));
        EXPECT_EQ(children[k]->GetTimeText(), "");
        // Its time stamp is its child, checked as a signer's is.
        const CmsSignerNode* stamp_node = children[k]->first_child();
        ASSERT_NE(stamp_node, nullptr);
        EXPECT_EQ(stamp_node->next(), nullptr);
        EXPECT_EQ(stamp_node->kind(), CmsSignerNode::kTimeStampSigner);
        EXPECT_EQ(stamp_node->Verify(), 0u);
        EXPECT_EQ(stamp_node->GetTimeText(), OpenSslTokenTime(counter_token));
        continue;
      }
      const ByteVec& token = *stamp_tokens[i][stamp];
      const std::string peer_time = OpenSslTokenTime(token);
      ASSERT_EQ(peer_time.size(), 23u) << peer_time;
      EXPECT_EQ(children[k]->GetTimeText(), peer_time) << i << "/" << k;
      EXPECT_TRUE(std::ranges::equal(children[k]->GetCertificateContext()->der(),
                                     tsa_->tsa.cert->der()));
      EXPECT_EQ(message->VerifySignerTimeStamp(static_cast<uint32_t>(i),
                                               static_cast<uint32_t>(stamp)),
                0u)
          << i << "/" << stamp;
      std::unique_ptr<TimeStampToken> stored = message->GetSignerTimeStampToken(
          static_cast<uint32_t>(i), static_cast<uint32_t>(stamp));
      ASSERT_NE(stored, nullptr);
      ByteVec hashed;
      EXPECT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) { return stored->GetHashedMessage(o, s); },
                         &hashed),
                0u);
      EXPECT_EQ(hashed, test::Sha1(sig[i]));
      ++stamp;
    }
  }

  // Other content: every signer fails on its digest; the counter-signer and
  // the time stamps cover signature values and still verify.
  ByteVec other = content_;
  other[4321] ^= 0x08;
  EXPECT_NE(OpenSslVerifyMessage(bytes, other).exit_code, 0);
  std::unique_ptr<CmsSignerNode> changed = CmsSignerNode::BuildTree(
      bytes.data(), static_cast<uint32_t>(bytes.size()), other.data(),
      static_cast<uint32_t>(other.size()));
  ASSERT_NE(changed, nullptr);
  for (CmsSignerNode* n = changed.get(); n != nullptr; n = n->next()) {
    EXPECT_EQ(n->Verify(), kCryptEHashValue);
    for (CmsSignerNode* c = n->first_child(); c != nullptr; c = c->next())
      EXPECT_EQ(c->Verify(), 0u) << c->kind();
  }

  // Signer 1's signature value changed: it fails, its counter-signer and its
  // time stamp no longer match it; the other signers are untouched.
  ByteVec spoilt = bytes;
  const size_t at = test::Find(spoilt, sig[1]);
  ASSERT_NE(at, std::string::npos);
  spoilt[at + 20] ^= 0x01;
  EXPECT_NE(OpenSslVerifyMessage(spoilt, content_).exit_code, 0);
  changed = CmsSignerNode::BuildTree(spoilt.data(), static_cast<uint32_t>(spoilt.size()),
                                     content_.data(), static_cast<uint32_t>(content_.size()));
  ASSERT_NE(changed, nullptr);
  CmsSignerNode* s1 = changed->next();
  EXPECT_EQ(changed->Verify(), 0u);
  EXPECT_EQ(s1->Verify(), kNteBadSignature);
  EXPECT_EQ(s1->first_child()->Verify(), kCryptEHashValue);
  EXPECT_EQ(s1->first_child()->next()->Verify(), kCryptEHashValue);
  EXPECT_EQ(s1->next()->Verify(), 0u);
  EXPECT_EQ(changed->first_child()->Verify(), 0u);

  // The counter-signer's signature value changed: it fails, and its time
  // stamp, which openssl no longer verifies over it, fails too.
  spoilt = bytes;
  const size_t c = test::Find(spoilt, counter_sig);
  ASSERT_NE(c, std::string::npos);
  spoilt[c + 30] ^= 0x01;
  ByteVec spoilt_sig = counter_sig;
  spoilt_sig[30] ^= 0x01;
  EXPECT_NE(OpenSslVerifyToken(counter_token, spoilt_sig).exit_code, 0);
  changed = CmsSignerNode::BuildTree(spoilt.data(), static_cast<uint32_t>(spoilt.size()),
                                     content_.data(), static_cast<uint32_t>(content_.size()));
  ASSERT_NE(changed, nullptr);
  const CmsSignerNode* counter = changed->next()->first_child();
  ASSERT_EQ(counter->kind(), CmsSignerNode::kCounterSigner);
  EXPECT_EQ(counter->Verify(), kNteBadSignature);
  ASSERT_NE(counter->first_child(), nullptr);
  EXPECT_EQ(counter->first_child()->Verify(), kCryptEHashValue);
  EXPECT_EQ(changed->next()->Verify(), 0u);

  // Signer 2's token with one changed byte in its TSTInfo: openssl refuses
  // it, and so does its node; the time text is still read.
  ByteVec bad_token = tokens[2];
  const std::string gen_time = test::OpenSslGenTime(tokens[2]);
  const size_t t = test::Find(bad_token, ByteVec(gen_time.begin(), gen_time.end()));
  ASSERT_NE(t, std::string::npos);
  bad_token[t + 13] = bad_token[t + 13] == '0' ? '1' : '0';  // the last digit of the seconds
  EXPECT_NE(OpenSslVerifyToken(bad_token, sig[2]).exit_code, 0);
  std::unique_ptr<CmsSignerNode> node =
      CmsSignerNode::ConstructTimeStampSigner(bad_token, std::span<const uint8_t>(sig[2]));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Verify(), kCryptEHashValue);
  EXPECT_EQ(node->GetTimeText().size(), 23u);
  // A token for other data: openssl and the node both refuse it.
  EXPECT_NE(OpenSslVerifyToken(tokens[2], sig[1]).exit_code, 0);
  EXPECT_EQ(CmsSignerNode::ConstructTimeStampSigner(tokens[2], std::span<const uint8_t>(sig[1]))
                ->Verify(),
            kCryptEHashValue);
}

// A counter-signature without signed attributes, its signature made by
// `openssl dgst -sign` over the counter-signed signature value's octets (RFC
// 5652 section 5.4): correct where `openssl dgst -verify` accepts it, not
// correct where a byte of it changed.
TEST_F(SignerTreePeerTest, CounterSignatureWithoutSignedAttributesAgreesWithOpenSsl) {
  std::unique_ptr<DetachedCmsMessage> message = CreateDetachedCmsMessage(
      content_.data(), static_cast<uint32_t>(content_.size()), pki_->signer.cert.get());
  ASSERT_NE(message, nullptr) << GetLastCreateError();
  ASSERT_EQ(message->CoSign(pki_->cosigner.cert.get()), 0u);  // brings its certificate
  ByteVec sig0;
  ASSERT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) { return message->GetSignerSignatureValue(0, o, s); },
                     &sig0),
            0u);
  const auto dir = pki_->dir.path();
  test::WriteFileBytes(dir / "cs.val", sig0);
  test::WriteFileText(dir / "cs.key", test::KeyPem(pki_->cosigner.key.get()));
  test::WriteFileText(dir / "cs.crt", test::CertPem(pki_->cosigner.x509.get()));
  test::CommandResult r = RunCommand("openssl dgst -sha256 -sign " + Q(dir / "cs.key") + " -out " +
                                     Q(dir / "cs.sig") + " " + Q(dir / "cs.val"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_EQ(RunCommand("openssl x509 -in " + Q(dir / "cs.crt") + " -pubkey -noout -out " + Q(dir / "cs.pub"))
                .exit_code,
            0);
  const ByteVec openssl_signature = test::ReadFileBytes(dir / "cs.sig");

  for (const bool spoil : {false, true}) {
    SCOPED_TRACE(spoil ? "a signature byte changed" : "as openssl made it");
    ByteVec signature = openssl_signature;
    if (spoil) signature[20] ^= 0x01;
    test::WriteFileBytes(dir / "cs.sig", signature);
    r = RunCommand("openssl dgst -sha256 -verify " + Q(dir / "cs.pub") + " -signature " +
                   Q(dir / "cs.sig") + " " + Q(dir / "cs.val"));
    EXPECT_EQ(r.exit_code == 0, !spoil) << r.output;

    // SignerInfo { 1, issuerAndSerial, sha256, rsaEncryption, signature }.
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddInteger(1);
    w.Begin(der::kSequence);
    w.AddEncoded(pki_->cosigner.cert->issuer_der());
    w.AddIntegerContent(pki_->cosigner.cert->serial());
    w.End();
    w.Begin(der::kSequence);
    w.AddOid("2.16.840.1.101.3.4.2.1");
    w.End();
    w.Begin(der::kSequence);
    w.AddOid("1.2.840.113549.1.1.1");
    w.AddNull();
    w.End();
    w.AddOctetString(signature);
    w.End();
    ByteVec bytes(message->Signature().begin(), message->Signature().end());
    bytes = test::AddUnsigned(bytes, 0, test::CounterSignatureAttribute({*w.Finish()}));
    DetachedCmsMessage countersigned(bytes.data(), static_cast<uint32_t>(bytes.size()), content_.data(),
                                     static_cast<uint32_t>(content_.size()));
    std::unique_ptr<CmsSignerNode> root = countersigned.BuildSignerTree();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Verify(), 0u);
    ASSERT_NE(root->first_child(), nullptr);
    EXPECT_EQ(root->first_child()->kind(), CmsSignerNode::kCounterSigner);
    EXPECT_EQ(root->first_child()->Verify(), spoil ? kNteBadSignature : 0u);
  }
}

// A time stamp's time reads in UTC whatever zone its genTime was written
// in, as `openssl ts -reply -text` prints it (a fraction left out).
TEST_F(SignerTreePeerTest, TimeStampTimesReadInUtc) {
  for (const char* gen_time :
       {"20090409003456+0100", "20091231233000-0130", "20090409123456.25-0230", "20090409123456.5Z"}) {
    SCOPED_TRACE(gen_time);
    const ByteVec token = test::signerui::CraftedToken(gen_time);
    std::unique_ptr<CmsSignerNode> node = CmsSignerNode::ConstructTimeStampSigner(token);
    ASSERT_NE(node, nullptr);
    const std::string peer = OpenSslTokenTime(token);
    ASSERT_EQ(peer.size(), 23u) << peer;
    EXPECT_EQ(node->GetTimeText(), peer);
  }
}

// Where CMS allows the attributes that say what was signed, when and with
// which certificate: signingTime, contentType, messageDigest and
// signingCertificate (v1, v2) among the signed attributes only, signingTime
// and signingCertificate once with one value, a countersignature among the
// unsigned attributes only and with a value, an ESS receiptRequest as
// signingTime. A signer that breaks it is refused on every road (the tree,
// the flat check, the container's detached message), as `openssl cms
// -verify` refuses it; a counter-signer that breaks it is refused in the
// tree (openssl does not look at counter-signatures: the message verifies
// there either way).
TEST_F(SignerTreePeerTest, AttributesStandWhereCmsAllowsThem) {
  const auto n = static_cast<uint32_t>(content_.size());
  ByteVec base;
  ASSERT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) {
              return SignMessageDetached(content_.data(), n, pki_->signer.cert.get(), o, s);
            }, &base),
            0u);
  cms::SignedData sd;
  ASSERT_EQ(cms::ParseSignedData(base, &sd), 0u);
  std::map<std::string, ByteVec> own;  // our layout's signed attributes by type
  for (const cms::Attribute& a : sd.signers[0].signed_attrs) own[a.oid].assign(a.encoded.begin(), a.encoded.end());
  const ByteVec content_type = own.at(cms::kOidContentType), digest = own.at(cms::kOidMessageDigest),
                certificate = own.at(kOidSigningCertificate);
  const std::string kSigningTime = "1.2.840.113549.1.9.5";
  const ByteVec time1 = Primitive(der::kUtcTime, "260101120000Z"),
                time2 = Primitive(der::kUtcTime, "260102120000Z");
  const ByteVec signing_time = Attr(kSigningTime, {time1});
  der::Writer ess;  // SigningCertificateV2 { { ESSCertIDv2 { certHash (SHA-256 by default) } } }
  ess.Begin(der::kSequence);
  ess.Begin(der::kSequence);
  ess.Begin(der::kSequence);
  ess.AddOctetString(cms::DigestOf(EVP_sha256(), std::vector{std::span(pki_->signer.cert->der())}));
  ess.End();
  ess.End();
  ess.End();
  const ByteVec certificate_v2 = Attr("1.2.840.113549.1.9.16.2.47", {*ess.Finish()});
  const ByteVec countersignature =
      test::CounterSignatureAttribute({test::CounterSignerInfo(pki_->cosigner, sd.signers[0].signature)});
  // ESS ReceiptRequest { signedContentIdentifier, allOrFirstTier [0] allReceipts,
  // receiptsTo { { rfc822Name [1] } } }.
  const ByteVec request = Element([](der::Writer& w) {
    const std::string_view id = "umowa-7", to = "biuro@example.test";
    w.Begin(der::kSequence);
    w.AddOctetString(std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
    w.Add(der::ContextPrimitive(0), ByteVec{0x00});
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.Add(der::ContextPrimitive(1), std::span(reinterpret_cast<const uint8_t*>(to.data()), to.size()));
    w.End();
    w.End();
    w.End();
  });
  const std::string kReceiptRequest = "1.2.840.113549.1.9.16.2.1";
  const ByteVec receipt_request = Attr(kReceiptRequest, {request});
  struct Case {
    const char* what;
    std::vector<ByteVec> more_signed, unsigned_attributes;
    bool refused;
  };
  const std::vector<Case> signer_cases = {
      {"as we make it", {}, {}, false},
      {"signingTime among the signed attributes", {signing_time}, {}, false},
      {"a countersignature among the unsigned attributes", {}, {countersignature}, false},
      {"signingTime unsigned", {}, {signing_time}, true},
      {"contentType unsigned too", {}, {content_type}, true},
      {"messageDigest unsigned too", {}, {digest}, true},
      {"signingCertificate unsigned too", {}, {certificate}, true},
      {"signingCertificateV2 unsigned", {}, {certificate_v2}, true},
      {"signingTime twice", {signing_time, Attr(kSigningTime, {time2})}, {}, true},
      {"signingTime with two values", {Attr(kSigningTime, {time1, time2})}, {}, true},
      {"signingCertificate and signingCertificateV2", {certificate_v2}, {}, false},
      {"signingCertificate twice", {certificate}, {}, true},
      {"a countersignature among the signed attributes", {countersignature}, {}, true},
      {"a countersignature without a value", {}, {Attr("1.2.840.113549.1.9.6", {})}, true},
      {"receiptRequest among the signed attributes", {receipt_request}, {}, false},
      {"receiptRequest unsigned", {}, {receipt_request}, true},
      {"receiptRequest twice", {receipt_request, receipt_request}, {}, true},
      {"receiptRequest with two values", {Attr(kReceiptRequest, {request, request})}, {}, true},
  };
  for (const Case& c : signer_cases) {
    SCOPED_TRACE(c.what);
    std::vector<ByteVec> signed_attributes = {content_type, digest, certificate};
    signed_attributes.insert(signed_attributes.end(), c.more_signed.begin(), c.more_signed.end());
    cms::Splice splice;
    splice.replace_signer = 0;
    splice.replacement = SignerInfoOf(pki_->signer, signed_attributes, c.unsigned_attributes);
    const ByteVec m = *cms::Rebuild(sd, splice);
    const LibraryErrorCode want = c.refused ? LIB_E_CMS_ATTRIBUTE_MISPLACED : 0;
    std::unique_ptr<CmsSignerNode> root =
        CmsSignerNode::BuildTree(m.data(), static_cast<uint32_t>(m.size()), content_.data(), n);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Verify(), want);
    EXPECT_EQ(VerifyDetached(content_.data(), n, m.data(), static_cast<uint32_t>(m.size()), 0), want);
    DetachedCmsMessage container(m.data(), static_cast<uint32_t>(m.size()), content_.data(), n);
    EXPECT_EQ(container.VerifySigner(0), want);
    const test::CommandResult r = OpenSslVerifyMessage(m, content_);
    EXPECT_EQ(r.exit_code != 0, c.refused) << r.output;
  }

  // A counter-signer of signer 0: messageDigest over its signature value.
  const ByteVec counter_digest =
      Attr(cms::kOidMessageDigest, {OctetsValue(test::Sha1(sd.signers[0].signature))});
  const std::vector<Case> counter_cases = {
      {"signingTime among the signed attributes", {signing_time}, {}, false},
      {"signingTime unsigned", {}, {signing_time}, true},
      {"messageDigest unsigned too", {}, {counter_digest}, true},
      {"signingTime twice", {signing_time, Attr(kSigningTime, {time2})}, {}, true},
      {"a countersignature among the signed attributes", {countersignature}, {}, true},
  };
  for (const Case& c : counter_cases) {
    SCOPED_TRACE(std::string("counter-signer: ") + c.what);
    std::vector<ByteVec> signed_attributes = {counter_digest};
    signed_attributes.insert(signed_attributes.end(), c.more_signed.begin(), c.more_signed.end());
    const ByteVec m = test::AddUnsigned(
        base, 0,
        test::CounterSignatureAttribute(
            {SignerInfoOf(pki_->signer, signed_attributes, c.unsigned_attributes)}));
    std::unique_ptr<CmsSignerNode> root =
        CmsSignerNode::BuildTree(m.data(), static_cast<uint32_t>(m.size()), content_.data(), n);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Verify(), 0u);
    ASSERT_NE(root->first_child(), nullptr);
    EXPECT_EQ(root->first_child()->Verify(), c.refused ? LIB_E_CMS_ATTRIBUTE_MISPLACED : 0u);
    const test::CommandResult r = OpenSslVerifyMessage(m, content_);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
}

}  // namespace
}  // namespace vel::crypto
