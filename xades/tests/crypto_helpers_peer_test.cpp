// The engine's certificate and CRL texts against openssl's own reading of
// certificates and CRLs that openssl made, and local times against date(1).
#include "xades/crypto_helpers.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "platform/testing/test_support.h"
#include "xades/engine_messages.h"

namespace vel::xades {
namespace {

using test::RunCommand;
using test::ShellQuote;

// Strips only trailing newlines and carriage returns, so "CN=X\r\n" becomes "CN=X"; spaces stay,
// because a trailing space can belong to an issuer value.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Converts openssl's hex serial or CRL number to decimal with BIGNUM, so the engine's decimal text
// is compared against openssl's own arithmetic; for example "0102" gives "258".
std::string HexToDecimalByOpenSsl(const std::string& hex) {
  BIGNUM* bn = nullptr;
  // BN_hex2bn returns how many hex digits it read, so 0 means the text was not hex; EXPECT is used
  // because ASSERT cannot appear in a function that returns a value.
  EXPECT_GT(BN_hex2bn(&bn, hex.c_str()), 0) << hex;
  char* text = BN_bn2dec(bn);
  std::string out(text);
  OPENSSL_free(text);
  BN_free(bn);
  return out;
}

// The value after "key=" in openssl's output; long values continue on the
// next line after a backslash.
std::string ValueAfter(const std::string& output, const std::string& key) {
  // Takes the first "key=" in the output and reads up to the end of the line; it returns an empty
  // string when the key is absent.
  const size_t at = output.find(key + "=");
  if (at == std::string::npos) return "";
  std::string value;
  for (size_t i = at + key.size() + 1; i < output.size() && output[i] != '\n'; ++i) {
    // A backslash directly before a newline marks a wrapped value: both characters are skipped and
    // reading goes on, so "0A\\\nBC" yields "0ABC".
    if (output[i] == '\\' && i + 1 < output.size() && output[i + 1] == '\n') {
      ++i;
      continue;
    }
    value.push_back(output[i]);
  }
  return value;
}

// Each test gets its own temporary directory, a self-signed CA marked CA:true and one leaf
// request; Leaf and Crl both depend on the files SetUp leaves there.
class CryptoHelpersPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_REQUIRE_TOOL("openssl");
    test::WriteFileText(dir_ / "req.cnf",
                        "[ req ]\ndistinguished_name = dn\nstring_mask = nombstr\n[ dn ]\n"
                        "[ v3_ca ]\nbasicConstraints = critical,CA:true\n");
    // The CA's O value holds a comma, which RFC 2253 text must escape; IssuerAndSubjectTexts
    // expects exactly that escape.
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Q("ca.key") + " -out " +
        Q("ca.pem") + " -subj " + ShellQuote("/C=PL/O=Testowe Centrum, Sp./CN=Test CA 1") +
        " -days 30 -config " + Q("req.cnf") + " -extensions v3_ca");
    Run("openssl req -new -newkey rsa:2048 -nodes -keyout " + Q("leaf.key") + " -out " +
        Q("leaf.csr") + " -subj " + ShellQuote("/C=PL/O=Firma Przykladowa/CN=Jan Kowalski") +
        " -config " + Q("req.cnf"));
  }

  // A leaf with this serial (hex), DER.
  std::vector<uint8_t> Leaf(const std::string& serial_hex, const std::string& name) {
    // Every leaf is signed from the same request, so leaves differ only in serial; the 0x prefix
    // makes openssl read the serial as hex.
    Run("openssl x509 -req -in " + Q("leaf.csr") + " -CA " + Q("ca.pem") + " -CAkey " +
        Q("ca.key") + " -set_serial 0x" + serial_hex + " -days 10 -outform DER -out " +
        Q(name + ".der"));
    return test::ReadFileBytes(dir_ / (name + ".der"));
  }

  // A CRL with this lastUpdate (YYYYMMDDHHMMSSZ) and CRL number (hex; empty: none).
  std::vector<uint8_t> Crl(const std::string& last_update, const std::string& number_hex,
                           const std::string& name) {
    // The index is emptied on each call, so every CRL lists no revoked certificates.
    test::WriteFileText(dir_ / "index.txt", "");
    std::string cnf = "[ ca ]\ndefault_ca = c\n[ c ]\ndatabase = " + (dir_ / "index.txt").string() +
                      "\ncertificate = " + (dir_ / "ca.pem").string() +
                      "\nprivate_key = " + (dir_ / "ca.key").string() + "\ndefault_md = sha256\n";
    // Without a crlnumber file, openssl writes no CRL number extension; CrlNumbersInDecimal
    // depends on this for its -2 case.
    if (!number_hex.empty()) {
      test::WriteFileText(dir_ / "crlnumber", number_hex + "\n");
      cnf += "crlnumber = " + (dir_ / "crlnumber").string() + "\n";
    }
    test::WriteFileText(dir_ / "ca.cnf", cnf);
    Run("openssl ca -batch -config " + Q("ca.cnf") + " -gencrl -crl_lastupdate " + last_update +
        " -crl_nextupdate 20991231000000Z -out " + Q(name + ".pem"));
    Run("openssl crl -in " + Q(name + ".pem") + " -outform DER -out " + Q(name + ".der"));
    return test::ReadFileBytes(dir_ / (name + ".der"));
  }

  // Uses EXPECT rather than ASSERT, so the output is still returned and the caller's comparison
  // also reports what openssl printed.
  std::string Openssl(const std::string& args) {
    const test::CommandResult r = RunCommand("openssl " + args);
    EXPECT_EQ(r.exit_code, 0) << args << "\n" << r.output;
    return r.output;
  }

  std::string Q(const std::string& name) const { return ShellQuote((dir_ / name).string()); }
  // An ASSERT failure here returns only from Run; the calling test records the failure and carries
  // on.
  static void Run(const std::string& command) {
    const test::CommandResult r = RunCommand(command);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
  }

  test::TempDir dir_;
};

// Issuer names of every string type: the engine writes what
// `openssl -nameopt RFC2253` (and so xmlsec1) writes, and reads that text,
// other renderings of the same name and the short text of earlier versions
// (which holds PrintableString values only, so is empty without a country).
TEST_F(CryptoHelpersPeer, IssuerTextsOfEveryStringType) {
  struct Name {
    const char* mask;     // openssl string_mask: the string types used
    const char* subject;  // UTF-8
    // An empty xadesjs text is skipped in the match loop, so only the last name checks that
    // rendering.
    const char* xadesjs = "";  // the text xadesjs writes for it (unescaped, in the Name's order)
  } names[] = {
      {"utf8only", "/O=Łódź Certyfikaty, S.A./OU=#1 <dział> \\+;\"/CN=Urząd Testowy "},
      {"pkix", "/O=Żółta Łąka/CN=Urząd"},                        // BMPString
      {"nombstr", "/O=Müller Café/CN=Zürich CA"},               // TeletexString (Latin-1)
      {"utf8only", "/DC=pl/DC=przyklad/CN=Kontroler"},         // IA5String
      {"utf8only", "/C=PL/O=Łódź Certyfikaty, S.A./CN=Urząd\\+Testowy",
       "C=PL, O=Łódź Certyfikaty, S.A., CN=Urząd+Testowy"},
  };
  // The counter gives each name its own config and certificate file; the key file is overwritten
  // each time.
  int k = 0;
  for (const Name& n : names) {
    SCOPED_TRACE(n.subject);
    const std::string cnf = "ca" + std::to_string(k) + ".cnf", pem = "ca" + std::to_string(k) + ".pem";
    ++k;
    // utf8 = yes makes openssl read the -subj text as UTF-8, and the mask picks which string type
    // it is stored as.
    test::WriteFileText(dir_ / cnf, std::string("[ req ]\ndistinguished_name = dn\nstring_mask = ") + n.mask +
                                        "\nutf8 = yes\n[ dn ]\n");
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Q("k.key") + " -out " + Q(pem) +
        " -subj " + ShellQuote(n.subject) + " -days 30 -config " + Q(cnf));
    const auto der = test::ReadFileBytes(dir_ / pem);
    // Three renderings of one name: RFC 2253 with high bytes escaped, the same with raw UTF-8,
    // and, after dropping the reversal, the certificate's own order separated by ", ".
    const std::string opensslText = Trim(ValueAfter(
        Openssl("x509 -noout -issuer -nameopt RFC2253 -in " + Q(pem)), "issuer"));
    const std::string rawUtf8 = Trim(ValueAfter(
        Openssl("x509 -noout -issuer -nameopt RFC2253,-esc_msb -in " + Q(pem)), "issuer"));
    const std::string forward = Trim(ValueAfter(
        Openssl("x509 -noout -issuer -nameopt RFC2253,-esc_msb,-dn_rev,sep_comma_plus_space -in " + Q(pem)),
        "issuer"));
    // The engine takes DER, so the PEM is converted first.
    Run("openssl x509 -in " + Q(pem) + " -outform DER -out " + Q("ca.der"));
    const auto cert_der = test::ReadFileBytes(dir_ / "ca.der");
    CertPtr cert = xadesCertCreate(cert_der.data(), cert_der.size());
    ASSERT_TRUE(cert);
    uint32_t size = 0;
    // The first call, with no buffer, answers 234 and stores the size it needs; that size counts
    // the terminating NUL, which the resize below drops.
    ASSERT_EQ(getCertIssuerText(cert.get(), nullptr, &size), 234u);
    std::string text(size, '\0');
    ASSERT_EQ(getCertIssuerText(cert.get(), text.data(), &size), 0u);
    text.resize(size - 1);
    EXPECT_EQ(text, opensslText);
    const auto shortText = shortCertIssuerText(cert.get());
    const auto name = cert->issuer_der();
    // The CA is self-signed, so its issuer equals the subject given above, and every non-empty
    // rendering must be a full match.
    for (const std::string& written : {text, rawUtf8, forward, std::string(n.xadesjs)}) {
      if (written.empty()) continue;
      EXPECT_EQ(matchIssuerText(written, name, shortText), IssuerTextMatch::kFull) << written;
    }
    ASSERT_TRUE(shortText);
    EXPECT_EQ(matchIssuerText(*shortText, name, shortText), IssuerTextMatch::kShort);
    // The short text holds PrintableString values only; here those come from C=, so it is empty
    // exactly when the subject has no country.
    EXPECT_EQ(shortText->empty(), std::string(n.subject).find("/C=") == std::string::npos);
    // Another name is none of them.
    EXPECT_EQ(matchIssuerText("CN=Inny Urzad", name, shortText), IssuerTextMatch::kNone);
    // Dropping everything up to the first comma removes the most specific RDN, for example leaving
    // "O=...,C=PL" from "CN=...,O=...,C=PL", and that must not match.
    EXPECT_EQ(matchIssuerText(text.substr(text.find(',') + 1), name, shortText), IssuerTextMatch::kNone);
  }
}

TEST_F(CryptoHelpersPeer, SerialNumbersInDecimal) {
  // "00ff" needs its zero octet to stay positive, the 7f... serial is 20 bytes, and 200 hex digits
  // make a 100-byte serial.
  const std::string serials[] = {"0102", "01", "7fffffffffffffffffffffffffffffffffffffff",
                                 "00ff", "100000000",
                                 // a 100-byte serial
                                 "5a" + std::string(198, 'c')};
  int i = 0;
  for (const std::string& hex : serials) {
    // The post-increment here is why the openssl call below reads file i - 1.
    const auto der = Leaf(hex, "leaf" + std::to_string(i++));
    ASSERT_FALSE(der.empty());
    CertPtr cert = xadesCertCreate(der.data(), der.size());
    ASSERT_TRUE(cert);
    const std::string shown =
        ValueAfter(Openssl("x509 -inform DER -noout -serial -in " + Q("leaf" + std::to_string(i - 1) + ".der")), "serial");
    EXPECT_EQ(getCertSerialDecimal(cert.get()), HexToDecimalByOpenSsl(shown)) << hex;
    // After the free, the handle must test false.
    xadesCertFree(cert);
    EXPECT_FALSE(cert);
  }
  EXPECT_EQ(getCertSerialDecimal(nullptr), std::nullopt);
}

TEST_F(CryptoHelpersPeer, IssuerAndSubjectTexts) {
  const auto der = Leaf("0a", "leaf");
  CertPtr cert = xadesCertCreate(der.data(), der.size());
  ASSERT_TRUE(cert);
  uint32_t size = 0;
  ASSERT_EQ(getCertIssuerText(cert.get(), nullptr, &size), 234u);
  std::string text(size, '\0');
  ASSERT_EQ(getCertIssuerText(cert.get(), text.data(), &size), 0u);
  const std::string issuer = Trim(ValueAfter(
      Openssl("x509 -inform DER -noout -issuer -nameopt RFC2253 -in " + Q("leaf.der")), "issuer"));
  EXPECT_EQ(std::string(text.c_str()), issuer);
  // RFC 2253 lists the CA's RDNs last-first and escapes the comma inside O.
  EXPECT_EQ(std::string(text.c_str()), "CN=Test CA 1,O=Testowe Centrum\\, Sp.,C=PL");

  // The CRL's issuer is rendered the same way as the certificate's.
  const auto crl_der = Crl("20250115120000Z", "01", "crl");
  CrlPtr crl = xadesCrlCreate(crl_der.data(), crl_der.size());
  ASSERT_TRUE(crl);
  size = 0;
  ASSERT_EQ(getCrlIssuerText(crl.get(), nullptr, &size), 234u);
  std::string crl_text(size, '\0');
  ASSERT_EQ(getCrlIssuerText(crl.get(), crl_text.data(), &size), 0u);
  EXPECT_EQ(std::string(crl_text.c_str()), issuer);

  // The subject, most specific part first.
  size = 0;
  ASSERT_EQ(getCertNameText(cert, nullptr, &size), 234u);
  std::string subject(size, '\0');
  ASSERT_EQ(getCertNameText(cert, subject.data(), &size), 0u);
  EXPECT_EQ(std::string(subject.c_str()), "CN=Jan Kowalski, O=Firma Przykladowa, C=PL");
  uint32_t tiny = 2;
  char small[2];
  // A two-byte buffer is too small for the subject text, and the call answers 34 instead of 0.
  EXPECT_EQ(getCertNameText(cert, small, &tiny), 34u);
}

TEST_F(CryptoHelpersPeer, CrlNumbersInDecimal) {
  // Short and long (more than 127 content octets: long-form length) numbers.
  const std::string numbers[] = {"01", "00ff", "0100", "7f" + std::string(58, '1'),
                                 "7e" + std::string(298, '9')};
  int i = 0;
  for (const std::string& hex : numbers) {
    const std::string name = "crl" + std::to_string(i++);
    const auto der = Crl("20250115120000Z", hex, name);
    CrlPtr crl = xadesCrlCreate(der.data(), der.size());
    ASSERT_TRUE(crl);
    std::string shown = Trim(ValueAfter(Openssl("crl -inform DER -noout -crlnumber -in " + Q(name + ".der")), "crlNumber"));
    // openssl may print the CRL number with a 0x prefix, which BN_hex2bn would not read.
    if (shown.rfind("0x", 0) == 0) shown = shown.substr(2);
    const std::string expected = HexToDecimalByOpenSsl(shown);
    uint32_t size = 0;
    ASSERT_EQ(getCrlNumberDecimal(crl.get(), nullptr, &size), 234) << hex;
    // The reported size counts the terminating NUL, so a 3-digit number needs 4.
    EXPECT_EQ(size, expected.size() + 1);
    // The buffer is filled with 'X' so c_str only stops where the engine wrote a NUL.
    std::string text(size, 'X');
    // A size one short of the need gets the same answer as a size query, not a truncated text.
    uint32_t short_size = size - 1;
    EXPECT_EQ(getCrlNumberDecimal(crl.get(), text.data(), &short_size), 234);
    ASSERT_EQ(getCrlNumberDecimal(crl.get(), text.data(), &size), 0);
    EXPECT_EQ(std::string(text.c_str()), expected) << hex;
  }
  const auto none = Crl("20250115120000Z", "", "nonumber");
  CrlPtr crl = xadesCrlCreate(none.data(), none.size());
  ASSERT_TRUE(crl);
  uint32_t size = 100;
  std::string text(100, '\0');
  // A CRL without a number answers -2; a null CRL answers -1.
  EXPECT_EQ(getCrlNumberDecimal(crl.get(), text.data(), &size), -2);
  EXPECT_EQ(getCrlNumberDecimal(nullptr, text.data(), &size), -1);
}

TEST_F(CryptoHelpersPeer, IssueTimeInLocalTimeWithItsRealOffset) {
  struct Case {
    const char* last_update;
    const char* zone;
    const char* expected;
  };
  const Case cases[] = {
      {"20250715120000Z", "Europe/Warsaw", "2025-07-15T14:00:00+02:00"},  // summer time
      {"20250115120000Z", "Europe/Warsaw", "2025-01-15T13:00:00+01:00"},  // winter
      {"20250715120000Z", "UTC", "2025-07-15T12:00:00+00:00"},
      {"20250715120000Z", "Asia/Kolkata", "2025-07-15T17:30:00+05:30"},
      {"20250115120000Z", "America/St_Johns", "2025-01-15T08:30:00-03:30"},
      {"20251231233000Z", "Europe/Warsaw", "2026-01-01T00:30:00+01:00"},  // across the year
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "t" + std::to_string(i++);
    const auto der = Crl(c.last_update, "01", name);
    CrlPtr crl = xadesCrlCreate(der.data(), der.size());
    ASSERT_TRUE(crl);
    // date(1) turns openssl's own reading of lastUpdate into local time.
    const std::string shown =
        Trim(ValueAfter(Openssl("crl -inform DER -noout -lastupdate -in " + Q(name + ".der")), "lastUpdate"));
    // date(1) with TZ set is an independent local-time conversion of the lastUpdate that openssl
    // read.
    const std::string by_date = Trim(
        RunCommand(std::string("TZ=") + c.zone + " date -d " + ShellQuote(shown) + " +%Y-%m-%dT%H:%M:%S%:z").output);
    EXPECT_EQ(by_date, c.expected);
    test::ZoneScope zone(c.zone);
    // "2025-07-15T14:00:00+02:00" is 25 characters, so 25 bytes leave no room for the NUL: the
    // call answers 234 and raises size to 26.
    uint32_t size = 25;
    std::string text(26, 'X');
    EXPECT_EQ(getCrlThisUpdateText(crl.get(), text.data(), &size), 234);
    EXPECT_EQ(size, 26u);
    ASSERT_EQ(getCrlThisUpdateText(crl.get(), text.data(), &size), 0);
    EXPECT_EQ(std::string(text.c_str()), by_date) << c.zone;
  }
}

TEST_F(CryptoHelpersPeer, DigestsAndBase64AgreeWithOpenssl) {
  const auto der = Leaf("0b", "leaf");
  CertPtr cert = xadesCertCreate(der.data(), der.size());
  ASSERT_TRUE(cert);
  const std::string sha1 =
      Trim(RunCommand("openssl dgst -sha1 -binary " + Q("leaf.der") + " | openssl base64 -A").output);
  const std::string md5 =
      Trim(RunCommand("openssl dgst -md5 -binary " + Q("leaf.der") + " | openssl base64 -A").output);
  EXPECT_EQ(encodedDigestBase64(cert.get(), kDigestSha1), sha1);
  // A 20-byte SHA-1 digest takes ceil(20/3) * 4 = 28 Base64 characters.
  EXPECT_EQ(sha1.size(), 28u);
  EXPECT_EQ(encodedDigestBase64(cert.get(), kDigestMd5), md5);
  EXPECT_EQ(digestBase64(der, kDigestSha1), sha1);
  const std::string whole = Trim(RunCommand("openssl base64 -A -in " + Q("leaf.der")).output);
  EXPECT_EQ(encodedBase64(cert.get()), whole);
  XadesMessageCapture capture;
  // An algorithm number the function does not take gives nothing and writes a message to the
  // capture.
  EXPECT_EQ(digestBase64(der, 2), std::nullopt);
  EXPECT_EQ(capture.text(), "Unsuported hash algorithm\n");
}

TEST_F(CryptoHelpersPeer, RsaSha1SignatureCheck) {
  const auto der = Leaf("0c", "leaf");
  CertPtr cert = xadesCertCreate(der.data(), der.size());
  ASSERT_TRUE(cert);
  test::WriteFileText(dir_ / "data.txt", "<ds:SignedInfo>signed</ds:SignedInfo>");
  // openssl signs the SHA-1 digest of the file with the leaf's RSA key, which is the input
  // verifyRsaSha1Signature checks.
  Run("openssl dgst -sha1 -sign " + Q("leaf.key") + " -out " + Q("sig.bin") + " " + Q("data.txt"));
  const auto data = test::ReadFileBytes(dir_ / "data.txt");
  auto signature = test::ReadFileBytes(dir_ / "sig.bin");
  XadesMessageCapture capture;
  EXPECT_EQ(verifyRsaSha1Signature(data, signature, cert.get()), 0);
  EXPECT_EQ(capture.text(), "");
  // One flipped bit in the signature must turn success into -1.
  signature[10] ^= 1;
  EXPECT_EQ(verifyRsaSha1Signature(data, signature, cert.get()), -1);
  EXPECT_EQ(capture.text(), "Sygnatura niepoprawna.");
  EXPECT_EQ(verifyRsaSha1Signature(data, signature, nullptr), 13);
  // A certificate whose key is not RSA.
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Q("ec.key") +
      " -outform DER -out " + Q("ec.der") + " -subj /CN=EC -days 2 -config " + Q("req.cnf"));
  const auto ec = test::ReadFileBytes(dir_ / "ec.der");
  CertPtr ec_cert = xadesCertCreate(ec.data(), ec.size());
  ASSERT_TRUE(ec_cert);
  EXPECT_EQ(verifyRsaSha1Signature(data, signature, ec_cert.get()), -4);
  // The capture keeps earlier text: "Sygnatura niepoprawna." is 22 characters, so the key error
  // message must begin at offset 22.
  EXPECT_EQ(capture.text().find("Public key error.\n", 22), 22u);
  const uint8_t junk[] = {1, 2, 3};
  // Three bytes that are not DER give no certificate and no CRL.
  EXPECT_FALSE(xadesCertCreate(junk, sizeof junk));
  EXPECT_FALSE(xadesCrlCreate(junk, sizeof junk));
}

}  // namespace
}  // namespace vel::xades
