// The recogniser of signed files and the MIME readers on hand-made inputs:
// every position is checked, every shape lands in its state.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/message_catalog.h"
#include "app/mime_message.h"
#include "app/prompt.h"
#include "app/signature_verifier.h"
#include "app/signed_file.h"
#include "app/signed_mime_doc.h"
#include "platform/testing/test_support.h"

namespace vel::app {
namespace {

using Bytes = std::vector<uint8_t>;
// Copies a string's characters into bytes one for one, with no terminator, so embedded NULs and
// bytes above 0x7f keep their values.
Bytes B(std::string_view s) { return {s.begin(), s.end()}; }
// Reads the text two hex digits at a time into one byte each; the loop needs i + 1 inside the
// string, so a trailing odd digit is ignored and "abc" gives the single byte 0xab.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A multipart/signed message with CR LF line ends: a preamble, a text/plain part whose body is
// "hello", and a base64 signature part that the tests expect to read back as the bytes 30 03 02 01
// 01. The boundary parameter is "----B1", so each delimiter line is "------B1" and the closing one
// is "------B1--".
constexpr char kMultipart[] =
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; "
    "boundary=\"----B1\"\r\n\r\n"
    "This is an S/MIME signed message\r\n\r\n"
    "------B1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "------B1\r\nContent-Type: application/x-pkcs7-signature\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nMAMCAQE=\r\n"
    "------B1--\r\n\r\n";

// The same message with every CR LF a bare LF, as Linux tools write it.
std::string Lf(std::string_view crlf) {
  std::string out;
  // Drops only a CR that sits directly before an LF; a lone CR, or one at the very end, is kept,
  // so "a\r\nb\r" becomes "a\nb\r".
  for (size_t i = 0; i < crlf.size(); ++i)
    if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n')) out += crlf[i];
  return out;
}

// DerCmsType reads the outer DER SEQUENCE header, expects the OID prefix to start right after the
// length bytes, and returns the byte that follows it; the cases pin down where the OID may start
// for each length form.
TEST(SignedFile, DerHeaderMustBeFollowedByThePkcs7Oid) {
  // Only the prefix is fixed; the byte after it is the reported type, and in these cases only 02
  // and 03 give a nonzero result while 01 gives 0.
  const std::string oid = "06092a864886f70d0107";
  struct Case {
    const char* what;
    std::string hex;
    int type;
  };
  // Tag 30 with length 82 0010 is the long form with two length bytes, so the OID must start at
  // offset 4; "3010" is the short form and "3080" the indefinite form, both putting it at 2. An
  // extra 00 before the OID, no byte after it, tag 31, or a long form 8f whose length bytes run
  // past the data all give 0.
  const Case cases[] = {
      {"two-byte length, OID at 4", "30820010" + oid + "02a0", 2},
      {"short form, OID at 2", "3010" + oid + "03a0", 3},
      {"indefinite, OID at 2", "3080" + oid + "0200", 2},
      {"OID elsewhere", "3082001000" + oid + "02", 0},
      {"OID ends the data: no type byte", "30820010" + oid, 0},
      {"another PKCS #7 type", "3010" + oid + "01a0", 0},
      {"one byte", "30", 0},
      {"no SEQUENCE", "3110" + oid + "02", 0},
      {"length bytes past the end", "308f" + oid + "02", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DerCmsType(Hex(c.hex)), c.type) << c.what;
}

// FindBytes returns the index of the first match at or after the start offset, or -1; in these
// cases a match whose last byte is the data's last byte is never reported.
TEST(SignedFile, ByteSearchStopsBeforeAnOccurrenceThatEndsTheData) {
  EXPECT_EQ(FindBytes(B("abcabc"), "bc", 0), 1);
  EXPECT_EQ(FindBytes(B("abcabc"), "bc", 2), -1);  // the one at 4 ends the data
  // The only match ends the data, so the search finds nothing even from offset 0.
  EXPECT_EQ(FindBytes(B("ab"), "ab", 0), -1);
  EXPECT_EQ(FindBytes(B("a"), "abc", 0), -1);
  // A start offset past the end gives -1 rather than reading outside the data.
  EXPECT_EQ(FindBytes(B("abcabc"), "c", 100), -1);
  // The needle is built with an explicit length, so its bytes above 0x7f are compared as raw
  // bytes.
  EXPECT_EQ(FindBytes(Hex("00ff8001"), std::string_view("\xff\x80", 2), 0), 1);
}

// LoadBytes classifies in-memory content by name and bytes. Each row fixes the return value, the
// state and signature_error, so a file can load (1) as kStateOther while still flagging that it
// claimed a signature it could not read.
TEST(SignedFile, ClassifiesEachShape) {
  struct Case {
    const char* what;
    const char* name;
    Bytes bytes;
    bool allow_enveloped;
    uint32_t state;
    int loaded;
    uint32_t signature_error = 0;  // 13: says it is signed, could not be read
  };
  // An S/MIME header with smime-type=enveloped-data: with allow_enveloped true it is expected as
  // kStateSmimeEnveloped, and with false it falls back to kStateOther, still loaded.
  const std::string enveloped =
      "MIME-Version: 1.0\r\nContent-Type: application/x-pkcs7-mime; smime-type=enveloped-data; "
      "name=\"smime.p7m\"\r\n\r\nMIIB\r\n";
  // "TWFu" loads as kStateOther under both a.sig and a.txt, but "T===" and the single "M" give
  // kStateNone and 0, so base64 that fails to decode fails the load. The multipart and opaque rows
  // whose signature is unreadable still load as kStateOther, with error 13. Text that only
  // mentions multipart/signed below a non-MIME first line sets no error. DER EnvelopedData is
  // recognised even with allow_enveloped false.
  const Case cases[] = {
      {"text", "a.p7", B("hello world\r\n"), true, CSignedFile::kStateOther, 1},
      {"XML", "a.xml", B("<?xml version=\"1.0\"?><a/>"), true, CSignedFile::kStateOther, 1},
      {"base64 of no CMS", "a.sig", B("TWFu"), true, CSignedFile::kStateOther, 1},
      {"base64 that does not decode", "a.sig", B("T==="), true, CSignedFile::kStateNone, 0},
      {"base64 under another name", "a.txt", B("TWFu"), true, CSignedFile::kStateOther, 1},
      {"enveloped S/MIME", "a.p7", B(enveloped), true, CSignedFile::kStateSmimeEnveloped, 1},
      {"enveloped S/MIME not allowed", "a.p7", B(enveloped), false, CSignedFile::kStateOther, 1},
      {"multipart whose signature is no CMS", "a.p7", B(kMultipart), true,
       CSignedFile::kStateOther, 1, 13},
      {"the same with bare LF", "a.p7", B(Lf(kMultipart)), true, CSignedFile::kStateOther, 1, 13},
      {"multipart cut inside its first part", "a.p7",
       B(std::string(kMultipart).substr(0, 170)), true, CSignedFile::kStateOther, 1, 13},
      {"opaque whose body is no CMS", "a.p7",
       B("Content-Type: application/x-pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"\n\nMIIB\n"),
       true, CSignedFile::kStateOther, 1, 13},
      {"opaque under the standard name", "a.p7",
       B("Content-Type: application/pkcs7-mime;\n smime-type=signed-data\n\nMIIB\n"), true,
       CSignedFile::kStateOther, 1, 13},
      {"a text that only mentions the type", "a.p7",
       B("Notes\n\nContent-Type: multipart/signed; boundary=\"x\"\n"), true, CSignedFile::kStateOther, 1},
      {"one base64 character", "a.p7", B("M"), true, CSignedFile::kStateNone, 0},
      {"one byte", "a.p7", B("\x01"), true, CSignedFile::kStateOther, 1},
      {"DER EnvelopedData", "a.bin", Hex("3010" "06092a864886f70d010703" "a000"), false,
       CSignedFile::kStateCmsEnveloped, 1},
  };
  // A fresh object for each case, so no state carries over from the previous shape.
  for (const Case& c : cases) {
    CSignedFile file;
    EXPECT_EQ(file.LoadBytes(c.name, c.bytes, c.allow_enveloped), c.loaded) << c.what;
    EXPECT_EQ(file.GetState(), c.state) << c.what;
    EXPECT_EQ(file.signature_error(), c.signature_error) << c.what;
  }
}

// Load on a path: an empty file fails with 0xFFFFFFFF and a missing one with 2, and the same
// object is reused after each failure.
TEST(SignedFile, EmptyOrMissingFilesFailToLoad) {
  test::TempDir dir;
  const auto empty = dir / "empty.p7";
  test::WriteFileBytes(empty, {});
  CSignedFile file;
  EXPECT_EQ(file.Load(empty.string(), true), 0);
  EXPECT_EQ(file.GetLastError(), 0xFFFFFFFFu);
  EXPECT_EQ(file.Load((dir / "none.p7").string(), true), 0);
  EXPECT_EQ(file.GetLastError(), 2u);
  // A relative name of 300 characters reports 0xFFFFFFFF, not the 2 that the missing file reports.
  EXPECT_EQ(file.Load(std::string(300, 'a'), true), 0);
  EXPECT_EQ(file.GetLastError(), 0xFFFFFFFFu);
}

// A whole read gives the file as it was at open, to the byte, or fails.
TEST(WinFile, AWholeReadOfAFileThatChangedSizeFails) {
  // ReadAll must deliver exactly the bytes the file had when Open succeeded; each case changes the
  // size between the two calls with resize_file.
  test::TempDir dir;
  const auto path = dir / "data.bin";
  Bytes bytes(600 * 1024 + 3);  // several of the reader's pieces
  // The pattern repeats every 251 bytes, a prime, so it never lines up with power-of-two offsets
  // and a piece placed at the wrong offset would not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  // No real target size can be UINTMAX_MAX, so this value marks the file as left untouched.
  constexpr uintmax_t kUnchanged = UINTMAX_MAX;
  struct Case {
    const char* name;
    uintmax_t size_after_open;  // kUnchanged: left as written
    uint32_t error;
  };
  // Shrinking, by one byte or to zero, is expected to give error 38 and growing by one byte error
  // 13; only the unchanged file reads with 1 and error 0.
  const Case cases[] = {
      {"unchanged", kUnchanged, 0},
      {"cut short", bytes.size() - 1, 38},
      {"emptied", 0, 38},
      {"grown", bytes.size() + 1, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten on every pass because the previous case resized it.
    test::WriteFileBytes(path, bytes);
    CWinFile file;
    ASSERT_EQ(file.Open(path.string(), CWinFile::GENERIC_READ), 1);
    // The resize comes after Open, so what ReadAll finds on disk differs from the file as it was
    // at open.
    if (c.size_after_open != kUnchanged) std::filesystem::resize_file(path, c.size_after_open);
    Bytes read;
    EXPECT_EQ(file.ReadAll(read), c.error == 0 ? 1 : 0);
    EXPECT_EQ(file.GetLastError(), c.error);
    // Contents are compared only on success; a failed read promises nothing about its output.
    if (c.error == 0) {
      EXPECT_EQ(read, bytes);
    }
  }
}

// ReadSmime on kMultipart: signed_part runs from the first part's header through "hello", without
// the CR LF that belongs to the next delimiter, and cms holds the decoded signature.
TEST(MimeMessage, SplitsHeadersAndPartsWithinBounds) {
  const Bytes multipart = B(kMultipart);
  const SmimeMessage m = ReadSmime(multipart);
  ASSERT_EQ(m.kind, SmimeMessage::kMultipartSigned);
  EXPECT_EQ(std::string(m.signed_part.begin(), m.signed_part.end()), "Content-Type: text/plain\r\n\r\nhello");
  Bytes shown;
  // PresentableBody returns 0 and leaves only the part's body, with its header removed.
  ASSERT_EQ(PresentableBody(m.signed_part, shown), 0u);
  EXPECT_EQ(std::string(shown.begin(), shown.end()), "hello");
  EXPECT_EQ(m.cms, Hex("3003020101"));
  // Slices from "This is", where the body begins after the blank line, so SplitMultipart sees only
  // the preamble and the parts.
  const std::string_view body = std::string_view(kMultipart).substr(std::string_view(kMultipart).find("This is"));
  const Bytes body_bytes = B(body);
  // The boundary is passed without the leading "--" that the delimiter lines add.
  const auto parts = SplitMultipart(body_bytes, "----B1");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->size(), 2u) << "the closing boundary starts no part";

  // No header: one body. A header without body holds no parts.
  CMimeMessage plain;
  // LoadMemory returns 0 on text with no MIME header, leaving no header and the whole 9 bytes as
  // the body.
  ASSERT_EQ(plain.LoadMemory(B("just text")), 0);
  EXPECT_FALSE(plain.header().has_value());
  EXPECT_EQ(plain.body().size(), 9u);
  // Three messages ReadSmime must refuse: a header with no blank line and so no body,
  // multipart/signed with no boundary, and a body that is only an opening delimiter.
  const std::string refused[] = {
      "Content-Type: multipart/signed; boundary=\"x\"\r\n",
      "Content-Type: multipart/signed\r\n\r\nbody",  // no boundary
      // A boundary right at the end of the body starts no part past it.
      "Content-Type: multipart/signed; boundary=\"b\"\r\n\r\n--b",
  };
  for (const std::string& message : refused) EXPECT_EQ(ReadSmime(B(message)).kind, SmimeMessage::kRefused) << message;
  // Given the lone delimiter directly, SplitMultipart returns no value at all rather than an empty
  // list.
  EXPECT_FALSE(SplitMultipart(B("--b"), "b").has_value());
}

TEST(MimeMessage, LineEndsOfEitherKindSplitAlike) {
  // The body starts after the blank line that ends a MIME header, whatever
  // the line ends (or at the end of a header that ends the data); text
  // that begins with no MIME header has none.
  struct Blank {
    std::string text;
    int64_t body;
  };
  // "Content-Type: a/b" is 17 bytes, so CR LF CR LF puts body_start at 21, LF LF at 19 and either
  // mixed pair at 20. A header that ends the data, such as the 25-byte two-field one, starts the
  // body at the end. A non-MIME first field, a leading blank line, a line that is no field, and
  // empty input give no header.
  const Blank blanks[] = {
      {"Content-Type: a/b\r\n\r\nbody", 21}, {"Content-Type: a/b\n\nbody", 19},
      {"Content-Type: a/b\r\n\nbody", 20},   {"Content-Type: a/b\n\r\nbody", 20},
      {"Content-Type: a/b\r\n\r\n", 21},     {"Content-Type: a/b\r\nb: 2\r\n", 25},
      {"a: 1\r\n\r\nbody", -1},              {"\r\nContent-Type: a/b\r\n\r\nbody", -1},
      {"a\r\r\nb", -1},                       {"", -1},
  };
  for (const Blank& b : blanks) {
    const auto header = ReadMimeHeader(B(b.text));
    // -1 stands for "no header", so both outcomes are checked in one comparison.
    EXPECT_EQ(header ? static_cast<int64_t>(header->body_start) : -1, b.body) << b.text;
  }

  struct Canonical {
    std::string in, out;
  };
  // Each line end becomes CR LF: a bare LF gains a CR, CRs just before an LF collapse into one CR
  // LF, a CR at the very end is dropped, and a CR inside a line and all other bytes pass
  // unchanged.
  const Canonical canonical[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},  // already canonical: unchanged
      {"a\r\r\nb\r", "a\r\nb"},        // CRs ending a line go, as openssl drops them
      {"a\rb\n\n", "a\rb\r\n\r\n"},  // a CR inside a line stays
      {std::string("\0\xff\n", 3), std::string("\0\xff\r\n", 4)},
      {"", ""},
  };
  for (const Canonical& c : canonical) {
    const Bytes once = CanonicalLineEnds(B(c.in));
    EXPECT_EQ(std::string(once.begin(), once.end()), c.out);
    // Running the conversion on its own output must change nothing, so CR LF never becomes CR CR
    // LF.
    EXPECT_EQ(CanonicalLineEnds(once), once) << "never converted twice";
  }

  // A binary part is signed as it stands; any other in canonical form.
  for (const bool binary : {false, true}) {
    const std::string header = binary ? "Content-Transfer-Encoding: binary\n\n" : "Content-Type: text/plain\n\n";
    const Bytes part = B(header + "a\nb");
    Bytes storage;
    const auto covered = SignedPartBytes(part, storage);
    EXPECT_EQ(Bytes(covered.begin(), covered.end()), binary ? part : CanonicalLineEnds(part));
  }

  // The LF message splits into the same parts as the CR LF one, and its
  // signature covers the same bytes.
  const Bytes crlf_message = B(kMultipart), lf_message = B(Lf(kMultipart));
  const SmimeMessage crlf = ReadSmime(crlf_message), lf = ReadSmime(lf_message);
  ASSERT_EQ(lf.kind, SmimeMessage::kMultipartSigned);
  // Base64 ignores the line ends, so both forms decode to the same signature bytes.
  EXPECT_EQ(lf.cms, crlf.cms);
  Bytes lf_storage, crlf_storage;
  const auto lf_signed = SignedPartBytes(lf.signed_part, lf_storage);
  const auto crlf_signed = SignedPartBytes(crlf.signed_part, crlf_storage);
  EXPECT_EQ(Bytes(lf_signed.begin(), lf_signed.end()), Bytes(crlf_signed.begin(), crlf_signed.end()));
  // The CR LF part is already canonical, so the returned view points at the message's own bytes
  // (same data()) and storage stays empty.
  EXPECT_TRUE(crlf_storage.empty()) << "a part already canonical is not copied";
  EXPECT_EQ(crlf_signed.data(), crlf.signed_part.data());
  EXPECT_FALSE(lf_storage.empty());

  // Delimiters count only at the start of a line; padding after one is
  // skipped; a boundary must end its header line.
  const Bytes padded_body = B("x--b\n--b \t\nContent-Type: text/plain\n\nhi --b\n--b--\n\n");
  const auto padded = SplitMultipart(padded_body, "b");
  ASSERT_TRUE(padded && padded->size() == 1);
  EXPECT_EQ(std::string((*padded)[0].begin(), (*padded)[0].end()), "Content-Type: text/plain\n\nhi --b");
  // The quoted boundary holds a LF, and the outcome is kNotSmime rather than kRefused: once the
  // header is cut there, the message is not read as multipart/signed at all.
  EXPECT_EQ(ReadSmime(B("Content-Type: multipart/signed; boundary=\"b\n\"\n\nbody")).kind, SmimeMessage::kNotSmime)
      << "a line that is no header field ends the header";
  const std::string sig = "Content-Type: application/pkcs7-signature\n\nMAMCAQE=\n";
  // A 70-character boundary is accepted and a 71-character one refused, so 70 is the longest
  // boundary taken.
  for (const size_t length : {70u, 71u}) {
    const std::string boundary(length, 'b');
    const std::string message = "Content-Type: multipart/signed; boundary=\"" + boundary + "\"\n\n--" + boundary +
                                "\nhello\n--" + boundary + "\n" + sig + "--" + boundary + "--\n";
    EXPECT_EQ(ReadSmime(B(message)).kind,
              length <= 70 ? SmimeMessage::kMultipartSigned : SmimeMessage::kRefused)
        << length;
  }
}

// Every decision comes from the message's own header as mail programs read
// it: names in any case, folded lines, parameters in any order, quoted or
// not, RFC 2231 continuations; the boundary only from Content-Type, each
// part's encoding only from its own header.
TEST(MimeReader, DecidesFromTheHeaderAsMailProgramsReadIt) {
  // The signature part placed second in every message; its body decodes to the bytes checked after
  // each accepted read.
  const std::string sig = "Content-Type: application/pkcs7-signature\r\nContent-Transfer-Encoding: base64\r\n\r\nMAMCAQE=\r\n";
  // A multipart/signed message under `header` whose first part is `part`.
  auto multipart = [&](const std::string& header, const std::string& part, const std::string& boundary = "b1") {
    return header + "\r\n\r\n--" + boundary + "\r\n" + part + "\r\n--" + boundary + "\r\n" + sig + "--" + boundary +
           "--\r\n";
  };
  const std::string text = "Content-Type: text/plain\r\n\r\nhello";
  struct Case {
    const char* what;
    std::string message;
    SmimeMessage::Kind kind;
    std::string document;  // of the signed part (multipart) or of the message (others)
  };
  // Quoted-printable and base64 bodies are decoded, and "=\r\n" is a soft break that joins two
  // lines. A part with no MIME header, one starting with a blank line, or one of non-MIME fields
  // is shown whole, while a part that is only a header shows as empty. The RFC 2231 pieces must
  // join into b1 to match the delimiters the helper writes.
  const Case cases[] = {
      {"as openssl writes it", multipart("Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; boundary=\"b1\"", text),
       SmimeMessage::kMultipartSigned, "hello"},
      {"names in another case", multipart("CONTENT-type: Multipart/Signed; BOUNDARY=\"b1\"", text),
       SmimeMessage::kMultipartSigned, "hello"},
      {"boundary first, unquoted", multipart("Content-Type: multipart/signed; boundary=b1; protocol=\"application/pkcs7-signature\"", text),
       SmimeMessage::kMultipartSigned, "hello"},
      {"folded, with a comment", multipart("Content-Type: multipart/signed;\r\n\tmicalg=sha-256 (digest);\r\n boundary=\"b1\"", text),
       SmimeMessage::kMultipartSigned, "hello"},
      {"an unquoted boundary that would need quotes", multipart("Content-Type: multipart/signed; boundary==_b1.x; micalg=sha-256", text, "=_b1.x"),
       SmimeMessage::kMultipartSigned, "hello"},
      {"boundary in RFC 2231 pieces", multipart("Content-Type: multipart/signed; boundary*0=b; boundary*1*=%31", text),
       SmimeMessage::kMultipartSigned, "hello"},
      {"quoted-printable part",
       multipart("Content-Type: multipart/signed; boundary=b1",
                 "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                 "Za=C5=BC=C3=B3=C5=82=C4=87 g=C4=99=\r\n=C5=9Bl=C4=85 =3D 1"),
       SmimeMessage::kMultipartSigned, "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 = 1"},
      {"base64 part without a space", multipart("Content-Type: multipart/signed; boundary=b1", "content-transfer-encoding:BASE64\r\n\r\nVW1vd2E="),
       SmimeMessage::kMultipartSigned, "Umowa"},
      {"base64 with blanks and line breaks", multipart("Content-Type: multipart/signed; boundary=b1", "Content-Transfer-Encoding: base64\r\n\r\nVW1v \r\n\td2E=\r\n"),
       SmimeMessage::kMultipartSigned, "Umowa"},
      {"base64 without its padding", multipart("Content-Type: multipart/signed; boundary=b1", "Content-Transfer-Encoding: base64\r\n\r\nVW1vd2E"),
       SmimeMessage::kMultipartSigned, "Umowa"},
      {"the encoding named only inside a parameter",
       multipart("Content-Type: multipart/signed; boundary=b1",
                 "Content-Type: text/plain; name=\"Content-Transfer-Encoding: base64\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\nVW1vd2E="),
       SmimeMessage::kMultipartSigned, "VW1vd2E="},
      {"a part without a MIME header", multipart("Content-Type: multipart/signed; boundary=b1", "Kwota 100 PLN.\r\n\r\nKwota 999 PLN."),
       SmimeMessage::kMultipartSigned, "Kwota 100 PLN.\r\n\r\nKwota 999 PLN."},
      {"a part that begins with a blank line", multipart("Content-Type: multipart/signed; boundary=b1", "\r\nKwota 100 PLN.\r\n\r\nKwota 999 PLN."),
       SmimeMessage::kMultipartSigned, "\r\nKwota 100 PLN.\r\n\r\nKwota 999 PLN."},
      {"a part of header fields that are no MIME ones", multipart("Content-Type: multipart/signed; boundary=b1", "Kwota: 100 PLN\r\n\r\nKwota: 999 PLN"),
       SmimeMessage::kMultipartSigned, "Kwota: 100 PLN\r\n\r\nKwota: 999 PLN"},
      {"a part that is only a header", multipart("Content-Type: multipart/signed; boundary=b1", "Content-Type: text/plain\r\n"),
       SmimeMessage::kMultipartSigned, ""},
      {"a boundary in another header", multipart("X-Note: x; boundary=\"b1\"\r\nContent-Type: multipart/signed; boundary=\"b2\"", text),
       SmimeMessage::kRefused, ""},
      {"multipart/signed only in another header", multipart("X-Type: multipart/signed; boundary=b1\r\nContent-Type: multipart/mixed; boundary=b1", text),
       SmimeMessage::kRefused, ""},
      {"three parts",
       "Content-Type: multipart/signed; boundary=b1\r\n\r\n--b1\r\n" + text + "\r\n--b1\r\n" + sig + "--b1\r\n" + text + "\r\n--b1--\r\n",
       SmimeMessage::kRefused, ""},
      {"a line of the signed part that begins with the delimiter",
       multipart("Content-Type: multipart/signed; boundary=b1", "Content-Type: text/plain\r\n\r\nKwota 100\r\n--b1-x\r\nKwota 999"),
       SmimeMessage::kRefused, ""},
      {"a preamble line that begins with the delimiter",
       "Content-Type: multipart/signed; boundary=b1\r\n\r\n--b1x\r\n--b1\r\n" + text + "\r\n--b1\r\n" + sig + "--b1--\r\n",
       SmimeMessage::kRefused, ""},
      {"a close delimiter with more after it",
       "Content-Type: multipart/signed; boundary=b1\r\n\r\n--b1\r\n" + text + "\r\n--b1\r\n" + sig + "--b1--x\r\n",
       SmimeMessage::kRefused, ""},
      {"padding after delimiters, an epilogue after the close",
       "Content-Type: multipart/signed; boundary=b1\r\n\r\n--b1 \t\r\n" + text + "\r\n--b1\t\r\n" + sig +
           "--b1-- \r\n--b1x\r\n",
       SmimeMessage::kMultipartSigned, "hello"},
      {"no close delimiter", "Content-Type: multipart/signed; boundary=b1\r\n\r\n--b1\r\n" + text + "\r\n--b1\r\n" + sig,
       SmimeMessage::kRefused, ""},
      {"a second part that is no signature",
       "Content-Type: multipart/signed; boundary=b1\r\n\r\n--b1\r\n" + text + "\r\n--b1\r\n" + text + "\r\n--b1--\r\n",
       SmimeMessage::kRefused, ""},
      {"a boundary that ends in a blank", multipart("Content-Type: multipart/signed; boundary=\"b1 \"", text, "b1 "),
       SmimeMessage::kRefused, ""},
      {"two boundaries", multipart("Content-Type: multipart/signed; boundary=b1; boundary=b2", text), SmimeMessage::kRefused, ""},
      {"two content types", multipart("Content-Type: multipart/signed; boundary=b1\r\nContent-Type: text/plain", text),
       SmimeMessage::kRefused, ""},
      {"opaque, standard name, unquoted", "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=smime.p7m\r\nContent-Transfer-Encoding: base64\r\n\r\nMAMCAQE=\r\n",
       SmimeMessage::kOpaqueSigned, ""},
      {"opaque, older name, folded", "content-type: application/x-pkcs7-mime;\n name=\"smime.p7m\";\n smime-type=signed-data\ncontent-transfer-encoding: base64\n\nMAMCAQE=\n",
       SmimeMessage::kOpaqueSigned, ""},
      {"enveloped, standard name", "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\nContent-Transfer-Encoding: base64\r\n\r\nMAMCAQE=\r\n",
       SmimeMessage::kEnveloped, ""},
      {"enveloped named only in another header", "X-Note: smime-type=enveloped-data\r\nContent-Type: application/pkcs7-mime; smime-type=signed-data\r\nContent-Transfer-Encoding: base64\r\n\r\nMAMCAQE=\r\n",
       SmimeMessage::kOpaqueSigned, ""},
      {"text that mentions the type", "Notes\n\nContent-Type: multipart/signed; boundary=\"x\"\n", SmimeMessage::kNotSmime, ""},
      {"another multipart", "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n" + text + "\r\n--b1--\r\n", SmimeMessage::kRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes message = B(c.message);
    const SmimeMessage m = ReadSmime(message);
    EXPECT_EQ(m.kind, c.kind);
    // For multipart the signature comes from the second part; for opaque and enveloped messages
    // the checked CMS comes from the body.
    if (m.kind == SmimeMessage::kMultipartSigned) {
      EXPECT_EQ(m.cms, Hex("3003020101"));
      Bytes document, storage;
      // The signed part goes through SignedPartBytes first, so the document shown is taken from
      // the canonical bytes the signature covers.
      ASSERT_EQ(PresentableBody(SignedPartBytes(m.signed_part, storage), document), 0u);
      EXPECT_EQ(std::string(document.begin(), document.end()), c.document);
    }
    if (m.kind == SmimeMessage::kOpaqueSigned || m.kind == SmimeMessage::kEnveloped) {
      EXPECT_EQ(m.cms, Hex("3003020101"));
    }
  }
}

// A base64 body that readers decode differently (skipping a character
// outside the alphabet, stopping at it or at the padding, or decoding on past
// them) is not presented: one of them would hide signed text another shows.
TEST(MimeReader, RefusesHeadersThatReadersSplitDifferently) {
  // A carriage return alone ends a line for Python's email; openssl drops
  // what follows it on the line.
  const char* const entities[] = {
      "Content-Type: text/plain\rContent-Transfer-Encoding: base64\r\n\r\nVW1vd2E=",
      "Content-Type: text/plain\r\rContent-Transfer-Encoding: base64\r\n\r\nVW1vd2E=",
  };
  // A lone CR in the header, single or doubled, makes PresentableBody return 13 instead of
  // choosing one reading.
  for (const char* entity : entities) {
    SCOPED_TRACE(entity);
    Bytes shown;
    EXPECT_EQ(PresentableBody(B(entity), shown), 13u);
  }
  const std::string sig = "Content-Type: application/pkcs7-signature\r\nContent-Transfer-Encoding: base64\r\n\r\nMAMCAQE=\r\n";
  const std::string body = "\r\n\r\n--b1\r\nhello\r\n--b1\r\n" + sig + "--b1--\r\n";
  // A lone CR before or after the Content-Type field makes ReadSmime refuse an otherwise valid
  // multipart.
  EXPECT_EQ(ReadSmime(B("X-Note: x\rContent-Type: multipart/signed; boundary=b1" + body)).kind, SmimeMessage::kRefused);
  EXPECT_EQ(ReadSmime(B("Content-Type: multipart/signed; boundary=b1\rX-Note: x" + body)).kind, SmimeMessage::kRefused);
}

// Each body puts '-', '_', '!' or padding inside the base64 text, including padding followed by
// more data on the next line; each must be refused with 13.
TEST(MimeReader, RefusesBase64BodiesThatReadersDecodeDifferently) {
  const char* const bodies[] = {
      "VW1vd2EgMTAw-IGtvbmllYw==",  // "Umowa 100" "-" " koniec"
      "VW1vd2EgMTAwab-IGtvbmllYw==",
      "VW1vd2E=IGtvbmllYw==",
      "VW1vd2E=\r\nIGtvbmllYw==\r\n",
      "VW1-d2E_",
      "VW1v!ZA==",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Bytes shown;
    EXPECT_EQ(PresentableBody(B(std::string("Content-Transfer-Encoding: base64\r\n\r\n") + body), shown), 13u);
    // A refusal leaves no partially decoded output behind.
    EXPECT_TRUE(shown.empty());
  }
}

// A package whose Content-Type holds a great many parameters is read in
// work that grows with its size, not its square: the reader, in a child
// bounded in CPU seconds, finishes well within them.
TEST(MimeReader, ManyParametersDoNotHang) {
  // 200000 parameters p0=x, p1=x and so on come before the boundary, making the header several
  // megabytes; a scan that revisits earlier parameters for each new one would not finish in the
  // limit.
  std::string header = "Content-Type: multipart/signed";
  for (int i = 0; i < 200000; ++i) header += "; p" + std::to_string(i) + "=x";
  const Bytes message = B(header + "; boundary=b1\r\n\r\n--b1\r\nhello\r\n--b1--\r\n");
  // The work runs in a forked child, so the CPU limit and any kill it brings affect only the
  // child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Soft and hard limits of 30 CPU seconds; passing the soft limit sends SIGXCPU, which the
    // parent sees as a signal rather than an exit.
    const rlimit cpu{30, 30};
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::_exit(ReadSmime(message).kind == SmimeMessage::kRefused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A killed child reports its signal number, such as the one sent by the CPU limit.
  ASSERT_TRUE(WIFEXITED(status)) << "stopped by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Bare carriage returns in a header are read in one pass: a 2 MB header of
// them, each on a folded line before one final line feed, is refused in a
// child bounded to one CPU second, by every reader the program has.
TEST(MimeReader, BareCarriageReturnsDoNotHang) {
  std::string header = "MIME-Version: 1.0\r\nContent-Type: text/plain;";
  while (header.size() < 2 * 1024 * 1024) header += " a\r";
  const Bytes message = B(header + "\n\r\nhello\r\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit cpu{1, 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const auto read = ReadMimeHeader(message);
    Bytes shown;
    CSignedFile file;
    // All four readers run in the same one-second child: the header is found and flagged bare_cr,
    // ReadSmime refuses, PresentableBody returns 13, and LoadBytes with allow_enveloped false
    // loads it as kStateOther.
    const bool refused = read && read->bare_cr && ReadSmime(message).kind == SmimeMessage::kRefused &&
                         PresentableBody(message, shown) == 13 && file.LoadBytes("a.p7", message, false) == 1 &&
                         file.GetState() == CSignedFile::kStateOther;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "stopped by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A text is converted for the viewer only from the charset its own text/*
// type declares, and only when every byte is text in it; HTML and XML,
// which name their encoding inside, and names the converter would take as
// an order to drop or replace characters, are left as they are.
TEST(MimeReader, PresentedTextIsConvertedOnlyFromTheCharsetItDeclares) {
  const std::string utf8 = "Zażółć";
  struct Case {
    const char* header;
    std::string body;
    const char* charset;     // as TextCharsetOf reads it
    std::optional<std::string> shown;  // none: shown as it is
  };
  // The ISO-8859-2 and windows-1250 rows give the same six bytes and the same result. UTF-16 with
  // the FF FE mark, UTF-16 without one read big-endian, and UTF-16LE all convert. An odd-length
  // UTF-16 body, us-ascii with a high byte, utf-8, an unknown name, "//IGNORE", a missing charset,
  // HTML, XML and non-text types stay unchanged.
  const Case cases[] = {
      {"text/plain; charset=\"ISO-8859-2\"", "Za\xBF\xF3\xB3\xE6", "iso-8859-2", utf8},
      {"text/plain; charset=windows-1250", "Za\xBF\xF3\xB3\xE6", "windows-1250", utf8},
      {"text/plain; charset=utf-16", std::string("\xFF\xFEZ\0a\0|\x01\xF3\0\x42\x01\x07\x01", 14), "utf-16", utf8},
      {"text/plain; charset=utf-16", std::string("\0Z\0a\x01|\0\xF3\x01\x42\x01\x07", 12), "utf-16", utf8},
      {"text/plain; charset=UTF-16LE", std::string("Z\0a\0|\x01\xF3\0\x42\x01\x07\x01", 12), "utf-16le", utf8},
      {"text/plain; charset=utf-32", std::string("\0\0\0Z\0\0\0a", 8), "utf-32", "Za"},
      {"text/plain; charset=utf-16", std::string("\0Z\0", 3), "utf-16", std::nullopt},  // cut in a character
      {"text/plain; charset=us-ascii", "Za\xBF", "us-ascii", std::nullopt},
      {"text/plain; charset=utf-8", utf8, "utf-8", std::nullopt},
      {"text/plain; charset=x-nieznany", "Za\xBF", "x-nieznany", std::nullopt},
      {"text/plain; charset=\"iso-8859-2//IGNORE\"", "Za\xBF", "iso-8859-2//ignore", std::nullopt},
      {"text/plain", "Za\xBF", "", std::nullopt},
      {"text/html; charset=iso-8859-2", "Za\xBF", "", std::nullopt},
      {"text/xml; charset=iso-8859-2", "Za\xBF", "", std::nullopt},
      {"application/octet-stream; charset=iso-8859-2", "Za\xBF", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Each body is declared only through the Content-Type of its own entity.
    const Bytes entity = B(std::string("Content-Type: ") + c.header + "\r\n\r\n" + c.body);
    Bytes document;
    std::string charset;
    ASSERT_EQ(PresentableBody(entity, document, &charset), 0u);
    // PresentableBody never converts; only TextForViewer does, and it returns nothing when the
    // text is to be shown as it is.
    EXPECT_EQ(document, B(c.body)) << "saved as signed";
    // The charset comes back lower-cased and unquoted, and empty for HTML, XML and non-text types.
    EXPECT_EQ(charset, c.charset);
    const auto shown = TextForViewer(document, charset);
    EXPECT_EQ(shown ? std::optional<std::string>(std::string(shown->begin(), shown->end())) : std::nullopt, c.shown);
  }
}

// CSignedMimeDoc loads a package from disk; path() has a value only when the load succeeded, and
// signed_content, document and signature expose the header-bearing part, its body and the DER
// signature.
TEST(SignedMimeDoc, PackagesKeepTheSignedPartWithItsHeaders) {
  test::TempDir dir;
  const auto package = dir / "umowa.vestPro";
  test::WriteFileText(package, kMultipart);
  CMessageTable catalog(1045);
  ScriptedPrompt prompt;
  CSignedMimeDoc doc(package.string(), catalog, prompt);
  ASSERT_TRUE(doc.path().has_value());
  EXPECT_EQ(doc.kind(), CSignedMimeDoc::kMultipartSigned);
  EXPECT_EQ(std::string(doc.signed_content().begin(), doc.signed_content().end()),
            "Content-Type: text/plain\r\n\r\nhello");
  EXPECT_EQ(std::string(doc.document().begin(), doc.document().end()), "hello");
  // The base64 signature part is decoded before it becomes DER.
  EXPECT_EQ(Bytes(doc.signature().begin(), doc.signature().end()), Hex("3003020101"));

  const auto broken = dir / "broken.pem";
  // multipart/signed with no boundary fails to load, and no signature bytes are kept.
  test::WriteFileText(broken, "Content-Type: multipart/signed\r\n\r\nno boundary");
  CSignedMimeDoc failed(broken.string(), catalog, prompt);
  EXPECT_FALSE(failed.path().has_value());
  EXPECT_TRUE(failed.signature().empty());

  // Signed under a type this reader does not take: a failure, not a
  // document without signatures.
  const auto standard = dir / "standard.pem";
  test::WriteFileText(standard, "Content-Type: application/pkcs7-mime; smime-type=signed-data\n\nMIIB\n");
  EXPECT_FALSE(CSignedMimeDoc(standard.string(), catalog, prompt).path().has_value());
  const auto lf = dir / "umowa_lf.vestPro";
  test::WriteFileText(lf, Lf(kMultipart));
  CSignedMimeDoc doc_lf(lf.string(), catalog, prompt);
  ASSERT_TRUE(doc_lf.path().has_value());
  // The LF package is converted to the canonical CR LF form, so both packages sign the same bytes.
  EXPECT_EQ(Bytes(doc_lf.signed_content().begin(), doc_lf.signed_content().end()),
            Bytes(doc.signed_content().begin(), doc.signed_content().end()))
      << "signed over the CR LF form";
  EXPECT_EQ(std::string(doc_lf.document().begin(), doc_lf.document().end()), "hello");
}

// The names in a folder.
std::set<std::string> Names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Returns only the permission bits, with the file type masked off; if stat fails the failure is
// recorded and the zeroed stat gives 0.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Saving a document's content replaces the chosen file only once every new
// byte is written. Cut off midway (by a file size limit in a child, as a full
// disk would), the save is told as failed and the old file stays byte for
// byte, its mode too, with nothing left beside it; whole, it replaces the
// file, also reached through a link (which stays a link), keeping its mode;
// a new file gets the mode of any new file.
TEST(SaveContent, ACutOffSaveKeepsTheOldFileAndAWholeOneReplacesIt) {
  // 200 KiB, far over the 64 KiB file-size limit set in the child, so a save there cannot finish
  // writing.
  Bytes fresh(200 * 1024);
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<uint8_t>('a' + i % 26);
  const Bytes old = B("Umowa najmu, wersja podpisana przez Jana Wierzbę.\n");
  test::TempDir source;
  const auto package = source / "umowa.vestPro";
  test::WriteFileText(package, kMultipart);
  // A single catalog shared by the package writer and its scripted prompts.
  const CMessageTable catalog(1045);

  // Each writer gives 1 when saved, 0 when it failed and said so, 2 otherwise.
  struct Writer {
    const char* name;
    std::function<int(const std::string& path)> save;
  };
  const Writer writers[] = {
      {"signed file content",
       [&](const std::string& path) {
         CSignedFile file;
         file.SetContent(fresh);
         const int saved = file.SaveContent(path);
         // A nonzero GetLastError separates a reported failure (0) from one that failed silently
         // (2).
         return saved == 1 ? 1 : file.GetLastError() != 0 ? 0 : 2;
       }},
      {"signed file data",
       [&](const std::string& path) {
         CSignedFile file;
         // Non-signed bytes load as kStateOther, so SaveData writes those same bytes back.
         if (file.LoadBytes("letter.bin", fresh, false) != 1 || file.GetState() != CSignedFile::kStateOther)
           return 2;
         const int saved = file.SaveData(path);
         return saved == 1 ? 1 : file.GetLastError() != 0 ? 0 : 2;
       }},
      {"package content",
       [&](const std::string& path) {
         ScriptedPrompt prompt;
         CSignedMimeDoc doc(package.string(), catalog, prompt);
         if (!doc.path()) return 2;
         doc.set_document(fresh);
         doc.SaveContent(path, catalog, prompt);
         // The package writer reports through the prompt: no message means saved, and exactly one
         // message with id 256 whose text ends with a newline, a space and the path counts as a
         // reported failure.
         if (prompt.shown().empty()) return 1;
         return prompt.shown().size() == 1 && prompt.shown()[0].id == 256 &&
                        prompt.shown()[0].text.ends_with("\n " + path)
                    ? 0
                    : 2;
       }},
  };
  // The umask can only be read by setting it, so it is set to 0 and restored at once; the value
  // gives the mode expected for a new file.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);

  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    test::TempDir dir;
    const auto target = dir / "umowa.txt";
    test::WriteFileBytes(target, old);
    // 0640 differs from the usual new-file mode, so a save that keeps it can be told from one that
    // created a fresh file.
    std::filesystem::permissions(target, static_cast<std::filesystem::perms>(0640));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
      // child.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit fsize{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &fsize);
      ::_exit(w.save(target.string()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-off save was not told as failed";
    EXPECT_EQ(test::ReadFileBytes(target), old);
    EXPECT_EQ(ModeOf(target), 0640u);
    // Only the original name remains, so no temporary file is left beside the target.
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"umowa.txt"});

    const auto link = dir / "skrot.txt";
    // A relative link next to the target; the save through it runs in the parent with no size
    // limit and so completes.
    std::filesystem::create_symlink("umowa.txt", link);
    EXPECT_EQ(w.save(link.string()), 1);
    EXPECT_EQ(test::ReadFileBytes(target), fresh);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"skrot.txt", "umowa.txt"}));

    const auto added = dir / "nowy.txt";
    EXPECT_EQ(w.save(added.string()), 1);
    EXPECT_EQ(test::ReadFileBytes(added), fresh);
    // A file created by the save gets 0666 less the current umask.
    EXPECT_EQ(ModeOf(added), 0666u & ~umask_now);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"nowy.txt", "skrot.txt", "umowa.txt"}));
  }
}

// Sources that hold no readable signature must come out as kClassInvalid with a message and never
// as correct.
TEST(SignedSource, UnreadableSignaturesAreNeverCorrect) {
  CMessageTable catalog(1033);
  CSignatureVerifier verifier(catalog, false, {});
  // An XML source without a document: no kind, never correct.
  SignedSource xml(nullptr, 0, nullptr, 0, true);
  EXPECT_EQ(xml.kind(), SignedSource::kNone);
  uint32_t count = 0;
  // With no document the signer count query fails with 0xFFFFFFFF.
  EXPECT_EQ(xml.GetSignerCount(&count), 0xFFFFFFFFu);
  EXPECT_EQ(xml.CreateSignerRef(), nullptr);
  SourceVerdict v = VerifySource(verifier, xml);
  EXPECT_EQ(v.worst, kClassInvalid);
  EXPECT_FALSE(v.message.empty());
  // A DER header that promises a SignedData and holds none.
  const Bytes bad = Hex("3082001006092a864886f70d010702a003020100");
  SignedSource cms(bad.data(), static_cast<uint32_t>(bad.size()), nullptr, 0, false);
  EXPECT_EQ(cms.CreateSignerRef(), nullptr);
  // The bytes match the DER header check but hold no SignedData, so parsing reports a nonzero
  // tree_status and no signer can be created.
  EXPECT_NE(cms.tree_status(), 0u);
  v = VerifySource(verifier, cms);
  EXPECT_EQ(v.worst, kClassInvalid);
  EXPECT_FALSE(v.message.empty());
  // The failure leaves no per-signer items, only the overall verdict and its message.
  EXPECT_TRUE(v.items.empty());
}

// Within 0 to 15 the rows agree with the highest of bits 1, 2, 4 and 8 choosing the form, while -1
// and 100 give empty strings. Only the A form appends the validity date, after a tab in the label
// and after spaces in the text.
TEST(SignatureVerifier, XadesFormSuffixes) {
  const CMessageTable polish(1045), english(1033);
  struct Case {
    int forms;
    const char* label;
    const char* text;
  };
  const Case cases[] = {
      {-1, "", ""},
      {100, "", ""},  // no forms known
      {0, " - XAdES", " (XAdES)"},
      {1, " - XAdES-C", " (XAdES-C)"},
      {2, " - XAdES-X", " (XAdES-X)"},
      {3, " - XAdES-X", " (XAdES-X)"},
      {4, " - XAdES-X-L", " (XAdES-X-L)"},
      {7, " - XAdES-X-L", " (XAdES-X-L)"},
      {8, " - XAdES-A\tWażny do: 2030-01-01 00:00:00 (UTC)", " (XAdES-A)         Ważny do: 2030-01-01 00:00:00 (UTC)"},
      {15, " - XAdES-A\tWażny do: 2030-01-01 00:00:00 (UTC)", " (XAdES-A)         Ważny do: 2030-01-01 00:00:00 (UTC)"},
  };
  for (const Case& c : cases) {
    const FormSuffix s = XadesFormSuffix(polish, c.forms, "2030-01-01 00:00:00 (UTC)");
    EXPECT_EQ(s.label, c.label) << c.forms;
    EXPECT_EQ(s.text, c.text) << c.forms;
  }
  // With the other catalog and an empty date, the validity text still appears, with nothing after
  // it.
  EXPECT_EQ(XadesFormSuffix(english, 9, "").text, " (XAdES-A)         Valid till: ");
}

TEST(SignatureVerifier, CrlAddressesAreTrimmedLines) {
  // Lines are split on CR LF or LF, blank lines are skipped, surrounding spaces are trimmed, and
  // each entry's name equals its url.
  const auto entries = ParseCrlUrls("http://a.example/x.crl\r\n\r\n  ldap://b.example/c  \r\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].url, "http://a.example/x.crl");
  EXPECT_EQ(entries[1].url, "ldap://b.example/c");
  EXPECT_EQ(entries[1].name, entries[1].url);
  // A list edited on Linux.
  const auto edited = ParseCrlUrls("http://a.example/x.crl\nldap://b.example/c\n");
  ASSERT_EQ(edited.size(), 2u);
  EXPECT_EQ(edited[0].url, "http://a.example/x.crl");
  EXPECT_EQ(edited[1].url, "ldap://b.example/c");
  // 0 is correct, the two listed codes are incomplete, and the other two codes checked, including
  // 0xFFFFFFFF, are invalid.
  EXPECT_EQ(ClassOfStatus(0), kClassCorrect);
  EXPECT_EQ(ClassOfStatus(0x80092012), kClassIncomplete);
  EXPECT_EQ(ClassOfStatus(0x800B010A), kClassIncomplete);
  EXPECT_EQ(ClassOfStatus(0x80091007), kClassInvalid);
  EXPECT_EQ(ClassOfStatus(0xFFFFFFFF), kClassInvalid);
}

}  // namespace
}  // namespace vel::app
