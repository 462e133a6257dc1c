#include "app/signed_mime_doc.h"

#include <cstdio>

#include "app/base64_codec.h"
#include "app/content_opener.h"
#include "app/message_catalog.h"
#include "app/mime_message.h"
#include "app/prompt.h"
#include "app/signed_file.h"
#include "cryptolib/der_utils.h"
#include "platform/open_with.h"

namespace vel::app {
namespace {

constexpr uint32_t kNoAssociation = 31;

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string NameWithoutLastExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// The name the signature records for its content, as a bare file name: it is
// proposed for saving, and a folder in it would be one the signer chose.
std::string ContentFileName(std::span<const uint8_t> signature) {
  const std::string name = SignedFileNameOf(signature);
  return name.empty() ? name : platform::SafeFileName(name);
}

}  // namespace

CSignedMimeDoc::CSignedMimeDoc(const std::string& path, const CMessageTable& catalog,
                               Prompt& prompt) {
  if (Parse(path, catalog, prompt)) {
    path_ = path;
    return;
  }
  held_.clear();
  signed_content_ = {};
  decoded_.clear();
  document_ = {};
  charset_.clear();
  signature_.clear();
  file_name_.clear();
  kind_ = kOther;
}

void CSignedMimeDoc::set_document(std::vector<uint8_t> document, std::string charset) {
  decoded_ = std::move(document);
  document_ = decoded_;
  charset_ = std::move(charset);
}

bool CSignedMimeDoc::Parse(const std::string& path, const CMessageTable& catalog, Prompt& prompt) {
  // The message is read once; its reading points into `raw`.
  SmimeMessage smime;
  std::vector<uint8_t> raw;
  bool decrypted = false;
  {
    CMimeMessage message;
    if (message.LoadFile(path, catalog, prompt) != 0) return false;
    decrypted = message.decrypted();
    raw = message.TakeRaw(smime);
  }
  kind_ = kOther;
  switch (smime.kind) {
    case SmimeMessage::kMultipartSigned: {
      kind_ = kMultipartSigned;
      if (crypto::BerToDer(smime.cms, &signature_) != 0) return false;
      std::vector<uint8_t> canonical;
      signed_content_ = SignedPartBytes(smime.signed_part, canonical);
      // Whichever holds the signed content stays; the other goes before the
      // document is decoded. A vector's buffer moves with it.
      held_ = canonical.empty() ? std::move(raw) : std::move(canonical);
      std::vector<uint8_t>().swap(raw);
      // The document is read from the bytes the signature covers, so that
      // line ends the canonical form drops cannot hide signed text.
      if (PresentableBody(signed_content_, decoded_, document_, &charset_) != 0) return false;
      file_name_ = ContentFileName(signature_);
      return true;
    }
    case SmimeMessage::kOpaqueSigned:
      std::vector<uint8_t>().swap(raw);  // the signature holds everything
      if (crypto::BerToDer(smime.cms, &signature_) != 0) return false;
      kind_ = kOpaqueSmime;
      file_name_ = ContentFileName(signature_);
      return true;
    case SmimeMessage::kEnveloped:  // encrypted twice, or not decrypted
    case SmimeMessage::kRefused:
      return false;
    case SmimeMessage::kNotSmime:
      break;
  }
  // What an encrypted package held may be a signed message without MIME
  // header: its signature holds the content.
  if (decrypted && DerCmsType(raw) == 2) {
    if (crypto::BerToDer(raw, &signature_) != 0) return false;
    kind_ = kOpaqueSmime;
    file_name_ = ContentFileName(signature_);
    return true;
  }
  if (EndsWith(path, ".p7") || EndsWith(path, ".sig") || EndsWith(path, ".xml")) {
    if (Base64Codec::IsBase64Text(raw)) {
      if (Base64Codec().DecodeInPlace(raw) != 0) return false;
    }
    signature_ = std::move(raw);
    kind_ = kPkcs7File;
    file_name_ = ContentFileName(signature_);
    return true;
  }
  held_ = std::move(raw);
  if (PresentableBody(held_, decoded_, document_, &charset_) != 0) return false;
  signed_content_ = document_;
  return true;
}

void CSignedMimeDoc::SaveContent(const std::string& path, const CMessageTable& catalog,
                                 Prompt& prompt) const {
  // The signed bytes, as they stand in the package.
  if (SaveFileBytes(path, document_) == 0) return;
  std::string text;
  catalog.Get(text, 256, "Wystąpił błąd. Nie udało się zapisać pliku:");
  prompt.ShowMessage(256, text + "\n " + path, kAppCaption, MB_ICONHAND | MB_SYSTEMMODAL);
}

void CSignedMimeDoc::OpenContent(const CMessageTable& catalog, Prompt& prompt) const {
  const std::string name =
      !file_name_.empty() ? file_name_ : NameWithoutLastExtension(path_.value_or(""));
  const auto utf8 = TextForViewer(document_, charset_);
  const uint32_t status = OpenContentCopy(name, utf8 ? std::span<const uint8_t>(*utf8) : document_);
  if (status == 0) return;
  std::string format, extra;
  catalog.Get(format, 412, "Wystąpił błąd!\nKod błędu : %d");
  std::vector<char> text(format.size() + 16);
  std::snprintf(text.data(), text.size(), format.c_str(), static_cast<int>(status));
  std::string message = text.data();
  if (status == kNoAssociation)
    message += catalog.Get(extra, 413, "\nBrak aplikacji umożliwiającej otwarcie pliku.");
  prompt.ShowMessage(412, message, kAppCaption, MB_ICONHAND | MB_SYSTEMMODAL);
}

}  // namespace vel::app
