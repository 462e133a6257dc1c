// A package comes from anyone: the MIME reader (header fields, Content-Type
// parameters, multipart parts, transfer encodings) and the package reader
// over it take any bytes without reading outside them, never hang, and a
// package they accept always comes with what its kind promises.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/message_catalog.h"
#include "app/mime_message.h"
#include "app/prompt.h"
#include "app/signed_mime_doc.h"

namespace {

// One file per process, the package reader's input, removed when the
// process ends.
struct PackageFile {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_package_" + std::to_string(::getpid()) + ".vestPro")).string();
  ~PackageFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::string& PackagePath() {
  static const PackageFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel::app;
  const std::span<const uint8_t> bytes(data, size);

  const SmimeMessage smime = ReadSmime(bytes);
  if (smime.kind != SmimeMessage::kMultipartSigned && !smime.signed_part.empty()) std::abort();
  if (!smime.signed_part.empty() &&
      (smime.signed_part.data() < data || smime.signed_part.data() + smime.signed_part.size() > data + size))
    std::abort();
  // Canonical CR LF adds at most one byte a line.
  std::vector<uint8_t> storage;
  if (SignedPartBytes(smime.signed_part, storage).size() > 2 * smime.signed_part.size()) std::abort();
  std::vector<uint8_t> shown;
  std::string charset;
  if (PresentableBody(bytes, shown, &charset) == 0) {
    if (shown.size() > size) std::abort();
    (void)TextForViewer(shown, charset);
  }
  if (const auto header = ReadMimeHeader(bytes)) {
    if (header->body_start > size || header->fields.empty()) std::abort();
    for (const MimeHeader::Field& field : header->fields)
      if (const auto type = ParseContentType(field.value))
        if (type->media.find('/') == std::string::npos) std::abort();
  }
  if (smime.kind == SmimeMessage::kMultipartSigned &&
      PresentableBody(SignedPartBytes(smime.signed_part, storage), shown, &charset) == 0)
    (void)TextForViewer(shown, charset);

  // The whole package reader, as the main window opens a file; an
  // enveloped package is declined (no key store is reached).
  {
    std::ofstream out(PackagePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const CMessageTable catalog(1045);
  ScriptedPrompt prompt;
  prompt.QueueMessageAnswer(IDNO);
  const CSignedMimeDoc doc(PackagePath(), catalog, prompt);
  if (!doc.path()) {
    if (!doc.signature().empty() || !doc.document().empty()) std::abort();
  } else {
    if (doc.kind() == CSignedMimeDoc::kMultipartSigned && doc.signed_content().empty() && doc.signature().empty())
      std::abort();
    if (doc.kind() == CSignedMimeDoc::kOpaqueSmime && doc.signature().empty()) std::abort();
  }
  return 0;
}
