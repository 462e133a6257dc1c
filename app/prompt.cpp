/*
 * Scripted answers for tests: each message box or dialog is first recorded in shown_, then
 * answered from the front of its own queue, so answers must be queued in the order the code asks.
 */
#include "app/prompt.h"

namespace vel::app {

int ScriptedPrompt::ShowMessage(int id, const std::string& text, const std::string& caption,
                                uint32_t style) {
  Shown s{"message", id, text, caption, style};
  shown_.push_back(s);
  if (!message_answers_.empty()) {
    int a = message_answers_.front();
    message_answers_.pop_front();
    return a;
  }
  // Only the low four bits choose the buttons; icon and modality bits drop out, e.g. MB_ICONHAND |
  // MB_SYSTEMMODAL | MB_RETRYCANCEL = 0x1015 masks to 0x5, answered IDCANCEL.
  const uint32_t buttons = style & 0xF;
  if (buttons == MB_RETRYCANCEL) return IDCANCEL;
  return (buttons == MB_YESNO || buttons == MB_YESNOCANCEL) ? IDYES : IDOK;
}

std::optional<FileDialogAnswer> ScriptedPrompt::NextFileAnswer(const std::string& kind,
                                                               const FileDialogRequest& r) {
  // The record reuses message fields: text holds the default name, caption the filter, style the
  // flags.
  Shown s{kind, 0, r.default_name, r.filter, r.flags};
  shown_.push_back(s);
  // An empty script and a queued nullopt both cancel the dialog.
  if (file_answers_.empty()) return std::nullopt;
  auto a = std::move(file_answers_.front());
  file_answers_.pop_front();
  return a;
}

std::optional<FileDialogAnswer> ScriptedPrompt::AskSavePath(const FileDialogRequest& request) {
  return NextFileAnswer("save", request);
}

std::optional<FileDialogAnswer> ScriptedPrompt::AskOpenPath(const FileDialogRequest& request) {
  return NextFileAnswer("open", request);
}

void ScriptedPrompt::RunWindow(const std::string& name, const std::function<void()>&) {
  Shown s{"window", 0, name, {}, 0};
  shown_.push_back(s);
}

}  // namespace vel::app
