// The save dialog with the program's own question before a file is overwritten.
#include "app/prompt.h"

#include <cctype>
#include <filesystem>

#include "app/message_catalog.h"

namespace vel::app {

namespace {

// True when `s` ends with `end`, ignoring case; for example, "Scan.XML" ends with ".xml". A
// shorter `s` never matches.
bool EndsWithNoCase(const std::string& s, const std::string& end) {
  if (s.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    // Each byte is cast to unsigned char first, because std::tolower is undefined for negative
    // char values.
    const auto a = static_cast<unsigned char>(s[s.size() - end.size() + i]);
    const auto b = static_cast<unsigned char>(end[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

}  // namespace

// Repeats the save dialog until the path does not exist or the user agrees to overwrite it;
// cancelling gives nullopt.
std::optional<std::string> AskSaveTarget(Prompt& prompt, const CMessageTable& catalog,
                                         const FileDialogRequest& request, const std::string& caption,
                                         const std::string& kept) {
  for (;;) {
    const auto answer = prompt.AskSavePath(request);
    if (!answer) return std::nullopt;
    std::string path = answer->path;
    const std::string extension = "." + request.default_extension;
    // Appends the default extension only when the dialog reports a differing one and the path does
    // not already end with it. For example, "scan" becomes "scan.xml" for the default "xml".
    if (answer->extension_differs && !request.default_extension.empty() && !EndsWithNoCase(path, extension))
      path += extension;
    std::error_code ec;
    // With an error_code, exists does not throw; an error counts as "does not exist", so the path
    // is returned.
    if (!std::filesystem::exists(path, ec)) return path;
    // The open signed file in `kept` is never a target: the refusal is shown and the dialog opens
    // again.
    if (!kept.empty() && std::filesystem::equivalent(path, kept, ec)) {
      std::string refused;
      catalog.Get(refused, 439, "Nie można zapisać treści w miejsce otwartego pliku z podpisem. Wybierz inną nazwę pliku.");
      prompt.ShowMessage(439, refused + "\n " + path, caption, MB_ICONHAND);
      continue;
    }
    std::string format;
    catalog.Get(format, 209, "Plik o nazwie:\n%s\njuż istnieje. Czy chcesz go nadpisać?");
    const size_t at = format.find("%s");
    // Only the first "%s" takes the path; a format without one is shown unchanged.
    const std::string text = at == std::string::npos ? format : format.substr(0, at) + path + format.substr(at + 2);
    // Any answer other than yes opens the dialog again.
    if (prompt.ShowMessage(209, text, caption, MB_YESNO | MB_ICONQUESTION) == IDYES) return path;
  }
}

}  // namespace vel::app
