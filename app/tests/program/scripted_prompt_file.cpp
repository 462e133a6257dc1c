/*
 * Builds the test build's prompt from environment variables. Each line of a script file becomes a
 * queued answer, and a subclass of the scripted prompt appends a tab-separated record of
 * everything shown to a log file. Every override calls the base first and logs afterwards, because
 * logging reads the last record the base kept.
 */
#include "app/tests/program/scripted_prompt_file.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vel::test {

namespace {

using app::FileDialogAnswer;
using app::FileDialogRequest;
using app::ScriptedPrompt;

// A scripted prompt that also appends each request to a file, as it comes.
class LoggedPrompt : public ScriptedPrompt {
 public:
  LoggedPrompt(std::string log, std::string close_when) : log_(std::move(log)), close_when_(std::move(close_when)) {}

  int ShowMessage(int id, const std::string& text, const std::string& caption, uint32_t style) override {
    const int answer = ScriptedPrompt::ShowMessage(id, text, caption, style);
    LogLast();
    return answer;
  }
  std::optional<FileDialogAnswer> AskSavePath(const FileDialogRequest& request) override {
    auto answer = ScriptedPrompt::AskSavePath(request);
    LogLast();
    return answer;
  }
  std::optional<FileDialogAnswer> AskOpenPath(const FileDialogRequest& request) override {
    auto answer = ScriptedPrompt::AskOpenPath(request);
    LogLast();
    return answer;
  }
  void RunWindow(const std::string& name, const std::function<void()>& run) override {
    ScriptedPrompt::RunWindow(name, run);
    LogLast();
    // Logged as it opens, closed only when told: a test knows the window is
    // there and keeps it there as long as it needs to.
    while (!close_when_.empty() && !std::filesystem::exists(close_when_))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  // Does nothing without a log path. It reads shown().back(), so it may run only after a base call
  // has recorded something. Newlines, tabs and carriage returns become spaces, so each record
  // stays one line of five fields.
  void LogLast() const {
    if (log_.empty()) return;
    const Shown& s = shown().back();
    auto flat = [](std::string t) {
      for (char& c : t)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
      return t;
    };
    // The stream is a temporary in append mode, so each record is written and closed before the
    // call returns.
    std::ofstream(log_, std::ios::app) << s.kind << '\t' << s.id << '\t' << flat(s.text) << '\t'
                                       << flat(s.caption) << '\t' << s.style << '\n';
  }

  std::string log_;
  std::string close_when_;
};

}  // namespace

std::unique_ptr<ScriptedPrompt> ScriptedPromptFromEnvironment() {
  const char* script = std::getenv("VELDOC_PROMPT_SCRIPT");
  if (!script) return nullptr;
  const char* log = std::getenv("VELDOC_PROMPT_LOG");
  const char* close_when = std::getenv("VELDOC_PROMPT_CLOSE_WHEN");
  auto p = std::make_unique<LoggedPrompt>(log ? log : "", close_when ? close_when : "");
  std::ifstream in(script);
  std::string line;
  // Answers are queued in the script's order. A script that cannot be opened queues nothing but
  // still yields a prompt.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line == "cancel") {
      p->QueueFileAnswer(std::nullopt);
    } else if (line.rfind("file:", 0) == 0) {
      // substr(5) and substr(9) drop the prefixes. "file+ext:x" never matches "file:", because its
      // fifth character is '+'.
      p->QueueFileAnswer(FileDialogAnswer{line.substr(5), false});
    } else if (line.rfind("file+ext:", 0) == 0) {
      p->QueueFileAnswer(FileDialogAnswer{line.substr(9), true});
    } else {
      // std::atoi yields 0 for text without a leading number, so "yes" queues 0.
      p->QueueMessageAnswer(std::atoi(line.c_str()));
    }
  }
  return p;
}

}  // namespace vel::test
