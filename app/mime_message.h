// The MIME reader of signed packages and files: header fields, Content-Type
// parameters, multipart parts and transfer encodings read as RFC 2045, 2231
// and 5322 have them, and the S/MIME message they make (ReadSmime). Over it,
// CMimeMessage reads a message, decrypts an enveloped S/MIME message after
// asking, and splits it into header and body. Every position is checked
// against the data it points into.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vel::app {

class CMessageTable;
class Prompt;

// Index of the first occurrence of `pattern` at or after `start`; start
// positions run up to, but not including, the buffer's length minus the
// pattern's length. -1 when none.
int64_t FindBytes(std::span<const uint8_t> buffer, std::string_view pattern, size_t start = 0);

// The DER CMS type at the start of `data`: 2 SignedData, 3 EnvelopedData,
// 0 anything else. The ContentInfo's OID must follow its header directly.
int DerCmsType(std::span<const uint8_t> data);

// A MIME entity as S/MIME signs it: every line ends in CR LF. Carriage
// returns at a line's end are dropped and each LF becomes CR LF, so text
// already in CR LF comes out unchanged and nothing is converted twice.
std::vector<uint8_t> CanonicalLineEnds(std::span<const uint8_t> entity);

// A MIME header as mail programs read it (RFC 5322 fields, RFC 2045
// Content-* fields): field names in any case, folded lines unfolded. Every
// decision about a message is taken from it, never from text searched
// anywhere in the message.
struct MimeHeader {
  struct Field {
    std::string name;   // lower case
    std::string value;  // unfolded, as written
  };
  std::vector<Field> fields;
  // Where the body starts: just after the blank line that ends the header.
  size_t body_start = 0;
  // A carriage return stood alone inside a header line: mail programs and
  // openssl read such a header differently, so no decision is taken on it.
  bool bare_cr = false;

  // The value of the only field of that name (lower case); none when the
  // field is missing or occurs more than once (`count` tells which).
  const std::string* Get(std::string_view name, int* count = nullptr) const;
};

// The header an entity begins with: header lines (or their folded
// continuations) up to a blank line, with at least one MIME field
// (MIME-Version or Content-*). None when the entity does not begin so: text
// that merely has a blank line somewhere, or begins with one, has no header.
std::optional<MimeHeader> ReadMimeHeader(std::span<const uint8_t> entity);

// A Content-Type value (RFC 2045, RFC 2231 continuations and encoded values):
// the media type in lower case and the parameters by lower-case name.
struct ContentType {
  std::string media;  // "type/subtype"
  std::vector<std::pair<std::string, std::string>> params;
  // The value of the only parameter of that name; none when it is missing or
  // given more than once (`count` tells which).
  const std::string* Param(std::string_view name, int* count = nullptr) const;
};
// None when the value is not a media type with well-formed parameters.
std::optional<ContentType> ParseContentType(std::string_view value);

// A body with its Content-Transfer-Encoding undone: base64,
// quoted-printable, or as it stands (7bit, 8bit, binary, and any encoding not
// known). 0, or 13 when the header names the encoding twice, has a bare
// carriage return, or a base64 body does not decode.
uint32_t DecodeBody(const MimeHeader& header, std::span<const uint8_t> body, std::vector<uint8_t>& out);

// The document an entity holds as it is presented and saved: the body its
// own MIME header describes, decoded as that header says; the entity whole
// when it does not begin with a MIME header. 0 or 13. `charset`, when
// given, gets the charset a text body declares (TextCharsetOf).
uint32_t PresentableBody(std::span<const uint8_t> entity, std::vector<uint8_t>& out, std::string* charset = nullptr);
// The same without a copy where none is needed: `shown` points into
// `entity` when the body stands as written, else into `decoded`.
uint32_t PresentableBody(std::span<const uint8_t> entity, std::vector<uint8_t>& decoded,
                         std::span<const uint8_t>& shown, std::string* charset = nullptr);

// The charset a text body is written in as its header declares it (the
// charset parameter of a text/* Content-Type), in lower case; empty for
// other types, when none is declared, and for HTML and XML, which name
// their encoding inside (a copy in another charset would contradict it).
std::string TextCharsetOf(const MimeHeader& header);

// A presented text as a viewer reads it: a body in a declared charset
// other than UTF-8, converted to UTF-8. None when there is nothing to
// convert, and for bytes in a charset not known here or that are not text
// in it: the viewer then shows them as they are rather than a wrong text.
std::optional<std::vector<uint8_t>> TextForViewer(std::span<const uint8_t> body, std::string_view charset);

// An S/MIME message read from its own header alone.
struct SmimeMessage {
  enum Kind {
    kNotSmime,         // no MIME header, or a type that is not S/MIME
    kMultipartSigned,  // exactly two parts, the second a PKCS#7 signature
    kOpaqueSigned,     // application/(x-)pkcs7-mime, signed-data or unnamed
    kEnveloped,        // application/(x-)pkcs7-mime, enveloped-data
    kRefused,          // says it is signed or multipart, but not as the standards build it
  };
  Kind kind = kNotSmime;
  // Multipart: the first part as the message holds it (SignedPartBytes
  // gives the bytes its signature covers).
  std::span<const uint8_t> signed_part;
  // The CMS message as the body holds it (BER or DER), its transfer encoding
  // undone: the signature part's body, or the opaque body.
  std::vector<uint8_t> cms;
};
// The reading's spans point into `message`, which must outlive them.
SmimeMessage ReadSmime(std::span<const uint8_t> message);

// Decrypts the enveloped S/MIME message in `data` (ReadSmime: its body, of
// either content type, base64 or binary, BER or DER) with a key of the
// current user's "My" store. 0, or the status (0xFFFFFFFF when it is not
// an enveloped S/MIME message).
uint32_t DecryptSmimeBody(std::span<const uint8_t> data, std::vector<uint8_t>& out);
// Decrypts a CMS EnvelopedData (BER or DER) the same way.
uint32_t DecryptEnveloped(std::span<const uint8_t> message, std::vector<uint8_t>& out);

// The body parts of a multipart body: what lies between its delimiter lines
// ("--" boundary, padding allowed after it), from the first one to the close
// delimiter ("--" boundary "--"); the line break before a delimiter belongs
// to it. None when there is no close delimiter, or when a line before it
// begins with the delimiter without being one (RFC 2046 readers split there,
// others do not).
std::optional<std::vector<std::span<const uint8_t>>> SplitMultipart(std::span<const uint8_t> body,
                                                                    std::string_view boundary);

class CMimeMessage {
 public:
  CMimeMessage() = default;
  CMimeMessage(const CMimeMessage&) = delete;
  CMimeMessage& operator=(const CMimeMessage&) = delete;
  virtual ~CMimeMessage() = default;

  // Reads the file whole, asks to decrypt it when it is enveloped (message
  // 208), and parses it: 0, or -1 on any failure (declining included).
  int LoadFile(const std::string& path, const CMessageTable& catalog, Prompt& prompt);
  // Copies the data and parses it: 0 or -1.
  int LoadMemory(std::span<const uint8_t> data);
  // Splits raw into its MIME header and body (ReadMimeHeader): 1 or 0. A
  // message that does not begin with a MIME header is all body.
  virtual int Parse();

  int64_t FindBytes(std::string_view pattern, size_t start) const {
    return app::FindBytes(raw_, pattern, start);
  }
  // 1 when there is nothing to decrypt or the user agreed and it decrypted.
  int DecryptIfEnveloped(const CMessageTable& catalog, Prompt& prompt);

  std::span<const uint8_t> raw() const { return raw_; }
  std::span<const uint8_t> body() const { return std::span<const uint8_t>(raw_).subspan(body_start_); }
  // The MIME header; none when the message does not begin with one.
  const std::optional<MimeHeader>& header() const { return header_; }
  // Its Content-Type says multipart/signed.
  bool multipart() const { return multipart_; }
  // True once DecryptIfEnveloped has replaced the data with its plain text.
  bool decrypted() const { return decrypted_; }
  // The body with its transfer encoding undone (DecodeBody).
  uint32_t DecodedBody(std::vector<uint8_t>& out) const;
  // The S/MIME reading of the message as loaded (after any decryption),
  // read once; its spans point into raw().
  const SmimeMessage& smime() const { return smime_; }
  // Hands the data and its S/MIME reading over; the message is empty after.
  // The spans of the reading stay valid: the data's buffer moves with it.
  std::vector<uint8_t> TakeRaw(SmimeMessage& smime);

 protected:
  void Reset(std::vector<uint8_t> raw);

  std::vector<uint8_t> raw_;
  // The body is the end of raw_ from here, read in place rather than copied.
  size_t body_start_ = 0;
  std::optional<MimeHeader> header_;
  bool multipart_ = false;
  bool decrypted_ = false;
  SmimeMessage smime_;
};

// The bytes a detached S/MIME signature covers for a part: its canonical
// form, or, for a part whose own header says
// "Content-Transfer-Encoding: binary", its bytes as they stand (binary
// content has no lines to canonicalise). A part already in canonical form
// is not copied: the result points into `part`, else into `storage`.
std::span<const uint8_t> SignedPartBytes(std::span<const uint8_t> part, std::vector<uint8_t>& storage);

}  // namespace vel::app
