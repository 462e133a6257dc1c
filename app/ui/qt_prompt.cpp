/*
 * Shows the program's message boxes and file dialogs as Qt widgets owned by owner_. ShowMessage
 * reads a Windows-style style word, its icon bits and its button bits, and turns the clicked Qt
 * button back into an ID value. Both file dialogs first rewrite the program's bar-separated filter
 * into Qt's form with QtFilter, then hand the chosen path to Answer, which also notes whether its
 * extension differs from the expected one.
 */
#include "app/ui/qt_prompt.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace vel::app {

namespace {

// An empty choice means the dialog was cancelled. The extension check ignores case and is off when
// no default is given: with the default "pdf", "a.PDF" does not differ and "a.txt" does.
std::optional<FileDialogAnswer> Answer(const QString& chosen, const std::string& default_ext) {
  if (chosen.isEmpty()) return std::nullopt;
  FileDialogAnswer a;
  a.path = chosen.toStdString();
  const QString suffix = QFileInfo(chosen).suffix();
  a.extension_differs =
      !default_ext.empty() && suffix.compare(QString::fromStdString(default_ext), Qt::CaseInsensitive) != 0;
  return a;
}

}  // namespace

int QtPrompt::ShowMessage(int, const std::string& text, const std::string& caption, uint32_t style) {
  QMessageBox box(owner_);
  box.setWindowTitle(QString::fromStdString(caption));
  // Texts carry names from documents and paths: never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(text));
  // What a box says (the pages named, an error's number) can be selected and copied.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The icon sits in the upper four bits of the low byte and the buttons in its lower four; an
  // unknown icon shows none, and unknown buttons show OK alone.
  switch (style & 0xF0) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  switch (style & 0xF) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNOCANCEL:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case MB_RETRYCANCEL: box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  if (style & MB_SYSTEMMODAL) box.setWindowModality(Qt::ApplicationModal);
  // Any button not listed here, OK included, answers IDOK.
  switch (box.exec()) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Retry: return IDRETRY;
    default: return IDOK;
  }
}

std::string QtPrompt::QtFilter(const std::string& filter) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : filter) {
    if (c == '|') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) break;
    std::string patterns = parts[i + 1];
    for (char& c : patterns)
      if (c == ';') c = ' ';
    if (!out.empty()) out += ";;";
    out += parts[i] + " (" + patterns + ")";
  }
  return out;
}

std::optional<FileDialogAnswer> QtPrompt::AskSavePath(const FileDialogRequest& r) {
  QFileDialog dlg(owner_, QString(), QString::fromStdString(r.default_name),
                  QString::fromStdString(QtFilter(r.filter)));
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  // The program asks its own question before overwriting; Qt's would be a second.
  dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
  // Qt adds this extension when the typed name has none, so Answer sees it.
  dlg.setDefaultSuffix(QString::fromStdString(r.default_extension));
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
  return Answer(dlg.selectedFiles().front(), r.default_extension);
}

std::optional<FileDialogAnswer> QtPrompt::AskOpenPath(const FileDialogRequest& r) {
  QFileDialog dlg(owner_, QString(), QString::fromStdString(r.default_name),
                  QString::fromStdString(QtFilter(r.filter)));
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  // Only a file that already exists can be chosen.
  dlg.setFileMode(QFileDialog::ExistingFile);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
  return Answer(dlg.selectedFiles().front(), r.default_extension);
}

}  // namespace vel::app
