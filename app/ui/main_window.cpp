/*
 * Builds the viewer's main window and opens signed documents into it. OpenDocument picks an opener
 * by document kind. Each opener clears the shared state with ResetViewer, fills one of kdoc_,
 * package_ or signed_file_, and passes the result to the signatures page and the notice. For
 * containers, LoadPage reads a page into a metafile or a bitmap file, and ShowPage sizes and
 * places it in CPictureView before starting the renderer, whose callback supplies the picture.
 * ShowBusy and HideBusy wrap long steps in a progress box or an outside wait program, and closing
 * is refused while busy() holds.
 */
#include "app/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "app/content_opener.h"
#include "app/file_io.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/ui/program_icon.h"
#include "app/viewer_app.h"
#include "platform/gfx/dib.h"
#include "platform/win32_error.h"

namespace vel::app {

namespace {

// Converts a UTF-8 std::string, as the catalog returns it, to a QString.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The pointer over the whole program while this lives: the wait cursor of
// an open, from its first step to every way out, or the ordinary arrow over
// a box shown in its middle.
class OverrideCursor {
 public:
  // Qt keeps override cursors on a stack, so an arrow set inside an open's wait cursor is popped
  // by the destructor and the wait cursor comes back.
  explicit OverrideCursor(Qt::CursorShape shape) { QApplication::setOverrideCursor(shape); }
  ~OverrideCursor() { QApplication::restoreOverrideCursor(); }
  // Copying is forbidden because each copy's destructor would pop the stack once more than was
  // pushed.
  OverrideCursor(const OverrideCursor&) = delete;
  OverrideCursor& operator=(const OverrideCursor&) = delete;
};

// Shared text for a failed open; Fail looks up catalog entry 350 first and uses this only as the
// fallback.
constexpr char kOpenFailed[] = "Próba otwarcie pliku zakończyła się błędem.";

}  // namespace

// Each box of the inner prompt shows under an arrow set for just this call, and the earlier cursor
// returns when it closes, whatever the answer.
int ArrowPointerPrompt::ShowMessage(int id, const std::string& text, const std::string& caption, uint32_t style) {
  const OverrideCursor arrow(Qt::ArrowCursor);
  return inner_.ShowMessage(id, text, caption, style);
}

std::optional<FileDialogAnswer> ArrowPointerPrompt::AskSavePath(const FileDialogRequest& request) {
  const OverrideCursor arrow(Qt::ArrowCursor);
  return inner_.AskSavePath(request);
}

std::optional<FileDialogAnswer> ArrowPointerPrompt::AskOpenPath(const FileDialogRequest& request) {
  const OverrideCursor arrow(Qt::ArrowCursor);
  return inner_.AskOpenPath(request);
}

// Covers a whole window run by inner_, not just a single box.
void ArrowPointerPrompt::RunWindow(const std::string& name, const std::function<void()>& run) {
  const OverrideCursor arrow(Qt::ArrowCursor);
  inner_.RunWindow(name, run);
}

CProcessingDialog::CProcessingDialog(const CMessageTable& catalog, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kProductTitle));
  setWindowIcon(ProgramIcon());
  // Non-modal, so show() returns at once and the caller goes on with its work while the box stays
  // up.
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  std::string text;
  auto* label = new QLabel(Q(catalog.Get(text, 333, "Trwa przetwarzanie...")), this);
  label->setObjectName("1082");
  layout->addWidget(label);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("1083");
  // A 0 to 100 range with hidden text: the bar shows motion, not a measured share of the work.
  bar_->setRange(0, 100);
  bar_->setTextVisible(false);
  layout->addWidget(bar_);
}

// Advances by step_: with step_ 10 and value 95, 105 is past 100, so the bar goes back to 0.
// repaint draws at once, because the caller may not return to the event loop while it works.
void CProcessingDialog::Step() {
  // The bar wraps at the end of its range.
  bar_->setValue(bar_->value() + step_ > bar_->maximum() ? 0 : bar_->value() + step_);
  repaint();
}

void CProcessingDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  Step();
  // A box left up by work that never reaches HideBusy still hides two seconds after each show.
  QTimer::singleShot(2000, this, [this] { hide(); });
}

CPictureView::CPictureView(QWidget* parent) : QWidget(parent) {
  setObjectName("1000");
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(200, 200);
}

// A ready page image at destination; the scroll offset goes back to the top left.
void CPictureView::SetPage(QImage image, QPoint destination) {
  image_ = std::move(image);
  drawing_.clear();
  destination_ = destination;
  source_ = {};
  update();
}

// Placeholder while the renderer works: no image, only text on a white page of the given size and
// place.
void CPictureView::SetDrawing(QRect page, QString text) {
  image_ = QImage();
  drawing_ = std::move(text);
  page_ = page.size();
  destination_ = page.topLeft();
  source_ = {};
  update();
}

// Moves the page already held, image or drawing, without touching its content, and resets the
// scroll offset.
void CPictureView::Place(QPoint destination) {
  destination_ = destination;
  source_ = {};
  update();
}

// Swaps in the rendered image but keeps the placement set by SetDrawing or Place, so the finished
// page lands where its placeholder was.
void CPictureView::SetImage(QImage image) {
  image_ = std::move(image);
  drawing_.clear();
  update();
}

void CPictureView::SetSource(QPoint source) {
  source_ = source;
  update();
}

void CPictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Dark));
  if (!image_.isNull()) {
    // Drawn at destination minus the scroll offset: destination (40, 0) and source (0, 100) put
    // the image's top left at (40, -100), so its first 100 rows lie above the view.
    p.drawImage(destination_ - source_, image_);
  } else if (!drawing_.isEmpty()) {
    // The text in the middle of the part of the page that is in view.
    const QRect page(destination_ - source_, page_);
    p.fillRect(page, Qt::white);
    p.setPen(palette().color(QPalette::WindowText));
    // Clipping the text box to the widget keeps the text centred in the visible part rather than
    // in the whole page.
    p.drawText(page.intersected(rect()), Qt::AlignCenter | Qt::TextWordWrap, drawing_);
  }
}

// Builds the three tabs and the close button and leaves the window empty; the start document is
// only opened by Init.
CMainWindow::CMainWindow(const CMessageTable& catalog, Prompt& prompt, std::string document, QWidget* parent)
    : QDialog(parent), catalog_(catalog), prompt_(prompt), start_document_(std::move(document)) {
  // Runs until the signatures page is ready.
  ShowBusy();
  setObjectName("140");
  // Fixes for the window's life whether pages are read as enhanced metafiles or as bitmap files;
  // LoadPage and ShowPage both branch on it.
  emf_ = PageGraphicsFormat() != kGraphicsFormatBmp;
  resize(960, 760);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("1017");
  layout->addWidget(tabs_, 1);
  std::string text;
  viewer_ = new CDocViewPage(*this);
  signatures_ = new CSignaturesPage(*this);
  settings_ = new CSettingsPage(*this);
  tabs_->addTab(viewer_, Q(catalog_.Get(text, 355, "Dokument")));
  tabs_->addTab(signatures_, Q(catalog_.Get(text, 356, "Podpisy")));
  tabs_->addTab(settings_, Q(catalog_.Get(text, 357, "Ustawienia")));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  close_ = new QPushButton(Q(catalog_.Get(text, 405, "Zamknij")), this);
  close_->setObjectName("1067");
  // Without auto-default the button never becomes the dialog's default, so Enter in a tab does not
  // ask to close.
  close_->setAutoDefault(false);
  connect(close_, &QPushButton::clicked, this, [this] { OnCloseButton(); });
  buttons->addWidget(close_);
  layout->addLayout(buttons);
  // Must follow the creation of all three pages, since ResetViewer clears each of them.
  ResetViewer();
}

// Stops any wait program or box left by a ShowBusy that never got its HideBusy.
CMainWindow::~CMainWindow() { HideBusy(); }

// Any non-zero value of the per-user setting drops the cached revocation lists, so later checks
// fetch them afresh.
void CMainWindow::DropCachedCrlsWhenAlwaysFetched() {
  if (CRegDword(std::string(kUserKey) + "\\" + kValueCrlGetAlways, 0, true, RegHive::kCurrentUser).Get() != 0)
    crypto::Certificate::DeleteCachedCrls(0x10000);
}

// Called after construction: an empty path leaves the window empty and returns 0, while a failed
// open shows the open-failed text and returns -1.
int CMainWindow::Init() {
  DropCachedCrlsWhenAlwaysFetched();
  std::string path = start_document_;
  // Removes every quote character, so a path passed with surrounding quotes keeps only what lay
  // between them.
  path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
  // Set before the document opens: its boxes carry it too.
  setWindowIcon(ProgramIcon());
  if (path.empty()) return 0;
  if (OpenDocument(path) != 0) {
    prompt_.ShowMessage(0, OpenFailedText(catalog_, true), kAppCaption, MB_ICONHAND);
    return -1;
  }
  // The first signature is selected only after a successful open.
  signatures_->SelectFirst();
  return 0;
}

// Shows catalog text id, falling back to the Polish text, and always returns -1 so callers can
// return it directly.
int CMainWindow::Fail(int id, const char* polish, const std::string& caption) {
  std::string text;
  prompt_.ShowMessage(id, catalog_.Get(text, id, polish), caption, MB_ICONHAND);
  return -1;
}

int CMainWindow::OpenDocument(const std::string& path) {
  // A second open while one runs returns -1 with no box. kind_ is set below for packages and
  // signed files because their openers carry it across ResetViewer; OpenKdoc sets its own.
  if (busy()) return -1;
  const DocumentKind kind = KindForPath(path);
  switch (kind) {
    case kKindKdoc: return OpenKdoc(path);
    case kKindPackage:
    case kKindMap: kind_ = kind; return OpenPackage(path);
    case kKindPkcs7:
    case kKindXml: kind_ = kind; return OpenSignedFile(path);
    default: return Fail(350, kOpenFailed, kAppCaption);
  }
}

// Empties the window: rendering is cancelled, every document is dropped, and tabs, bars, notice
// and title are cleared. Each opener calls it first and again on failure, so a half-opened
// document is not left shown.
void CMainWindow::ResetViewer() {
  renderer_.Cancel();
  signatures_->Clear();
  kdoc_.reset();
  package_.reset();
  signed_file_.reset();
  metafile_.reset();
  bmp_file_.reset();
  kind_ = kKindNone;
  status_ = kStatusNone;
  document_name_.clear();
  viewer_->SetNavigation(0, 0);
  viewer_->notice()->setText(Q(EmptyWindowHint(catalog_)));
  viewer_->picture()->SetPage({}, {});
  viewer_->SetPageNotice({});
  viewer_->SetBars(false, false);
  viewer_->ShowStatus(kStatusNone);
  viewer_->UpdateControls();
  setWindowTitle(Q(WindowTitle(catalog_, {})));
}

// Loads page index into metafile_ or bmp_file_ as emf_ chooses and returns 0 or an error code.
// Both are cleared first, so a failure leaves no page; for example, index 3 of a three-page list
// is past the end and returns the invalid-parameter code.
uint32_t CMainWindow::LoadPage(int index) {
  renderer_.Cancel();
  drawn_size_ = {};
  metafile_.reset();
  bmp_file_.reset();
  if (!kdoc_ || !kdoc_->page_list() || index < 0 ||
      static_cast<size_t>(index) >= kdoc_->page_list()->GetCount())
    return platform::kErrorInvalidParameter;
  const auto bytes = kdoc_->page_list()->GetAt(static_cast<size_t>(index)).bytes();
  if (emf_) {
    uint32_t error = platform::kErrorInvalidData;
    auto metafile = gfx::EnhMetaFile::FromBytes(bytes, &error);
    if (!metafile) return error;
    // Held by shared_ptr because ShowPage hands the same pointer to the renderer's request.
    metafile_ = std::make_shared<const gfx::EnhMetaFile>(std::move(*metafile));
    return 0;
  }
  // Only the header is read here: the pixels are decoded where the page is drawn.
  const auto size = gfx::BmpFileImageSize(bytes);
  if (!size) return platform::kErrorInvalidData;
  bmp_file_ = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  // bmp_size_ gives the page's pixel size to ShowPage before any pixels are decoded.
  bmp_size_ = *size;
  return 0;
}

// Proxy settings load before the container so it goes through them. An access-denied open of a
// readable file offers a copy elsewhere; then the first page is loaded and shown and the
// signatures are listed.
int CMainWindow::OpenKdoc(const std::string& path) {
  const OverrideCursor wait(Qt::WaitCursor);
  ResetViewer();
  kind_ = kKindKdoc;
  LoadProxy();
  std::string title = WindowTitle(catalog_, path);
  setWindowTitle(Q(title));
  auto doc = OpenContainer(path);
  // opened follows the copy when one is made; the title and document_name_ are taken from it.
  std::string opened = path;
  std::error_code ec;
  // Only a file that can be read is worth copying elsewhere; a folder is refused.
  if (doc->last_error() == platform::kErrorAccessDenied && std::filesystem::is_regular_file(path, ec) &&
      ::access(path.c_str(), R_OK) == 0) {
    if (auto copy = OfferCopy(path, opened)) doc = std::move(copy);
  } else if (doc->last_error() != 0) {
    prompt_.ShowMessage(0, doc->error_text(), title, MB_ICONHAND | MB_SYSTEMMODAL);
  }
  // Checks doc after any swap: a refused or failed copy leaves the first error in place, and the
  // open fails with it.
  if (const uint32_t error = doc->last_error(); error != 0) {
    ResetViewer();
    return static_cast<int>(error);
  }
  title = WindowTitle(catalog_, opened);
  kdoc_ = std::move(doc);
  const int count = kdoc_->page_list() ? static_cast<int>(kdoc_->page_list()->GetCount()) : 0;
  // A first page that cannot be made fails the open: a blank picture would
  // pass for the document.
  if (const uint32_t error = count > 0 ? LoadPage(0) : 0; error != 0 && emf_) {
    ResetViewer();
    return static_cast<int>(error);
  }
  // Navigation is 1-based: page 1 of count, or 0 of 0 when the list is empty.
  viewer_->SetNavigation(count > 0 ? 1 : 0, count);
  document_name_ = opened;
  viewer_->ClearFit();
  viewer_->UpdateControls();
  ShowPage();
  signatures_->ShowKdocSignatures();
  viewer_->ShowStatus(status_);
  setWindowTitle(Q(title));
  return 0;
}

// Always returns an object; callers read last_error() to learn whether the open worked. The busy
// display wraps only the open itself.
std::unique_ptr<CSignedDocObj> CMainWindow::OpenContainer(const std::string& path) {
  ShowBusy();
  auto doc = std::make_unique<CSignedDocObj>(catalog_, prompt_);
  // Every container, a copy too, goes through the configured proxy.
  if (proxy_.enabled) doc->SetProxy(proxy_);
  doc->Open(path, 1);
  HideBusy();
  return doc;
}

// The filter is in pipe-separated form and ends with a double pipe.
FileDialogRequest CMainWindow::KdocSaveRequest(const std::string& proposed) const {
  std::string name;
  FileDialogRequest request;
  request.default_extension = "kdoc";
  request.default_name = proposed;
  request.filter = catalog_.Get(name, 361, "Dokument VellorumSign") + " (*.kdoc)|*.kdoc||";
  request.flags = OFN_EXTENSIONDIFFERENT;
  return request;
}

// Returns false after showing its own error box, so callers just stop.
bool CMainWindow::CopyDocument(const std::string& from, const std::string& target) {
  // A failed copy leaves a file the user chose to overwrite as it was.
  if (ReplaceFileWithCopy(target, from) != 0) {
    std::string text;
    catalog_.Get(text, 256, "Wystąpił błąd. Nie udało się zapisać pliku:");
    prompt_.ShowMessage(256, text + "\n " + target, kAppCaption, MB_ICONHAND | MB_SYSTEMMODAL);
    return false;
  }
  std::error_code ec;
  // Owner read and write are added so a copy of a read-only source can be opened and later
  // written; a failure here is ignored through ec.
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add, ec);
  return true;
}

// Returns the opened copy. Returns null when the user says no, cancels the save box, the copy
// fails, or the copy cannot be opened either. opened changes only on success.
std::unique_ptr<CSignedDocObj> CMainWindow::OfferCopy(const std::string& path, std::string& opened) {
  std::string a, b;
  const int answer = prompt_.ShowMessage(
      358,
      catalog_.Get(a, 358, "Program nie może otworzyć dokumentu z bieżącej lokalizacji.") + "\n" +
          catalog_.Get(b, 359, "Czy chcesz skopiować dokument w inne miejsce, aby go otworzyć?"),
      kAppCaption, MB_YESNO | MB_ICONQUESTION);
  std::optional<std::string> target;
  if (answer == IDYES) {
    target = AskSaveTarget(KdocSaveRequest(ProposedCopyName(path, [](const std::string& p) {
      std::error_code ec;
      return std::filesystem::exists(p, ec);
    })));
  }
  if (!target || !CopyDocument(path, *target)) return nullptr;
  auto copy = OpenContainer(*target);
  if (copy->last_error() != 0) return nullptr;
  opened = *target;
  return copy;
}

// Returns true when the document is not a presented kdoc copy, or when it was saved elsewhere and
// reopened. Returns false when the user stopped or a step failed.
bool CMainWindow::KeepPresentedDocument() {
  if (kind_ != kKindKdoc || !IsContentCopy(document_name_)) return true;
  if (prompt_.ShowMessage(0, PresentationCopyText(catalog_), kAppCaption, MB_OKCANCEL | MB_ICONEXCLAMATION) != IDOK)
    return false;
  const std::string copy = document_name_;
  const FileDialogRequest request = KdocSaveRequest(ProposedKeptPath(copy, DocumentsFolder()));
  std::optional<std::string> target;
  // Repeats until the box is cancelled or a target outside the copy's folder is chosen, showing
  // the explanation again after each refusal.
  for (;;) {
    target = app::AskSaveTarget(prompt_, catalog_, request, kAppCaption, copy);
    if (!target) return false;
    // Beside the copy it would go with the copy.
    std::error_code ec;
    if (!std::filesystem::equivalent(std::filesystem::absolute(*target).parent_path(),
                                     std::filesystem::path(copy).parent_path(), ec))
      break;
    prompt_.ShowMessage(0, PresentationCopyText(catalog_), kAppCaption, MB_ICONHAND);
  }
  // Reopens from the kept place, so later work uses the kept file rather than the copy.
  if (!CopyDocument(copy, *target) || OpenKdoc(*target) != 0) return false;
  signatures_->SelectFirst();
  return true;
}

std::string CMainWindow::DocumentsFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // Uses the home folder when Qt reports no documents folder or it is not a directory.
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
  return folder.toStdString();
}

std::optional<std::string> CMainWindow::AskSaveTarget(const FileDialogRequest& request) {
  return app::AskSaveTarget(prompt_, catalog_, request, kAppCaption);
}

// For packages and signed files the notice carries what was opened and how to present its content,
// and document_name_ takes the path.
void CMainWindow::ShowOpened(const std::string& path) {
  std::string opened, a, b, c;
  catalog_.Get(opened, 234, "Otwarto dokument");
  // Only packages and XML files add the product name after the opened text.
  const bool named = kind_ == kKindPackage || kind_ == kKindXml;
  std::string text = opened + (named ? " VellorumVestPro\n" : "\n") + path + "\n";
  text += catalog_.Get(a, 351, "") + "\n" + catalog_.Get(b, 352, "") + "\n\n" + catalog_.Get(c, 353, "");
  std::string button;
  text += " " + catalog_.Get(button, 378, "Prezentacja treści");
  viewer_->notice()->setText(Q(text));
  document_name_ = path;
  viewer_->ShowStatus(status_);
  viewer_->UpdateControls();
  setWindowTitle(Q(WindowTitle(catalog_, path)));
}

int CMainWindow::OpenSignedFile(const std::string& path) {
  const OverrideCursor wait(Qt::WaitCursor);
  // kind_ is saved across ResetViewer, which sets it back to none.
  const int kind = kind_;
  ResetViewer();
  kind_ = kind;
  auto file = std::make_unique<CSignedFile>();
  // Load returns 1 on success. A sharing violation the user chooses to retry loops back; any other
  // result fails the open.
  while (file->Load(path, true) != 1) {
    // Held by another program (locked for writing): the user may end its work and try again.
    std::string text;
    if (file->GetLastError() == platform::kErrorSharingViolation &&
        prompt_.ShowMessage(296,
                            catalog_.Get(text, 296,
                                         "Nie można odczytać pliku ponieważ jest on otwarty w oknie przeglądarki\n"
                                         "lub przy użyciu innego programu.\nAby kontynuować zakończ pracę z plikiem."),
                            kProductTitle, MB_RETRYCANCEL | MB_ICONHAND | MB_SYSTEMMODAL) == IDRETRY)
      continue;
    DropCachedCrlsWhenAlwaysFetched();
    ResetViewer();
    return Fail(350, kOpenFailed, kAppCaption);
  }
  signed_file_ = std::move(file);
  const uint32_t state = signed_file_->GetState();
  if (state == CSignedFile::kStateSmimeEnveloped || state == CSignedFile::kStateCmsEnveloped) {
    std::string text;
    if (prompt_.ShowMessage(208, catalog_.Get(text, 208, "Dokument został zaszyfrowany.\nCzy chcesz go odszyfrować?"),
                            kProductTitle, MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL) != IDYES) {
      prompt_.ShowMessage(252,
                          catalog_.Get(text, 252,
                                       "Dokument jest zaszyfrowany i nie został odszyfrowany. Nie można pokazać "
                                       "informacji."),
                          kProductTitle, MB_ICONHAND | MB_SYSTEMMODAL);
      // It counts as opened, but nothing of it can be shown, presented or saved.
      ResetViewer();
      return 0;
    }
    if (signed_file_->Decrypt() != 1) {
      const uint32_t error = signed_file_->GetLastError();
      prompt_.ShowMessage(0, catalog_.FormatError(text, error), kProductTitle, MB_ICONHAND | MB_SYSTEMMODAL);
      ResetViewer();
      // A zero error code still becomes -1, so the caller never reads the failure as success.
      return error == 0 ? -1 : static_cast<int>(error);
    }
  }
  signatures_->ShowFileSignatures();
  ShowOpened(path);
  return 0;
}

int CMainWindow::OpenPackage(const std::string& path) {
  const OverrideCursor wait(Qt::WaitCursor);
  const int kind = kind_;
  ResetViewer();
  kind_ = kind;
  auto package = std::make_unique<CSignedMimeDoc>(path, catalog_, prompt_);
  // A null path marks a package that could not be read; only a map shows a message, and a package
  // returns -1 silently.
  if (!package->path()) {
    ResetViewer();
    if (kind == kKindMap) Fail(350, kOpenFailed, "Lantrix");
    return -1;
  }
  package_ = std::move(package);
  signatures_->ShowPackageSignatures();
  ShowOpened(path);
  return 0;
}

// Sizes the loaded page for the view and places it and its scroll bars at once. With no page or no
// size, the view is emptied and nothing is rendered.
void CMainWindow::ShowPage() {
  CPictureView* view = viewer_->picture();
  viewer_->UpdateControls();
  double w = 0, h = 0;
  if (metafile_) {
    const auto& f = metafile_->header().frame;
    // Converted to double before subtracting, so the frame's extent is computed in floating point.
    w = static_cast<double>(f.right) - f.left;
    h = static_cast<double>(f.bottom) - f.top;
  } else if (bmp_file_) {
    w = bmp_size_.width();
    h = bmp_size_.height();
  }
  const auto size = PageDrawSize(emf_, w, h, view->width(), viewer_->fit(), zoom_);
  if (!size) {
    renderer_.Cancel();
    view->SetPage({}, {});
    viewer_->SetPageNotice({});
    viewer_->SetBars(false, false);
    return;
  }
  // Fit mode and bitmap pages take the zoom PageDrawSize chose; a metafile page at a set zoom
  // keeps zoom_.
  if (viewer_->fit() || !emf_) zoom_ = size->zoom;
  // Placed at once, so that the bars and the place on the page answer while
  // it is drawn. The same page at the same size (the view changed around it,
  // as it does when the notice comes) keeps its picture or its drawing.
  const PagePlacement place = PlacePage(size->width, size->height, view->width(), view->height());
  const QSize drawn(size->width, size->height);
  // The same 800 by 1100 page after the notice narrows the view keeps drawn_size_, so only its
  // place moves. A new zoom changes the size and redraws, as does an idle renderer with no image.
  const bool redraw = drawn != drawn_size_ || (!renderer_.busy() && view->image().isNull());
  if (redraw) {
    std::string drawing;
    view->SetDrawing(QRect(QPoint(place.x, place.y), drawn), Q(catalog_.Get(drawing, 535, "")));
    // The notice is for the drawn page only.
    viewer_->SetPageNotice({});
  } else {
    view->Place(QPoint(place.x, place.y));
  }
  QScrollBar* hbar = viewer_->horizontal_bar();
  QScrollBar* vbar = viewer_->vertical_bar();
  hbar->setRange(0, place.horizontal_max);
  hbar->setPageStep(view->width());
  // Every placement scrolls back to the top left, matching the offset reset in SetDrawing and
  // Place.
  hbar->setValue(0);
  vbar->setRange(0, place.vertical_max);
  vbar->setPageStep(view->height());
  vbar->setValue(0);
  viewer_->SetBars(place.horizontal_bar, place.vertical_bar);
  if (!redraw) return;
  // Recorded before rendering, so a second ShowPage during the render sees the same size and only
  // places the page.
  drawn_size_ = drawn;
  // The callback fills in the image at the placeholder's place and shows the notice built from the
  // render report.
  renderer_.Render({metafile_, bmp_file_, drawn}, [this](RenderedPage page) {
    viewer_->picture()->SetImage(std::move(page.image));
    viewer_->SetPageNotice(PageNotice(catalog_, page.report.cut_short, page.report.text_not_shown));
  });
}

void CMainWindow::LoadProxy() { proxy_ = LoadProxySettings(kUserKey); }

// When StartWaitProgram leaves wait_pid_ at zero or below, wait_pid_ is set to zero and the own
// box is shown; a positive value hides it. The box is created on the first call only.
void CMainWindow::ShowBusy() {
  CSignedDocObj::StartWaitProgram(&wait_pid_);
  if (!processing_) processing_ = std::make_unique<CProcessingDialog>(catalog_);
  if (wait_pid_ <= 0) {
    wait_pid_ = 0;
    processing_->show();
  } else {
    processing_->hide();
  }
  // Each call moves the bar one step.
  processing_->Step();
}

void CMainWindow::HideBusy() {
  // Stops the program named by wait_pid_ and hides the box if one was made.
  CSignedDocObj::StopWaitProgram(&wait_pid_);
  if (processing_) processing_->hide();
}

// Ignored while busy; otherwise the dialog ends with result 0 only after a yes.
void CMainWindow::OnCloseButton() {
  if (busy()) return;
  std::string text;
  catalog_.Get(text, 354, "Czy chcesz zakończyć działanie programu?");
  if (prompt_.ShowMessage(354, text, windowTitle().toStdString(), MB_YESNO | MB_ICONQUESTION) == IDYES) done(0);
}

void CMainWindow::done(int result) {
  // Rendering is cancelled whenever the dialog ends through done.
  renderer_.Cancel();
  QDialog::done(result);
}

void CMainWindow::closeEvent(QCloseEvent* e) {
  // The window's close box is ignored while busy, like the close button.
  if (busy()) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void CMainWindow::reject() {
  // Escape arrives through reject and is likewise ignored while busy.
  if (!busy()) QDialog::reject();
}

}  // namespace vel::app
