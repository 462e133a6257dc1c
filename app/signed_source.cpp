/*
 * Wraps one signed object, chosen at construction from three kinds (an attached CMS blob, a
 * detached CMS message, or an XML document with XAdES signatures), and sends each call to the
 * object of that kind. A source whose construction failed keeps kind kNone, and its status calls
 * give kNoKind. SignerRef wraps one node of a CMS or XAdES signer tree: CreateSignerRef hands out
 * the owning root, and GetNext and GetFirstChild make references into the same tree that own
 * nothing, so the root reference must outlive them. XAdES checks go through VerifyForms both for a
 * whole document's signature (VerifyXmlSignature) and for a single node (SignerRef::Verify). The
 * XML tree built at construction is cached in first_tree_, taken by the first CreateSignerRef, and
 * dropped whenever signing or time-stamping changes the bytes.
 */
#include "app/signed_source.h"

#include "app/message_catalog.h"
#include "app/registry_settings.h"
#include "app/signature_verifier.h"
#include "xades/verification.h"

namespace vel::app {
namespace {

using crypto::LibraryErrorCode;
// Returned by the dispatching calls when kind_ matches none of the handled kinds.
constexpr LibraryErrorCode kNoKind = static_cast<LibraryErrorCode>(-1);
// GetContent's answer for a detached message, whose content is the caller's bytes rather than part
// of the message.
constexpr LibraryErrorCode kNotImplemented = 0x80004001;
// What SignerRef::Verify returns when a CMS node's check throws.
constexpr LibraryErrorCode kFileNotFound = 2;
// What CreateSignerRef reports when the decoder throws, or gives no tree and no status of its own.
constexpr LibraryErrorCode kInvalidData = 13;

}  // namespace

// XadesFormFlags bits.
constexpr int kFormC = 1, kFormX = 2, kFormXL = 4, kFormA = 8;

// Tokens 0, 1, ... of a node checked one by one while the status stays 0;
// the first failing token's status.
template <typename GetToken>
LibraryErrorCode VerifyTokens(LibraryErrorCode s, GetToken get) {
  // The loop stops at the first token that fails or at the first index with no token. Example:
  // tokens 0 and 1 pass and get(2) gives none, so s stays 0; if token 1 fails with 5, the result
  // is 5 and token 2 is never read. A nonzero s on entry reads no token.
  for (int k = 0; s == 0; ++k) {
    std::unique_ptr<crypto::TimeStampToken> token = get(k);
    // A missing token ends the node's list.
    if (!token) break;
    s = token->Verify();
  }
  return s;
}

// Steps shared by a node's check and a document's: the archive time stamps,
// the embedded values, the references' time stamps and the complete
// references, as the forms ask. `node` gives the tokens; the other calls
// are the caller's. 0 or the first failing status, except that a signature
// the engine's verification with its forms (`own`, run only then) reports
// unsupported is unsupported: a method, transform, time stamp or XAdES
// version the engine does not follow leaves the other checks without what
// they would confirm.
template <typename Archive, typename Values, typename RefsStamp, typename CompleteRefs, typename Own>
LibraryErrorCode VerifyForms(int forms, xades::XadesSignatureNode& node, Archive archive, Values values,
                             RefsStamp refs_stamp, CompleteRefs complete_refs, Own own) {
  // Each step below runs only while this stays 0, so the first failing step's status is the one
  // kept.
  LibraryErrorCode s = 0;
  // For form A the caller's archive check runs first, and its status gates the token loop, so a
  // failing archive check reads no tokens.
  if (forms & kFormA)
    s = VerifyTokens(archive(), [&](int k) { return node.GetArchiveTimeStamp(k); });
  if ((forms & kFormXL) && s == 0) s = values();
  if ((forms & kFormX) && s == 0)
    s = VerifyTokens(refs_stamp(), [&](int k) { return node.GetRefsTimeStamp(k); });
  // Complete references are checked only for C without XL; with XL set, the values step above runs
  // instead. Example: forms 5 (C and XL) runs values and skips complete references.
  if ((forms & kFormC) && !(forms & kFormXL) && s == 0) s = complete_refs();
  // The engine's own verification runs only after a failure. An unsupported answer from it
  // replaces the failing status; any other answer leaves s as it was.
  if (s != 0) {
    if (const LibraryErrorCode o = own(); xades::isUnsupportedStatus(o)) return o;
  }
  return s;
}

SignedSource::SignedSource(const uint8_t* data, uint32_t length, const uint8_t* content,
                           uint32_t content_length, bool is_xml) {
  // With no bytes the source stays kNone and owns nothing.
  if (data == nullptr) return;
  if (is_xml) {
    auto document = std::make_unique<xades::XmlSignedDocument>(data, length);
    // Bytes in which no signature can even be counted are no signed document.
    // Each reading parses the whole document: the tree made here gives the
    // count and is the one the first CreateSignerRef hands out.
    if (document->GetLastResult() != 0) return;
    std::unique_ptr<xades::XadesSignatureNode> tree = document->CreateSignatureTree();
    int count = 0;
    // A built tree gives the count by walking its top-level siblings. Otherwise the document's own
    // count is tried, and if that fails too the refusal is kept and the source stays kNone.
    if (tree && !tree->build_failed()) {
      for (const xades::XadesSignatureNode* n = tree.get(); n != nullptr; n = n->next()) ++count;
      first_tree_ = std::move(tree);
    } else if (document->GetSignatureCount(&count) != 0) {
      refusal_ = document->refusal();
      return;
    }
    // A negative count is clamped to 0.
    xml_count_ = count > 0 ? static_cast<uint32_t>(count) : 0;
    // The document is kept only from here on; the earlier returns let the unique_ptr destroy it.
    owned_xml_ = std::move(document);
    xml_ = owned_xml_.get();
    kind_ = kXmlDocument;
    owns_ = true;
    return;
  }
  // Only a null content pointer with a zero length takes the attached branch; any other pair is
  // read as detached content.
  if (content == nullptr && content_length == 0) {
    // No status is checked here: the blob is kept as kCmsBlob, and its failures come out through
    // GetLastResult and BuildSignerTree.
    owned_blob_ = std::make_unique<crypto::CmsBlob>(data, length);
    blob_ = owned_blob_.get();
    kind_ = kCmsBlob;
    owns_ = true;
    return;
  }
  auto message = std::make_unique<crypto::DetachedCmsMessage>(data, length, content, content_length);
  // A failing detached message is destroyed and the source stays kNone.
  if (message->GetLastResult() != 0) return;
  owned_detached_ = std::move(message);
  detached_ = owned_detached_.get();
  kind_ = kDetachedCms;
  owns_ = true;
}

SignedSource::SignedSource(const uint8_t* data, uint32_t length,
                           std::shared_ptr<crypto::ContentFeed> content) {
  if (data == nullptr || !content) return;
  owned_detached_ = std::make_unique<crypto::DetachedCmsMessage>(data, length, std::move(content));
  detached_ = owned_detached_.get();
  kind_ = kDetachedCms;
  owns_ = true;
}

// owns_ is set even for a null message. When it is false, the caller keeps the message alive
// longer than this source.
SignedSource::SignedSource(crypto::DetachedCmsMessage* message, bool owns) : owns_(owns) {
  if (message == nullptr) return;
  if (owns) owned_detached_.reset(message);
  detached_ = message;
  kind_ = kDetachedCms;
}

std::unique_ptr<SignedSource> SignedSource::Detached(std::span<const uint8_t> signature,
                                                     std::span<const uint8_t> content) {
  // An empty signature gives a source of kind kNone through the two-argument constructor.
  if (signature.empty()) return std::make_unique<SignedSource>(nullptr, false);
  return std::make_unique<SignedSource>(
      new crypto::DetachedCmsMessage(signature.data(), static_cast<uint32_t>(signature.size()), content.data(),
                                     static_cast<uint32_t>(content.size())),
      true);
}

// The unique_ptr members delete only what this source owns; borrowed pointers are left alone.
SignedSource::~SignedSource() = default;

std::unique_ptr<SignerRef> SignedSource::CreateSignerRef() {
  // Cleared so that each call reports only its own failure.
  tree_status_ = 0;
  if (kind_ == kXmlDocument) {
    // The first call takes the tree cached at construction; later calls, and calls after the bytes
    // changed, build a new one. Each call hands out its own owning root.
    std::unique_ptr<xades::XadesSignatureNode> root =
        first_tree_ ? std::move(first_tree_) : xml_->CreateSignatureTree();
    if (!root || root->build_failed()) {
      tree_status_ = xades::kDocNoTree;
      return nullptr;
    }
    return std::make_unique<SignerRef>(std::move(root));
  }
  std::unique_ptr<crypto::CmsSignerNode> root;
  try {
    if (kind_ == kCmsBlob)
      root = blob_->BuildSignerTree(&tree_status_);
    else if (kind_ == kDetachedCms)
      root = detached_->BuildSignerTree(&tree_status_);
    else
      tree_status_ = kNoKind;
  } catch (...) {
    // A message the decoder rejects is a message that cannot be checked.
    root.reset();
    tree_status_ = kInvalidData;
  }
  if (!root) {
    // On the CMS path a null tree always comes with a nonzero status, so callers can rely on
    // tree_status() after a null return.
    if (tree_status_ == 0) tree_status_ = kInvalidData;
    return nullptr;
  }
  return std::make_unique<SignerRef>(std::move(root));
}

LibraryErrorCode SignedSource::GetSignerCount(uint32_t* count) const {
  if (kind_ == kCmsBlob) return blob_->GetSignerCount(count);
  if (kind_ == kDetachedCms) return detached_->GetSignerCount(count);
  // The count is the one cached at construction or by AddSignature, not read again here.
  if (kind_ == kXmlDocument) {
    *count = xml_count_;
    return 0;
  }
  return kNoKind;
}

std::unique_ptr<crypto::Certificate> SignedSource::GetSignerCertificate(uint32_t index) {
  if (kind_ == kCmsBlob) return blob_->GetSignerCertificate(index);
  if (kind_ == kDetachedCms) return detached_->GetSignerCertificate(index);
  if (kind_ == kXmlDocument) return xml_->GetSignerCertificate(static_cast<int>(index));
  return nullptr;
}

LibraryErrorCode SignedSource::VerifySigner(uint32_t index) const {
  if (kind_ == kCmsBlob) return blob_->VerifySigner(index);
  if (kind_ == kDetachedCms) return detached_->VerifySigner(index);
  if (kind_ == kXmlDocument) return VerifyXmlSignature(static_cast<int>(index));
  return kNoKind;
}

// Steps run in a fixed order, and each later step runs only if every earlier one returned 0: forms
// read, certificate class, forms checks, signature, signature time stamp, then its tokens.
LibraryErrorCode SignedSource::VerifyXmlSignature(int i) const {
  const int forms = xml_->GetSignatureForms(i);
  // A failure reading the forms ends the check with that status.
  if (xml_->GetLastResult() != 0) return xml_->GetLastResult();

  // The certificate first: chain and revocation with the older edition's
  // network settings.
  SignatureCheck check;
  check.certificate = xml_->GetSignerCertificate(i);
  if (check.certificate) check.qualified = check.certificate->IsQualified() != 0;
  // The message language is read from the machine registry on each call, with kRegDefaultLangId
  // when the value is absent.
  const CMessageTable catalog(CRegDword(std::string(kMachineKey) + "\\" + kValueLangId, kRegDefaultLangId,
                                        true, RegHive::kLocalMachine)
                                  .Get());
  // prompt_ may be null, in which case the verifier asks nothing.
  CSignatureVerifier verifier(catalog, CSignatureVerifier::kOlderEdition, true, {}, prompt_);
  int worst = kClassCorrect;
  const int cls = verifier.VerifyOne(check, worst);
  // Any certificate class other than correct is returned as the status. Example: class 2 returns 2
  // before the forms are looked at.
  if (cls != kClassCorrect) return static_cast<LibraryErrorCode>(cls);

  // The tree gives the tokens of signature i.
  std::unique_ptr<xades::XadesSignatureNode> tree = xml_->CreateSignatureTree();
  xades::XadesSignatureNode* node = tree && !tree->build_failed() ? tree.get() : nullptr;
  // i steps along the siblings reach signature i. Example: i = 2 in a document with two signatures
  // leaves node null, which gives kDocNoSignature.
  for (int k = 0; k < i && node != nullptr; ++k) node = node->next();
  if (node == nullptr) return xades::kDocNoSignature;

  // The lambdas capture i and node by reference, and run only inside this call while both are
  // alive.
  LibraryErrorCode s = VerifyForms(
      forms, *node, [&] { return xml_->VerifyArchiveTimeStamp(i); }, [&] { return xml_->VerifyValues(i); },
      [&] { return xml_->VerifyRefsTimeStamp(i); }, [&] { return xml_->VerifyCertificateRefs(i); },
      [&] { return node->VerifyEx(true); });
  if (s != 0) return s;
  s = xml_->Verify(i);
  if (s == 0) s = node->VerifySignatureTimeStamp();
  // A nonzero s passes through untouched, because VerifyTokens reads no token when s is not 0.
  return VerifyTokens(s, [&](int k) { return node->GetSignatureTimeStamp(k); });
}

std::unique_ptr<crypto::TimeStampToken> SignedSource::GetSignatureTimeStamp(uint32_t index,
                                                                            uint32_t k) {
  if (kind_ == kCmsBlob) return blob_->GetSignerTimeStamp(index, k);
  if (kind_ == kDetachedCms) return detached_->GetSignerTimeStampToken(index, k);
  // XML sources give no per-signer tokens through this call.
  return nullptr;
}

LibraryErrorCode SignedSource::GetContent(uint8_t* out, uint32_t* out_size) const {
  if (kind_ == kCmsBlob) return blob_->GetContent(out, out_size);
  if (kind_ == kDetachedCms) return kNotImplemented;
  if (kind_ == kXmlDocument) return xml_->GetContent(out, out_size);
  return kNoKind;
}

LibraryErrorCode SignedSource::GetLastResult() const {
  if (kind_ == kCmsBlob) return blob_->GetLastResult();
  if (kind_ == kDetachedCms) return detached_->GetLastResult();
  if (kind_ == kXmlDocument) return xml_->GetLastResult();
  return kNoKind;
}

LibraryErrorCode SignedSource::GetTimeStampInput(uint32_t index, uint8_t* out,
                                                 uint32_t* out_size) const {
  // For CMS the input to be time-stamped is the signer's signature value; for XML the document
  // supplies its own input.
  if (kind_ == kCmsBlob) return blob_->GetSignerSignatureValue(index, out, out_size);
  if (kind_ == kDetachedCms) return detached_->GetSignerSignatureValue(index, out, out_size);
  if (kind_ == kXmlDocument) return xml_->GetTimeStampInput(static_cast<int>(index), out, out_size);
  return kNoKind;
}

LibraryErrorCode SignedSource::AddSignatureTimeStamp(uint32_t index, const uint8_t* token,
                                                     uint32_t token_length) {
  if (kind_ == kCmsBlob) return blob_->AddSignerTimeStamp(index, token, token_length);
  if (kind_ == kDetachedCms) return detached_->AddSignerTimeStampToken(index, token, token_length);
  if (kind_ == kXmlDocument) {
    first_tree_.reset();  // a tree of the bytes before
    return xml_->AddSignatureTimeStamp(static_cast<int>(index), token, token_length);
  }
  return kNoKind;
}

int SignedSource::GetSignatureForms(uint32_t index) const {
  // Gives -1 for any source that is not XML.
  return kind_ == kXmlDocument ? xml_->GetSignatureForms(static_cast<int>(index)) : -1;
}

int SignedSource::FindSignerIndex(const crypto::Certificate& certificate) {
  if (kind_ == kCmsBlob) return blob_->FindSigner(certificate);
  if (kind_ == kDetachedCms) return detached_->FindSignerIndex(certificate);
  // The XML API takes a non-const certificate.
  if (kind_ == kXmlDocument) return xml_->FindSignerIndex(const_cast<crypto::Certificate&>(certificate));
  return -1;
}

LibraryErrorCode SignedSource::AddSignature(const platform::CertContext* signer_certificate) {
  if (kind_ == kCmsBlob) return blob_->AddSigner(signer_certificate);
  if (kind_ == kDetachedCms) return detached_->CoSign(signer_certificate);
  if (kind_ == kXmlDocument) {
    first_tree_.reset();  // a tree of the bytes before
    const LibraryErrorCode status = xml_->Sign(signer_certificate);
    int count = 0;
    // The cached count is refreshed only when signing succeeded and the count could be read;
    // otherwise the old count stays.
    if (status == 0 && xml_->GetSignatureCount(&count) == 0) xml_count_ = count > 0 ? static_cast<uint32_t>(count) : 0;
    return status;
  }
  return kNoKind;
}

// ---- SignerRef ------------------------------------------------------------------

SignerRef::SignerRef(const crypto::CmsSignerNode* node) {
  // A null node leaves the reference kNone, so every call on it gives kNoKind, none or -1.
  if (node == nullptr) return;
  node_ = node;
  kind_ = kCms;
}

// root.get() is read by the delegated constructor before owned_ takes the pointer, so node_ points
// at the object owned_ now holds and that object dies with this reference.
SignerRef::SignerRef(std::unique_ptr<crypto::CmsSignerNode> root) : SignerRef(root.get()) {
  owned_ = std::move(root);
}

SignerRef::SignerRef(xades::XadesSignatureNode* node) {
  if (node == nullptr) return;
  xades_ = node;
  kind_ = kXades;
}

// Same order as the CMS owner: xades_ is set from root.get() before owned_xades_ takes it.
SignerRef::SignerRef(std::unique_ptr<xades::XadesSignatureNode> root) : SignerRef(root.get()) {
  owned_xades_ = std::move(root);
}

SignerRef::~SignerRef() = default;

LibraryErrorCode SignerRef::Verify() const {
  if (kind_ == kXades) {
    const int forms = xades_->GetForms();
    // A node without a context says so through its own check.
    if (forms < 0 || forms == xades::kNoForms) return xades_->Verify();
    // The archive, values, reference and complete-reference steps use this node's own calls, where
    // the document check uses the document's calls for signature i.
    xades::XadesSignatureNode& n = *xades_;
    const LibraryErrorCode s = VerifyForms(
        forms, n, [&] { return n.VerifyArchiveTimeStamp(); }, [&] { return n.VerifyValues(); },
        [&] { return n.VerifyRefsTimeStamp(); }, [&] { return n.VerifyCompleteRefs(); },
        [&] { return n.VerifyEx(true); });
    if (s != 0) return s;
    // After the forms pass, the node's own signature is checked, and its signature time stamp only
    // when that gives 0.
    if (const LibraryErrorCode own = n.Verify(); own != 0) return own;
    return n.VerifySignatureTimeStamp();
  }
  if (kind_ != kCms) return kNoKind;
  try {
    // Anything thrown by the CMS check becomes kFileNotFound, as the header promises.
    return node_->Verify();
  } catch (...) {
    return kFileNotFound;
  }
}

LibraryErrorCode SignerRef::ShowDetails(void* owner) const {
  if (kind_ == kXades) return xades_->ShowInfoWindow(owner);
  return kind_ == kCms ? node_->ShowInfoWindow(owner) : kNoKind;
}

std::unique_ptr<crypto::Certificate> SignerRef::GetCertificate() const {
  if (kind_ == kXades) {
    // The result wraps the node's certificate context in a new Certificate, so the caller deletes
    // only its own object. A missing certificate or context gives none.
    crypto::Certificate* own = xades_->GetCertificate();
    crypto::CertPtr context = own != nullptr ? own->GetContext() : nullptr;
    return context ? std::make_unique<crypto::Certificate>(context) : nullptr;
  }
  return kind_ == kCms ? node_->GetCertificate() : nullptr;
}

std::unique_ptr<SignerRef> SignerRef::GetNext() const {
  // The new reference owns nothing and is valid only while the owning root reference lives.
  if (kind_ == kXades) return xades_->next() ? std::make_unique<SignerRef>(xades_->next()) : nullptr;
  if (kind_ != kCms || node_->next() == nullptr) return nullptr;
  return std::make_unique<SignerRef>(node_->next());
}

std::unique_ptr<SignerRef> SignerRef::GetFirstChild() const {
  if (kind_ == kXades)
    return xades_->first_child() ? std::make_unique<SignerRef>(xades_->first_child()) : nullptr;
  if (kind_ != kCms || node_->first_child() == nullptr) return nullptr;
  return std::make_unique<SignerRef>(node_->first_child());
}

std::unique_ptr<SignerRef> SignerRef::GetFirstTimeStamp() const {
  if (kind_ != kXades || xades_->time_stamp_signers() == nullptr) return nullptr;
  // The time-stamp signers are wrapped as a non-owning CMS reference.
  return std::make_unique<SignerRef>(static_cast<const crypto::CmsSignerNode*>(xades_->time_stamp_signers()));
}

uint32_t SignerRef::GetNodeKind() const {
  if (kind_ == kXades) return xades_->kind();
  return kind_ == kCms ? node_->kind() : 0;
}

int SignerRef::GetForms() const { return kind_ == kXades ? xades_->GetForms() : -1; }

const std::string& SignerRef::GetTimeText() const {
  // The static empty string keeps the returned reference valid after the call for non-CMS nodes.
  static const std::string kEmpty;
  return kind_ == kCms ? node_->GetTimeText() : kEmpty;
}

}  // namespace vel::app
