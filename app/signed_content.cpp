#include "app/signed_content.h"

#include "app/signature_verifier.h"
#include "app/signed_file.h"
#include "app/signed_source.h"
#include "app/window_models.h"

namespace vel::app {
namespace {

constexpr uint32_t kMoreData = 234;

SignedContent Done(uint32_t status, std::vector<uint8_t> bytes) {
  SignedContent out;
  out.status = status;
  if (status != 0) return out;
  out.verdict = bytes.empty() ? SignedContent::kEmpty : SignedContent::kContent;
  out.bytes = std::move(bytes);
  return out;
}

SignedContent Verdict(SignedContent::Verdict verdict) {
  SignedContent out;
  out.verdict = verdict;
  return out;
}

// The content of an XML signed document by the size rule: a size query
// that answers 0 means there is none.
SignedContent XmlContent(const SignedSource& source) {
  uint32_t size = 0;
  const uint32_t query = source.GetContent(nullptr, &size);
  if (query == 0) return Done(0, {});
  if (query != kMoreData) return Done(query, {});
  std::vector<uint8_t> bytes(size);
  const uint32_t status = source.GetContent(bytes.data(), &size);
  bytes.resize(status == 0 ? std::min<size_t>(size, bytes.size()) : 0);
  return Done(status, std::move(bytes));
}

}  // namespace

SignedContent SignedContentOf(const CSignedFile& file, int kind) {
  // The content comes from the reading the signatures page checked: a file
  // named .xml that reads as a CMS or S/MIME message is shown that message's
  // signatures, so its content is that message's too, never an XML Object
  // that other signatures cover. A file read as an XML signed document
  // is one whatever its name ends in: the page checked it as such.
  if (file.signature_error() != 0) return Done(file.signature_error(), {});
  if (file.GetState() == CSignedFile::kStateOther) {
    const std::unique_ptr<SignedSource> source = SourceForFile(file);
    uint32_t count = 0;
    const bool counted = source && source->GetSignerCount(&count) == 0;
    if (counted && count > 0) return XmlContent(*source);
    // As the signatures page counts signers: a count that cannot be had is a
    // document whose signatures could not be read, never an unsigned file.
    if (kind == kKindXml || (source && !counted)) return Verdict(SignedContent::kNoSignatures);
    return Verdict(SignedContent::kUnsigned);
  }
  std::vector<uint8_t> bytes;
  std::string charset;
  const uint32_t status = file.ExtractContent(bytes, &charset);
  SignedContent out = Done(status, status == 0 ? std::move(bytes) : std::vector<uint8_t>());
  out.charset = std::move(charset);
  return out;
}

}  // namespace vel::app
