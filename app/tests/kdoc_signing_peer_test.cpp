// Signing a container end to end with real parts: a printed job becomes a
// container, keys of the "My" store sign and co-sign it, a local `openssl ts`
// responder stamps it, `openssl cms` and `cabextract` accept what was written,
// a kill -9 at any moment of the rewrite leaves the old container or the new
// one and nothing that the next start and open do not clear, and a rewrite
// keeps the file the container was.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <random>
#include <thread>

#include <QGuiApplication>

#include "app/kdoc_document.h"
#include "app/timed_worker.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/tests/kdoc_fixture.h"
#include "cabinet/cabinet.h"
#include "cryptolib/cert_windows.h"
#include "cryptolib/http_client.h"
#include "cryptolib/qualified.h"
#include "cryptolib/tests/crl_test_ca.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "platform/tests/test_pki.h"

namespace vel::app {
namespace {

using test::Bytes;
using test::ReadFileBytes;

// The certificate the selection window picks next (none: cancel).
platform::CertPtr g_pick;

crypto::CertPtr PickScripted(crypto::X509Context* context) {
  for (const auto& c : context->candidates) {
    if (g_pick && c->sha1() == g_pick->sha1()) {
      context->certificate = c;
      context->last_error = 0;
      return c;
    }
  }
  context->last_error = 1223;
  return nullptr;
}

class KdocSigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tsa_dir = new test::TempDir;
    tsa = new test::TestTsa;
    responder = new test::TsaResponder(tsa_dir->path(), *tsa);
  }
  static void TearDownTestSuite() {
    delete responder;
    delete tsa;
    delete tsa_dir;
  }
  void SetUp() override {
    crypto::CertificateWindowHandlers h;
    h.select_certificate = &PickScripted;
    crypto::SetCertificateWindowHandlers(h);
    pin.Install();
    WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueTsaHost, responder->Url("/tsa"));
    WriteRegDword(platform::RegHive::kCurrentUser, kUserKey, kValueTsaSignReq, 0);
    pages = test::ThreePages();
    stream = test::PageStream(pages);
    test::WriteFileBytes(env / "doc.kdsc", stream);
    CSignedDocObj job(catalog, prompt);
    ASSERT_EQ(job.Open((env / "doc.kdsc").string(), 0), 0u) << job.error_text();
    container = (env / "doc.kdoc").string();
    test::WriteFileBytes(env / "content.bin", Bytes(stream.begin() + 4, stream.end()));
  }
  void TearDown() override {
    crypto::SetCertificateWindowHandlers({});
    g_pick = nullptr;
  }

  // Signs the open document with the identity; the answers go to the
  // confirmation and the time-stamp question.
  uint32_t SignWith(CSignedDocObj& doc, const test::TestIdentity& id, bool time_stamp) {
    g_pick = id.cert;
    prompt.QueueMessageAnswer(IDYES);
    prompt.QueueMessageAnswer(time_stamp ? IDYES : IDNO);
    int wait = 0;
    const uint32_t r = doc.Sign(&wait);
    EXPECT_EQ(wait, 0);
    return r;
  }

  // `openssl cms -verify` of the container's signatures over its page stream.
  test::CommandResult OpenSslVerify(const std::string& cab) {
    const auto dir = env / "check";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(test::RunCommand("cabextract -q -d " + test::ShellQuote(dir.string()) + " " + test::ShellQuote(cab))
                  .exit_code,
              0);
    return test::RunCommand("openssl cms -verify -binary -inform DER -in " +
                            test::ShellQuote((dir / "signatures.p7b").string()) + " -content " +
                            test::ShellQuote((env / "content.bin").string()) + " -CAfile " +
                            test::ShellQuote((pki.dir / "ca.pem").string()) + " -purpose any -out /dev/null");
  }

  // The test CA and the time-stamp CA as roots, with their CRLs on a local
  // server for as long as the returned server lives.
  std::unique_ptr<test::StaticFileServer> TrustTestPki() {
    std::unique_ptr<platform::CertStore> root;
    EXPECT_EQ(platform::CertStore::Open(platform::kStoreCurrentUser, "ROOT", &root), 0u);
    EXPECT_EQ(root->AddCertificate(pki.ca.cert, platform::AddDisposition::kUseExisting), 0u);
    EXPECT_EQ(root->AddCertificate(tsa->ca.cert, platform::AddDisposition::kUseExisting), 0u);
    std::filesystem::create_directories(env / "www");
    auto crls = std::make_unique<test::StaticFileServer>(env / "www");
    crls->Publish("ca.crl", test::EmptyCrl(pki.ca));
    crls->Publish("tsa.crl", test::EmptyCrl(tsa->ca));
    WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueCrlUrls,
                   "  " + crls->Url("ca.crl") + " \r\n\r\n" + crls->Url("tsa.crl") + "\r\n");
    return crls;
  }

  std::vector<int> Shown() {
    std::vector<int> ids;
    for (const auto& s : prompt.shown()) ids.push_back(s.id);
    return ids;
  }

  static test::TempDir* tsa_dir;
  static test::TestTsa* tsa;
  static test::TsaResponder* responder;
  test::KdocEnvironment env;
  test::TestPki pki;
  test::ScriptedPin pin;
  CMessageTable catalog{1033};
  ScriptedPrompt prompt;
  std::vector<Bytes> pages;
  Bytes stream;
  std::string container;
};
test::TempDir* KdocSigningTest::tsa_dir = nullptr;
test::TestTsa* KdocSigningTest::tsa = nullptr;
test::TsaResponder* KdocSigningTest::responder = nullptr;

TEST_F(KdocSigningTest, SignsTimeStampsAndCoSigns) {
  {
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(container, 1), 0u);
    ASSERT_EQ(SignWith(doc, pki.signer, false), 0u);
    EXPECT_EQ(Shown(), (std::vector<int>{201, 408, 317}));
    EXPECT_NE(prompt.shown()[0].text.find("Document hash : "), std::string::npos) << prompt.shown()[0].text;
    EXPECT_EQ(pin.asked, 1);
  }
  EXPECT_EQ(test::RunCommand("cabextract -t " + test::ShellQuote(container)).exit_code, 0);
  const auto first = OpenSslVerify(container);
  EXPECT_EQ(first.exit_code, 0) << first.output;
  const Bytes first_signature = ReadFileBytes(env / "check" / "signatures.p7b");

  // A second signer with a time stamp; the first signature stays as it was.
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(container, 1), 0u);
  ASSERT_NE(doc.signatures(), nullptr);
  std::vector<uint8_t> value0(4096);
  uint32_t size0 = static_cast<uint32_t>(value0.size());
  ASSERT_EQ(doc.signatures()->GetSignerSignatureValue(0, value0.data(), &size0), 0u);
  value0.resize(size0);
  ASSERT_EQ(SignWith(doc, pki.cosigner, true), 0u);
  uint32_t count = 0;
  ASSERT_EQ(doc.signatures()->GetSignerCount(&count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_NE(doc.signatures()->GetSignerTimeStampToken(1, 0), nullptr);
  EXPECT_EQ(doc.signatures()->VerifySignerTimeStamp(1, 0), 0u);
  EXPECT_EQ(doc.signatures()->GetSignerTimeStampToken(0, 0), nullptr);
  std::vector<uint8_t> after0(4096);
  uint32_t after_size = static_cast<uint32_t>(after0.size());
  ASSERT_EQ(doc.signatures()->GetSignerSignatureValue(0, after0.data(), &after_size), 0u);
  after0.resize(after_size);
  EXPECT_EQ(after0, value0);
  EXPECT_FALSE(responder->Log().empty());

  // The rewritten container is held open and locked like the first one.
  CSignedDocObj other(catalog, prompt);
  EXPECT_EQ(other.Open(container, 1), 32u);
  const auto second = OpenSslVerify(container);
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(ReadFileBytes(env / "check" / "signatures.p7b"), first_signature);
}

// The list checks a time stamp's imprint by the token's own hash algorithm:
// a SHA-256 token over the signature value is as good as a SHA-1 one, a
// SHA-256 token over other bytes is not; `openssl ts -verify` agrees on each.
TEST_F(KdocSigningTest, TheListChecksATimeStampByItsOwnHashAlgorithm) {
  const auto crls = TrustTestPki();
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(container, 1), 0u);
  ASSERT_EQ(SignWith(doc, pki.signer, false), 0u);
  ASSERT_NE(doc.signatures(), nullptr);
  Bytes value(4096);
  uint32_t size = static_cast<uint32_t>(value.size());
  ASSERT_EQ(doc.signatures()->GetSignerSignatureValue(0, value.data(), &size), 0u);
  value.resize(size);
  const auto dir = tsa_dir->path();
  const auto q = [](const std::filesystem::path& p) { return test::ShellQuote(p.string()); };
  struct Case {
    const char* what;
    const char* digest;
    bool over_the_value;
    uint32_t want;
  } cases[] = {
      {"SHA-1", "-sha1", true, kSignatureCorrect},
      {"SHA-256", "-sha256", true, kSignatureCorrect},
      {"SHA-256 over other bytes", "-sha256", false, kSignatureInvalid},
  };
  test::WriteFileBytes(dir / "value.bin", value);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFileBytes(dir / "stamped.bin", c.over_the_value ? value : Bytes(value.begin(), value.begin() + 16));
    test::CommandResult r = test::RunCommand("openssl ts -query " + std::string(c.digest) + " -cert -no_nonce -data " +
                                             q(dir / "stamped.bin") + " -out " + q(dir / "list.tsq"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = test::RunCommand("openssl ts -reply -config " + q(dir / "tsa.cnf") + " -queryfile " + q(dir / "list.tsq") +
                         " -token_out -out " + q(dir / "list.tok"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = test::RunCommand("openssl ts -verify -token_in -in " + q(dir / "list.tok") + " -data " + q(dir / "value.bin") +
                         " -CAfile " + q(dir / "ca.pem") + " -untrusted " + q(dir / "tsa.pem"));
    EXPECT_EQ(r.exit_code == 0, c.want == kSignatureCorrect) << r.output;

    const Bytes token = ReadFileBytes(dir / "list.tok");
    std::unique_ptr<crypto::DetachedCmsMessage> stamped = doc.signatures()->Clone();
    ASSERT_EQ(stamped->AddSignerTimeStampToken(0, token.data(), static_cast<uint32_t>(token.size())), 0u);
    CSignatureList list(catalog);
    ASSERT_EQ(list.VerifyAll(stamped.get()), 0u);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.entries()[0]->status, kSignatureCorrect) << list.entries()[0]->status_text;
    EXPECT_EQ(list.entries()[0]->time_stamp_status, c.want);
  }
}

TEST_F(KdocSigningTest, AProxySwitchedOffIsNotUsedForTheTimeStamp) {
  // Start-up handed on a proxy that the user has switched off since (and
  // that is gone): the signatures page gives the document the proxy as off.
  ASSERT_EQ(crypto::SetProxy("127.0.0.1:1", nullptr, nullptr), 0u);
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(container, 1), 0u);
  doc.SetProxy(ProxySettings{});
  const uint32_t r = SignWith(doc, pki.signer, true);
  crypto::SetProxy(nullptr, nullptr, nullptr);
  ASSERT_EQ(r, 0u) << "the time stamp went to the old proxy";
  ASSERT_NE(doc.signatures(), nullptr);
  EXPECT_NE(doc.signatures()->GetSignerTimeStampToken(0, 0), nullptr);
}

TEST_F(KdocSigningTest, RefusalsAndFailuresKeepThePreviousSignatures) {
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(container, 1), 0u);
  ASSERT_EQ(SignWith(doc, pki.signer, false), 0u);
  const Bytes signed_once = ReadFileBytes(container);
  auto signer_count = [&] {
    uint32_t n = 0;
    return doc.signatures() && doc.signatures()->GetSignerCount(&n) == 0 ? n : 0u;
  };
  prompt = ScriptedPrompt();

  // Cancelling the certificate choice: 1223 and nothing shown.
  g_pick = nullptr;
  int wait = 0;
  EXPECT_EQ(doc.Sign(&wait), 1223u);
  EXPECT_TRUE(prompt.shown().empty());

  // The same key again: asked, No ends it.
  g_pick = pki.signer.cert;
  prompt.QueueMessageAnswer(IDNO);
  EXPECT_EQ(doc.Sign(&wait), 1223u);
  EXPECT_EQ(Shown(), (std::vector<int>{212}));

  // The PIN question cancelled, or answered wrong every time: message 279
  // says why, and the document keeps its one signature.
  struct PinCase {
    const char* name;
    bool cancel;
    uint32_t status;
    int asked;
    const char* reason;
  } pin_cases[] = {
      {"cancelled", true, 1223, 1, "\n\nThe operation was canceled by the user. (0x000004C7)"},
      {"wrong", false, platform::kScardWrongPin, platform::kPinTries,
       "\n\nThe supplied PIN is incorrect. (0x8010006B)"},
  };
  for (const PinCase& c : pin_cases) {
    prompt = ScriptedPrompt();
    pin.asked = 0;
    pin.cancel = c.cancel;
    pin.pin = "0000";
    EXPECT_EQ(SignWith(doc, pki.cosigner, false), c.status) << c.name;
    EXPECT_EQ(pin.asked, c.asked) << c.name;
    EXPECT_EQ(pin.last.retry, c.asked > 1) << c.name;
    EXPECT_EQ(Shown(), (std::vector<int>{201, 279})) << c.name;
    EXPECT_EQ(prompt.shown().back().text, std::string("Attempt ended with the error!") + c.reason) << c.name;
    EXPECT_EQ(signer_count(), 1u) << c.name;
    EXPECT_EQ(ReadFileBytes(container), signed_once) << c.name;
  }
  pin.cancel = false;
  pin.pin = test::kTestPin;

  // A time-stamp server that refuses (unknown policy) or cannot be reached;
  // an unreachable one is named as the reason.
  struct Case {
    const char* name;
    std::string host;
    std::string policy;
    const char* reason;  // nullptr: not checked here
  } cases[] = {
      {"refused", responder->Url("/tsa"), "1.2.3.4.5",
       "\n\nThe time-stamping authority did not grant the time stamp. (0xE0000012)"},
      {"unreachable", "http://127.0.0.1:1/tsa", kRegDefaultTsaOidSigning,
       "\n\nA connection with the server could not be made. (0x00002EFD)"},
      {"garbage", responder->Url("/garbage"), kRegDefaultTsaOidSigning, nullptr},
      // A token the authority's key signed, but that does not name the
      // authority's certificate, is no time stamp.
      {"token not naming its authority", responder->Url("/no-ess"), kRegDefaultTsaOidSigning,
       "\n\nThe time stamp does not name the certificate of the time-stamping authority that signed it. "
       "(0xE0000010)"},
  };
  for (const Case& c : cases) {
    prompt = ScriptedPrompt();
    WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueTsaHost, c.host);
    WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueTsaOid, c.policy);
    const uint32_t r = SignWith(doc, pki.cosigner, true);
    EXPECT_NE(r, 0u) << c.name;
    if (std::string(c.name) == "refused") {
      EXPECT_EQ(r, crypto::LIB_E_TSA_NOT_GRANTED);  // not the answer's PKIStatus taken for an error code
    }
    EXPECT_EQ(Shown(), (std::vector<int>{201, 408, 279})) << c.name;
    if (c.reason != nullptr) {
      EXPECT_EQ(prompt.shown().back().text, std::string("Attempt ended with the error!") + c.reason) << c.name;
    }
    EXPECT_EQ(signer_count(), 1u) << c.name;
    EXPECT_EQ(ReadFileBytes(container), signed_once) << c.name;
  }

  // A qualified signer refuses an authority that is not a qualified one.
  prompt = ScriptedPrompt();
  WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueTsaHost, responder->Url("/tsa"));
  WriteRegString(platform::RegHive::kCurrentUser, kUserKey, kValueTsaOid, kRegDefaultTsaOidSigning);
  auto saved = crypto::SetBuiltInCaCertificates({{pki.ca.der()}, {}});
  EXPECT_NE(SignWith(doc, pki.qualified, true), 0u);
  crypto::SetBuiltInCaCertificates(saved);
  EXPECT_EQ(Shown(), (std::vector<int>{202, 408, 282}));
  EXPECT_EQ(signer_count(), 1u);
  EXPECT_EQ(ReadFileBytes(container), signed_once);

  // The rewrite itself fails (the folder refuses the new file): the old
  // container and the old signatures stay.
  prompt = ScriptedPrompt();
  ASSERT_EQ(::chmod(env.operator/("").c_str(), 0555), 0);
  const uint32_t r = SignWith(doc, pki.cosigner, false);
  ::chmod(env.operator/("").c_str(), 0755);
  if (::geteuid() != 0) {
    EXPECT_EQ(r, 1359u);
    EXPECT_EQ(Shown(), (std::vector<int>{201, 408, 239}));
    EXPECT_EQ(signer_count(), 1u);
    EXPECT_EQ(ReadFileBytes(container), signed_once);
  }
  for (const auto& n : test::Names(env.temp())) EXPECT_NE(n.rfind("kdoc", 0), 0u) << "left behind: " << n;
}

// The disk of the container fills while the new container is written: the
// failure says, in the system's words, that the disk is full and where, in
// the catalog's language; the container stays as it was. Needs a mount
// namespace of its own (root or user namespaces); skipped where there is none.
TEST_F(KdocSigningTest, AFullDiskWhileSigningSaysWhyAndWhere) {
  const auto full = env / "full";
  std::filesystem::create_directories(full);
  const auto result = env / "result";
  for (const uint32_t language : {1033u, 1045u}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k") != 0)
        ::_exit(77);
      const std::string copy = (full / "doc.kdoc").string();
      test::WriteFileBytes(copy, ReadFileBytes(container));
      CMessageTable language_catalog(language);
      CSignedDocObj doc(language_catalog, prompt);
      if (doc.Open(copy, 1) != 0) ::_exit(3);
      // Every block taken but the container's own.
      {
        std::ofstream filler(full / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
      }
      const Bytes before = ReadFileBytes(copy);
      const uint32_t r = SignWith(doc, pki.signer, false);
      std::ofstream(result) << (r != 0) << (ReadFileBytes(copy) == before) << "\n"
                            << (prompt.shown().empty() ? 0 : prompt.shown().back().id) << "\n"
                            << (prompt.shown().empty() ? "" : prompt.shown().back().text);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string got = test::ReadFileText(result);
    EXPECT_EQ(got, language == 1033u ? "11\n239\nError! Impossible to add the signature to the file!\n\nA file "
                                       "cannot be written in the folder " + full.string() +
                                           ": There is not enough space on the disk."
                                     : "11\n239\nBłąd! Nie można dodać podpisu do pliku!\n\nNie można zapisać "
                                       "pliku w folderze " + full.string() + ": Za mało miejsca na dysku.");
  }
}

// The program's own file stays in a signed container; other members go,
// those named like pages that are not among the pages shown too: the new
// container holds exactly the pages signed.
TEST_F(KdocSigningTest, SigningKeepsTheProgramAndDropsStrangers) {
  const auto src = env / "src";
  std::filesystem::create_directories(src);
  Bytes other_page = pages[1];
  other_page[other_page.size() / 2] ^= 1;
  test::WriteCabinet(container, src,
                     {{"00001.emf", pages[0]}, {"00002.emf", pages[1]}, {"00003.emf", pages[2]},
                      {"DezazudIvirar.exe", {0x7F, 'E', 'L', 'F'}}, {"notes.txt", {'x'}}, {"abcde.emf", pages[0]},
                      {"00002.EMF", other_page}, {"00005.emf", pages[2]}});
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(container, 1), 0u);
  EXPECT_TRUE(doc.has_viewer());
  ASSERT_EQ(doc.page_list()->GetCount(), 3u);
  ASSERT_EQ(SignWith(doc, pki.signer, false), 0u) << ::testing::PrintToString(Shown());
  const auto out = env / "out";
  std::filesystem::create_directories(out);
  ASSERT_EQ(cabinet::ExtractCabinet(container.c_str(), out.c_str()), 1);
  EXPECT_EQ(test::Names(out), (std::vector<std::string>{"00001.emf", "00002.emf", "00003.emf", "DezazudIvirar.exe",
                                                         "signatures.p7b"}));
  EXPECT_EQ(ReadFileBytes(out / "00002.emf"), pages[1]);
  const auto verified = OpenSslVerify(container);
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

// Another program that ignores the lock writes the open container in place (as
// `cp` over it does) while the user confirms the signature.
class OverwrittenWhileSigning : public CSignedDocObj {
 public:
  OverwrittenWhileSigning(const CMessageTable& catalog, Prompt& prompt, std::string path, Bytes bytes)
      : CSignedDocObj(catalog, prompt), path_(std::move(path)), bytes_(std::move(bytes)) {}

 protected:
  void StepReached(const char* step) override {
    if (std::string(step) == "sign") test::WriteFileBytes(path_, bytes_);
  }

 private:
  std::string path_;
  Bytes bytes_;
};

// The signature covers the pages shown when the container was opened; pages
// changed on disk since then are never written out under it.
TEST_F(KdocSigningTest, PagesChangedOnDiskSinceTheOpenAreNotSigned) {
  const auto src = env / "src";
  std::filesystem::create_directories(src);
  auto cabinet_of = [&](const std::vector<Bytes>& p) {
    const auto cab = env / "other.kdoc";
    test::WriteCabinet(cab, src, {{"00001.emf", p[0]}, {"00002.emf", p[1]}, {"00003.emf", p[2]}});
    return ReadFileBytes(cab);
  };
  Bytes changed_page = pages[1];
  changed_page[changed_page.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::vector<Bytes> written;
    bool signs;
  } cases[] = {
      {"the same pages", pages, true},
      {"one byte of a page", {pages[0], changed_page, pages[2]}, false},
      {"two pages swapped", {pages[1], pages[0], pages[2]}, false},
  };
  const Bytes original = ReadFileBytes(container);
  for (const Case& c : cases) {
    test::WriteFileBytes(container, original);
    const Bytes written = cabinet_of(c.written);
    prompt = ScriptedPrompt();
    {
      OverwrittenWhileSigning doc(catalog, prompt, container, written);
      ASSERT_EQ(doc.Open(container, 1), 0u) << c.name;
      const uint32_t r = SignWith(doc, pki.signer, false);
      if (c.signs) {
        EXPECT_EQ(r, 0u) << c.name;
        continue;
      }
      EXPECT_EQ(r, kDocRewriteFailed) << c.name;
      EXPECT_EQ(Shown(), (std::vector<int>{201, 408, 239})) << c.name;
      EXPECT_NE(prompt.shown().back().text.find("changed by another program"), std::string::npos)
          << prompt.shown().back().text;
      EXPECT_EQ(doc.signatures(), nullptr) << c.name;
      EXPECT_EQ(ReadFileBytes(container), written) << c.name << ": the other program's file is kept";
    }
    // Whatever lies on disk now, no signature in it holds for other pages.
    CSignedDocObj reopened(catalog, prompt);
    ASSERT_EQ(reopened.Open(container, 1), 0u) << c.name;
    EXPECT_EQ(reopened.signatures(), nullptr) << c.name << ": a signature over the old pages was written";
  }
}

// Little-endian fields of a cabinet image, for the hand-made tamperings below.
uint32_t Le(const Bytes& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}
void SetLe(Bytes& b, size_t at, int bytes, uint32_t v) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Where the file record of the member `name` starts (a cabinet without reserve).
size_t FileRecord(const Bytes& cab, const std::string& name) {
  size_t at = Le(cab, 16, 4);
  for (uint32_t i = 0; i < Le(cab, 28, 2); ++i) {
    const std::string n(reinterpret_cast<const char*>(cab.data() + at + 16));
    if (n == name) return at;
    at += 16 + n.size() + 1;
  }
  ADD_FAILURE() << "no member " << name;
  return 0;
}
// Where the first data block of the first folder starts.
size_t FirstBlock(const Bytes& cab) { return Le(cab, 36, 4); }

// A container that the program signed, tampered with by hand in each way a
// cabinet allows: a signature is called correct only while the pages shown are
// exactly the pages it was made over.
TEST_F(KdocSigningTest, ATamperedContainerNeverShowsOtherPagesAsSigned) {
  const auto crls = TrustTestPki();
  {
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(container, 1), 0u);
    ASSERT_EQ(SignWith(doc, pki.signer, false), 0u);
  }
  const Bytes signed_cab = ReadFileBytes(container);
  const auto out = env / "signed";
  std::filesystem::create_directories(out);
  ASSERT_EQ(cabinet::ExtractCabinet(container.c_str(), out.c_str()), 1);
  const Bytes signature = ReadFileBytes(out / "signatures.p7b");
  // The same signer over another document.
  test::WriteFileBytes(env / "other.kdsc", test::PageStream({test::EmfPage(7), test::EmfPage(8)}));
  {
    CSignedDocObj job(catalog, prompt);
    ASSERT_EQ(job.Open((env / "other.kdsc").string(), 0), 0u);
    CSignedDocObj other(catalog, prompt);
    ASSERT_EQ(other.Open((env / "other.kdoc").string(), 1), 0u);
    ASSERT_EQ(SignWith(other, pki.signer, false), 0u);
  }
  std::filesystem::create_directories(env / "other");
  ASSERT_EQ(cabinet::ExtractCabinet((env / "other.kdoc").c_str(), (env / "other").c_str()), 1);
  const Bytes foreign_signature = ReadFileBytes(env / "other" / "signatures.p7b");

  // A cabinet of the members in order, each from a file of its own (so that
  // one name may come twice); "+" starts a new folder.
  int sources = 0;
  auto cabinet_of = [&](const std::vector<std::pair<std::string, Bytes>>& members) {
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : members) {
      if (name == "+") {
        paths.push_back("+");
        continue;
      }
      const auto dir = env / "src" / std::to_string(++sources);
      std::filesystem::create_directories(dir);
      test::WriteFileBytes(dir / name, bytes);
      paths.push_back((dir / name).string());
    }
    std::vector<const char*> names;
    for (const auto& p : paths) names.push_back(p.c_str());
    const auto cab = env / "built.kdoc";
    EXPECT_EQ(cabinet::CreateCabinet(static_cast<int>(names.size()), names.data(), cab.c_str()), 1);
    return ReadFileBytes(cab);
  };
  Bytes changed = pages[1];
  changed[changed.size() / 2] ^= 1;
  const std::pair<std::string, Bytes> sig{"signatures.p7b", signature}, p1{"00001.emf", pages[0]},
      p2{"00002.emf", pages[1]}, p3{"00003.emf", pages[2]};
  auto raw = [&](auto edit) {
    Bytes b = signed_cab;
    edit(b);
    return b;
  };
  // The cabinet as a part of a set: the flag, the names of the other part after
  // the fixed header, and the member `name` continued in it (`folder`).
  auto in_set = [&](uint16_t flag, const std::string& name, uint16_t folder) {
    return raw([&](Bytes& b) {
      const Bytes names = {'a', 0, 'b', 0};
      b.insert(b.begin() + 36, names.begin(), names.end());
      SetLe(b, 30, 2, Le(b, 30, 2) | flag);
      SetLe(b, 8, 4, Le(b, 8, 4) + 4);
      SetLe(b, 16, 4, Le(b, 16, 4) + 4);
      for (uint32_t i = 0; i < Le(b, 26, 2); ++i) SetLe(b, 40 + 8 * i, 4, Le(b, 40 + 8 * i, 4) + 4);
      SetLe(b, FileRecord(b, name) + 8, 2, folder);
    });
  };

  // What the program may say of each: a set of these.
  enum Verdict { kRefused = 1, kNotCorrect = 2, kCorrect = 4 };
  struct Case {
    const char* name;
    Bytes cab;
    int want;
  } cases[] = {
      {"as signed", signed_cab, kCorrect},
      {"members rebuilt in another order", cabinet_of({p3, p1, sig, p2}), kCorrect},
      {"one byte of a page", cabinet_of({sig, p1, {"00002.emf", changed}, p3}), kNotCorrect},
      {"a page removed", cabinet_of({sig, p1, p2}), kNotCorrect},
      {"a page added", cabinet_of({sig, p1, p2, p3, {"00004.emf", pages[0]}}), kNotCorrect},
      {"two pages' names swapped", cabinet_of({sig, {"00001.emf", pages[1]}, {"00002.emf", pages[0]}, p3}),
       kNotCorrect},
      {"a page renamed past a gap", cabinet_of({sig, p1, p2, {"00005.emf", pages[2]}}), kNotCorrect},
      {"a page twice, the changed one last", cabinet_of({sig, p1, p2, {"00002.emf", changed}, p3}), kNotCorrect},
      {"a page twice, the changed one first", cabinet_of({sig, p1, {"00002.emf", changed}, p2, p3}), kCorrect},
      {"a changed page in capitals beside the page", cabinet_of({sig, p1, {"00002.EMF", changed}, p2, p3}),
       kCorrect},
      {"a page only in capitals, changed", cabinet_of({sig, p1, {"00002.EMF", changed}, p3}), kNotCorrect},
      {"strangers named like pages", cabinet_of({sig, p1, p2, p3, {"abcde.emf", changed}, {"00001.bmp", changed}}),
       kCorrect},
      {"pages in a second folder", cabinet_of({sig, p1, {"+", {}}, p2, p3}), kCorrect},
      {"signatures over another document", cabinet_of({{"signatures.p7b", foreign_signature}, p1, p2, p3}),
       kNotCorrect},
      {"other signatures in capitals beside the signatures",
       cabinet_of({sig, {"SIGNATURES.P7B", foreign_signature}, p1, p2, p3}), kCorrect},
      {"other signatures in capitals beside them, first",
       cabinet_of({{"SIGNATURES.P7B", foreign_signature}, sig, p1, p2, p3}), kCorrect},
      {"other signatures in capitals alone", cabinet_of({{"Signatures.P7B", foreign_signature}, p1, p2, p3}),
       kNotCorrect},
      {"bytes after the last block", raw([](Bytes& b) { b.insert(b.end(), 64, 'x'); }), kCorrect},
      {"a block's checksum wrong", raw([](Bytes& b) { b[FirstBlock(b)] ^= 1; }), kRefused},
      {"a block's data changed, its checksum cleared", raw([](Bytes& b) {
         SetLe(b, FirstBlock(b), 4, 0);
         b[FirstBlock(b) + 8 + Le(b, FirstBlock(b) + 4, 2) / 2] ^= 0x10;
       }),
       kRefused | kNotCorrect},  // the block holds the signature, which differs from run to run
      {"a page declares one byte less", raw([](Bytes& b) {
         const size_t f = FileRecord(b, "00002.emf");
         SetLe(b, f, 4, Le(b, f, 4) - 1);
       }),
       kNotCorrect},
      {"a page declares one byte more", raw([](Bytes& b) {
         const size_t f = FileRecord(b, "00002.emf");
         SetLe(b, f, 4, Le(b, f, 4) + 1);
       }),
       kNotCorrect},
      {"a page starts one byte later", raw([](Bytes& b) {
         const size_t f = FileRecord(b, "00002.emf");
         SetLe(b, f + 4, 4, Le(b, f + 4, 4) + 1);
       }),
       kNotCorrect},
      {"a page continued in a next cabinet", raw([](Bytes& b) { SetLe(b, FileRecord(b, "00003.emf") + 8, 2, 0xFFFE); }),
       kCorrect},  // its data is all in this cabinet
      {"a part of a set, a page continued in the next part", in_set(0x0002, "00003.emf", 0xFFFE), kCorrect},
      {"a part of a set, a page begun in the previous part", in_set(0x0001, "00002.emf", 0xFFFD),
       kRefused | kNotCorrect},
      {"a page named in a folder", raw([](Bytes& b) {
         const size_t f = FileRecord(b, "00002.emf");
         std::memcpy(b.data() + f + 16, "x/002.emf", 9);
       }),
       kRefused},
      {"a page named above the folder", raw([](Bytes& b) {
         const size_t f = FileRecord(b, "00002.emf");
         std::memcpy(b.data() + f + 16, "..\\02.emf", 9);
       }),
       kRefused},
      {"reserve areas in the header", raw([](Bytes& b) {
         // 4 bytes of reserve sizes and 16 of header reserve after the fixed header.
         Bytes reserve(20, 0xA5);
         SetLe(reserve, 0, 2, 16);
         reserve[2] = reserve[3] = 0;
         b.insert(b.begin() + 36, reserve.begin(), reserve.end());
         SetLe(b, 30, 2, Le(b, 30, 2) | 0x0004);
         SetLe(b, 8, 4, Le(b, 8, 4) + 20);
         SetLe(b, 16, 4, Le(b, 16, 4) + 20);
         for (uint32_t i = 0; i < Le(b, 26, 2); ++i) SetLe(b, 56 + 8 * i, 4, Le(b, 56 + 8 * i, 4) + 20);
       }),
       kCorrect},
  };
  const Bytes content(stream.begin() + 4, stream.end());
  for (const Case& c : cases) {
    test::WriteFileBytes(env / "tampered.kdoc", c.cab);
    CSignedDocObj doc(catalog, prompt);
    int got = kRefused;
    if (doc.Open((env / "tampered.kdoc").string(), 1) == 0) {
      const auto& entries = doc.signature_list().entries();
      const bool correct = !entries.empty() && std::ranges::all_of(entries, [](const auto& e) {
        return e->status == kSignatureCorrect;
      });
      got = correct ? kCorrect : kNotCorrect;
      for (const auto& e : entries) {
        if (e->status != kSignatureCorrect) continue;
        ASSERT_NE(doc.page_list(), nullptr) << c.name;
        EXPECT_TRUE(std::ranges::equal(doc.page_list()->content(), content)) << c.name << ": other pages shown";
      }
    }
    EXPECT_NE(got & c.want, 0) << c.name << ": " << got;
  }
}

// A key on a PKCS#11 token (SoftHSM2) signs and is time-stamped with its PIN
// asked once; a signed time-stamp request uses the key again and asks again,
// as the time-stamp question warns.
TEST_F(KdocSigningTest, ATokenKeySignsWithThePinAskedOnce) {
  test::SoftHsmToken token;
  ASSERT_TRUE(token.ok);
  token.Put(pki.signer, "01", "podpis");
  ASSERT_EQ(platform::WriteKeyBinding(platform::kStoreCurrentUser, *pki.signer.cert,
                                      {platform::KeyReference::Kind::kPkcs11Object, token.Uri("01")}),
            0u);
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(container, 1), 0u);
  ASSERT_EQ(SignWith(doc, pki.signer, true), 0u);
  EXPECT_EQ(pin.asked, 1);
  EXPECT_EQ(doc.signatures()->VerifySignerTimeStamp(0, 0), 0u);
  const auto r = OpenSslVerify(container);
  EXPECT_EQ(r.exit_code, 0) << r.output;

  WriteRegDword(platform::RegHive::kCurrentUser, kUserKey, kValueTsaSignReq, 1);
  prompt.QueueMessageAnswer(IDYES);  // signing again with the same key
  ASSERT_EQ(SignWith(doc, pki.signer, true), 0u);
  EXPECT_EQ(pin.asked, 3);
  EXPECT_EQ(doc.signatures()->VerifySignerTimeStamp(1, 0), 0u);  // the new signature got the stamp
  EXPECT_EQ(doc.signatures()->GetSignerTimeStampToken(0, 1), nullptr);
}

// The list verifies every signer over the pages, with the CRLs of a local
// server; signatures kept over changed pages verify as not matching.
TEST_F(KdocSigningTest, TheListVerifiesEverySigner) {
  const auto crls = TrustTestPki();
  {
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(container, 1), 0u);
    EXPECT_EQ(doc.signature_list().GetCount(), 0u);
    ASSERT_EQ(SignWith(doc, pki.signer, false), 0u);
    ASSERT_EQ(SignWith(doc, pki.cosigner, true), 0u);
  }
  CSignedDocObj doc(catalog, prompt);
  ASSERT_EQ(doc.Open(container, 1), 0u);
  const auto& entries = doc.signature_list().entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e->status, kSignatureCorrect) << e->status_text;
    EXPECT_EQ(e->status_text, "Correct signature.");
    EXPECT_FALSE(e->qualified);
  }
  EXPECT_EQ(entries[0]->time_stamp_status, kTimeStampNotChecked);
  EXPECT_EQ(entries[1]->time_stamp_status, kSignatureCorrect);

  // The same job changed, its signatures kept: they no longer match the pages.
  CSignedDocObj closed(catalog, prompt);
  doc.Open("/nonexistent", 1);  // lets go of the container
  prompt = ScriptedPrompt();
  prompt.QueueMessageAnswer(IDNO);
  test::WriteFileBytes(env / "doc.kdsc", test::PageStream({pages[0], test::EmfPage(9), pages[2]}));
  ASSERT_EQ(closed.Open((env / "doc.kdsc").string(), 0), 0u);
  EXPECT_EQ(Shown(), (std::vector<int>{211, kMsgSignedOriginalKept}));
  CSignedDocObj changed(catalog, prompt);
  ASSERT_EQ(changed.Open(container, 1), 0u);
  ASSERT_EQ(changed.signature_list().GetCount(), 2u);
  for (const auto& e : changed.signature_list().entries()) EXPECT_EQ(e->status, kSignatureInvalid);
  // The signed document as it was is kept beside it, and its signatures hold.
  CSignedDocObj kept(catalog, prompt);
  ASSERT_EQ(kept.Open((env / "doc (signed).kdoc").string(), 1), 0u);
  ASSERT_EQ(kept.signature_list().GetCount(), 2u);
  for (const auto& e : kept.signature_list().entries()) EXPECT_EQ(e->status, kSignatureCorrect) << e->status_text;
}

// The steps of the rewrite, in order, as the signing flow names them.
const char* const kSteps[] = {"sign", "extracted", "signatures-written", "cabinet-written", "renamed"};

int StepIndex(const char* step) {
  for (int i = 0; i < static_cast<int>(std::size(kSteps)); ++i)
    if (std::string(step) == kSteps[i]) return i;
  return -1;
}

// Reports each step it reaches through `report` (its index as one byte) and,
// when told one, kills its own process there: the hook lives only in this test.
class KilledAt : public CSignedDocObj {
 public:
  KilledAt(const CMessageTable& catalog, Prompt& prompt, int report, const char* kill_at)
      : CSignedDocObj(catalog, prompt), report_(report), kill_at_(kill_at) {}

 private:
  void StepReached(const char* step) override {
    const char c = static_cast<char>('0' + StepIndex(step));
    (void)!::write(report_, &c, 1);
    if (kill_at_ != nullptr && std::string(step) == kill_at_) ::raise(SIGKILL);
  }
  int report_;
  const char* kill_at_;
};

class KdocKillTest : public KdocSigningTest {
 protected:
  struct Run {
    int status = 0;
    std::string steps;  // the indices of the steps the child reached
    std::chrono::microseconds window{0};  // from "extracted" to "renamed"
  };

  // Signs with the co-signer in a child that dies at `kill_at` (never when
  // null), or is killed `delay` after it reports the extraction.
  Run SignInChild(const char* kill_at, std::optional<std::chrono::microseconds> delay = std::nullopt) {
    int p[2];
    // Not inherited by the waiting program the child starts, which would
    // keep the pipe open past the child's death.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // A verification worker of this process still ending (they are left to
    // end on their own) may hold a crypto library lock; a child forked then
    // would wait for it forever. Ended works leave their threads idle for the
    // next: let every work end and the threads with them.
    JoinAbandonedWorkers();
    for (int i = 0; i < 1000 && ThreadCount() > threads_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      KilledAt doc(catalog, prompt, p[1], kill_at);
      if (doc.Open(container, 1) != 0) ::_exit(3);
      const uint32_t r = SignWith(doc, pki.cosigner, false);
      ::_exit(r == 0 ? 0 : 4);
    }
    ::close(p[1]);
    Run run;
    std::chrono::steady_clock::time_point extracted;
    char c;
    while (::read(p[0], &c, 1) == 1) {
      run.steps += c;
      const auto now = std::chrono::steady_clock::now();
      if (c == '0' + StepIndex("extracted")) {
        extracted = now;
        if (delay) {
          std::this_thread::sleep_for(*delay);
          ::kill(pid, SIGKILL);
        }
      }
      if (c == '0' + StepIndex("renamed"))
        run.window = std::chrono::duration_cast<std::chrono::microseconds>(now - extracted);
    }
    ::close(p[0]);
    EXPECT_EQ(::waitpid(pid, &run.status, 0), pid);
    EndOrphanedWaitPrograms();
    return run;
  }

  void SetUp() override {
    KdocSigningTest::SetUp();
    // A waiting program whose signing process was killed comes to this
    // process, which ends it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    threads_ = ThreadCount();
  }

  static size_t ThreadCount() {
    std::error_code ec;
    const std::filesystem::directory_iterator tasks("/proc/self/task", ec);
    return ec ? 0 : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
  }
  size_t threads_ = 0;  // this process's own, before any signing

  static void EndOrphanedWaitPrograms() {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      std::error_code ec;
      if (parent != ::getpid() || std::filesystem::read_symlink(e.path() / "exe", ec).filename() != "VelSWait")
        continue;
      const pid_t pid = std::stoi(name);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static bool KilledBySigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

  // What a killed run may leave: hidden new files beside the container and
  // working folders in the temporary folder.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& n : test::Names(env / "")) if (n.rfind(".kdoc", 0) == 0) out.push_back(n);
    for (const auto& n : test::Names(env.temp()))
      if (n.rfind(kWorkFolderPrefix, 0) == 0) out.push_back("tmp/" + n);
    return out;
  }

  // The container is the old one, or a whole new one in which both the old
  // and the new signer verify.
  void ExpectOldOrNew(const Bytes& old_bytes, bool want_new, const std::string& what) {
    const Bytes now = ReadFileBytes(container);
    if (!want_new) {
      EXPECT_EQ(now, old_bytes) << what;
      return;
    }
    ASSERT_NE(now, old_bytes) << what;
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(container, 1), 0u) << what;
    ASSERT_NE(doc.signatures(), nullptr) << what;
    uint32_t n = 0;
    EXPECT_EQ(doc.signatures()->GetSignerCount(&n), 0u) << what;
    EXPECT_EQ(n, 2u) << what;
    EXPECT_EQ(doc.signatures()->VerifySigner(0), 0u) << what;
    EXPECT_EQ(doc.signatures()->VerifySigner(1), 0u) << what;
    EXPECT_EQ(doc.page_list()->GetCount(), 3u) << what;
  }

  // The start-up clearing and the next open of the container take whatever
  // the killed run left.
  void ExpectCleanedUp(const std::string& what) {
    RemoveAbandonedKdocFolders();
    {
      CSignedDocObj doc(catalog, prompt);
      EXPECT_EQ(doc.Open(container, 1), 0u) << what;
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << what;
  }

  void SignOnce() {
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(container, 1), 0u);
    ASSERT_EQ(SignWith(doc, pki.signer, false), 0u);
  }
};

// A signing process killed at each step of its rewrite leaves the old
// container or the new one; what it left beside the container and in the
// temporary folder is cleared by the next start and the next open.
TEST_F(KdocKillTest, AKillAtEachStepLeavesOldOrNewAndNothingAfterTheCleanUp) {
  SignOnce();
  const Bytes old_bytes = ReadFileBytes(container);
  struct Case {
    const char* step;
    bool hidden_file_left;  // the new cabinet beside the container
    bool folder_left;       // the working folder
  } cases[] = {
      {"sign", false, false},
      {"extracted", false, true},
      {"signatures-written", false, true},
      {"cabinet-written", true, true},
      {"renamed", false, true},
  };
  for (const Case& c : cases) {
    test::WriteFileBytes(container, old_bytes);
    const Run run = SignInChild(c.step);
    EXPECT_TRUE(KilledBySigkill(run.status)) << c.step << " status " << run.status;
    EXPECT_EQ(run.steps.back(), '0' + StepIndex(c.step)) << c.step;
    ExpectOldOrNew(old_bytes, std::string(c.step) == "renamed", c.step);
    const auto left = Leftovers();
    const bool hidden = std::any_of(left.begin(), left.end(), [](const auto& n) { return n[0] == '.'; });
    const bool folder = std::any_of(left.begin(), left.end(), [](const auto& n) { return n.rfind("tmp/", 0) == 0; });
    EXPECT_EQ(hidden, c.hidden_file_left) << c.step;
    EXPECT_EQ(folder, c.folder_left) << c.step;
    ExpectCleanedUp(c.step);
  }
}

// Kills at random moments of the write (from the extraction to the rename):
// each leaves the old container or the new one, and most of them must land
// inside the write, or the test would prove nothing.
TEST_F(KdocKillTest, KillsAtRandomMomentsOfTheWriteLeaveOldOrNew) {
  SignOnce();
  const Bytes old_bytes = ReadFileBytes(container);
  // The write's length varies with the disk's load: the kills are spread
  // over the shortest of a few undisturbed writes.
  std::chrono::microseconds shortest = std::chrono::microseconds::max();
  for (int i = 0; i < 5; ++i) {
    test::WriteFileBytes(container, old_bytes);
    const Run undisturbed = SignInChild(nullptr);
    ASSERT_TRUE(WIFEXITED(undisturbed.status) && WEXITSTATUS(undisturbed.status) == 0) << undisturbed.status;
    ASSERT_GT(undisturbed.window.count(), 0);
    ExpectOldOrNew(old_bytes, true, "undisturbed");
    shortest = std::min(shortest, undisturbed.window);
  }

  constexpr int kRuns = 20;
  std::mt19937 random(20);
  std::uniform_int_distribution<long> at(0, shortest.count());
  int inside = 0, olds = 0, news = 0;
  for (int i = 0; i < kRuns; ++i) {
    test::WriteFileBytes(container, old_bytes);
    const Run run = SignInChild(nullptr, std::chrono::microseconds(at(random)));
    const bool finished = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    EXPECT_TRUE(finished || KilledBySigkill(run.status)) << i << " status " << run.status;
    const bool renamed = run.steps.find(static_cast<char>('0' + StepIndex("renamed"))) != std::string::npos;
    if (!renamed) ++inside;
    const bool is_new = ReadFileBytes(container) != old_bytes;
    (is_new ? news : olds)++;
    ExpectOldOrNew(old_bytes, is_new, "run " + std::to_string(i));
    ExpectCleanedUp("run " + std::to_string(i));
  }
  std::cout << "write of " << shortest.count() << " us; killed runs: " << inside << " of " << kRuns
            << " inside the write; " << olds
            << " left the old container, " << news << " the new one\n";
  EXPECT_GE(inside, kRuns / 4) << "too few kills landed inside the write";
}

// A kill while the new cabinet is written: the writer's temporary files,
// which hold the pages compressed, are for this user alone, and the start-up
// clearing takes every one of them.
TEST_F(KdocKillTest, AKillWhileTheCabinetIsWrittenLeavesNoDocumentBytesAfterTheStart) {
  // A page large enough that the writer is caught at work.
  const std::filesystem::path page = env / "00001.emf";
  Bytes bytes(32 << 20);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  test::WriteFileBytes(page, bytes);
  const std::string cab = (env / "new.kdoc").string();
  const std::vector<std::string> before = test::Names(env.temp());  // the test's own
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char* names[] = {page.c_str()};
    ::_exit(cabinet::CreateCabinet(1, names, cab.c_str()) ? 0 : 1);
  }
  // The writer's files in the temporary folder once one holds bytes.
  auto written = [&] {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(env.temp(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string top = std::filesystem::relative(it->path(), env.temp()).begin()->string();
      if (std::find(before.begin(), before.end(), top) == before.end() && it->is_regular_file(ec) &&
          it->file_size(ec) > 0 && !ec)
        out.push_back(it->path());
    }
    return out;
  };
  std::vector<std::filesystem::path> seen;
  for (int i = 0; i < 60000 && seen.empty(); ++i) {
    seen = written();
    if (seen.empty()) ::usleep(200);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(KilledBySigkill(status)) << "the writer ended before it was caught at work";
  ASSERT_FALSE(seen.empty());
  for (const auto& f : seen) {
    struct stat st;
    if (::stat(f.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 077, 0u) << f;
    }
  }
  RemoveAbandonedKdocFolders();
  EXPECT_EQ(test::Names(env.temp()), before);
}

// A rewritten container stays the file it was: its mode and owner, the real
// file behind a link (the link stays a link), and a file with other hard
// links is refused before anything is asked.
TEST_F(KdocSigningTest, SigningKeepsTheFilesIdentity) {
  const Bytes pristine = ReadFileBytes(container);
  const bool root = ::geteuid() == 0;
  struct stat st;

  // Mode, and with the right to give files away, owner and group.
  ::chmod(container.c_str(), 0644);
  if (root) {
    ASSERT_EQ(::chown(container.c_str(), 4321, 4322), 0);
  }
  {
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(container, 1), 0u);
    ASSERT_EQ(SignWith(doc, pki.signer, false), 0u);
  }
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(OpenSslVerify(container).exit_code, 0);

  // A link to the container: the real file is signed, the link stays.
  std::filesystem::create_directories(env / "real");
  const std::string real = (env / "real" / "doc.kdoc").string();
  test::WriteFileBytes(real, pristine);
  const std::string link = (env / "link.kdoc").string();
  std::filesystem::create_symlink("real/doc.kdoc", link);
  {
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(link, 1), 0u);
    ASSERT_EQ(SignWith(doc, pki.signer, false), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "real/doc.kdoc");
  EXPECT_EQ(OpenSslVerify(real).exit_code, 0);
  for (const auto& dir : {env / "", env / "real"})
    for (const auto& n : test::Names(dir)) EXPECT_NE(n.rfind(".kdoc", 0), 0u) << n;

  // A second hard link: refused with the reason, nothing asked, both names
  // still the same unchanged file.
  const std::string twin = (env / "twin.kdoc").string();
  test::WriteFileBytes(container, pristine);
  ASSERT_EQ(::link(container.c_str(), twin.c_str()), 0);
  prompt = ScriptedPrompt();
  pin.asked = 0;
  {
    CSignedDocObj doc(catalog, prompt);
    ASSERT_EQ(doc.Open(container, 1), 0u);
    g_pick = pki.signer.cert;
    int wait = 0;
    EXPECT_EQ(doc.Sign(&wait), 1359u);
  }
  EXPECT_EQ(Shown(), std::vector<int>{239});
  EXPECT_NE(prompt.shown()[0].text.find("2 hard links"), std::string::npos) << prompt.shown()[0].text;
  EXPECT_EQ(pin.asked, 0);
  EXPECT_EQ(ReadFileBytes(container), pristine);
  struct stat a, b;
  ASSERT_EQ(::stat(container.c_str(), &a), 0);
  ASSERT_EQ(::stat(twin.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
}

}  // namespace
}  // namespace vel::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);  // fonts for the page player, as the program has them
  return RUN_ALL_TESTS();
}
