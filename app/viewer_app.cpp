#include "app/viewer_app.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "app/cert_installer.h"
#include "app/command_line.h"
#include "app/content_opener.h"
#include "app/crl_migration.h"
#include "app/default_settings.h"
#include "app/kdoc_document.h"
#include "app/proxy_settings.h"
#include "app/registry_settings.h"
#include "app/text_trim.h"
#include "cryptolib/status.h"
#include "platform/registry.h"

namespace vel::app {

namespace {

using platform::RegHive;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kProgramFileName = "DezazudIvirar";

// Longer than a copy of the program takes from its start to the
// single-instance lock, even on a loaded machine; and how often a copy not
// yet there is looked at again.
constexpr int kStartUpSeconds = 10;
constexpr int kPollMs = 20;

// Values that no real setting has: reading one back means the value is missing.
constexpr const char* kMissingString = "---none---";
constexpr uint32_t kMissingDword = 2222;

}  // namespace

CViewerApp::CViewerApp() { CInstallMarker marker; }

CViewerApp::~CViewerApp() {
  if (instance_lock_) instance_lock_->LeaveUntilExit();
}

bool CViewerApp::IsCopy(const platform::ProcessEntry& process) {
  // Another user's copy, or one in another login session, does not stop
  // this one; nor does one already on its way out.
  return !process.ending && Upper(process.exe_name).find("DEZAZUDIVIRAR") != std::string::npos &&
         platform::SameUserAndSession(process);
}

int CViewerApp::CountRunningCopies(const std::vector<platform::ProcessEntry>& processes) {
  return static_cast<int>(std::count_if(processes.begin(), processes.end(), IsCopy));
}

bool CViewerApp::AnotherCopyRuns(StartupServices& services) {
  platform::InstanceLock& lock = *instance_lock_;
  bool other = !lock.TakeRunning();
  // Copies that take part in the lock are judged by it alone; any other
  // process of the program's name counts by the name. No snapshot means no
  // other copy can be seen. A copy started a moment ago may not have reached
  // the lock yet: it is waited for (it takes part, ends, or has run longer
  // than any start-up takes) before its name counts.
  const int self = static_cast<int>(::getpid());
  for (int polls = 0; !other; ++polls) {
    auto processes = services.snapshot ? services.snapshot() : std::nullopt;
    if (!processes) break;
    std::erase_if(*processes, [&lock](const auto& p) { return lock.HeldOpenBy(p.pid); });
    if (CountRunningCopies(*processes) < 2) break;
    const bool starting = std::any_of(processes->begin(), processes->end(), [self](const auto& p) {
      return p.pid != self && IsCopy(p) && p.seconds_running && *p.seconds_running < kStartUpSeconds;
    });
    // The poll bound only guards against a clock that stands still.
    if (!starting || polls >= kStartUpSeconds * 1000 / kPollMs) other = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  lock.Decide(!other);
  return other;
}

bool CViewerApp::InitInstance(const std::vector<std::string>& args, StartupServices& services) {
  const uint32_t lang = CRegDword(std::string(kMachineKey) + "\\" + kValueLangId, 1045, true,
                                  RegHive::kLocalMachine)
                            .Get();
  CMessageTable catalog(lang);
  // The library's windows and texts (the certificate chooser among them)
  // speak the program's language from the start, not from the first check.
  crypto::SetLanguage(catalog.GetLanguageId() == kLangIdEnglish ? "en" : "pl");
  Prompt& prompt = *services.prompt;
  settings_key_ = kUserKey;
  // Working folders that a killed run of this user left, and the copies
  // made for showing content that ended runs left; those of running copies
  // are locked by them and stay.
  RemoveAbandonedKdocFolders();
  RemoveAbandonedContentCopies();

  const CommandLine cl = ParseCommandLine(args);
  // Copies started together take turns here, so that exactly one of them
  // runs; one started with "/nc" runs anyway, and holds the lock when free.
  instance_lock_ = std::make_unique<platform::InstanceLock>(kProgramFileName);
  if (cl.skip_single_instance) {
    instance_lock_->Decide(instance_lock_->TakeRunning());
  } else if (AnotherCopyRuns(services)) {
    std::string text;
    catalog.Get(text, 414,
                "Okno programu Vellorum Sign jest już uruchomione.\nZamknij okno a następnie powtórz operację.");
    prompt.ShowMessage(414, text, kAppCaption, MB_ICONHAND | MB_SYSTEMMODAL);
    // A printed job refused here made no document: its caller is told so.
    if (cl.mode == StartMode::kPrinterJob) exit_status_ = 1;
    return false;
  }

  std::string document = cl.path;
  if (cl.mode == StartMode::kPrinterJob) {
    auto produced = services.printer_job ? services.printer_job(cl.path, catalog) : std::nullopt;
    if (!produced) {
      exit_status_ = 1;  // no container: the printer's caller is told so
      return false;
    }
    document = *produced;
  }

  WriteDefaultSettings(catalog, prompt);

  if (cl.mode == StartMode::kExport) {
    ExportCabinet(cl.path, catalog, services);
    return false;
  }
  ApplyProxySettings(LoadProxySettings(settings_key_));
  RunCertInstallerOnce(catalog, prompt, kAppCaption);
  if (services.main_window && !services.main_window(Trim(document), catalog)) exit_status_ = 1;
  return false;
}

void CViewerApp::WriteDefaultSettings(const CMessageTable& catalog, Prompt& prompt) {
  platform::RegKey key;
  if (platform::RegCreateKey(RegHive::kCurrentUser, settings_key_, key) != 0) return;
  auto path = [this](const char* value) { return settings_key_ + "\\" + value; };
  auto read_string = [&](const char* value) {
    return CRegString(path(value), kMissingString, true, RegHive::kCurrentUser).Get();
  };

  // A failed write leaves the value missing; the next start tries again.
  if (read_string(kValueTsaHost) == kMissingString)
    platform::RegSetString(key, kValueTsaHost, kDefaultTsaHost);
  if (read_string(kValueTsaOid) == kMissingString)
    platform::RegSetString(key, kValueTsaOid, kRegDefaultTsaOidSigning);

  const std::string crl_urls = read_string(kValueCrlUrls);
  if (crl_urls == kMissingString) {
    std::string list;
    for (auto url : kDefaultCrlUrls) {
      if (!list.empty()) list += "\r\n";
      list += url;
    }
    platform::RegSetString(key, kValueCrlUrls, list);
  } else {
    const char* guards[] = {nullptr, kValueVeredove1AskMark, kValueVeredove2AskMark};
    auto result = MigrateCrlUrls(
        crl_urls,
        [&](int n) { return CRegDword(path(guards[n]), 0, true, RegHive::kCurrentUser).Get() != 0; },
        [&] { return AskToReplaceOutdatedCrl(catalog, prompt, kAppCaption); },
        [&](int n) { platform::RegSetDword(key, guards[n], 1); });
    if (result.changed) platform::RegSetString(key, kValueCrlUrls, result.list);
  }

  if (CRegDword(path(kValueTsaSignReq), kMissingDword, true, RegHive::kCurrentUser).Get() == kMissingDword)
    platform::RegSetDword(key, kValueTsaSignReq, 1);
}

void CViewerApp::ExportCabinet(const std::string& source, const CMessageTable& catalog,
                               StartupServices& services) {
  Prompt& prompt = *services.prompt;
  FileDialogRequest request{"cab", DefaultCabinetName(source), "Archiwum CAB|*.cab||",
                            OFN_HIDEREADONLY | OFN_EXTENSIONDIFFERENT};
  const auto target = AskSaveTarget(prompt, catalog, request, kAppCaption);
  if (!target) return;
  const bool ok = services.create_cabinet && services.create_cabinet({source, services.own_executable}, *target);
  if (!ok) {
    std::string text;
    catalog.Get(text, 246, "Nieudana próba stworzenia archiwum!");
    prompt.ShowMessage(246, text, kAppCaption, MB_ICONHAND | MB_SYSTEMMODAL);
  }
}

}  // namespace vel::app
