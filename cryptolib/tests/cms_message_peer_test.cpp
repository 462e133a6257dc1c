// Our CMS messages against openssl cms, both ways.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/cms_signer_tree.h"
#include "cryptolib/der.h"
#include "cryptolib/tests/signed_data_edits.h"
#include "cryptolib/x509_context.h"
#include "platform/tests/test_pki.h"

namespace vel::crypto {
namespace {

using Bytes = std::vector<uint8_t>;
using test::RunCommand;
using test::ShellQuote;

// Runs f twice for a variable-size result: first with a null buffer so it only reports the size,
// then into a buffer of that size. Only 234 from the size query leads to the second call; any
// other code, 0 included, is returned at once and leaves out untouched. After a successful second
// call, out is shrunk to the size that call wrote back, which may be smaller than the first
// answer.
template <typename F>
LibraryErrorCode TwoCalls(F&& f, Bytes* out) {
  uint32_t size = 0;
  LibraryErrorCode err = f(nullptr, &size);
  if (err != 234) return err;
  out->assign(size, 0);
  err = f(out->data(), &size);
  if (err == 0) out->resize(size);
  return err;
}

// Quotes a path for the shell command lines given to RunCommand, so directories with spaces or
// quotes stay one argument.
std::string Q(const std::filesystem::path& p) { return ShellQuote(p.string()); }

// Builds the test PKI and the page stream once per suite and shares them as statics across tests.
// The openssl command line exchanges data with them through files in pki_->dir, so every helper
// writes its input there first.
class CmsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The PKI is made before the content, because the content file goes into its directory.
    pki_ = std::make_unique<test::TestPki>();
    // A page stream: a length, then page records, with every byte value in it.
    Bytes pages = {0, 0, 0, 0};
    // Byte i of the page records is i*7 + (i>>8), truncated to eight bits; for example i=300 gives
    // 2100 + 1 = 2101, which is stored as 53.
    for (int i = 0; i < 5000; ++i) pages.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
    content_ = pages;
    content_file_ = pki_->dir / "pages.bin";
    // openssl reads detached content only from a file, so the same bytes are kept in memory and on
    // disk.
    test::WriteFileBytes(content_file_, content_);
  }
  static void TearDownTestSuite() { pki_.reset(); }
  // Runs before every test, so every test starts with a fresh ScriptedPin; the decryption test
  // reads and sets its asked and cancel fields.
  void SetUp() override {
    VEL_REQUIRE_TOOL("openssl");
    pin_.Install();
  }

  // Signs content_ with the identity's certificate and yields DER. A detached signature leaves the
  // content out, and openssl must then be handed content_file_. A failing call is only recorded by
  // EXPECT_EQ, and whatever out holds is still returned.
  static Bytes Sign(const test::TestIdentity& id, bool detached) {
    Bytes out;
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
  // Adds the identity as a further signer to an existing detached signature over the same
  // content_, again through the size-then-data protocol.
  static Bytes CoSignDet(const Bytes& sig, const test::TestIdentity& id) {
    Bytes out;
    EXPECT_EQ(TwoCalls(
                  [&](uint8_t* o, uint32_t* s) {
                    return CoSignDetached(content_.data(), static_cast<uint32_t>(content_.size()),
                                          sig.data(), static_cast<uint32_t>(sig.size()),
                                          id.cert.get(), o, s);
                  },
                  &out),
              0u);
    return out;
  }
  // The fill byte lets two tokens of one message be told apart. The token is wrapped as a
  // signature time-stamp attribute and added unsigned to the signer at index, so the message's
  // signatures stay valid.
  static Bytes AddToken(const Bytes& m, uint32_t index, size_t token_size, uint8_t fill) {
    // A token stand-in: SEQUENCE { OCTET STRING } of about the given size.
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddOctetString(Bytes(token_size, fill));
    w.End();
    const Bytes token = *w.Finish();
    Bytes attr, out;
    EXPECT_EQ(MakeSignatureTimeStampAttribute(token, &attr), 0u);
    EXPECT_EQ(TwoCalls(
                  [&](uint8_t* o, uint32_t* s) {
                    return AddSignerUnsignedAttribute(m.data(), static_cast<uint32_t>(m.size()),
                                                      index, attr.data(),
                                                      static_cast<uint32_t>(attr.size()), o, s);
                  },
                  &out),
              0u);
    return out;
  }

  // openssl cms -verify of a message; detached ones with the content.
  static test::CommandResult OpenSslVerify(const Bytes& m, bool detached, bool with_ca) {
    const auto file = pki_->dir / "msg.p7s";
    test::WriteFileBytes(file, m);
    std::string cmd = "openssl cms -verify -binary -inform DER -in " + Q(file) + " -out /dev/null";
    if (detached) cmd += " -content " + Q(content_file_);
    cmd += with_ca ? " -CAfile " + Q(pki_->dir / "ca.pem") + " -purpose any" : " -noverify";
    return RunCommand(cmd);
  }

  // Owns the directory and identities that all file paths below are built from; it is reset in
  // TearDownTestSuite.
  static std::unique_ptr<test::TestPki> pki_;
  static Bytes content_;
  static std::filesystem::path content_file_;
  // Per-test PIN source: counts the prompts in asked and refuses them when cancel is set.
  test::ScriptedPin pin_;
};
// Out-of-class definitions the static members need for linking.
std::unique_ptr<test::TestPki> CmsPeerTest::pki_;
Bytes CmsPeerTest::content_;
std::filesystem::path CmsPeerTest::content_file_;

TEST_F(CmsPeerTest, OpenSslVerifiesWhatWeSignCoSignAndTimeStamp) {
  const Bytes attached = Sign(pki_->signer, false);
  const Bytes detached = Sign(pki_->qualified, true);
  const Bytes cosigned = CoSignDet(detached, pki_->cosigner);
  // The 3000-byte token goes on signer 0 and the 100-byte token on index 1, the co-signer's slot
  // in the two-signer message. One token is large and one small, so both length forms are tried.
  const Bytes stamped = AddToken(AddToken(cosigned, 0, 3000, 0x11), 1, 100, 0x22);
  struct Case {
    const char* what;
    const Bytes* message;
    bool detached;
  };
  const Case cases[] = {{"attached", &attached, false},
                        {"detached", &detached, true},
                        {"co-signed", &cosigned, true},
                        {"time-stamped", &stamped, true}};
  // Each message is checked with and without the CA file, so a failure shows whether the signature
  // or the certificate path was rejected.
  for (const Case& c : cases) {
    for (bool with_ca : {false, true}) {
      const test::CommandResult r = OpenSslVerify(*c.message, c.detached, with_ca);
      EXPECT_EQ(r.exit_code, 0) << c.what << (with_ca ? " -CAfile" : " -noverify") << "\n"
                                << r.output;
    }
  }
  // A changed page stream fails openssl's check too.
  Bytes changed = content_;
  // One bit of page byte 100 is changed; the detached signature from the qualified identity must
  // no longer match.
  changed[100] ^= 1;
  const auto other = pki_->dir / "other.bin";
  test::WriteFileBytes(other, changed);
  // Written under its own name so that msg.p7s, which OpenSslVerify overwrites, is not involved.
  test::WriteFileBytes(pki_->dir / "d.p7s", detached);
  EXPECT_NE(RunCommand("openssl cms -verify -binary -noverify -inform DER -in " +
                       Q(pki_->dir / "d.p7s") + " -content " + Q(other) + " -out /dev/null")
                .exit_code,
            0);
}

TEST_F(CmsPeerTest, OpenSslShowsThreeSignedAttributesAndOneCertificate) {
  const auto file = pki_->dir / "print.p7s";
  test::WriteFileBytes(file, Sign(pki_->signer, true));
  const test::CommandResult r =
      RunCommand("openssl cms -cmsout -print -inform DER -in " + Q(file));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Counts every occurrence of what in openssl's printout; the search restarts one character past
  // each hit, so overlapping matches count too.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = r.output.find(what); at != std::string::npos; at = r.output.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("object: contentType"), 1u) << r.output;
  EXPECT_EQ(count("object: messageDigest"), 1u) << r.output;
  EXPECT_EQ(count("object: id-smime-aa-signingCertificate"), 1u) << r.output;
  EXPECT_EQ(count("object: signingTime"), 0u);
  // Exactly three attributes in the signer's signed attributes.
  const size_t from = r.output.find("signedAttrs:"), to = r.output.find("signatureAlgorithm:", from);
  ASSERT_NE(from, std::string::npos);
  const std::string attrs = r.output.substr(from, to - from);
  size_t objects = 0;
  for (size_t at = attrs.find("object: "); at != std::string::npos; at = attrs.find("object: ", at + 1))
    ++objects;
  EXPECT_EQ(objects, 3u) << attrs;
  EXPECT_EQ(count("cert_info:"), 1u) << "the signer's certificate only";
  // SHA-1 must appear once in the message's digest algorithm set and once in the signer info, and
  // nowhere else.
  EXPECT_EQ(count("algorithm: sha1"), 2u) << "SHA-1 in the digest set and in the signer";
}

TEST_F(CmsPeerTest, Asn1ParseShowsTwoByteLengthsAndOrderOfTokens) {
  // Both tokens go on signer 0, so their order within one attribute set can be checked: 2000 bytes
  // first, then 60.
  const Bytes stamped = AddToken(AddToken(Sign(pki_->signer, true), 0, 2000, 0x11), 0, 60, 0x22);
  const auto file = pki_->dir / "ts.p7s";
  test::WriteFileBytes(file, stamped);
  const test::CommandResult r = RunCommand("openssl asn1parse -inform DER -in " + Q(file));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Each attribute: a SEQUENCE with a four-byte header, the OID, then a SET
  // with a four-byte header, in the order added.
  std::vector<std::string> lines;
  // Splits openssl's output at newlines; a last line without a newline is kept too.
  for (size_t at = 0; at < r.output.size();) {
    const size_t end = r.output.find('\n', at);
    lines.push_back(r.output.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? r.output.size() : end + 1;
  }
  // Returns the content length of a line only when its header is four bytes and it is a
  // constructed item of the given kind; otherwise it returns -1, which makes the expectations
  // below fail. The value is parsed from the seven characters after "hl=".
  auto length_of = [](const std::string& line, const std::string& kind) {
    const size_t hl = line.find("hl=4 l=");
    if (hl == std::string::npos || line.find("cons: " + kind) == std::string::npos) return -1;
    return std::stoi(line.substr(hl + 7));
  };
  std::vector<std::pair<int, int>> found;
  // In asn1parse output, the line before the OID line is its attribute SEQUENCE and the line after
  // is the SET of values, so the search starts at 1 and stops one line short of the end.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i].find(":id-smime-aa-timeStampToken") == std::string::npos) continue;
    found.emplace_back(length_of(lines[i - 1], "SEQUENCE"), length_of(lines[i + 1], "SET"));
  }
  ASSERT_EQ(found.size(), 2u) << r.output;
  // Token sizes: SEQUENCE { OCTET STRING } around 2000 and 60 bytes.
  EXPECT_EQ(found[0].second, 2000 + 4 + 4);
  EXPECT_EQ(found[0].first, found[0].second + 17);
  // The 60-byte token uses 2-byte headers (60 + 2 + 2 = 64), yet its SET line must still show
  // hl=4. The attribute writer thus keeps a two-byte length even for short values, and the
  // SEQUENCE again adds 17.
  EXPECT_EQ(found[1].second, 60 + 2 + 2);
  EXPECT_EQ(found[1].first, found[1].second + 17);
}

// openssl signs content_ in several forms, which must all pass our verification. The message-level
// check returns our status codes; the content and the signer certificate must also be read back.
TEST_F(CmsPeerTest, WeVerifyWhatOpenSslSignsAndReSigns) {
  const auto cert = pki_->CertFile(pki_->signer), key = pki_->KeyFile(pki_->signer);
  const auto cert2 = pki_->CertFile(pki_->cosigner), key2 = pki_->KeyFile(pki_->cosigner);
  const auto out = pki_->dir / "o.p7s", out2 = pki_->dir / "o2.p7s";
  const std::string sign = "openssl cms -sign -binary -outform DER -in " + Q(content_file_) +
                           " -signer " + Q(cert) + " -inkey " + Q(key);
  struct Case {
    const char* what;
    std::string options;
    bool detached;
  };
  const Case cases[] = {
      {"attached sha1", " -md sha1 -nodetach", false},
      {"detached sha1", " -md sha1", true},
      {"attached, streamed (BER)", " -md sha1 -nodetach -stream", false},
      {"detached sha256", " -md sha256", true},
      {"by key identifier", " -md sha1 -nodetach -keyid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::CommandResult r = RunCommand(sign + c.options + " -out " + Q(out));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const Bytes m = test::ReadFileBytes(out);
    uint32_t n = 0;
    // Each openssl -sign run gives exactly one signer, which the later calls reach as index 0.
    ASSERT_EQ(GetSignerCount(m.data(), static_cast<uint32_t>(m.size()), &n), 0u);
    EXPECT_EQ(n, 1u);
    if (c.detached) {
      EXPECT_EQ(VerifyDetached(content_.data(), static_cast<uint32_t>(content_.size()), m.data(),
                               static_cast<uint32_t>(m.size()), 0),
                0u);
      Bytes changed = content_;
      // A changed content byte fails the digest comparison, so the hash-value error is expected
      // rather than a bad signature.
      changed[7] ^= 0x40;
      EXPECT_EQ(VerifyDetached(changed.data(), static_cast<uint32_t>(changed.size()), m.data(),
                               static_cast<uint32_t>(m.size()), 0),
                kCryptEHashValue);
    } else {
      EXPECT_EQ(VerifyAttached(m.data(), static_cast<uint32_t>(m.size()), 0), 0u);
      Bytes got;
      ASSERT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) {
                  return GetMessageContent(m.data(), static_cast<uint32_t>(m.size()), o, s);
                }, &got), 0u);
      EXPECT_EQ(got, content_);
    }
    Bytes signer_cert;
    ASSERT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) {
                return GetSignerCertificate(m.data(), static_cast<uint32_t>(m.size()), 0, o, s);
              }, &signer_cert), 0u);
    // The signer certificate read back must match the PKI's certificate byte for byte, including
    // the one found by -keyid.
    EXPECT_TRUE(std::ranges::equal(signer_cert, pki_->signer.cert->der()));
  }

  // A flipped content byte and a flipped signature byte of openssl's message.
  ASSERT_EQ(RunCommand(sign + " -md sha1 -nodetach -out " + Q(out)).exit_code, 0);
  const Bytes m = test::ReadFileBytes(out);
  cms::SignedData sd;
  ASSERT_EQ(cms::ParseSignedData(m, &sd), 0u);
  Bytes bad = m;
  // econtent[0] is a view into m, so subtracting pointers gives its offset in the buffer; flipping
  // byte 10 of the content breaks the messageDigest match.
  bad[static_cast<size_t>(sd.econtent[0].data() - m.data()) + 10] ^= 1;
  EXPECT_EQ(VerifyAttached(bad.data(), static_cast<uint32_t>(bad.size()), 0), kCryptEHashValue);
  bad = m;
  // Flipping a byte inside the signature value leaves the digest intact, so the check fails at the
  // signature instead.
  bad[static_cast<size_t>(sd.signers[0].signature.data() - m.data()) + 5] ^= 1;
  EXPECT_EQ(VerifyAttached(bad.data(), static_cast<uint32_t>(bad.size()), 0), kNteBadSignature);

  // openssl -resign adds a second signer; both verify here.
  test::CommandResult r =
      RunCommand("openssl cms -resign -binary -inform DER -outform DER -in " + Q(out) +
                 " -signer " + Q(cert2) + " -inkey " + Q(key2) + " -md sha1 -out " + Q(out2));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const Bytes resigned = test::ReadFileBytes(out2);
  // After -resign, index 0 is the original signer and index 1 the co-signer; each must verify on
  // its own.
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_EQ(VerifyAttached(resigned.data(), static_cast<uint32_t>(resigned.size()), i), 0u) << i;

  // Our co-signature on openssl's message keeps it verifiable by openssl.
  Bytes ours;
  ASSERT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) {
              return CoSignAttached(resigned.data(), static_cast<uint32_t>(resigned.size()),
                                    pki_->qualified.cert.get(), o, s);
            }, &ours), 0u);
  // Our co-signature makes three signers, and it must leave openssl's two verifiable as well as
  // its own.
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(VerifyAttached(ours.data(), static_cast<uint32_t>(ours.size()), i), 0u) << i;
  r = OpenSslVerify(ours, false, true);
  EXPECT_EQ(r.exit_code, 0) << r.output;

  // Without signed attributes the signature covers the data itself, as
  // openssl checks it; a changed content byte breaks it.
  ASSERT_EQ(RunCommand(sign + " -md sha1 -nodetach -noattr -out " + Q(out)).exit_code, 0);
  Bytes noattr = test::ReadFileBytes(out);
  r = OpenSslVerify(noattr, false, true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(VerifyAttached(noattr.data(), static_cast<uint32_t>(noattr.size()), 0), 0u);
  ASSERT_EQ(cms::ParseSignedData(noattr, &sd), 0u);
  noattr[static_cast<size_t>(sd.econtent[0].data() - noattr.data()) + 10] ^= 1;
  EXPECT_EQ(VerifyAttached(noattr.data(), static_cast<uint32_t>(noattr.size()), 0),
            kNteBadSignature);
}

// A signer counts only when the message's digestAlgorithms name its digest
// algorithm, as openssl reads a message (it digests the content by that
// list); the list is no part of any signature.
TEST_F(CmsPeerTest, SignersDigestAlgorithmMustBeListed) {
  const auto cert = pki_->CertFile(pki_->signer), key = pki_->KeyFile(pki_->signer);
  const std::string sign = "openssl cms -sign -binary -outform DER -md sha256 -in " + Q(content_file_) +
                           " -signer " + Q(cert) + " -inkey " + Q(key);
  ASSERT_EQ(RunCommand(sign + " -nodetach -out " + Q(pki_->dir / "alg.p7s")).exit_code, 0);
  ASSERT_EQ(RunCommand(sign + " -out " + Q(pki_->dir / "alg_detached.p7s")).exit_code, 0);
  const Bytes attached = test::ReadFileBytes(pki_->dir / "alg.p7s");
  const Bytes detached = test::ReadFileBytes(pki_->dir / "alg_detached.p7s");
  // both lists SHA-256 and then SHA-1; a list naming SHA-1 alone, or nothing, must leave the
  // SHA-256 signer unaccepted.
  const Bytes sha1 = test::DigestAlgorithm(kOidSha1);
  Bytes both = test::DigestAlgorithm("2.16.840.1.101.3.4.2.1");
  both.insert(both.end(), sha1.begin(), sha1.end());
  struct Case {
    const char* what;
    Bytes message;
    bool detached;
    LibraryErrorCode status;
  };
  const Case cases[] = {
      {"as signed", attached, false, 0},
      {"SHA-256 and SHA-1", test::WithDigestAlgorithms(attached, both), false, 0},
      {"empty", test::WithDigestAlgorithms(attached, {}), false, kNteBadAlgId},
      {"SHA-1 only", test::WithDigestAlgorithms(attached, sha1), false, kNteBadAlgId},
      {"detached, as signed", detached, true, 0},
      {"detached, empty", test::WithDigestAlgorithms(detached, {}), true, kNteBadAlgId},
  };
  const auto n = static_cast<uint32_t>(content_.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::CommandResult peer = OpenSslVerify(c.message, c.detached, true);
    // Only pass or fail is compared with openssl, since its exit code carries no detail.
    EXPECT_EQ(peer.exit_code == 0, c.status == 0) << peer.output;
    const auto size = static_cast<uint32_t>(c.message.size());
    EXPECT_EQ(c.detached ? VerifyDetached(content_.data(), n, c.message.data(), size, 0)
                         : VerifyAttached(c.message.data(), size, 0),
              c.status);
    // The signer tree must give the same status as the message-level calls; it gets the content
    // only for detached messages.
    const std::unique_ptr<CmsSignerNode> root = CmsSignerNode::BuildTree(
        c.message.data(), size, c.detached ? content_.data() : nullptr, c.detached ? n : 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Verify(), c.status);
  }
}

// A signature covers the DER of the signed attributes, whatever form of
// them the message carries (BER lets a length be written longer and a
// string in pieces), as openssl re-encodes them to check it.
TEST_F(CmsPeerTest, SignedAttributesAreCheckedInTheirDerForm) {
  const auto cert = pki_->CertFile(pki_->signer), key = pki_->KeyFile(pki_->signer);
  ASSERT_EQ(RunCommand("openssl cms -sign -binary -outform DER -md sha256 -nodetach -in " + Q(content_file_) +
                       " -signer " + Q(cert) + " -inkey " + Q(key) + " -out " + Q(pki_->dir / "attrs.p7s"))
                .exit_code,
            0);
  const Bytes signed_der = test::ReadFileBytes(pki_->dir / "attrs.p7s");
  cms::SignedData sd;
  ASSERT_EQ(cms::ParseSignedData(signed_der, &sd), 0u);
  ASSERT_EQ(sd.signers.size(), 1u);
  Bytes longer;
  // The copy writes the signed attributes' length in a longer form; the signature, made over the
  // DER form, must still verify.
  test::AppendWithLongerLength(signed_der, sd.signers[0].signed_attributes, &longer);
  // The whole message in BER, the messageDigest value in pieces too (the
  // other attributes as signed: openssl digests their values as received).
  std::span<const uint8_t> digest;
  // Certificates and every attribute but messageDigest keep their received encoding; only the
  // digest value is taken out to be written in pieces.
  std::vector<std::span<const uint8_t>> keep(sd.certificates.begin(), sd.certificates.end());
  for (const cms::Attribute& a : sd.signers[0].signed_attrs) {
    // Only the first value of each attribute is read, and only for messageDigest, whose value is a
    // single OCTET STRING.
    der::Reader r(a.values[0]);
    if (a.oid != cms::kOidMessageDigest)
      keep.push_back(a.encoded);
    else
      ASSERT_TRUE(r.ReadOctetString(&digest));
  }
  Bytes ber;
  test::AppendBer(signed_der, digest, 8, keep, &ber);

  // The same message signed over the attributes in that longer form.
  Bytes signed_longer = longer;
  ASSERT_EQ(cms::ParseSignedData(signed_longer, &sd), 0u);
  // The signature offset computed below assumes that the parsed spans point into signed_longer
  // itself.
  ASSERT_TRUE(sd.der_copy.empty());
  // The signature covers the signed attributes as a SET, so the copied bytes get the SET tag in
  // place of their implicit [0] tag while the longer length is kept.
  Bytes set(sd.signers[0].signed_attributes.begin(), sd.signers[0].signed_attributes.end());
  set[0] = der::kSet;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes signature(sd.signers[0].signature.size());
  size_t signature_size = signature.size();
  // SHA-256 with the signer's own key, matching the -md sha256 used to create the message.
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pki_->signer.key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &signature_size, set.data(), set.size()), 1);
  // The new signature must be as long as the old one, or copying it in place would misalign the
  // message.
  ASSERT_EQ(signature_size, signature.size());
  // The new signature is now over the non-DER form, while verification uses the DER form, so this
  // case expects a bad signature.
  std::ranges::copy(signature, signed_longer.begin() + (sd.signers[0].signature.data() - signed_longer.data()));

  struct Case {
    const char* what;
    Bytes message;
    LibraryErrorCode status;
  };
  const Case cases[] = {
      {"as signed", signed_der, 0},
      {"attributes' length written longer", longer, 0},
      {"signed over the longer form", signed_longer, kNteBadSignature},
      {"BER, the message digest in pieces", ber, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::CommandResult peer = OpenSslVerify(c.message, false, true);
    EXPECT_EQ(peer.exit_code == 0, c.status == 0) << peer.output;
    const auto size = static_cast<uint32_t>(c.message.size());
    EXPECT_EQ(VerifyAttached(c.message.data(), size, 0), c.status);
    const std::unique_ptr<CmsSignerNode> root = CmsSignerNode::BuildTree(c.message.data(), size, nullptr, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Verify(), c.status);
  }
}

TEST_F(CmsPeerTest, DecryptsWhatOpenSslEncryptsForAKeyInTheStore) {
  const auto recipient = pki_->CertFile(pki_->signer);
  const auto out = pki_->dir / "enc.p7m";
  struct Case {
    const char* cipher;
    const char* providers;
  };
  const Case cases[] = {{"-aes256", ""},
                        {"-des3", ""},
                        {"-rc2", " -provider legacy -provider default"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    test::CommandResult r = RunCommand("openssl cms -encrypt -binary -outform DER " +
                                       std::string(c.cipher) + c.providers + " -in " +
                                       Q(content_file_) + " -out " + Q(out) + " " + Q(recipient));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const Bytes m = test::ReadFileBytes(out);
    // Reset per cipher so the count covers just this decryption: its size query and its data call.
    pin_.asked = 0;
    Bytes plain;
    ASSERT_EQ(TwoCalls([&](uint8_t* o, uint32_t* s) {
                return DecryptMessage(m.data(), static_cast<uint32_t>(m.size()),
                                      CERT_SYSTEM_STORE_CURRENT_USER, o, s);
              }, &plain), 0u);
    EXPECT_EQ(plain, content_);
    EXPECT_EQ(pin_.asked, 1) << "the size query asks no PIN";
  }

  // Encrypted for a certificate without a key in the store; then a cancelled PIN.
  test::CommandResult r =
      RunCommand("openssl cms -encrypt -binary -outform DER -aes128 -in " + Q(content_file_) +
                 " -out " + Q(out) + " " + Q(pki_->CertFile(pki_->unbound)));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The unbound identity has no private key in the store, so even the size query fails with the
  // no-key error.
  Bytes m = test::ReadFileBytes(out);
  uint32_t size = 0;
  EXPECT_EQ(DecryptMessage(m.data(), static_cast<uint32_t>(m.size()),
                           CERT_SYSTEM_STORE_CURRENT_USER, nullptr, &size),
            kCryptENoKeyProperty);
  r = RunCommand("openssl cms -encrypt -binary -outform DER -aes128 -in " + Q(content_file_) +
                 " -out " + Q(out) + " " + Q(pki_->CertFile(pki_->cosigner)));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  m = test::ReadFileBytes(out);
  pin_.cancel = true;
  // The buffer is already large enough, so the call decrypts at once and reaches the PIN prompt,
  // which the scripted PIN then refuses.
  Bytes buf(content_.size() + 64);
  size = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(DecryptMessage(m.data(), static_cast<uint32_t>(m.size()),
                           CERT_SYSTEM_STORE_CURRENT_USER, buf.data(), &size),
            1223u);
  // A signed message is not enveloped data.
  pin_.cancel = false;
  // A signed message is rejected by type before any key lookup, while the size pointer still holds
  // the earlier value.
  const Bytes signed_message = Sign(pki_->signer, false);
  EXPECT_EQ(DecryptMessage(signed_message.data(), static_cast<uint32_t>(signed_message.size()),
                           CERT_SYSTEM_STORE_CURRENT_USER, nullptr, &size),
            kCryptEInvalidMsgType);
}

}  // namespace
}  // namespace vel::crypto
