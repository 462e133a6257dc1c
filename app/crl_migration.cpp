#include "app/crl_migration.h"

#include <cctype>

#include "app/crl_list.h"
#include "app/default_settings.h"
#include "app/message_catalog.h"
#include "app/prompt.h"

namespace vel::app {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int OutdatedRootCrl(const std::string& url) {
  // Host names do not care for case, but paths on many servers do: the
  // outdated addresses are found in any case.
  const std::string lower = Lower(url);
  if (lower == kRootCrlFormerLdap) return 1;
  if (lower == kRootCrlFormerHttp) return 2;
  return 0;
}

bool AskToReplaceOutdatedCrl(const CMessageTable& catalog, Prompt& prompt, const std::string& caption) {
  std::string text;
  catalog.Get(text, 311,
              "Znaleziono starą konfigurację programu zawierającą nieaktualny\nadres listy CRL. Aby "
              "zmienić nieaktualny adres naciśnij OK,\naby pozostawić obecne wpisy, naciśnij "
              "Anuluj.\nUwaga! Jeżeli naciśniesz Anuluj program nie będzie proponował "
              "zmiany\nponownie, może też nie być w stanie zweryfikować poprawnie podpisów.");
  return prompt.ShowMessage(311, text, caption, MB_OKCANCEL | MB_ICONEXCLAMATION | MB_SYSTEMMODAL) == IDOK;
}

CrlMigrationResult MigrateCrlUrls(const std::string& stored, const std::function<bool(int)>& declined_before,
                                  const std::function<bool()>& ask,
                                  const std::function<void(int)>& decline) {
  CrlMigrationResult r;
  for (const std::string& piece : SplitCrlList(stored)) {
    // Every line kept keeps its spelling.
    const int which = OutdatedRootCrl(piece);
    if (which == 0) {
      r.list += piece + "\r\n";
    } else if (declined_before(which)) {
      // Declined before: the outdated line is left out of a rewritten list.
    } else if (ask()) {
      r.list += std::string(kRootCrlCurrent) + "\r\n";
      r.changed = true;
    } else {
      decline(which);
      r.list += piece + "\r\n";
    }
  }
  return r;
}

}  // namespace vel::app
