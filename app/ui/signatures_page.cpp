/*
 * Shows the open document's signatures as a tree with a read-only detail pane below it. Each
 * Show...Signatures method finds the open object's signatures. Fill then runs the check through
 * one lazily made CSignatureVerifier while the window counts as busy, and ShowVerdict rebuilds the
 * tree from the verdict and sets the window's status. Each row keeps, as item data, an index into
 * signers_, its detail text and its icon number, and Clear empties the tree and signers_ together;
 * a double click opens the indexed signer's details.
 */
#include <QApplication>
#include <QHeaderView>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/mime_message.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/ui/main_window.h"

namespace vel::app {

namespace {

// The six tree icons: a signed page (a clock on it for a time stamp) with
// nothing, a yellow triangle or a red cross for the verdict.
QIcon TreeIcon(int image) {
  // image / 3 picks the page's mark, a clock from 3 upward and a signature line below that; image
  // % 3 picks the verdict mark. Image 4, for example, gives the clock and verdict 1.
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(60, 60, 60));
  p.setBrush(Qt::white);
  p.drawRect(2, 1, 10, 13);
  p.drawLine(4, 4, 10, 4);
  p.drawLine(4, 7, 10, 7);
  if (image >= 3) {
    p.setBrush(QColor(200, 220, 255));
    p.drawEllipse(QPointF(7, 10), 3.5, 3.5);
    p.drawLine(QPointF(7, 10), QPointF(7, 7.5));
    p.drawLine(QPointF(7, 10), QPointF(9, 10));
  } else {
    p.setPen(QPen(QColor(20, 60, 160), 1.2));
    p.drawLine(QPointF(4, 11), QPointF(6, 9));
    p.drawLine(QPointF(6, 9), QPointF(8, 12));
    p.drawLine(QPointF(8, 12), QPointF(11, 9));
  }
  const int verdict = image % 3;
  if (verdict == kClassIncomplete) {
    QPainterPath tri;
    tri.moveTo(12, 7);
    tri.lineTo(16, 15);
    tri.lineTo(8, 15);
    tri.closeSubpath();
    p.setPen(QColor(120, 90, 0));
    p.setBrush(QColor(250, 200, 0));
    p.drawPath(tri);
  } else if (verdict == kClassInvalid) {
    p.setPen(QPen(QColor(210, 0, 0), 2.5));
    p.drawLine(9, 8, 15, 14);
    p.drawLine(15, 8, 9, 14);
  }
  return QIcon(pm);
}

// Signatures that are there but cannot be read: one invalid item saying why.
SourceVerdict UnreadableVerdict(const CMessageTable& catalog, uint32_t error) {
  // Only the message is filled, so ShowVerdict turns it into the single tree item.
  SourceVerdict broken;
  broken.worst = kClassInvalid;
  catalog.FormatError(broken.message, error);
  return broken;
}

}  // namespace

CSignaturesPage::CSignaturesPage(CMainWindow& window) : QWidget(&window), window_(window) {
  setObjectName("145");
  auto* layout = new QVBoxLayout(this);
  tree_ = new QTreeWidget(this);
  tree_->setObjectName("1069");
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  // A double click opens signer details instead of folding the row.
  tree_->setExpandsOnDoubleClick(false);
  tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(tree_, 2);
  detail_ = new QPlainTextEdit(this);
  detail_->setObjectName("1071");
  detail_->setReadOnly(true);
  layout->addWidget(detail_, 1);
  // The detail pane follows the current row's UserRole + 1 text, and empties when no row is
  // current.
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    detail_->setPlainText(item ? item->data(0, Qt::UserRole + 1).toString() : QString());
  });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { OnTreeDoubleClick(); });
  // The indicator the window started is no longer needed.
  window_.HideBusy();
}

CSignaturesPage::~CSignaturesPage() = default;

void CSignaturesPage::Clear() {
  tree_->clear();
  detail_->clear();
  // The rows' stored indices point into signers_, so both are emptied together.
  signers_.clear();
}

void CSignaturesPage::SelectFirst() {
  if (tree_->topLevelItemCount() > 0) tree_->setCurrentItem(tree_->topLevelItem(0));
}

void CSignaturesPage::AddItems(const std::vector<SignatureTreeItem>& items, QTreeWidgetItem* parent) {
  for (const SignatureTreeItem& item : items) {
    // Rows are added depth first, and each takes the next signers_ index before its children do:
    // items A (with child A1) and B get 0, 1 and 2.
    auto* row = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
    row->setText(0, QString::fromStdString(item.text));
    row->setIcon(0, TreeIcon(item.image));
    row->setData(0, Qt::UserRole, static_cast<int>(signers_.size()));
    row->setData(0, Qt::UserRole + 1, QString::fromStdString(item.detail));
    row->setData(0, Qt::UserRole + 2, item.image);
    signers_.push_back(item.signer);
    AddItems(item.children, row);
  }
}

void CSignaturesPage::Fill(SignedSource& source) {
  // Optional, so that the result can leave the busy block and be moved into ShowVerdict.
  std::optional<SourceVerdict> verdict;
  {
    CMainWindow::BusyScope busy(window_);
    window_.viewer()->UpdateControls();
    verdict = Verify(source);
  }
  // Runs after the scope has ended, so the controls are no longer shown as refused.
  window_.viewer()->UpdateControls();
  ShowVerdict(std::move(*verdict));
}

SourceVerdict CSignaturesPage::Verify(SignedSource& source) {
  window_.ShowBusy();
  // The verifier is made once and reused for later checks; its progress hooks reach the processing
  // dialog only when the window has one.
  if (!verifier_) {
    CSignatureVerifier::Hooks hooks;
    // The window keeps painting while a check runs; its actions are refused
    // while it is busy.
    hooks.pump = [] { QApplication::processEvents(QEventLoop::AllEvents, 50); };
    hooks.set_step = [this](int step) {
      if (window_.processing()) window_.processing()->set_step(step);
    };
    hooks.step = [this] {
      if (window_.processing()) window_.processing()->Step();
    };
    verifier_ = std::make_unique<CSignatureVerifier>(window_.catalog(), true, std::move(hooks), &window_.prompt());
  }
  SourceVerdict verdict = VerifySource(*verifier_, source);
  window_.HideBusy();
  return verdict;
}

void CSignaturesPage::ShowVerdict(SourceVerdict verdict) {
  // Signatures that could not be read show why, and never as none.
  if (verdict.items.empty() && !verdict.message.empty())
    verdict.items.push_back({verdict.message, verdict.worst, verdict.message, nullptr, {}});
  // Clear comes before AddItems, so the new rows' indices start at 0.
  Clear();
  AddItems(verdict.items, nullptr);
  tree_->expandAll();
  // An empty tree sets kStatusNone; otherwise the worst class becomes the window's status.
  window_.set_status(verdict.items.empty() ? kStatusNone : verdict.worst);
}

void CSignaturesPage::ShowKdocSignatures() {
  window_.set_status(kStatusNone);
  detail_->clear();
  CSignedDocObj* doc = window_.kdoc();
  if (!doc) return;
  if (!doc->signatures()) {
    // Without a signature object, error codes 0 and 2 leave the page empty; any other code shows
    // one invalid item with that error's text.
    if (doc->signatures_error() != 0 && doc->signatures_error() != 2)
      ShowVerdict(UnreadableVerdict(window_.catalog(), doc->signatures_error()));
    return;
  }
  if (doc->signature_list().GetCount() == 0) return;
  SignedSource source(doc->signatures(), false);
  Fill(source);
}

void CSignaturesPage::ShowFileSignatures() {
  window_.set_status(kStatusNone);
  if (CSignedFile* file = window_.signed_file()) {
    if (file->signature_error() != 0) {
      ShowVerdict(UnreadableVerdict(window_.catalog(), file->signature_error()));
    } else if (auto source = SourceForFile(*file, &window_.prompt())) {
      uint32_t count = 0;
      // No signers: nothing to show; a count that cannot be had is shown as a failure.
      if (source->GetSignerCount(&count) != 0 || count > 0) Fill(*source);
    }
  }
  // Runs whether or not a file is open, and whatever the check found.
  CMainWindow::DropCachedCrlsWhenAlwaysFetched();
}

void CSignaturesPage::ShowPackageSignatures() {
  window_.set_status(kStatusNone);
  CSignedMimeDoc* package = window_.package();
  // No package, or one without a signature, leaves the tree as it is; only the status was reset.
  if (!package || package->signature().empty()) return;
  const std::unique_ptr<SignedSource> source = SourceForPackage(*package);
  // A message whose content cannot be read still has its signatures shown
  // (as failing).
  if ((package->kind() == CSignedMimeDoc::kOpaqueSmime || package->kind() == CSignedMimeDoc::kPkcs7File) &&
      package->document().empty()) {
    std::vector<uint8_t> document;
    std::string charset;
    const uint32_t status = PackageDocument(*package, *source, document, &charset);
    // A body that does not decode gives no document: no verdict is shown
    // over content nobody is handed.
    if (status == 13) return;
    // Status 0 keeps the extracted document and charset on the package; any other failure leaves
    // the document empty, and the check still runs.
    if (status == 0) package->set_document(std::move(document), std::move(charset));
  }
  detail_->clear();
  Fill(*source);
}

uint32_t CSignaturesPage::SignCurrentDocument() {
  CSignedDocObj* doc = window_.kdoc();
  // Returns 1 when there is no KDOC document to sign.
  if (!doc) return 1;
  // LoadProxy runs before every signing, and its result is handed to the document before Sign.
  window_.LoadProxy();
  doc->SetProxy(window_.proxy());
  window_.ShowBusy();
  const uint32_t result = doc->Sign(window_.wait_pid());
  window_.HideBusy();
  // On success the tree is rebuilt from the document's signatures and the first row is selected; a
  // failure leaves the tree as it was.
  if (result == 0) {
    tree_->clear();
    ShowKdocSignatures();
    SelectFirst();
  }
  return result;
}

void CSignaturesPage::OnTreeDoubleClick() {
  if (window_.busy()) return;
  QTreeWidgetItem* item = tree_->currentItem();
  if (!item) return;
  const int index = item->data(0, Qt::UserRole).toInt();
  // Rows made from an unreadable verdict carry no signer, so a null entry does nothing, just like
  // an index outside signers_.
  if (index < 0 || static_cast<size_t>(index) >= signers_.size() || !signers_[static_cast<size_t>(index)]) return;
  try {
    signers_[static_cast<size_t>(index)]->ShowDetails(nullptr);
  } catch (...) {
    // A window that cannot open leaves the page as it is.
  }
}

}  // namespace vel::app
