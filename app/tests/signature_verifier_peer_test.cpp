// The verification front end over a real chain: CRLs published by a local
// HTTP server, a server that is down and one that never answers; a signature
// whose own check fails gets no certificate check.
#include "app/signature_verifier.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/message_catalog.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/default_settings.h"
#include "app/prompt.h"
#include "platform/registry.h"
#include "cryptolib/cert_path.h"
#include "cryptolib/check_session.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/cms_classes.h"
#include "cryptolib/der.h"
#include "cryptolib/http_client.h"
#include "cryptolib/tests/crl_test_ca.h"
#include "cryptolib/tests/many_signers.h"
#include "cryptolib/tests/path_fixture.h"
#include "platform/testing/http_test_server.h"

namespace vel::app {
namespace {

using test::path::Ca;
using test::path::CrlOptions;
using test::path::Issue;
using test::path::Leaf;
using test::path::MakeCrl;
using test::path::Party;
using test::path::StoreFolder;
using Bytes = std::vector<uint8_t>;

constexpr char kText[] = "Protokol odbioru prac, podpisany.";

// PEM of DER certificates or CRLs, for openssl.
std::string Pem(const char* label, const std::vector<std::span<const uint8_t>>& ders) {
  std::string out;
  for (const auto der : ders) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_push(b64, mem);
    BIO_write(b64, der.data(), static_cast<int>(der.size()));
    (void)BIO_flush(b64);
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    out += std::string("-----BEGIN ") + label + "-----\n" + std::string(data, static_cast<size_t>(n)) +
           "-----END " + label + "-----\n";
    BIO_free_all(b64);
  }
  return out;
}

// A CMS signature by openssl over `text` with `cert` and `key`, attached or
// detached, carrying `crls` in its SignedData.
Bytes SignWith(const crypto::CertPtr& cert, EVP_PKEY* key, const std::vector<crypto::CrlPtr>& crls = {},
               bool detached = false) {
  BIO* in = BIO_new_mem_buf(kText, static_cast<int>(sizeof kText - 1));
  const unsigned flags = CMS_BINARY | (detached ? CMS_DETACHED : 0u);
  CMS_ContentInfo* cms = CMS_sign(cert->x509(), key, nullptr, in, flags | CMS_PARTIAL);
  EXPECT_NE(cms, nullptr);
  for (const crypto::CrlPtr& crl : crls) {
    const unsigned char* p = crl->der().data();
    X509_CRL* x = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl->der().size()));
    EXPECT_NE(x, nullptr);
    EXPECT_EQ(CMS_add1_crl(cms, x), 1);
    X509_CRL_free(x);
  }
  EXPECT_EQ(CMS_final(cms, in, nullptr, flags), 1);
  Bytes der = der::I2dBytes(i2d_CMS_ContentInfo, cms);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return der;
}

// The verdict of the container's signature list (a KDOC's road) on a
// detached signature over the text: the status and its text.
std::pair<uint32_t, std::string> ListVerdict(const CMessageTable& catalog, const Bytes& signature) {
  crypto::DetachedCmsMessage message(signature.data(), static_cast<uint32_t>(signature.size()),
                                     reinterpret_cast<const uint8_t*>(kText), sizeof kText - 1);
  CSignatureList list(catalog);
  EXPECT_EQ(list.VerifyAll(&message), 0u);
  if (list.GetCount() != 1) return {99, "no entry"};
  return {list.entries()[0]->status, list.entries()[0]->status_text};
}

class SignatureVerifierPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_REQUIRE_TOOL("python3");
    test::ClearProxyEnvironment();
    setenv("VELDOC_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    platform::HttpLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(1500);
    limits.idle_timeout = std::chrono::milliseconds(1500);
    crypto::SetHttpLimits(limits);
    std::filesystem::create_directories(dir_ / "www");
    files_ = std::make_unique<test::StaticFileServer>(dir_ / "www");
    leaf_.key.reset(EVP_RSA_gen(2048));
    root_cert_ = Issue(root_, root_, Ca(1));
    ca_cert_ = Issue(ca_, root_, Ca(2));
    leaf_cert_ = Issue(leaf_, ca_, Leaf(3));
    stores_.AddCert("ROOT", root_cert_);
    stores_.AddCert("CA", ca_cert_);
    auto publish = [&](const std::string& name, const auto& crl) {
      files_->Publish(name, {crl->der().begin(), crl->der().end()});
    };
    publish("root.crl", MakeCrl(root_));
    publish("ca.crl", MakeCrl(ca_));
    CrlOptions revoking;
    revoking.revoked = {{0x03}};
    publish("ca-revoked.crl", MakeCrl(ca_, revoking));
  }
  void TearDown() override { crypto::SetHttpLimits(platform::HttpLimits{}); }

  void SetCrlUrls(const std::string& text) {
    WriteRegString(RegHive::kCurrentUser, kUserKey, kValueCrlUrls, text);
  }
  // An attached signature of the leaf over the text.
  Bytes Signed(bool spoil) const {
    BIO* in = BIO_new_mem_buf(kText, static_cast<int>(sizeof kText - 1));
    CMS_ContentInfo* cms = CMS_sign(leaf_cert_->x509(), leaf_.key.get(), nullptr, in, CMS_BINARY);
    EXPECT_NE(cms, nullptr);
    Bytes der(static_cast<size_t>(i2d_CMS_ContentInfo(cms, nullptr)));
    unsigned char* p = der.data();
    i2d_CMS_ContentInfo(cms, &p);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    if (spoil) {
      const std::string needle = "podpisany";
      auto at = std::search(der.begin(), der.end(), needle.begin(), needle.end());
      EXPECT_NE(at, der.end());
      *at = 'P';
    }
    return der;
  }

  test::TempDir dir_;
  StoreFolder stores_;
  std::unique_ptr<test::StaticFileServer> files_;
  Party root_{"Weryfikacja Root"}, ca_{"Weryfikacja CA"}, leaf_{"Jan Testowy"};
  crypto::CertPtr root_cert_, ca_cert_, leaf_cert_;
  CMessageTable catalog_{1045};
};

TEST_F(SignatureVerifierPeerTest, ClassesFollowTheCertificateCheck) {
  const Bytes good = Signed(false);
  struct Case {
    const char* what;
    std::string urls;
    int want;
    size_t want_stored;
  };
  const std::string down = "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/ca.crl";
  const Case cases[] = {
      {"CRLs published", files_->Url("root.crl") + "\r\n\r\n  " + files_->Url("ca.crl") + " \r\n",
       kClassCorrect, 2},
      {"the CA's CRL lists the signer", files_->Url("root.crl") + "\r\n" + files_->Url("ca-revoked.crl"),
       kClassInvalid, 2},
      {"server down", down, kClassIncomplete, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
    SetCrlUrls(c.urls);
    CSignatureVerifier verifier(catalog_, false, {});
    SignedSource source(good.data(), static_cast<uint32_t>(good.size()), nullptr, 0, false);
    const SourceVerdict v = VerifySource(verifier, source);
    EXPECT_EQ(v.worst, c.want);
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(v.items[0].image, c.want);
    EXPECT_EQ(v.items[0].text, "Jan Testowy");
    EXPECT_EQ(v.items[0].detail.find("Podpis dokumentu\r\n\r\nCertyfikat komercyjny\r\n"), 0u)
        << v.items[0].detail;
    EXPECT_EQ(v.items[0].detail.find("Podpis poprawny.") != std::string::npos,
              c.want == kClassCorrect);
    EXPECT_EQ(stores_.StoredCrls().size(), c.want_stored);
  }

  // The signed text changed: invalid, and no CRL is fetched for it.
  ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
  SetCrlUrls(files_->Url("root.crl") + "\r\n" + files_->Url("ca.crl"));
  const Bytes bad = Signed(true);
  CSignatureVerifier verifier(catalog_, false, {});
  SignedSource source(bad.data(), static_cast<uint32_t>(bad.size()), nullptr, 0, false);
  const SourceVerdict v = VerifySource(verifier, source);
  EXPECT_EQ(v.worst, kClassInvalid);
  ASSERT_EQ(v.items.size(), 1u);
  EXPECT_EQ(v.items[0].image, kClassInvalid);
  EXPECT_TRUE(stores_.StoredCrls().empty());
}

// A CRL cached by an earlier run that does not list the signer answers while
// it is current; with every check set to fetch CRLs anew it is dropped, and
// the server's CRL that lists the signer decides.
TEST_F(SignatureVerifierPeerTest, FetchingAlwaysReplacesACachedCrl) {
  const Bytes good = Signed(false);
  SetCrlUrls(files_->Url("root.crl") + "\r\n" + files_->Url("ca-revoked.crl"));
  const struct {
    uint32_t always;
    int want;
  } cases[] = {{0, kClassCorrect}, {1, kClassInvalid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.always);
    ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
    stores_.AddCrl(MakeCrl(root_));
    stores_.AddCrl(MakeCrl(ca_));
    WriteRegDword(RegHive::kCurrentUser, kUserKey, kValueCrlGetAlways, c.always);
    CSignatureVerifier verifier(catalog_, false, {});
    SignedSource source(good.data(), static_cast<uint32_t>(good.size()), nullptr, 0, false);
    EXPECT_EQ(VerifySource(verifier, source).worst, c.want);
  }
}

TEST_F(SignatureVerifierPeerTest, AProxySwitchedOffIsNoLongerUsed) {
  SetCrlUrls(files_->Url("root.crl") + "\r\n" + files_->Url("ca.crl"));
  const Bytes good = Signed(false);
  auto verify = [&] {
    CSignatureVerifier verifier(catalog_, false, {});
    SignedSource source(good.data(), static_cast<uint32_t>(good.size()), nullptr, 0, false);
    return VerifySource(verifier, source).worst;
  };
  // A proxy that has gone away since: while it is on, no CRL comes.
  ASSERT_EQ(WriteRegDword(RegHive::kCurrentUser, kUserKey, kValueProxyEnabled, 1), 0u);
  ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, kUserKey, kValueProxyName, "127.0.0.1"), 0u);
  ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, kUserKey, kValueProxyPort,
                           std::to_string(test::UnusedPort())),
            0u);
  ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
  EXPECT_EQ(verify(), kClassIncomplete);
  EXPECT_TRUE(stores_.StoredCrls().empty());
  // Switched off, the CRLs come straight from their server.
  ASSERT_EQ(WriteRegDword(RegHive::kCurrentUser, kUserKey, kValueProxyEnabled, 0), 0u);
  EXPECT_EQ(verify(), kClassCorrect);
  EXPECT_EQ(stores_.StoredCrls().size(), 2u);
}

// The older edition's CRL list: each outdated address of the national root
// is offered once with message 311. OK puts the current address in its place,
// in the list and in the key; both answers set the user's mark, so a second
// verifier asks nothing; other values are kept as they are.
TEST_F(SignatureVerifierPeerTest, OlderEditionsOutdatedCrlAddressesAreOfferedOnce) {
  const std::string older = std::string(kOlderEditionKey) + "\\" + kSubkeyOlderCrl;
  const std::string other = "http://crl.example.invalid/inny.crl";
  const std::string current(kRootCrlCurrent);
  struct Case {
    const char* what;
    int answer;
    std::vector<std::pair<std::string, std::string>> kept;  // (name, address), sorted
  } cases[] = {
      {"accepted", IDOK, {{"Inny", other}, {kRootCrlCurrentName, current}}},
      {"declined", IDCANCEL,
       {{"Inny", other}, {"Stary HTTP", std::string(kRootCrlFormerHttp)}, {"Stary LDAP", "LDAP://LDAP.Veredove.PL"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RegDeleteTree(RegHive::kCurrentUser, kOlderEditionKey);
    platform::RegDeleteTree(RegHive::kCurrentUser, kUserKey);
    ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "", "1"), 0u);
    ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "Stary LDAP", "LDAP://LDAP.Veredove.PL"), 0u);
    ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "Stary HTTP", std::string(kRootCrlFormerHttp)), 0u);
    ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "Inny", other), 0u);
    auto listed = [](const CSignatureVerifier& v) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const CrlAddressEntry& e : v.crl_addresses()) out.emplace_back(e.name, e.url);
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    };
    ScriptedPrompt asked;
    asked.QueueMessageAnswer(c.answer);
    asked.QueueMessageAnswer(c.answer);
    const CSignatureVerifier first(catalog_, CSignatureVerifier::kOlderEdition, false, {}, &asked);
    ASSERT_EQ(asked.shown().size(), 2u);
    for (const auto& shown : asked.shown()) {
      EXPECT_EQ(shown.id, 311);
      EXPECT_EQ(shown.caption, kProductTitle);
      EXPECT_EQ(shown.style, MB_OKCANCEL | MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
    }
    EXPECT_EQ(listed(first), c.kept);
    EXPECT_EQ(CRegDword(std::string(kUserKey) + "\\Veredove1AskMark", 0, true, RegHive::kCurrentUser).Get(), 1u);
    EXPECT_EQ(CRegDword(std::string(kUserKey) + "\\Veredove2AskMark", 0, true, RegHive::kCurrentUser).Get(), 1u);
    ScriptedPrompt quiet;
    const CSignatureVerifier second(catalog_, CSignatureVerifier::kOlderEdition, false, {}, &quiet);
    EXPECT_TRUE(quiet.shown().empty());
    EXPECT_EQ(listed(second), c.kept);
  }
  platform::RegDeleteTree(RegHive::kCurrentUser, kOlderEditionKey);
}

TEST_F(SignatureVerifierPeerTest, ASilentServerEndsWithinTheLimitAndRefusesASecondCheck) {
  test::SilentListener silent;
  SetCrlUrls("http://127.0.0.1:" + std::to_string(silent.port()) + "/ca.crl");
  int pumps = 0, steps = 0, step_size = 0;
  crypto::LibraryErrorCode nested = 0;
  CSignatureVerifier* self = nullptr;
  crypto::Certificate certificate(leaf_cert_);
  CSignatureVerifier::Hooks hooks;
  hooks.pump = [&] {
    // A click while the check runs: a second check is refused, not started.
    if (pumps++ == 0) nested = self->VerifyWithTimeout(certificate, 0x10000, 400);
  };
  hooks.set_step = [&](int s) { step_size = s; };
  hooks.step = [&] { ++steps; };
  CSignatureVerifier verifier(catalog_, false, hooks);
  self = &verifier;
  verifier.set_time_limit(400, 100);
  SignatureCheck check;
  check.certificate = std::make_unique<crypto::Certificate>(leaf_cert_);
  int worst = 0;
  EXPECT_EQ(verifier.VerifyOne(check, worst), kClassIncomplete);
  EXPECT_EQ(worst, kClassIncomplete);
  EXPECT_EQ(nested, CSignatureVerifier::kBusy);
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(step_size, 25);
  EXPECT_GT(pumps, 1);
  EXPECT_FALSE(check.status_text.empty());
  EXPECT_TRUE(stores_.StoredCrls().empty()) << "nothing changed";
}

// A CRL the message carries: the CA's, newer than the stored one, decides
// for the signer; one the CA did not sign, or that is not current or not
// complete, is no evidence. `openssl cms -verify -crl_check_all`, given the
// stored CRLs too, agrees on each.
TEST_F(SignatureVerifierPeerTest, ACrlTheMessageCarriesIsEvidence) {
  VEL_REQUIRE_TOOL("openssl");
  SetCrlUrls("");
  Party stranger{"Obcy CA"}, impostor{"Weryfikacja CA"};
  stranger.key.reset(EVP_RSA_gen(2048));
  // The stored CRLs were issued two days ago, the CA's with number 5.
  const std::time_t at = std::time(nullptr);
  const crypto::CrlPtr stored_root = MakeCrl(root_, {.this_update = -2 * test::path::kDay, .at = at});
  const crypto::CrlPtr stored_ca = MakeCrl(ca_, {.this_update = -2 * test::path::kDay, .crl_number = 5, .at = at});
  const Bytes leaf_serial = {0x03};
  // A CA CRL of the stored one's second with the given number.
  const auto same_second = [&](long number, std::vector<Bytes> revoked) {
    return MakeCrl(ca_, {.revoked = std::move(revoked), .this_update = -2 * test::path::kDay, .crl_number = number,
                         .at = at});
  };
  struct Case {
    const char* what;
    std::vector<crypto::CrlPtr> carried;
    int want;
    // openssl takes a CRL by its issuer's name and stops at a signature
    // that does not verify, failing the whole message: no verdict on the
    // signer to compare.
    bool openssl_decides = true;
    bool stored_lists_signer = false;  // the stored CA CRL lists the signer
  } cases[] = {
      {"nothing carried", {}, kClassCorrect},
      {"the CA's newer CRL listing the signer", {MakeCrl(ca_, {.revoked = {leaf_serial}})}, kClassInvalid},
      {"the CA's newer CRL listing another", {MakeCrl(ca_, {.revoked = {{0x44}}})}, kClassCorrect},
      {"another CA's CRL listing the serial", {MakeCrl(stranger, {.revoked = {leaf_serial}})}, kClassCorrect},
      {"the CA's name, another key", {MakeCrl(ca_, {.revoked = {leaf_serial}, .signed_with = impostor.key.get()})},
       kClassCorrect, false},
      // Evidence only while it is current, as openssl reads it; openssl
      // then refuses the whole message instead of taking the stored CRL.
      {"the CA's CRL listing the signer, issued tomorrow",
       {MakeCrl(ca_, {.revoked = {leaf_serial}, .this_update = test::path::kDay})}, kClassCorrect, false},
      {"the CA's expired CRL listing the signer",
       {MakeCrl(ca_, {.revoked = {leaf_serial}, .this_update = -test::path::kDay, .next_update = -3600})},
       kClassCorrect, false},
      // What a delta CRL lists, the CA revoked since its base CRL.
      {"the CA's newer delta CRL listing the signer", {MakeCrl(ca_, {.revoked = {leaf_serial}, .delta = true})},
       kClassInvalid},
      {"the CA's newer delta CRL listing another", {MakeCrl(ca_, {.revoked = {{0x44}}, .delta = true})},
       kClassCorrect},
      // The newer complete CRL is the CA's last word, in either place (openssl
      // takes any current CRL the message carries before a stored one,
      // however old: no comparison where the carried one is the older).
      {"the CA's older CRL listing the signer",
       {MakeCrl(ca_, {.revoked = {leaf_serial}, .this_update = -3 * test::path::kDay})}, kClassCorrect, false},
      {"the CA's newer CRL without the signer, the stored one listing it", {MakeCrl(ca_)}, kClassCorrect, true,
       true},
      {"the CA's older CRL without the signer, the stored one listing it",
       {MakeCrl(ca_, {.this_update = -3 * test::path::kDay})}, kClassInvalid, false, true},
      {"the root's newer CRL listing the CA", {MakeCrl(root_, {.revoked = {{0x02}}})}, kClassInvalid},
      // Issued in the same second as the stored one, the higher number is
      // the newer; of the same number, the one listing the signer answers.
      {"the CA's CRL of the same second, a higher number, listing the signer", {same_second(6, {leaf_serial})},
       kClassInvalid},
      {"the CA's CRL of the same second, a lower number, listing the signer", {same_second(4, {leaf_serial})},
       kClassCorrect, false},
      {"the CA's CRL of the same second and number, listing the signer", {same_second(5, {leaf_serial})},
       kClassInvalid},
      {"the CA's CRL of the same second, a higher number, the stored one listing the signer",
       {same_second(6, {})}, kClassCorrect, true, true},
  };
  // openssl reads the trusted certificates and the stored CRLs from one file.
  const std::filesystem::path trust = dir_ / "trust.pem", in = dir_ / "m.der";
  const crypto::CrlPtr stored_ca_listing = same_second(5, {leaf_serial});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const crypto::CrlPtr& ca_crl = c.stored_lists_signer ? stored_ca_listing : stored_ca;
    test::WriteFileText(trust, Pem("CERTIFICATE", {root_cert_->der(), ca_cert_->der()}) +
                                   Pem("X509 CRL", {stored_root->der(), ca_crl->der()}));
    ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
    stores_.AddCrl(stored_root);
    stores_.AddCrl(ca_crl);
    const Bytes message = SignWith(leaf_cert_, leaf_.key.get(), c.carried);
    CSignatureVerifier verifier(catalog_, false, {});
    SignedSource source(message.data(), static_cast<uint32_t>(message.size()), nullptr, 0, false);
    const SourceVerdict v = VerifySource(verifier, source);
    EXPECT_EQ(v.worst, c.want);
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(v.items[0].detail.find("Certyfikat został cofnięty.") != std::string::npos, c.want == kClassInvalid)
        << v.items[0].detail;
    // The carried CRLs stay out of the store.
    EXPECT_EQ(stores_.StoredCrls().size(), 2u);
    // The container's signature list reads them too.
    const auto [list_status, list_text] =
        ListVerdict(catalog_, SignWith(leaf_cert_, leaf_.key.get(), c.carried, true));
    EXPECT_EQ(list_status, static_cast<uint32_t>(c.want)) << list_text;

    if (!c.openssl_decides) continue;
    test::WriteFileBytes(in, message);
    const test::CommandResult r = test::RunCommand(
        "openssl cms -verify -binary -inform DER -in " + in.string() + " -CAfile " + trust.string() +
        " -crl_check_all -out /dev/null");
    EXPECT_EQ(r.exit_code == 0, c.want == kClassCorrect) << r.output;
  }
}

// The signer's key must be certified for signing documents: a key for
// encipherment only, or for TLS servers only, makes the signature invalid
// with the wrong-usage text whatever its path; a qualified-style certificate
// (nonRepudiation only, no extended key usage) and a personal one
// (digitalSignature, emailProtection) are correct. `openssl cms -verify`
// (purpose S/MIME signing) agrees on each.
TEST_F(SignatureVerifierPeerTest, TheSignersKeyMustBeCertifiedForSigning) {
  VEL_REQUIRE_TOOL("openssl");
  SetCrlUrls(files_->Url("root.crl") + "\r\n" + files_->Url("ca.crl"));
  const std::filesystem::path trust = dir_ / "trust.pem", in = dir_ / "u.der";
  test::WriteFileText(trust, Pem("CERTIFICATE", {root_cert_->der(), ca_cert_->der()}));
  uint8_t serial = 0x20;
  for (const test::path::SignerUsage& c : test::path::SignerUsages()) {
    SCOPED_TRACE(c.what);
    const int want = c.for_signing ? kClassCorrect : kClassInvalid;
    test::path::CertOptions o = Leaf(serial++);
    o.leaf_key_usage = c.key_usage;
    o.extra = c.extra;
    const crypto::CertPtr cert = Issue(leaf_, ca_, o);
    const Bytes message = SignWith(cert, leaf_.key.get());
    CSignatureVerifier verifier(catalog_, false, {});
    SignedSource source(message.data(), static_cast<uint32_t>(message.size()), nullptr, 0, false);
    const SourceVerdict v = VerifySource(verifier, source);
    EXPECT_EQ(v.worst, want);
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(v.items[0].image, want);
    const bool wrong_usage =
        v.items[0].detail.find("Próba użycia certyfikatu niezgodnie z zadanym przeznaczeniem.") != std::string::npos;
    EXPECT_EQ(wrong_usage, want == kClassInvalid) << v.items[0].detail;
    // The container's signature list says the same.
    const auto [list_status, list_text] = ListVerdict(catalog_, SignWith(cert, leaf_.key.get(), {}, true));
    EXPECT_EQ(list_status, static_cast<uint32_t>(want)) << list_text;
    if (want == kClassInvalid) {
      EXPECT_EQ(list_text, "Próba użycia certyfikatu niezgodnie z zadanym przeznaczeniem.");
    }

    test::WriteFileBytes(in, message);
    const test::CommandResult r = test::RunCommand("openssl cms -verify -binary -inform DER -in " + in.string() +
                                                   " -CAfile " + trust.string() + " -out /dev/null");
    EXPECT_EQ(r.exit_code == 0, want == kClassCorrect) << r.output;
  }
}

// What the CAs and the signer's certificate say about the path decides as
// the key's usage does: a signer with a critical extension nobody here
// processes, one under a CA for TLS servers only, one named outside its CA's
// name constraints, and one whose own or whose CA's extensions are malformed
// (an extension repeated, one that does not decode) are invalid with the
// path's own text, in the verifier and in the container's signature list;
// `openssl cms -verify` refuses each too.
TEST_F(SignatureVerifierPeerTest, ThePathsOwnRulesRefuseASigner) {
  VEL_REQUIRE_TOOL("openssl");
  using test::path::Tlv;
  const Bytes unknown_value = {0x05, 0x00};
  const char* unknown_id = "2.25.201808140822533106283465873318052790513";
  const Bytes allowed_name = test::path::ToDer(test::path::Cn("Dozwolony").get(), i2d_X509_NAME);
  // nameConstraints: permitted { directoryName CN=Dozwolony }.
  const Bytes permit_only = Tlv(0x30, Tlv(0xA0, Tlv(0x30, Tlv(0xA4, allowed_name))));

  Party tls_ca{"Serwery CA"}, narrow_ca{"Waski CA"}, broken_ca{"Uszkodzony CA"};
  test::path::CertOptions tls_options = Ca(4);
  tls_options.extra = {{"2.5.29.37", test::path::kEkuTlsServer}};
  const crypto::CertPtr tls_cert = Issue(tls_ca, root_, tls_options);
  test::path::CertOptions narrow_options = Ca(5);
  narrow_options.extra = {{"2.5.29.30", permit_only}};
  narrow_options.critical = {"2.5.29.30"};
  const crypto::CertPtr narrow_cert = Issue(narrow_ca, root_, narrow_options);
  // cRLDistributionPoints that does not decode.
  const std::pair<std::string, Bytes> undecodable = {"2.5.29.31", {0x04, 0x00}};
  test::path::CertOptions broken_options = Ca(6);
  broken_options.extra = {undecodable};
  const crypto::CertPtr broken_cert = Issue(broken_ca, root_, broken_options);
  stores_.AddCert("CA", tls_cert);
  stores_.AddCert("CA", narrow_cert);
  stores_.AddCert("CA", broken_cert);
  for (const auto& [name, party] : {std::pair<const char*, const Party*>{"tls.crl", &tls_ca}, {"narrow.crl", &narrow_ca},
                                    {"broken.crl", &broken_ca}}) {
    const crypto::CrlPtr crl = MakeCrl(*party);
    files_->Publish(name, {crl->der().begin(), crl->der().end()});
  }
  SetCrlUrls(files_->Url("root.crl") + "\r\n" + files_->Url("ca.crl") + "\r\n" + files_->Url("tls.crl") +
             "\r\n" + files_->Url("narrow.crl") + "\r\n" + files_->Url("broken.crl"));
  const std::filesystem::path trust = dir_ / "trust.pem", in = dir_ / "p.der";
  test::WriteFileText(trust, Pem("CERTIFICATE", {root_cert_->der(), ca_cert_->der(), tls_cert->der(),
                                                 narrow_cert->der(), broken_cert->der()}));

  test::path::CertOptions strange = Leaf(0x30);
  strange.extra = {{unknown_id, unknown_value}};
  strange.critical = {unknown_id};
  test::path::CertOptions repeated = Leaf(0x33);
  repeated.extra = {{"2.5.29.15", test::path::kLeafKeyUsage}};
  test::path::CertOptions unreadable = Leaf(0x34);
  unreadable.extra = {undecodable};
  const char* malformed_text =
      "Certyfikat ma nieprawidłowe rozszerzenia: rozszerzenie jest powtórzone, nie daje się odczytać lub ma "
      "niedozwoloną wartość.";
  const struct {
    const char* what;
    const Party& issuer;
    test::path::CertOptions options;
    const char* text;
  } cases[] = {
      {"unknown critical extension", ca_, strange, "Certyfikat zawiera nieznane rozszerzenie oznaczone jako krytyczne."},
      {"under a TLS-only CA", tls_ca, Leaf(0x31), "Próba użycia certyfikatu niezgodnie z zadanym przeznaczeniem."},
      {"named outside the CA's constraints", narrow_ca, Leaf(0x32),
       "Certyfikat ma nieprawidłową nazwę: nazwa nie znajduje się na liście nazw dozwolonych lub została jawnie "
       "wykluczona."},
      {"a keyUsage repeated", ca_, repeated, malformed_text},
      {"an extension that does not decode", ca_, unreadable, malformed_text},
      {"under a CA with an extension that does not decode", broken_ca, Leaf(0x35), malformed_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
    const crypto::CertPtr cert = Issue(leaf_, c.issuer, c.options);
    const Bytes message = SignWith(cert, leaf_.key.get());
    CSignatureVerifier verifier(catalog_, false, {});
    SignedSource source(message.data(), static_cast<uint32_t>(message.size()), nullptr, 0, false);
    const SourceVerdict v = VerifySource(verifier, source);
    EXPECT_EQ(v.worst, kClassInvalid);
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_NE(v.items[0].detail.find(c.text), std::string::npos) << v.items[0].detail;
    const auto [list_status, list_text] = ListVerdict(catalog_, SignWith(cert, leaf_.key.get(), {}, true));
    EXPECT_EQ(list_status, static_cast<uint32_t>(kClassInvalid));
    EXPECT_EQ(list_text, c.text);

    test::WriteFileBytes(in, message);
    const test::CommandResult r = test::RunCommand("openssl cms -verify -binary -inform DER -in " + in.string() +
                                                   " -CAfile " + trust.string() + " -out /dev/null");
    EXPECT_NE(r.exit_code, 0) << r.output;
  }
}

// Documents of many signers, made in bulk: every certificate a signer of the
// CA over the one RSA key of the fixture's leaf.
class ManySignersTest : public SignatureVerifierPeerTest {
 protected:
  // Certificates of `count` signers, serials from kFirstSerial up.
  static constexpr uint32_t kFirstSerial = 0x100;
  std::vector<Bytes> Signers(size_t count) const {
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i)
      out.push_back(test::many::IssueSignerCertificate(leaf_.key.get(), ca_cert_->x509(), ca_.key.get(),
                                                       kFirstSerial + static_cast<uint32_t>(i)));
    return out;
  }
  Bytes Message(const std::vector<Bytes>& certs, size_t copies = 1) const {
    Bytes message = test::many::ManySignerMessage(certs, leaf_.key.get(), kText, copies);
    EXPECT_FALSE(message.empty());
    return message;
  }
  SourceVerdict Verify(const Bytes& message) {
    CSignatureVerifier verifier(catalog_, false, {});
    SignedSource source(message.data(), static_cast<uint32_t>(message.size()), nullptr, 0, false);
    return VerifySource(verifier, source);
  }
};

// The certificate of several signers is checked once for the document, and
// a certificate of its own for each other signer; each signer's own
// signature and its own certificate's revocation decide its verdict: a copy
// whose signature was spoiled is invalid among correct copies, a revoked
// signer among correct ones.
TEST_F(ManySignersTest, EachCertificateIsCheckedOnceAndEverySignerOnItsOwn) {
  SetCrlUrls("");
  constexpr uint32_t kRevoked = kFirstSerial + 5;
  const Bytes revoked_serial = {static_cast<uint8_t>(kRevoked >> 8), static_cast<uint8_t>(kRevoked & 0xFF)};
  struct Case {
    const char* what;
    size_t certificates, copies;
    int spoiled;  // the SignerInfo whose signature is spoiled; -1 none
    uint64_t want_paths;
    std::vector<size_t> want_invalid;
  } cases[] = {
      {"thirty copies of one signer", 1, 30, -1, 1, {}},
      {"thirty copies, the fourth spoiled", 1, 30, 3, 1, {3}},
      {"thirty signers, the sixth revoked", 30, 1, -1, 30, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
    stores_.AddCrl(MakeCrl(root_));
    stores_.AddCrl(MakeCrl(ca_, {.revoked = {revoked_serial}}));
    Bytes message = Message(Signers(c.certificates), c.copies);
    if (c.spoiled >= 0) {
      // Every SignerInfo carries the same signature value: spoil the one asked for.
      const Bytes tail(message.end() - 16, message.end());
      auto at = message.begin();
      for (int k = 0; k <= c.spoiled; ++k) at = std::search(at + 1, message.end(), tail.begin(), tail.end());
      ASSERT_NE(at, message.end());
      *at ^= 0x01;
    }
    const uint64_t paths = crypto::GetCheckWorkCounts().paths_built;
    const SourceVerdict v = Verify(message);
    EXPECT_EQ(crypto::GetCheckWorkCounts().paths_built - paths, c.want_paths);
    ASSERT_EQ(v.items.size(), c.certificates * c.copies);
    for (size_t i = 0; i < v.items.size(); ++i) {
      const bool invalid = std::ranges::find(c.want_invalid, i) != c.want_invalid.end();
      EXPECT_EQ(v.items[i].image, invalid ? kClassInvalid : kClassCorrect) << i << ": " << v.items[i].detail;
    }
    EXPECT_EQ(v.worst, c.want_invalid.empty() ? kClassCorrect : kClassInvalid);
  }
}

// A container's signature list reads the content once for all its signers
// (one digest algorithm), checks the one certificate of thirty copies once
// and shows every copy correct.
TEST_F(ManySignersTest, AContainersSignersShareTheContentsDigest) {
  SetCrlUrls("");
  ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
  stores_.AddCrl(MakeCrl(root_));
  stores_.AddCrl(MakeCrl(ca_));
  // The text, counting how often it is read from its start.
  struct CountingFeed : crypto::ContentFeed {
    size_t at = 0, rewinds = 0;
    bool Rewind() override {
      ++rewinds;
      at = 0;
      return true;
    }
    int64_t Read(uint8_t* buffer, size_t capacity) override {
      const size_t n = std::min(capacity, sizeof kText - 1 - at);
      std::copy_n(kText + at, n, buffer);
      at += n;
      return static_cast<int64_t>(n);
    }
  };
  auto feed = std::make_shared<CountingFeed>();
  const Bytes signature = test::many::ManySignerMessage(Signers(1), leaf_.key.get(), kText, 30, SIZE_MAX, true);
  crypto::DetachedCmsMessage message(signature.data(), static_cast<uint32_t>(signature.size()), feed);
  CSignatureList list(catalog_);
  const uint64_t paths = crypto::GetCheckWorkCounts().paths_built;
  ASSERT_EQ(list.VerifyAll(&message), 0u);
  EXPECT_EQ(feed->rewinds, 1u);
  EXPECT_EQ(crypto::GetCheckWorkCounts().paths_built - paths, 1u);
  ASSERT_EQ(list.GetCount(), 30u);
  for (const auto& entry : list.entries()) EXPECT_EQ(entry->status, kSignatureCorrect) << entry->status_text;
}

// A CRL address that accepts and never answers, on the list while no CRL is
// stored: fifty signers, and the address is tried once for the document,
// then not again for the next document, until the proxy changes.
TEST_F(ManySignersTest, AnUnansweredCrlAddressIsTriedOncePerDocument) {
  test::SilentListener silent;
  SetCrlUrls("http://127.0.0.1:" + std::to_string(silent.port()) + "/ca.crl");
  crypto::ForgetFailedCrlAddresses();
  ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
  const Bytes message = Message(Signers(50));
  // Each document's new downloads, and the connections the address saw in all.
  auto check = [&](uint64_t want_downloads, size_t want_connections) {
    const uint64_t downloads = crypto::GetCheckWorkCounts().crl_downloads;
    const SourceVerdict v = Verify(message);
    EXPECT_EQ(v.worst, kClassIncomplete);
    ASSERT_EQ(v.items.size(), 50u);
    for (const SignatureTreeItem& item : v.items) EXPECT_EQ(item.image, kClassIncomplete) << item.detail;
    EXPECT_EQ(crypto::GetCheckWorkCounts().crl_downloads - downloads, want_downloads);
    EXPECT_EQ(silent.Connections(), want_connections);
  };
  {
    SCOPED_TRACE("the first document");
    check(1, 1);
  }
  {
    SCOPED_TRACE("the next document, within the pause");
    check(0, 1);
  }
  {
    // Another proxy is another road to the address.
    SCOPED_TRACE("after the proxy changed");
    ASSERT_EQ(crypto::SetProxy("127.0.0.1:1", nullptr, nullptr), 0u);
    ASSERT_EQ(crypto::SetProxy(nullptr, nullptr, nullptr), 0u);
    check(1, 2);
  }
  crypto::ForgetFailedCrlAddresses();
}

// A message of more signers than any document carries is refused before any
// of them is checked, with its own text; one of the limit itself is read.
TEST_F(ManySignersTest, AMessageOfTooManySignersIsRefusedWithItsText) {
  SetCrlUrls("");
  const std::vector<Bytes> one = Signers(1);
  const Bytes at_limit = Message(one, crypto::cms::kMaxSigners);
  crypto::cms::SignedData sd;
  ASSERT_EQ(crypto::cms::ParseSignedData(at_limit, &sd), 0u);
  EXPECT_EQ(sd.signers.size(), crypto::cms::kMaxSigners);

  const Bytes over = Message(one, crypto::cms::kMaxSigners + 1);
  EXPECT_EQ(crypto::cms::ParseSignedData(over, &sd), crypto::LIB_E_CMS_TOO_MANY_SIGNERS);
  const uint64_t paths = crypto::GetCheckWorkCounts().paths_built;
  const SourceVerdict v = Verify(over);
  EXPECT_EQ(crypto::GetCheckWorkCounts().paths_built, paths);
  EXPECT_TRUE(v.items.empty());
  EXPECT_EQ(v.worst, kClassInvalid);
  EXPECT_EQ(v.message, crypto::GetErrorTextPl(crypto::LIB_E_CMS_TOO_MANY_SIGNERS));
  // Both texts name the limit.
  const std::string limit = std::to_string(crypto::cms::kMaxSigners);
  EXPECT_NE(std::string(crypto::GetErrorTextPl(crypto::LIB_E_CMS_TOO_MANY_SIGNERS)).find(limit), std::string::npos);
  EXPECT_NE(std::string(crypto::GetErrorTextEn(crypto::LIB_E_CMS_TOO_MANY_SIGNERS)).find(limit), std::string::npos);
}

}  // namespace
}  // namespace vel::app
