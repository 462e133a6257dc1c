// A time stamp counts only when a time-stamping authority made it. Tokens
// from `openssl ts -reply`, and tokens that `openssl cms -sign` makes over
// the same TSTInfo with certificates that are no authority's, are read by
// the token object and by the signer tree's time-stamp node; each verdict
// must be the one `openssl ts -verify` reaches with the same trust.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cryptolib/cms_signed_data.h"
#include "cryptolib/cms_signer_tree.h"
#include "cryptolib/der.h"
#include "cryptolib/status.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "cryptolib/timestamp_parse.h"
#include "cryptolib/timestamp_token.h"

namespace vel::crypto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr LibraryErrorCode kPurpose = 0x800B0106;
constexpr LibraryErrorCode kInvalidTstVersion = 13;
constexpr LibraryErrorCode kMoreData = 234;

std::string Q(const fs::path& p) { return test::ShellQuote(p.string()); }

void Shell(const std::string& command) {
  const test::CommandResult r = test::RunCommand(command + " 2>&1");
  ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

void WriteIdentity(const fs::path& dir, const std::string& name, const test::TestIdentity& id) {
  test::WriteFileText(dir / (name + ".pem"), test::CertPem(id.x509.get()));
  test::WriteFileText(dir / (name + ".key"), test::KeyPem(id.key.get()));
}

// The status octet of a TimeStampResp's PKIStatus set to `status`.
Bytes WithStatus(Bytes response, uint8_t status) {
  der::Reader top(response), resp, info;
  std::span<const uint8_t> value;
  EXPECT_TRUE(top.Enter(der::kSequence, &resp) && resp.Enter(der::kSequence, &info) &&
              info.ReadInteger(&value) && value.size() == 1);
  if (value.size() == 1) response[static_cast<size_t>(value.data() - response.data())] = status;
  return response;
}

// The token's SignerInfo made to name another certificate of the same issuer
// and key (`serial`, as long as the one it names): only unsigned bytes change.
Bytes NamingSerial(Bytes token, std::span<const uint8_t> serial) {
  cms::SignedData sd;
  EXPECT_EQ(cms::ParseSignedData(token, &sd), 0u);
  EXPECT_TRUE(sd.der_copy.empty());  // the views are into `token`
  if (sd.signers.size() != 1 || !sd.der_copy.empty() || sd.signers[0].serial.size() != serial.size())
    return {};
  const auto at = static_cast<size_t>(sd.signers[0].serial.data() - token.data());
  std::copy(serial.begin(), serial.end(), token.begin() + static_cast<std::ptrdiff_t>(at));
  return token;
}

// A token over `tst` (a TSTInfo) signed by `signer` with SHA-256, carrying
// `carried` besides the signer's certificate, whose signed attributes are
// OpenSSL's (content type, signing time, message digest) and `attributes`
// (OID, one DER value each), so that the ESS attributes may say anything.
Bytes SignedTstWith(std::span<const uint8_t> tst, const test::TestIdentity& signer, X509* carried,
                    const std::vector<std::pair<std::string, Bytes>>& attributes) {
  constexpr unsigned kFlags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags), CMS_ContentInfo_free);
  ASN1_OBJECT* tst_type = OBJ_txt2obj("1.2.840.113549.1.9.16.1.4", 1);
  const bool typed = cms && CMS_set1_eContentType(cms.get(), tst_type) == 1;
  ASN1_OBJECT_free(tst_type);
  CMS_SignerInfo* si = typed ? CMS_add1_signer(cms.get(), signer.x509.get(), signer.key.get(), EVP_sha256(), kFlags)
                             : nullptr;
  EXPECT_NE(si, nullptr);
  if (si == nullptr) return {};
  for (const auto& [oid, value] : attributes) {
    EXPECT_EQ(CMS_signed_add1_attr_by_txt(si, oid.c_str(), V_ASN1_SEQUENCE, value.data(), static_cast<int>(value.size())),
              1);
  }
  if (carried != nullptr) {
    EXPECT_EQ(CMS_add1_cert(cms.get(), carried), 1);
  }
  BIO* in = BIO_new_mem_buf(tst.data(), static_cast<int>(tst.size()));
  const int final_ok = CMS_final(cms.get(), in, nullptr, CMS_BINARY);
  BIO_free(in);
  EXPECT_EQ(final_ok, 1);
  return final_ok == 1 ? der::I2dBytes(i2d_CMS_ContentInfo, cms.get()) : Bytes();
}

// A signingCertificateV2 value with one ESSCertIDv2: the `md` hash of `hashed`
// (the algorithm written unless it is SHA-256, the default), and an
// IssuerSerial naming `issuer_of`'s issuer with `serial` when `serial` is given.
Bytes SigningCertificateV2(const EVP_MD* md, const char* md_oid, const platform::CertContext& hashed,
                           const platform::CertContext& issuer_of, std::span<const uint8_t> serial) {
  Bytes hash(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned size = 0;
  EXPECT_EQ(EVP_Digest(hashed.der().data(), hashed.der().size(), hash.data(), &size, md, nullptr), 1);
  der::Writer w;
  w.Begin(der::kSequence);
  w.Begin(der::kSequence);
  w.Begin(der::kSequence);
  if (md != EVP_sha256()) {
    w.Begin(der::kSequence);
    w.AddOid(md_oid);
    w.End();
  }
  w.AddOctetString(hash);
  if (!serial.empty()) {
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.Begin(der::ContextConstructed(4));
    w.AddEncoded(issuer_of.issuer_der());
    w.End();
    w.End();
    w.AddIntegerContent(serial);
    w.End();
  }
  w.End();
  w.End();
  w.End();
  return w.Finish().value_or(Bytes());
}

// A signingCertificate value (ESSCertID, SHA-1) naming `hashed` by its hash only.
Bytes SigningCertificateV1(const platform::CertContext& hashed) {
  der::Writer w;
  w.Begin(der::kSequence);
  w.Begin(der::kSequence);
  w.Begin(der::kSequence);
  w.AddOctetString(hashed.sha1());
  w.End();
  w.End();
  w.End();
  return w.Finish().value_or(Bytes());
}

TEST(TimeStampAuthorityPeer, OnlyAnAuthoritysTokenIsCorrect) {
  test::TempDir temp;
  const fs::path d = temp.path();
  const test::TestTsa tsa;
  const fs::path config_v1 = tsa.WriteFiles(d);
  std::string v2 = test::ReadFileText(config_v1);
  v2.replace(v2.find("ess_cert_id_alg = sha1"), 22, "ess_cert_id_alg = sha256");
  test::WriteFileText(d / "tsa_v2.cnf", v2);

  const std::string text = "Umowa najmu lokalu nr 7/2025, strona 1";
  const Bytes data(text.begin(), text.end());
  test::WriteFileBytes(d / "data.bin", data);

  // The authority's own answers: ESSCertID with a SHA-1 imprint, ESSCertIDv2
  // with a SHA-256 imprint.
  for (const auto& [name, digest, config] :
       {std::tuple{"v1", "-sha1", config_v1}, std::tuple{"v2", "-sha256", d / "tsa_v2.cnf"}}) {
    const std::string n = name;
    Shell("openssl ts -query -data " + Q(d / "data.bin") + " " + digest + " -cert -out " + Q(d / (n + ".tsq")));
    Shell("openssl ts -reply -config " + Q(config) + " -queryfile " + Q(d / (n + ".tsq")) + " -out " +
        Q(d / (n + ".tsr")));
    Shell("openssl ts -reply -in " + Q(d / (n + ".tsr")) + " -token_out -out " + Q(d / (n + ".tok")));
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  const test::TestIdentity no_usage = test::MakeTsaIdentity(tsa.ca, nullptr, 0x5454);
  const test::TestIdentity not_critical = test::MakeTsaIdentity(tsa.ca, "timeStamping", 0x5455);
  const test::TestIdentity ordinary = test::MakeIdentity("Jan Kowalski", &tsa.ca, {0x4A, 0x4B}, false, false);
  // The authority's key under another certificate of its own.
  const test::TestIdentity twin =
      test::MakeTsaIdentity(tsa.ca, "critical,timeStamping", 0x5456, tsa.tsa.key.get());
  WriteIdentity(d, "no_usage", no_usage);
  WriteIdentity(d, "not_critical", not_critical);
  WriteIdentity(d, "ordinary", ordinary);
  WriteIdentity(d, "twin", twin);
  test::WriteFileText(d / "bundle.pem", test::CertPem(tsa.ca.x509.get()) + test::CertPem(tsa.tsa.x509.get()));

  // What the authority stamped (SHA-256 of the data) signed by `signers`
  // (names of the files above), with the signingCertificateV2 attribute when
  // `cades`; the token carries the root, and the authority's certificate too
  // with `bundle`.
  const Bytes stamped = test::ReadFileBytes(d / "v2.tok");
  const auto sign = [&](std::vector<std::string> signers, bool cades, bool bundle = false) {
    std::vector<std::pair<fs::path, fs::path>> files;
    for (const std::string& s : signers) files.emplace_back(d / (s + ".pem"), d / (s + ".key"));
    return test::ResignedToken(d, stamped, files, cades, d / (bundle ? "bundle.pem" : "ca.pem"));
  };

  tsp::TokenView view;
  ASSERT_TRUE(tsp::ParseToken(stamped, &view));
  const Bytes tst(view.econtent.begin(), view.econtent.end());
  Bytes tst_v2 = tst;
  // SEQUENCE header (short or long form), then INTEGER 1.
  const size_t version_at = (tst_v2[1] & 0x80) ? 2 + (tst_v2[1] & 0x7F) + 2 : 4;
  ASSERT_EQ(tst_v2[version_at - 2], 0x02);
  ASSERT_EQ(tst_v2[version_at], 0x01);
  tst_v2[version_at] = 0x02;
  constexpr char kV1[] = "1.2.840.113549.1.9.16.2.12";
  constexpr char kV2[] = "1.2.840.113549.1.9.16.2.47";
  const platform::CertContext& own = *tsa.tsa.cert;
  const platform::CertContext& other = *twin.cert;
  const test::TestIdentity stranger = test::MakeIdentity("Inny Wystawca", nullptr, {0x07}, true, false);
  const Bytes v2_own = SigningCertificateV2(EVP_sha256(), nullptr, own, own, {});
  const auto resigned = [&](std::vector<std::pair<std::string, Bytes>> attributes, const Bytes& content = {}) {
    return SignedTstWith(content.empty() ? tst : content, tsa.tsa, tsa.ca.x509.get(), attributes);
  };

  struct Case {
    const char* what;
    Bytes stored;
    bool whole_response;
    LibraryErrorCode status;  // 0: correct
  };
  const Case cases[] = {
      {"ts -reply: ESSCertID, SHA-1 imprint", test::ReadFileBytes(d / "v1.tok"), false, 0},
      {"ts -reply: ESSCertIDv2, SHA-256 imprint", test::ReadFileBytes(d / "v2.tok"), false, 0},
      {"ts -reply: the whole granted response", test::ReadFileBytes(d / "v1.tsr"), true, 0},
      {"cms -sign -cades by the authority", sign({"tsa"}, true), false, 0},
      {"no extended key usage", sign({"no_usage"}, true), false, kPurpose},
      {"timeStamping not critical", sign({"not_critical"}, true), false, kPurpose},
      {"an ordinary signer's certificate", sign({"ordinary"}, true), false, kPurpose},
      {"no signingCertificate attribute", sign({"tsa"}, false), false, LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"signingCertificateV2 naming another certificate of the same key",
       NamingSerial(sign({"twin"}, true, true), tsa.tsa.cert->serial()), false, LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"a second signer beside the authority", sign({"tsa", "ordinary"}, true), false, LIB_E_TSA_SIGNERS},
      {"ESSCertIDv2 by SHA-512", resigned({{kV2, SigningCertificateV2(EVP_sha512(), "2.16.840.1.101.3.4.2.3", own, own, {})}}),
       false, 0},
      {"ESSCertIDv2 with the authority's issuer and serial",
       resigned({{kV2, SigningCertificateV2(EVP_sha256(), nullptr, own, own, own.serial())}}), false, 0},
      {"ESSCertIDv2 hash right, issuer and serial of another certificate",
       resigned({{kV2, SigningCertificateV2(EVP_sha256(), nullptr, own, own, other.serial())}}), false,
       LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"ESSCertIDv2 hash right, the serial under another issuer's name",
       resigned({{kV2, SigningCertificateV2(EVP_sha256(), nullptr, own, *stranger.cert, own.serial())}}), false,
       LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"signingCertificate right, signingCertificateV2 naming another certificate",
       resigned({{kV1, SigningCertificateV1(own)}, {kV2, SigningCertificateV2(EVP_sha256(), nullptr, other, other, {})}}),
       false, LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"signingCertificateV2 right, signingCertificate naming another certificate",
       resigned({{kV1, SigningCertificateV1(other)}, {kV2, v2_own}}), false, LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"both ESS attributes right", resigned({{kV1, SigningCertificateV1(own)}, {kV2, v2_own}}), false, 0},
      {"a TSTInfo of version 2", resigned({{kV2, v2_own}}, tst_v2), false, kInvalidTstVersion},
      {"a rejection that carries a token", WithStatus(test::ReadFileBytes(d / "v1.tsr"), 2), true,
       LIB_E_TSA_NOT_GRANTED},
      {"a waiting answer that carries a token", WithStatus(test::ReadFileBytes(d / "v1.tsr"), 3), true,
       LIB_E_TSA_NOT_GRANTED},
  };
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.stored.empty());
    const fs::path file = d / ("case" + std::to_string(++n) + ".der");
    test::WriteFileBytes(file, c.stored);
    const test::CommandResult peer =
        test::RunCommand("openssl ts -verify -data " + Q(d / "data.bin") + " -CAfile " + Q(d / "ca.pem") + " -in " +
                         Q(file) + (c.whole_response ? "" : " -token_in") + " 2>&1");
    EXPECT_EQ(peer.exit_code == 0, c.status == 0) << peer.output;

    TimeStampToken token;
    const auto size = static_cast<uint32_t>(c.stored.size());
    ASSERT_EQ(c.whole_response ? token.LoadResponse(c.stored.data(), size) : token.LoadToken(c.stored.data(), size),
              0u);
    EXPECT_EQ(token.VerifySignature(), 0u);
    // The token object leaves the TSTInfo to its caller, who reads the imprint.
    LibraryErrorCode verdict = token.Verify();
    uint32_t imprint_size = 0;
    if (verdict == 0 && token.GetHashedMessage(nullptr, &imprint_size) != kMoreData)
      verdict = token.GetLastResult();
    EXPECT_EQ(verdict, c.status);

    LibraryErrorCode built = 0;
    const std::unique_ptr<CmsSignerNode> node = CmsSignerNode::ConstructTimeStampSigner(c.stored, data, &built);
    ASSERT_NE(node, nullptr) << built;
    EXPECT_EQ(node->Verify(), c.status);
  }
}

}  // namespace
}  // namespace vel::crypto
