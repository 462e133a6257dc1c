/*
 * Names, writes and opens the content of a signed file. ContentNameFromPath derives a display name
 * from the loaded path, and LowerExtension sorts names by type. OpenContentCopy writes a private
 * "tmpvr_" copy, then starts this program on its own document types or passes other types to the
 * default application.
 */
#include "app/content_opener.h"

#include <algorithm>
#include <cctype>

#include "platform/open_with.h"
#include "platform/process.h"
#include "platform/temp_files.h"

namespace vel::app {
namespace {

std::string_view ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.find_last_of("/\\");
  // A dot before the last separator belongs to a folder, so "dir.v1/file" has no extension; the
  // result keeps the dot.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

}  // namespace

std::string LowerExtension(std::string_view name) {
  std::string ext(ExtensionOf(name));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool IsOwnDocumentName(std::string_view name) {
  const std::string ext = LowerExtension(name);
  return ext == ".kdoc" || ext == ".kmap" || ext == ".vestpro" || ext == ".p7";
}

std::string ContentNameFromPath(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view ext = ExtensionOf(name);
  // "a.pdf.xml" loses ".xml" and gives "a.pdf", "a.xml" keeps it because nothing else would stay,
  // and "doc.pdf_signed.p7" loses ".p7".
  if (LowerExtension(ext) != ".xml" || !ExtensionOf(name.substr(0, name.size() - ext.size())).empty())
    name.remove_suffix(ext.size());
  std::string out(name);
  const size_t dot = out.rfind('.');
  if (dot != std::string::npos) {
    // Only a '_' after the last dot is cut, so "doc.pdf_signed" becomes "doc.pdf" and "my_doc.pdf"
    // stays.
    const size_t underscore = out.find('_', dot);
    if (underscore != std::string::npos) out.resize(underscore);
  }
  return out;
}

uint32_t OpenContentCopy(std::string_view name, std::span<const uint8_t> bytes,
                         std::string* copy_path) {
  uint32_t error = 0;
  const std::string safe = platform::SafeFileName(name);
  const std::string path =
      platform::WritePrivateCopy(kContentPrefix, std::string(kContentPrefix) + safe, bytes, &error);
  if (path.empty()) return error;
  if (copy_path != nullptr) *copy_path = path;
  if (IsOwnDocumentName(safe)) {
    const std::string self = platform::OwnExecutablePath();
    // An own document opens in a detached new instance given "/nc" and the copy's path; no
    // executable path or a failed start returns 2.
    if (self.empty() || platform::StartDetachedProgram(self, {"/nc", path}) == 0) return 2;
    return 0;
  }
  return platform::OpenWithDefaultApplication(path);
}

bool IsContentCopy(const std::string& path) { return platform::IsPrivateCopy(path, kContentPrefix); }

void RemoveAbandonedContentCopies() { platform::RemoveAbandonedPrivateCopies(kContentPrefix); }

}  // namespace vel::app
