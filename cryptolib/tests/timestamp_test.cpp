// The time-stamp client and token class against OpenSSL's own responder run
// in-process and against tokens built by hand where a fault needs a shape
// that no authority writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/der.h"
#include "cryptolib/http_client.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "cryptolib/timestamp_client.h"
#include "cryptolib/timestamp_parse.h"
#include "cryptolib/timestamp_token.h"
#include "platform/testing/http_test_server.h"

namespace vel::crypto {
namespace {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// Codes that Verify and GetLastResult are expected to return for the faults below; they are
// compared only as the values given here.
constexpr LibraryErrorCode kBadSignature = 0x80090006;
constexpr LibraryErrorCode kHashValue = 0x80091007;
constexpr LibraryErrorCode kBadTag = 0x8009310B;
constexpr LibraryErrorCode kInvalidMsgType = 0x80091004;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fills a 20-byte buffer with the SHA-1 of the data in one EVP_Digest call; the digest length is
// not asked back because SHA-1 always gives 20 bytes.
Bytes Sha1(BytesView data) {
  Bytes md(20);
  EVP_Digest(data.data(), data.size(), md.data(), nullptr, EVP_sha1(), nullptr);
  return md;
}

// A writer that cannot finish fails the test here but still hands back an empty buffer, so the
// caller carries on and later checks report the damage.
Bytes Finish(der::Writer& w) {
  auto bytes = w.Finish();
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Runs the two-call protocol of the library's getters: first with a null buffer to learn the size,
// then again into a buffer of that size.
template <typename F>
LibraryErrorCode TwoCalls(F&& f, Bytes* out) {
  uint32_t size = 0;
  LibraryErrorCode err = f(nullptr, &size);
  // Only 234 from the probe means a size was reported. Any other code, success included, is passed
  // through and leaves out untouched.
  if (err != 234) return err;
  out->assign(size, 0);
  err = f(out->data(), &size);
  // The second call may report fewer bytes than the probe did, so the buffer is trimmed to the
  // final size.
  if (err == 0) out->resize(size);
  return err;
}

Bytes GetToken(TimeStampToken& t) {
  Bytes out;
  EXPECT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) { return t.GetToken(o, s); }, &out), 0u);
  return out;
}
Bytes GetResponse(TimeStampToken& t) {
  Bytes out;
  EXPECT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) { return t.GetResponse(o, s); }, &out), 0u);
  return out;
}
// Unlike the two helpers above, this returns the code unchecked, so tests can expect the hash
// reader to fail.
LibraryErrorCode GetHash(TimeStampToken& t, Bytes* out) {
  return TwoCalls([&](uint8_t* o, uint32_t* s) { return t.GetHashedMessage(o, s); }, out);
}

// The built request stays in the context, and the bytes are copied out before the context is freed
// at the end of the scope.
Bytes BuildRequest(BytesView data, const char* policy, bool nonce, bool cert_req) {
  TspContextPtr ctx(TspContextCreate());
  EXPECT_EQ(TspBuildRequest(ctx.get(), data.data(), static_cast<uint32_t>(data.size()), policy,
                            nonce, cert_req, nullptr),
            0u);
  return ctx->request;
}

// A TSTInfo as an authority writes it, with the given imprint, time and nonce.
Bytes MakeTstInfo(BytesView hash, const std::string& gen_time = "20250301120000Z",
                  BytesView nonce = {}) {
  // The fields go in this order: version 1, the test policy, a SHA-1 imprint with NULL parameters,
  // serial 7, the time and, when one is given, the nonce.
  der::Writer w;
  w.Begin(der::kSequence);
  w.AddInteger(1);
  w.AddOid(test::kTsaPolicy);
  w.Begin(der::kSequence);
  w.Begin(der::kSequence);
  w.AddOid(kOidSha1);
  w.AddNull();
  w.End();
  w.AddOctetString(hash);
  w.End();
  w.AddInteger(7);
  w.AddString(der::kGeneralizedTime, gen_time);
  // The nonce bytes are written as the INTEGER's content exactly as given, so a caller can pass a
  // non-minimal encoding on purpose.
  if (!nonce.empty()) w.AddIntegerContent(nonce);
  w.End();
  return Finish(w);
}

// How a hand-built token differs from a sound one.
struct TokenPlan {
  std::string econtent_type = kOidTstInfo;
  // This is the value of the signed contentType attribute, so it can differ from the econtent type
  // above.
  std::string content_type_attribute = kOidTstInfo;  // empty: none
  // This is how many messageDigest attributes are written; 0 and 2 give malformed tokens.
  int message_digests = 1;
  bool with_certificates = true;
  // When set, the CA certificate comes before the authority's in the certificates field.
  bool ca_first = false;
};

// Signs the data with SHA-1 under the key. The first EVP_DigestSign call only yields the maximum
// size, and the second yields the real length that the buffer is trimmed to.
Bytes Signature(EVP_PKEY* key, BytesView data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()), 1);
  Bytes sig(n);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()), 1);
  sig.resize(n);
  return sig;
}

// Builds a SignedData token by hand: the TSTInfo as encapsulated content, signed attributes over
// its SHA-1, and one SignerInfo from the authority's certificate and key. The plan decides which
// parts deviate.
Bytes BuildToken(const test::TestTsa& tsa, BytesView tst_info, const TokenPlan& plan = {}) {
  // The messageDigest attribute carries this SHA-1 of the TSTInfo bytes. A verifier compares it
  // against the content it hashes itself.
  const Bytes digest = Sha1(tst_info);
  der::Writer a;
  a.Begin(der::ContextConstructed(0));
  if (!plan.content_type_attribute.empty()) {
    a.Begin(der::kSequence);
    a.AddOid(cms::kOidContentType);
    a.Begin(der::kSet);
    a.AddOid(plan.content_type_attribute);
    a.End();
    a.End();
  }
  for (int i = 0; i < plan.message_digests; ++i) {
    a.Begin(der::kSequence);
    a.AddOid(cms::kOidMessageDigest);
    a.Begin(der::kSet);
    a.AddOctetString(digest);
    a.End();
    a.End();
  }
  // signingCertificate naming the authority's certificate, as authorities
  // write it (the attributes stay in DER order: it is the longest).
  a.Begin(der::kSequence);
  a.AddOid(kOidSigningCertificate);
  a.Begin(der::kSet);
  a.Begin(der::kSequence);
  a.Begin(der::kSequence);
  a.Begin(der::kSequence);
  // The ESS certificate hash is the SHA-1 of the authority certificate's DER.
  a.AddOctetString(Sha1(tsa.tsa.cert->der()));
  a.End();
  a.End();
  a.End();
  a.End();
  a.End();
  a.End();
  // The attributes are kept with their [0] tag, because that is how they sit inside the
  // SignerInfo.
  const Bytes attrs = Finish(a);
  Bytes to_sign = attrs;
  // CMS signs the signed attributes encoded with a SET tag rather than the implicit [0] tag. Only
  // the first byte changes, because the lengths stay the same.
  to_sign[0] = der::kSet;
  const platform::CertContext& cert = *tsa.tsa.cert;

  der::Writer w;
  w.Begin(der::kSequence);
  w.AddOid(cms::kOidSignedData);
  w.Begin(der::ContextConstructed(0));
  w.Begin(der::kSequence);
  w.AddInteger(3);
  w.Begin(der::kSet);
  w.Begin(der::kSequence);
  w.AddOid(kOidSha1);
  w.AddNull();
  w.End();
  w.End();
  w.Begin(der::kSequence);
  w.AddOid(plan.econtent_type);
  w.Begin(der::ContextConstructed(0));
  w.AddOctetString(tst_info);
  w.End();
  w.End();
  if (plan.with_certificates) {
    w.Begin(der::ContextConstructed(0));
    // With ca_first the CA precedes the signer, so a reader that took the first certificate would
    // pick the wrong one.
    if (plan.ca_first) w.AddEncoded(tsa.ca.cert->der());
    w.AddEncoded(cert.der());
    if (!plan.ca_first) w.AddEncoded(tsa.ca.cert->der());
    w.End();
  }
  w.Begin(der::kSet);
  w.Begin(der::kSequence);
  // The SignerInfo names the signer by issuer and serial number, taken from the same certificate
  // whose hash is in the attributes.
  w.AddInteger(1);
  w.Begin(der::kSequence);
  w.AddEncoded(cert.issuer_der());
  w.AddIntegerContent(cert.serial());
  w.End();
  w.Begin(der::kSequence);
  w.AddOid(kOidSha1);
  w.AddNull();
  w.End();
  w.AddEncoded(attrs);
  w.Begin(der::kSequence);
  w.AddOid(cms::kOidRsaEncryption);
  w.AddNull();
  w.End();
  // The signature covers the SET-tagged copy, while the [0]-tagged original is what gets embedded.
  w.AddOctetString(Signature(tsa.tsa.key.get(), to_sign));
  w.End();
  w.End();
  w.End();
  w.End();
  w.End();
  return Finish(w);
}

// A TimeStampResp around a token (none: without one), its status info with
// an optional text.
Bytes MakeResponse(int status, BytesView token, const std::string& text = {}) {
  der::Writer w;
  w.Begin(der::kSequence);
  w.Begin(der::kSequence);
  w.AddInteger(status);
  if (!text.empty()) {
    w.Begin(der::kSequence);
    w.AddUtf8String(text);
    w.End();
  }
  w.End();
  // The token is appended already encoded, so any bytes can be wrapped.
  if (!token.empty()) w.AddEncoded(token);
  w.End();
  return Finish(w);
}

// A signer over a test key, for signed requests without a certificate store.
class KeySigner final : public platform::Signer {
 public:
  // Only a reference to the identity is kept, so the identity must outlive the signer.
  explicit KeySigner(const test::TestIdentity& id) : id_(id) {}
  const platform::CertPtr& certificate() const override { return id_.cert; }
  uint32_t SignSha1Digest(std::span<const uint8_t> digest, std::vector<uint8_t>* sig) override {
    return platform::SignSha1DigestWithKey(id_.key.get(), digest, sig);
  }
  // This hands out the identity's own key pointer without taking a reference, and ownership stays
  // with the identity.
  uint32_t AcquirePrivateKey(EVP_PKEY** key) override {
    *key = id_.key.get();
    return 0;
  }

 private:
  const test::TestIdentity& id_;
};

class TimeStampTest : public ::testing::Test {
 protected:
  // One authority, with its CA, keys and certificates, is created per suite and shared by every
  // test in it.
  static void SetUpTestSuite() { tsa_ = std::make_unique<test::TestTsa>(); }
  static void TearDownTestSuite() { tsa_.reset(); }

  // A granted answer of OpenSSL's responder to our request for `data`.
  static Bytes Reply(BytesView data, bool nonce = false, bool cert_req = true,
                     bool with_ca = true) {
    const Bytes req = BuildRequest(data, nullptr, nonce, cert_req);
    Bytes resp = test::OpenSslReply(*tsa_, req, with_ca);
    EXPECT_EQ(test::OpenSslStatus(resp), 0);
    return resp;
  }
  // Extracts the token bytes from a parsed response; the view points into the response, so the
  // bytes are copied before it goes out of scope.
  static Bytes TokenOf(BytesView response) {
    tsp::ResponseView view;
    EXPECT_TRUE(tsp::ParseResponse(response, &view));
    return Bytes(view.token.begin(), view.token.end());
  }

  static std::unique_ptr<test::TestTsa> tsa_;
  const Bytes data_ = ToBytes("signature value to be stamped");
};
std::unique_ptr<test::TestTsa> TimeStampTest::tsa_;

// ---------------------------------------------------------------- requests

TEST(TimeStampRequest, UnsignedRequestLayout) {
  // A request with neither nonce nor certReq must equal a fixed header followed by the 20-byte
  // digest.
  const Bytes data = ToBytes("any data");
  const Bytes digest = Sha1(data);
  Bytes expected = {0x30, 0x26, 0x02, 0x01, 0x01, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B,
                    0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(BuildRequest(data, nullptr, false, false), expected);

  const Bytes a = BuildRequest(data, nullptr, true, true);
  const Bytes b = BuildRequest(data, nullptr, true, true);
  // The 69 bytes are the 40 of the bare request, plus 26 for the nonce (2 header bytes and 24
  // content bytes), plus 3 for certReq. The outer length of 0x43 (67) excludes the 2-byte header.
  ASSERT_EQ(a.size(), 69u);
  EXPECT_EQ(a[0], 0x30);
  EXPECT_EQ(a[1], 0x43);
  EXPECT_EQ(Bytes(a.begin() + 40, a.begin() + 42), (Bytes{0x02, 0x18}));
  EXPECT_EQ(Bytes(a.end() - 3, a.end()), (Bytes{0x01, 0x01, 0xFF}));
  // The 24 nonce bytes of two requests built alike must differ.
  EXPECT_NE(Bytes(a.begin() + 42, a.begin() + 66), Bytes(b.begin() + 42, b.begin() + 66));
}

TEST(TimeStampRequest, NoncesAreMinimalPositiveIntegers) {
  // Authorities that read DER strictly refuse 00 7x... and negative values.
  const Bytes data = {1, 2, 3};
  std::set<Bytes> seen;
  for (int i = 0; i < 3000; ++i) {
    const Bytes req = BuildRequest(data, nullptr, true, false);
    // 66 bytes is the bare 40 plus the 26-byte nonce, so every nonce keeps exactly 24 content
    // bytes.
    ASSERT_EQ(req.size(), 66u);
    // A first byte from 01 to 7F rules out both a zero pad and a set sign bit.
    const uint8_t first = req[42];
    ASSERT_GE(first, 0x01);
    ASSERT_LE(first, 0x7F);
    seen.insert(Bytes(req.begin() + 42, req.end()));
  }
  // No nonce repeated across the 3000 requests.
  EXPECT_EQ(seen.size(), 3000u);
}

TEST(TimeStampRequest, LongPolicyUsesLongFormLengths) {
  // The policy is "1.2" followed by 140 ".5" arcs. The first two arcs share one octet and each 5
  // takes one, which gives 141 content octets, or 0x8D; hence the OID header 06 81 8D searched
  // below.
  const std::string policy = test::LongTsaPolicy();
  const Bytes req = BuildRequest(ToBytes("x"), policy.c_str(), true, true);
  // 0x81 means one length octet follows, because the content passes 127 bytes.
  EXPECT_EQ(req[1], 0x81);  // content over 127 bytes
  tsp::RequestView view;
  ASSERT_TRUE(tsp::ParseRequest(req, &view));
  EXPECT_EQ(view.policy, policy);
  EXPECT_TRUE(view.has_nonce);
  EXPECT_TRUE(view.cert_req);
  const Bytes oid_head = {0x06, 0x81, 0x8D};
  EXPECT_NE(std::search(req.begin(), req.end(), oid_head.begin(), oid_head.end()), req.end());
}

TEST(TimeStampRequest, BuildFailures) {
  TspContextPtr ctx(TspContextCreate());
  const uint8_t byte = 1;
  // A null pointer or zero length for the data gives 13 and records it in last_status.
  EXPECT_EQ(TspBuildRequest(ctx.get(), nullptr, 5, nullptr, 0, 0, nullptr), 13u);
  EXPECT_EQ(ctx->last_status, 13u);
  EXPECT_EQ(TspBuildRequest(ctx.get(), &byte, 0, nullptr, 0, 0, nullptr), 13u);
  EXPECT_EQ(TspBuildRequest(ctx.get(), &byte, 1, nullptr, 0, 0, nullptr), 0u);
  // The earlier successful build left last_status at 0, and a malformed or empty policy returns 87
  // without touching it.
  EXPECT_EQ(TspBuildRequest(ctx.get(), &byte, 1, "1.2.x", 0, 0, nullptr), 87u);
  EXPECT_EQ(ctx->last_status, 0u);  // the policy's 87 is not recorded
  EXPECT_EQ(TspBuildRequest(ctx.get(), &byte, 1, "", 0, 0, nullptr), 87u);
}

// ---------------------------------------------------------------- stored tokens

TEST_F(TimeStampTest, StoredTokenGetsTheGrantedHeader) {
  // 0x62 (98) content bytes plus the 2-byte header make the 100-byte token.
  Bytes token = {0x30, 0x62};
  token.resize(100, 0xAB);
  TimeStampToken t;
  ASSERT_EQ(t.LoadToken(token.data(), 100), 0u);
  const Bytes resp = GetResponse(t);
  // 109 = a 4-byte outer header + the 5-byte granted status + the 100-byte token. The outer
  // content length is 105, or 0x0069.
  ASSERT_EQ(resp.size(), 109u);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + 9),
            (Bytes{0x30, 0x82, 0x00, 0x69, 0x30, 0x03, 0x02, 0x01, 0x00}));
  EXPECT_EQ(GetToken(t), token);
  // Decode reads the status written into the header, which is 0 here.
  EXPECT_EQ(t.Decode(), 0);

  // The largest token whose header still fits, and one byte more.
  Bytes big = {0x30, 0x82, 0xFF, 0xF6};
  big.resize(65530, 0x11);
  ASSERT_EQ(t.LoadToken(big.data(), 65530), 0u);
  EXPECT_EQ(GetResponse(t)[2], 0xFF);
  EXPECT_EQ(GetResponse(t)[3], 0xFF);
  EXPECT_EQ(GetToken(t), big);
  // One more byte would need a content length of 65536, so the load is refused.
  Bytes bigger = {0x30, 0x82, 0xFF, 0xF7};
  bigger.resize(65531, 0x11);
  EXPECT_EQ(t.LoadToken(bigger.data(), 65531), 87u);
  EXPECT_EQ(GetToken(t), big);  // nothing changed
  // A null token is refused as well.
  EXPECT_EQ(t.LoadToken(nullptr, 0), 87u);
}

TEST_F(TimeStampTest, TokenIsFoundByWalkingTheResponse) {
  // OpenSSL's token is rewrapped with a status text, so the reader has to parse its way to the
  // token instead of assuming an offset.
  const Bytes token = TokenOf(Reply(data_));
  // A granted status with text moves the token away from byte 9.
  const Bytes with_text = MakeResponse(0, token, "Operation Okay");
  TimeStampToken t;
  ASSERT_EQ(t.LoadResponse(with_text.data(), static_cast<uint32_t>(with_text.size())), 0u);
  EXPECT_EQ(GetToken(t), token);
  EXPECT_EQ(t.Decode(), 0);
  EXPECT_EQ(t.Verify(), 0u);
  Bytes hash;
  EXPECT_EQ(GetHash(t, &hash), 0u);
  EXPECT_EQ(hash, Sha1(data_));

  // A rejection carries text and no token.
  const Bytes rejection = MakeResponse(2, {}, "Requested policy is not supported.");
  ASSERT_EQ(t.LoadResponse(rejection.data(), static_cast<uint32_t>(rejection.size())), 0u);
  // Decode returns the rejection's status, 2.
  EXPECT_EQ(t.Decode(), 2);
  uint32_t size = 0;
  // With no token present, every token reader returns 13.
  EXPECT_EQ(t.GetToken(nullptr, &size), 13u);
  EXPECT_EQ(t.Verify(), 13u);
  EXPECT_EQ(GetHash(t, &hash), 13u);
}

TEST_F(TimeStampTest, ReadersStayInsideTheResponse) {
  const Bytes resp = Reply(data_);
  // Every truncation of a real response, the bare
  // 9-byte header included, fails cleanly in every reader.
  for (size_t n = 1; n < resp.size(); ++n) {
    TimeStampToken t;
    ASSERT_EQ(t.LoadResponse(resp.data(), static_cast<uint32_t>(n)), 0u);
    uint32_t size = 0;
    ASSERT_EQ(t.GetToken(nullptr, &size), 13u) << n;
    ASSERT_EQ(t.GetHashedMessage(nullptr, &size), 13u) << n;
    ASSERT_EQ(TspGetGenTime(t.context(), nullptr, &size), 13u) << n;
    ASSERT_EQ(TspGetCertificatesField(t.context(), nullptr, &size), 13u) << n;
    ASSERT_EQ(t.Decode(), -1) << n;
    ASSERT_EQ(t.GetLastResult(), 0xFFFFFFFFu);
    ASSERT_EQ(t.Verify(), 13u) << n;
    ASSERT_EQ(t.GetTsaCertificate(), nullptr) << n;
  }
  // Lengths and tags inside that claim more, or other, than there is: every
  // byte in turn. A token handed out lies inside what was stored, and only
  // an unchanged imprint is read as the one stamped.
  const Bytes digest = Sha1(data_);
  // The imprint's position, used below to predict when a changed byte must alter the hash that is
  // read.
  const size_t imprint_at = static_cast<size_t>(
      std::search(resp.begin(), resp.end(), digest.begin(), digest.end()) - resp.begin());
  ASSERT_LT(imprint_at, resp.size());
  for (size_t i = 0; i < resp.size(); ++i) {
    for (uint8_t value : {uint8_t{0x84}, uint8_t{0x7F}, uint8_t{0x00}}) {
      Bytes bad = resp;
      // Skips cases where the value is already in place, since the bytes would be unchanged.
      if (bad[i] == value) continue;
      bad[i] = value;
      TimeStampToken t;
      ASSERT_EQ(t.LoadResponse(bad.data(), static_cast<uint32_t>(bad.size())), 0u);
      Bytes out;
      // Any token handed out must be a contiguous run of the stored bytes.
      if (TwoCalls([&](uint8_t* o, uint32_t* s) { return t.GetToken(o, s); }, &out) == 0) {
        ASSERT_NE(std::search(bad.begin(), bad.end(), out.begin(), out.end()), bad.end());
      }
      t.Decode();
      if (GetHash(t, &out) == 0) {
        const bool in_imprint = i >= imprint_at && i < imprint_at + digest.size();
        // The hash read equals the digest exactly when the changed byte lies outside the imprint.
        ASSERT_EQ(out == digest, !in_imprint) << i;
      }
      uint32_t size = 0;
      // The results are ignored here. These readers only have to stay inside the buffer.
      TspGetGenTime(t.context(), nullptr, &size);
      TspGetCertificatesField(t.context(), nullptr, &size);
    }
  }
}

TEST_F(TimeStampTest, FieldReaders) {
  const Bytes resp = Reply(data_);
  TimeStampToken t;
  ASSERT_EQ(t.LoadResponse(resp.data(), static_cast<uint32_t>(resp.size())), 0u);

  uint32_t size = 0;
  // The probe reports a size that includes the terminating NUL.
  ASSERT_EQ(TspGetGenTime(t.context(), nullptr, &size), 234u);
  std::string text(size, '?');
  uint32_t small = size - 1;
  // A buffer one byte short is answered with 234 again instead of being filled.
  EXPECT_EQ(TspGetGenTime(t.context(), text.data(), &small), 234u);
  ASSERT_EQ(TspGetGenTime(t.context(), text.data(), &size), 0u);
  EXPECT_EQ(text.back(), '\0');
  text.pop_back();
  EXPECT_EQ(text.size() + 1, size);
  // The time OpenSSL reads in the same token.
  const unsigned char* p = resp.data();
  TS_RESP* parsed = d2i_TS_RESP(nullptr, &p, static_cast<long>(resp.size()));
  ASSERT_NE(parsed, nullptr);
  const ASN1_GENERALIZEDTIME* gt = TS_TST_INFO_get_time(TS_RESP_get_tst_info(parsed));
  // The text must match byte for byte the time that OpenSSL parses from the same response.
  EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(gt->data), gt->length));
  TS_RESP_free(parsed);

  // The certificates: the authority's and its CA, as the responder sent them.
  Bytes certs;
  ASSERT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) {
              return TspGetCertificatesField(t.context(), o, s);
            }, &certs),
            0u);
  const auto tsa_der = tsa_->tsa.cert->der();
  EXPECT_NE(std::search(certs.begin(), certs.end(), tsa_der.begin(), tsa_der.end()), certs.end());
  // The field holds more than the authority's certificate, namely the CA that the responder added.
  EXPECT_GT(certs.size(), tsa_der.size());
  const platform::CertPtr cert = t.GetTsaCertificate();
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(std::ranges::equal(cert->der(), tsa_der));
  EXPECT_EQ(t.GetLastResult(), 0u);

  // A token asked for without certReq carries none.
  const Bytes bare = Reply(data_, false, false, false);
  ASSERT_EQ(t.LoadResponse(bare.data(), static_cast<uint32_t>(bare.size())), 0u);
  EXPECT_EQ(TspGetCertificatesField(t.context(), nullptr, &size), 2u);
  EXPECT_EQ(t.GetTsaCertificate(), nullptr);
  EXPECT_EQ(t.GetLastResult(), 2u);
  EXPECT_EQ(t.Verify(), 0x80092004u);  // the signer's certificate is not there
}

TEST_F(TimeStampTest, TsaCertificateIsTheSigners) {
  // The CA put first must not pass for the authority.
  TokenPlan plan;
  // The signer has to be found through the SignerInfo's issuer and serial number, not by position.
  plan.ca_first = true;
  const Bytes token = BuildToken(*tsa_, MakeTstInfo(Sha1(data_)), plan);
  TimeStampToken t;
  ASSERT_EQ(t.LoadToken(token.data(), static_cast<uint32_t>(token.size())), 0u);
  ASSERT_EQ(t.Verify(), 0u);
  const platform::CertPtr cert = t.GetTsaCertificate();
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(std::ranges::equal(cert->der(), tsa_->tsa.cert->der()));
}

TEST_F(TimeStampTest, GenTimeMustCarryItsDigits) {
  // Times with seconds, with or without a fraction, pass. Missing minutes or seconds, month 13 and
  // a non-digit each give 13.
  struct Case {
    const char* text;
    LibraryErrorCode expected;
  } cases[] = {
      {"20250301120000Z", 0},    {"20250301120000.123Z", 0},
      {"202503011200Z", 13},     {"2025030112Z", 13},
      {"20251301120000Z", 13},   {"2025030112000xZ", 13},
  };
  for (const Case& c : cases) {
    const Bytes token = BuildToken(*tsa_, MakeTstInfo(Sha1(data_), c.text));
    TimeStampToken t;
    ASSERT_EQ(t.LoadToken(token.data(), static_cast<uint32_t>(token.size())), 0u);
    std::string text;
    uint32_t size = 0;
    LibraryErrorCode err = TspGetGenTime(t.context(), nullptr, &size);
    // Only a size report leads to a read. Any other code is the case's result.
    if (err == 234) {
      text.resize(size);
      err = TspGetGenTime(t.context(), text.data(), &size);
      // Drops the NUL that the size counted.
      text.pop_back();
    }
    EXPECT_EQ(err, c.expected) << c.text;
    if (err == 0) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// ---------------------------------------------------------------- verification

TEST_F(TimeStampTest, VerifyChecksTheTokensOwnSignature) {
  const Bytes resp = Reply(data_);
  const Bytes token = TokenOf(resp);
  const Bytes tst = MakeTstInfo(Sha1(data_));
  // Returns a default plan with one change applied by the given lambda.
  auto plan = [](auto change) {
    TokenPlan p;
    change(p);
    return p;
  };
  Bytes flipped_signature = token;
  // The last byte of the token falls in the signature value, so only the signature check can fail.
  flipped_signature.back() ^= 0x01;
  Bytes changed_time = token;
  const Bytes gt_tag = {0x18};
  auto gt = std::search(changed_time.begin(), changed_time.end(), gt_tag.begin(), gt_tag.end());
  // Searches for a GeneralizedTime tag whose length is plausible and whose first digit is '2',
  // skipping other 0x18 bytes that appear in the token.
  while (gt != changed_time.end() && !(gt[1] >= 15 && gt[1] < 40 && gt[2] == '2')) {
    gt = std::search(gt + 1, changed_time.end(), gt_tag.begin(), gt_tag.end());
  }
  ASSERT_NE(gt, changed_time.end());
  // Alters one year digit, turning '9' into '8' so the time stays a digit. The signed attributes
  // still verify, but the messageDigest no longer matches the content.
  gt[5] = gt[5] == '9' ? '8' : static_cast<uint8_t>(gt[5] + 1);

  struct Case {
    const char* name;
    Bytes bytes;
    bool as_token;
    LibraryErrorCode expected;
  } cases[] = {
      {"openssl token", token, true, 0},
      {"openssl response", resp, false, 0},
      {"flipped signature byte", flipped_signature, true, kBadSignature},
      {"changed time", changed_time, true, kHashValue},
      {"response loaded as a token", resp, true, kBadTag},
      {"hand-built token", BuildToken(*tsa_, tst), true, 0},
      {"no messageDigest", BuildToken(*tsa_, tst, plan([](TokenPlan& p) { p.message_digests = 0; })),
       true, kHashValue},
      {"two messageDigests",
       BuildToken(*tsa_, tst, plan([](TokenPlan& p) { p.message_digests = 2; })), true, kHashValue},
      {"no contentType",
       BuildToken(*tsa_, tst, plan([](TokenPlan& p) { p.content_type_attribute.clear(); })), true,
       kHashValue},
      {"contentType other than the content's",
       BuildToken(*tsa_, tst,
                  plan([](TokenPlan& p) { p.content_type_attribute = cms::kOidData; })),
       true, kHashValue},
      {"signed data that is not a TSTInfo",
       BuildToken(*tsa_, tst,
                  plan([](TokenPlan& p) {
                    p.econtent_type = cms::kOidData;
                    p.content_type_attribute = cms::kOidData;
                  })),
       true, kInvalidMsgType},
  };
  for (const Case& c : cases) {
    TimeStampToken t;
    const auto n = static_cast<uint32_t>(c.bytes.size());
    // A whole response loaded as a token is expected to fail on its tag.
    ASSERT_EQ(c.as_token ? t.LoadToken(c.bytes.data(), n) : t.LoadResponse(c.bytes.data(), n), 0u);
    EXPECT_EQ(t.Verify(), c.expected) << c.name;
    // Verify's result is also kept as the last result.
    EXPECT_EQ(t.GetLastResult(), c.expected) << c.name;
  }
  TimeStampToken empty;
  // A token with nothing loaded gives 13.
  EXPECT_EQ(empty.Verify(), 13u);
}

// ---------------------------------------------------------------- answers

TEST_F(TimeStampTest, AnswerMustMatchTheRequest) {
  const Bytes plain = BuildRequest(data_, nullptr, false, true);
  const Bytes with_nonce = BuildRequest(data_, nullptr, true, true);
  // The same request with one bit of its nonce changed.
  Bytes other_nonce = with_nonce;
  // Flips the last of the 24 nonce bytes (42 to 65).
  other_nonce[65] ^= 0x01;
  const Bytes other_data = BuildRequest(ToBytes("other data"), nullptr, false, true);
  // A signed request: the request as the content of a SignedData.
  KeySigner signer(tsa_->ca);
  Bytes signed_request;
  ASSERT_EQ(SignMessage(with_nonce, false, signer, &signed_request), 0u);
  const Bytes unknown_policy = BuildRequest(data_, "1.2.3.4.5", false, true);

  // The TSTInfo carries the nonce bytes of with_nonce verbatim, so the hand-built case matches it.
  const Bytes tst = MakeTstInfo(Sha1(data_), "20250301120000Z",
                                BytesView(with_nonce.begin() + 42, with_nonce.begin() + 66));
  // The same numeric nonce with a leading zero must not be accepted as equal.
  Bytes padded_nonce = {0x00};
  padded_nonce.insert(padded_nonce.end(), with_nonce.begin() + 42, with_nonce.begin() + 66);
  const Bytes tst_padded = MakeTstInfo(Sha1(data_), "20250301120000Z", padded_nonce);

  struct Case {
    const char* name;
    Bytes request;
    Bytes response;
    uint32_t expected;
  } cases[] = {
      {"bare request", plain, test::OpenSslReply(*tsa_, plain), 0},
      {"with nonce", with_nonce, test::OpenSslReply(*tsa_, with_nonce), 0},
      {"signed with nonce", signed_request, test::OpenSslReply(*tsa_, with_nonce), 0},
      {"nonce one bit off", with_nonce, test::OpenSslReply(*tsa_, other_nonce), 13},
      {"nonce missing", with_nonce, test::OpenSslReply(*tsa_, plain), 13},
      {"token for other data", plain, test::OpenSslReply(*tsa_, other_data), 13},
      // A refusal is handed on, so that its status tells the user why.
      {"rejection", unknown_policy, test::OpenSslReply(*tsa_, unknown_policy), 0},
      {"granted without a token", plain, MakeResponse(0, {}), 13},
      {"the request itself", plain, plain, 13},
      // Not DER: peers refuse an INTEGER with a redundant leading octet.
      {"same nonce value, redundant zero", with_nonce,
       MakeResponse(0, BuildToken(*tsa_, tst_padded)), 13},
      {"hand-built", with_nonce, MakeResponse(0, BuildToken(*tsa_, tst)), 0},
      {"not a request", Bytes{0x30, 0x00}, test::OpenSslReply(*tsa_, plain), 13},
  };
  // CheckAnswer gives 0 for a matching grant and for a rejection, and 13 for every mismatch or
  // unreadable input.
  for (const Case& c : cases) EXPECT_EQ(tsp::CheckAnswer(c.request, c.response), c.expected) << c.name;
}

TEST_F(TimeStampTest, SendAcceptsOnlyATimeStampAnswer) {
  // Proxy settings are cleared, so the requests reach the local server directly.
  test::ClearProxyEnvironment();
  ASSERT_EQ(SetProxy(nullptr, nullptr, nullptr), 0u);
  test::TempDir dir;
  test::HttpTestServer server(dir.path());
  TimeStampToken t;
  // With no request built, Send gives 87 before any network call.
  EXPECT_EQ(t.Send(server.Url("/echo").c_str()), 87u);  // nothing built yet
  // A request with no policy, no nonce and certReq set.
  ASSERT_EQ(t.CreateRequest(data_.data(), static_cast<uint32_t>(data_.size()), nullptr, 0, 1,
                            nullptr),
            0u);
  const Bytes request = t.context()->request;
  // Without a nonce, an answer that is no time-stamp response is still refused.
  EXPECT_EQ(t.Send(server.Url("/echo").c_str()), 13u);
  EXPECT_EQ(GetResponse(t), request);  // the answer is held
  // The held echo cannot be decoded as a response.
  EXPECT_EQ(t.Decode(), -1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/timestamp-query");
  EXPECT_EQ(requests[0].Header("Accept"), "application/timestamp-reply");
  EXPECT_EQ(requests[0].body, request);

  // An exchange that fails leaves no answer and the request for another try.
  const std::string down = "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/";
  // A connection to a port with nothing listening fails. The earlier answer is dropped and the
  // request stays for another try.
  EXPECT_NE(t.Send(down.c_str()), 0u);
  EXPECT_TRUE(GetResponse(t).empty());
  EXPECT_EQ(t.context()->request, request);
  // An HTTP error status is added to 0xE0000000, so 500 gives 0xE00001F4.
  EXPECT_EQ(t.Send(server.Url("/status/500").c_str()), 0xE0000000u + 500);
}

}  // namespace
}  // namespace vel::crypto
