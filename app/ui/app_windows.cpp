#include "app/ui/app_windows.h"

#include "app/file_io.h"
#include "app/ui/main_window.h"
#include "app/ui/splash_dialog.h"
#include "cabinet/cabinet.h"
#include "platform/file_replace.h"
#include "platform/win32_error.h"

namespace vel::app {

StartupWindows::StartupWindows(Prompt& prompt) {
  services_.prompt = &prompt;
  services_.printer_job = [&prompt](const std::string& job, const CMessageTable& catalog) {
    CSplashDialog dialog(catalog);
    dialog.show();
    return RunPrinterJob(job, catalog, prompt, dialog);
  };
  services_.create_cabinet = [](const std::vector<std::string>& files, const std::string& target) {
    std::vector<const char*> paths;
    for (const auto& f : files) paths.push_back(f.c_str());
    // Built beside the file the person agreed to replace and renamed over it
    // once whole: an archive cut off keeps that file as it was.
    return ReplaceFile(target, [&paths](int fd) -> uint32_t {
             const std::string written = platform::FdPath(fd);
             if (cabinet::CreateCabinet(static_cast<int>(paths.size()), paths.data(), written.c_str()) == 1) return 0;
             return platform::kErrorInternalError;
           }) == 0;
  };
  services_.main_window = [&prompt](const std::string& document, const CMessageTable& catalog) {
    CMainWindow window(catalog, prompt, document);
    if (window.Init() != 0) return false;
    prompt.RunWindow("main", [&] { window.exec(); });
    return true;
  };
}

}  // namespace vel::app
