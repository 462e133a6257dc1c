// A time stamp counts only when a time-stamping authority made it. Tokens
// from `openssl ts -reply`, and tokens that `openssl cms -sign` makes over
// the same TSTInfo with certificates that are no authority's, are read by
// the token object and by the signer tree's time-stamp node; each verdict
// must be the one `openssl ts -verify` reaches with the same trust.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cryptolib/cert_path.h"
#include "cryptolib/certificate.h"
#include "cryptolib/cms_classes.h"
#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/cms_signer_tree.h"
#include "cryptolib/der.h"
#include "cryptolib/status.h"
#include "cryptolib/tests/signed_data_edits.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "cryptolib/timestamp_parse.h"
#include "cryptolib/timestamp_token.h"

namespace vel::crypto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr LibraryErrorCode kPurpose = 0x800B0106;
constexpr LibraryErrorCode kMalformed = 0x800B0108;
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

// A signingCertificateV2 value listing `certs` by their SHA-256 hashes, in order.
Bytes SigningCertificateV2List(const std::vector<const platform::CertContext*>& certs) {
  der::Writer w;
  w.Begin(der::kSequence);
  w.Begin(der::kSequence);
  for (const platform::CertContext* c : certs) {
    Bytes hash(32);
    unsigned size = 0;
    EXPECT_EQ(EVP_Digest(c->der().data(), c->der().size(), hash.data(), &size, EVP_sha256(), nullptr), 1);
    w.Begin(der::kSequence);
    w.AddOctetString(hash);
    w.End();
  }
  w.End();
  w.End();
  return w.Finish().value_or(Bytes());
}

// The fields of a TSTInfo in order (version, policy, messageImprint,
// serialNumber, genTime, ...), each as encoded, and a TSTInfo made of fields.
std::vector<Bytes> TstFields(std::span<const uint8_t> tst) {
  der::Reader top(tst), r;
  EXPECT_TRUE(top.Enter(der::kSequence, &r));
  std::vector<Bytes> out;
  der::Element e;
  while (r.ReadElement(&e)) out.emplace_back(e.encoded.begin(), e.encoded.end());
  return out;
}
Bytes TstOf(const std::vector<Bytes>& fields) {
  der::Writer w;
  w.Begin(der::kSequence);
  for (const Bytes& f : fields) w.AddEncoded(f);
  w.End();
  return w.Finish().value_or(Bytes());
}

// A messageImprint of the same hash whose algorithm carries `parameters` (encoded; none: absent).
Bytes ImprintWith(std::span<const uint8_t> tst, const Bytes& parameters) {
  tsp::TstInfo info;
  EXPECT_TRUE(tsp::ParseTstInfo(tst, &info));
  der::Writer w;
  w.Begin(der::kSequence);
  w.Begin(der::kSequence);
  w.AddOid(info.imprint.algorithm);
  w.AddEncoded(parameters);
  w.End();
  w.AddOctetString(info.imprint.hashed);
  w.End();
  return w.Finish().value_or(Bytes());
}

// The TSTInfo's tsa field: [0] { directoryName [4] { name } }.
Bytes TsaField(std::span<const uint8_t> name) {
  der::Writer w;
  w.Begin(der::ContextConstructed(0));
  w.Begin(der::ContextConstructed(4));
  w.AddEncoded(name);
  w.End();
  w.End();
  return w.Finish().value_or(Bytes());
}

// The token with its SignerInfo's version 1 written in two octets: only
// unsigned bytes change.
Bytes PaddedSignerVersion(const Bytes& token) {
  cms::SignedData sd;
  EXPECT_EQ(cms::ParseSignedData(token, &sd), 0u);
  if (sd.signers.size() != 1) return {};
  der::Reader top(sd.signers[0].encoded), r;
  der::Element version;
  EXPECT_TRUE(top.Enter(der::kSequence, &r) && r.ReadElement(&version));
  der::Writer w;
  w.Begin(der::kSequence);
  w.Add(der::kInteger, Bytes{0x00, 0x01});
  w.AddEncoded(r.rest());
  w.End();
  cms::Splice splice;
  splice.replace_signer = 0;
  splice.replacement = w.Finish().value_or(Bytes());
  return cms::Rebuild(sd, splice).value_or(Bytes());
}

// The path check of a certificate against the stores (offline: the stored CRLs only).
LibraryErrorCode PathStatus(const platform::CertPtr& cert) {
  Certificate certificate(cert);
  return certificate.Verify(platform::kStoreCurrentUser, 1);
}

void AddToStore(const char* name, const platform::CertPtr& cert) {
  std::unique_ptr<platform::CertStore> store;
  ASSERT_EQ(platform::CertStore::Open(platform::kStoreCurrentUser, name, &store), 0u);
  ASSERT_EQ(store->AddCertificate(cert, platform::AddDisposition::kUseExisting), 0u);
}

// Empty certificate stores of this test's own (process-wide while it runs).
struct OwnStores {
  explicit OwnStores(const fs::path& dir) { setenv("VELDOC_STORE_DIR", (dir / "stores").c_str(), 1); }
  ~OwnStores() { unsetenv("VELDOC_STORE_DIR"); }
};

TEST(TimeStampAuthorityPeer, OnlyAnAuthoritysTokenIsCorrect) {
  test::TempDir temp;
  const fs::path d = temp.path();
  const OwnStores stores(d);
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
  // An authority's certificate with its keyUsage written twice, which
  // OpenSSL marks invalid.
  test::TestIdentity repeated = test::MakeTsaIdentity(tsa.ca, "critical,timeStamping", 0x5457);
  test::AddExt(repeated.x509.get(), tsa.ca.x509.get(), "keyUsage", "critical,digitalSignature");
  X509_sign(repeated.x509.get(), tsa.ca.key.get(), EVP_sha256());
  WriteIdentity(d, "repeated", repeated);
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

  // TSTInfos changed field by field, signed again by the authority.
  const std::vector<Bytes> fields = TstFields(tst);
  ASSERT_GE(fields.size(), 5u);
  const auto tst_with = [&](size_t at, const Bytes& field) {
    std::vector<Bytes> f = fields;
    if (at < f.size())
      f[at] = field;
    else
      f.push_back(field);
    return TstOf(f);
  };
  const Bytes null_parameters = {0x05, 0x00};
  const Bytes v1_token = test::ReadFileBytes(d / "v1.tok");
  const Bytes v1_response = test::ReadFileBytes(d / "v1.tsr");
  const Bytes sha1 = test::DigestAlgorithm("1.3.14.3.2.26");
  const Bytes sha256 = test::DigestAlgorithm("2.16.840.1.101.3.4.2.1");

  struct Case {
    const char* what;
    Bytes stored;
    bool whole_response;
    LibraryErrorCode status;  // 0: correct
    LibraryErrorCode signature = 0;  // of the token's own signature check
  };
  const Case cases[] = {
      {"ts -reply: ESSCertID, SHA-1 imprint", test::ReadFileBytes(d / "v1.tok"), false, 0},
      {"ts -reply: ESSCertIDv2, SHA-256 imprint", test::ReadFileBytes(d / "v2.tok"), false, 0},
      {"ts -reply: the whole granted response", test::ReadFileBytes(d / "v1.tsr"), true, 0},
      {"cms -sign -cades by the authority", sign({"tsa"}, true), false, 0},
      {"no extended key usage", sign({"no_usage"}, true), false, kPurpose},
      {"timeStamping not critical", sign({"not_critical"}, true), false, kPurpose},
      {"an ordinary signer's certificate", sign({"ordinary"}, true), false, kPurpose},
      {"the authority's certificate with its keyUsage repeated", sign({"repeated"}, true), false, kMalformed},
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
      {"tsa name: the authority's subject", resigned({{kV2, v2_own}}, tst_with(fields.size(), TsaField(own.subject_der()))),
       false, 0},
      {"tsa name: another authority's (the root's) name",
       resigned({{kV2, v2_own}}, tst_with(fields.size(), TsaField(tsa.ca.cert->subject_der()))), false,
       LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"imprint algorithm without parameters", resigned({{kV2, v2_own}}, tst_with(2, ImprintWith(tst, {}))), false, 0},
      {"imprint algorithm with NULL parameters", resigned({{kV2, v2_own}}, tst_with(2, ImprintWith(tst, null_parameters))),
       false, 0},
      {"imprint algorithm with an OCTET STRING parameter",
       resigned({{kV2, v2_own}}, tst_with(2, ImprintWith(tst, Bytes{0x04, 0x00}))), false, kInvalidTstVersion},
      {"TSTInfo version 1 in two octets", resigned({{kV2, v2_own}}, tst_with(0, Bytes{0x02, 0x02, 0x00, 0x01})), false,
       kInvalidTstVersion},
      {"accuracy holding what is no accuracy", resigned({{kV2, v2_own}}, tst_with(5, Bytes{0x30, 0x02, 0x04, 0x00})),
       false, kInvalidTstVersion},
      {"accuracy of seconds, millis and micros",
       resigned({{kV2, v2_own}}, tst_with(5, Bytes{0x30, 0x09, 0x02, 0x01, 0x01, 0x80, 0x01, 0x05, 0x81, 0x01, 0x07})),
       false, 0},
      {"extensions holding what is no extension",
       resigned({{kV2, v2_own}}, tst_with(fields.size(), Bytes{0xA1, 0x02, 0x04, 0x00})), false, kInvalidTstVersion},
      {"TSTInfo without its policy", resigned({{kV2, v2_own}}, [&] {
         std::vector<Bytes> f = fields;
         f.erase(f.begin() + 1);
         return TstOf(f);
       }()), false, kInvalidTstVersion},
      {"ESSCertIDv2 list: the authority, then its root",
       resigned({{kV2, SigningCertificateV2List({&own, tsa.ca.cert.get()})}}), false, 0},
      {"ESSCertIDv2 list: the authority, then a certificate outside its path",
       resigned({{kV2, SigningCertificateV2List({&own, stranger.cert.get()})}}), false, LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"ESSCertIDv2 list: the authority twice", resigned({{kV2, SigningCertificateV2List({&own, &own})}}), false,
       LIB_E_TSA_CERTIFICATE_NOT_NAMED},
      {"digestAlgorithms empty", test::WithDigestAlgorithms(v1_token, {}), false, kNteBadAlgId, kNteBadAlgId},
      {"digestAlgorithms without the signer's SHA-1", test::WithDigestAlgorithms(v1_token, sha256), false,
       kNteBadAlgId, kNteBadAlgId},
      {"digestAlgorithms with SHA-256 and SHA-1", test::WithDigestAlgorithms(v1_token, [&] {
         Bytes both = sha256;
         both.insert(both.end(), sha1.begin(), sha1.end());
         return both;
       }()), false, 0},
      {"SignerInfo version 1 in two octets", PaddedSignerVersion(v1_token), false, kCryptEBadTag, kCryptEBadTag},
      {"BER token, eContent in pieces", test::ToBer(v1_token), false, 0},
      {"BER token, eContent in one piece", test::ToBer(v1_token, 0), false, 0},
      {"BER response", test::ToBer(v1_response, 7), true, 0},
      {"BER token whose eContent was changed", [&] {
         Bytes ber = test::ToBer(v1_token, 8);
         // An octet of the TSTInfo's first piece.
         const Bytes first_piece = {0x24, 0x80, 0x04, 0x08};
         const auto at = std::search(ber.begin(), ber.end(), first_piece.begin(), first_piece.end());
         EXPECT_NE(at, ber.end());
         if (at != ber.end()) at[7] ^= 0x01;
         return ber;
       }(), false, kCryptEHashValue, kCryptEHashValue},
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
    EXPECT_EQ(token.VerifySignature(), c.signature);
    // The token object leaves the TSTInfo to its caller, who reads the imprint.
    LibraryErrorCode verdict = token.Verify();
    uint32_t imprint_size = 0;
    if (verdict == 0 && token.GetHashedMessage(nullptr, &imprint_size) != kMoreData)
      verdict = token.GetLastResult();
    EXPECT_EQ(verdict, c.status);

    LibraryErrorCode built = 0;
    const std::unique_ptr<CmsSignerNode> node = CmsSignerNode::ConstructTimeStampSigner(c.stored, data, &built);
    if (c.status == kCryptEBadTag) {
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(built, kCryptEBadTag);
      continue;
    }
    ASSERT_NE(node, nullptr) << built;
    EXPECT_EQ(node->Verify(), c.status);
    if (c.status == 0) {
      EXPECT_EQ(node->GetTimeText().size(), 23u) << node->GetTimeText();
    }
  }
}

// A token made without certificates (certReq false) is read with its
// authority's certificate from the stores, as `openssl ts -verify` is given
// it as an untrusted certificate.
TEST(TimeStampAuthorityPeer, TokenWithoutCertificatesFindsItsAuthorityInTheStores) {
  test::TempDir temp;
  const fs::path d = temp.path();
  const OwnStores stores(d);
  const test::TestTsa tsa;
  const fs::path config = tsa.WriteFiles(d);
  const std::string text = "Aneks nr 2 do umowy";
  const Bytes data(text.begin(), text.end());
  test::WriteFileBytes(d / "data.bin", data);
  Shell("openssl ts -query -data " + Q(d / "data.bin") + " -sha256 -out " + Q(d / "q.tsq"));
  Shell("openssl ts -reply -config " + Q(config) + " -queryfile " + Q(d / "q.tsq") + " -token_out -out " +
        Q(d / "q.tok"));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const Bytes stored = test::ReadFileBytes(d / "q.tok");
  tsp::TokenView view;
  ASSERT_TRUE(tsp::ParseToken(stored, &view));
  ASSERT_FALSE(view.has_certificates);
  const test::CommandResult peer =
      test::RunCommand("openssl ts -verify -data " + Q(d / "data.bin") + " -CAfile " + Q(d / "ca.pem") +
                       " -untrusted " + Q(d / "tsa.pem") + " -token_in -in " + Q(d / "q.tok") + " 2>&1");
  EXPECT_EQ(peer.exit_code, 0) << peer.output;

  // Whether the token verifies, by the token object and by the node; and
  // the authority's certificate found.
  const auto check = [&](LibraryErrorCode token_status, LibraryErrorCode node_status) {
    TimeStampToken token;
    ASSERT_EQ(token.LoadToken(stored.data(), static_cast<uint32_t>(stored.size())), 0u);
    EXPECT_EQ(token.Verify(), token_status);
    const platform::CertPtr authority = token.GetTsaCertificate();
    EXPECT_EQ(authority != nullptr, token_status == 0);
    if (authority) {
      EXPECT_TRUE(std::ranges::equal(authority->der(), tsa.tsa.cert->der()));
    }
    LibraryErrorCode built = 0;
    const std::unique_ptr<CmsSignerNode> node = CmsSignerNode::ConstructTimeStampSigner(stored, data, &built);
    ASSERT_NE(node, nullptr) << built;
    EXPECT_EQ(node->Verify(), node_status);
    EXPECT_EQ(node->GetCertificateContext() != nullptr, node_status == 0);
  };
  {
    SCOPED_TRACE("nothing in the stores");
    check(kCryptENotFound, 13);
  }
  AddToStore("CA", tsa.tsa.cert);
  AddToStore("Root", tsa.ca.cert);
  {
    SCOPED_TRACE("the authority in CA, its root in Root");
    check(0, 0);
    const std::unique_ptr<CmsSignerNode> node = CmsSignerNode::ConstructTimeStampSigner(stored, data);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(PathStatus(node->GetCertificateContext()), CRYPT_E_NO_REVOCATION_CHECK);
  }
}

// An authority whose certificate signs itself is trusted when the user
// installed it as a root, as `openssl ts -verify` trusts it given as its CA
// file; its time-stamping usage is checked as any authority's.
TEST(TimeStampAuthorityPeer, SelfSignedAuthorityInstalledAsRoot) {
  test::TempDir temp;
  const fs::path d = temp.path();
  const OwnStores stores(d);
  const std::string text = "Protokol odbioru";
  const Bytes data(text.begin(), text.end());
  test::WriteFileBytes(d / "data.bin", data);
  struct Case {
    const char* what;
    const char* usage;
    LibraryErrorCode node;  // the token's own verdict
    LibraryErrorCode path;  // its certificate's path check once installed
  };
  const Case cases[] = {
      {"critical timeStamping", "critical,timeStamping", 0, 0},
      {"timeStamping not critical", "timeStamping", kPurpose, 87},
  };
  // A token of an ordinary authority over the data; its TSTInfo is signed
  // again by each self-signed one (openssl ts -reply refuses a certificate
  // of the wrong usage).
  const test::TestTsa ordinary;
  const fs::path config = ordinary.WriteFiles(d);
  Shell("openssl ts -query -data " + Q(d / "data.bin") + " -sha256 -cert -out " + Q(d / "q.tsq"));
  Shell("openssl ts -reply -config " + Q(config) + " -queryfile " + Q(d / "q.tsq") + " -token_out -out " +
        Q(d / "q.tok"));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = d / std::to_string(++n);
    fs::create_directories(dir);
    // Its own name (MakeTsaIdentity's) and key as its issuer's.
    test::TestIdentity self;
    self.key = test::MakeRsaKey();
    self.x509.reset(X509_new());
    X509_NAME* name = X509_get_subject_name(self.x509.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("PL"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test TSA"), -1, -1, 0);
    const test::TestIdentity authority = test::MakeTsaIdentity(self, c.usage, 0x5460 + n, self.key.get());
    ASSERT_TRUE(std::ranges::equal(authority.cert->issuer_der(), authority.cert->subject_der()));
    WriteIdentity(dir, "self", authority);
    const Bytes stored = test::ResignedToken(dir, test::ReadFileBytes(d / "q.tok"),
                                             {{dir / "self.pem", dir / "self.key"}}, true, d / "ca.pem");
    ASSERT_FALSE(stored.empty());
    test::WriteFileBytes(dir / "self.tok", stored);
    const test::CommandResult peer =
        test::RunCommand("openssl ts -verify -data " + Q(d / "data.bin") + " -CAfile " + Q(dir / "self.pem") +
                         " -token_in -in " + Q(dir / "self.tok") + " 2>&1");
    EXPECT_EQ(peer.exit_code == 0, c.node == 0 && c.path == 0) << peer.output;

    LibraryErrorCode built = 0;
    const std::unique_ptr<CmsSignerNode> node = CmsSignerNode::ConstructTimeStampSigner(stored, data, &built);
    ASSERT_NE(node, nullptr) << built;
    EXPECT_EQ(node->Verify(), c.node);
    ASSERT_NE(node->GetCertificateContext(), nullptr);
    // Alone, a self-signed certificate has no issuer to check it.
    EXPECT_EQ(PathStatus(node->GetCertificateContext()), 87u);
    AddToStore("Root", authority.cert);
    EXPECT_EQ(PathStatus(node->GetCertificateContext()), c.path);
  }
}

// A token in BER added to a signature is read on every road as its DER
// form is: the signer tree's time-stamp node, the stored token object, and
// the message's check of its signer's time stamp.
TEST(TimeStampAuthorityPeer, BerTokenOfASignatureIsReadOnEveryRoad) {
  test::TempDir temp;
  const fs::path d = temp.path();
  const OwnStores stores(d);
  const test::TestTsa tsa;
  const fs::path config = tsa.WriteFiles(d);
  const test::TestIdentity signer = test::MakeIdentity("Jan Kowalski", &tsa.ca, {0x4A}, false, false);
  WriteIdentity(d, "signer", signer);
  const std::string text = "Umowa kupna-sprzedazy";
  const Bytes content(text.begin(), text.end());
  test::WriteFileBytes(d / "content.bin", content);
  Shell("openssl cms -sign -binary -md sha256 -outform DER -in " + Q(d / "content.bin") + " -signer " +
        Q(d / "signer.pem") + " -inkey " + Q(d / "signer.key") + " -out " + Q(d / "sig.p7s"));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  DetachedCmsMessage message(test::ReadFileBytes(d / "sig.p7s"), content);
  cms::SignedData sd;
  ASSERT_EQ(cms::ParseSignedData(message.Signature(), &sd), 0u);
  ASSERT_EQ(sd.signers.size(), 1u);
  // The message's check compares the imprint with the SHA-1 of the signature value.
  test::WriteFileBytes(d / "value.bin", Bytes(sd.signers[0].signature.begin(), sd.signers[0].signature.end()));
  Shell("openssl ts -query -data " + Q(d / "value.bin") + " -sha1 -cert -out " + Q(d / "v.tsq"));
  Shell("openssl ts -reply -config " + Q(config) + " -queryfile " + Q(d / "v.tsq") + " -token_out -out " +
        Q(d / "v.tok"));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const Bytes ber = test::ToBer(test::ReadFileBytes(d / "v.tok"), 10);
  test::WriteFileBytes(d / "ber.tok", ber);
  const test::CommandResult peer =
      test::RunCommand("openssl ts -verify -data " + Q(d / "value.bin") + " -CAfile " + Q(d / "ca.pem") +
                       " -token_in -in " + Q(d / "ber.tok") + " 2>&1");
  EXPECT_EQ(peer.exit_code, 0) << peer.output;

  ASSERT_EQ(message.AddSignerTimeStampToken(0, ber.data(), static_cast<uint32_t>(ber.size())), 0u);
  EXPECT_EQ(message.VerifySigner(0), 0u);
  EXPECT_EQ(message.VerifySignerTimeStamp(0, 0), 0u);
  const std::unique_ptr<TimeStampToken> token = message.GetSignerTimeStampToken(0, 0);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->Verify(), 0u);
  EXPECT_NE(token->GetTsaCertificate(), nullptr);
  const std::unique_ptr<CmsSignerNode> root = message.BuildSignerTree();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Verify(), 0u);
  const CmsSignerNode* stamp = root->first_child();
  ASSERT_NE(stamp, nullptr);
  EXPECT_EQ(stamp->kind(), CmsSignerNode::kTimeStampSigner);
  EXPECT_EQ(stamp->Verify(), 0u);
  EXPECT_FALSE(stamp->GetTimeText().empty());
}

}  // namespace
}  // namespace vel::crypto
