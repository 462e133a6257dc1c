/*
 * Verifies the signatures of an opened signed file and turns them into tree items for the
 * signatures page. CSignatureVerifier reads the CRL addresses and proxy of either the current
 * settings or the older edition's, then checks certificates through VerifyCertificateWithTimeout
 * under a process-wide busy flag, so only one check runs at a time. VerifySource picks the signer
 * tree of a SignedSource, opens a check session for its duration and hands the tree to
 * FillSignatureTree. FillSignatureTree builds one item per node through MakeItem, which runs
 * PreCheck on the node's own signature first and VerifyOne on its certificate only when that
 * passes. Statuses become classes through ClassOfStatus, and `worst` only ever rises.
 */
#include "app/signature_verifier.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "app/cert_installer.h"
#include "app/crl_list.h"
#include "app/crl_migration.h"
#include "app/default_settings.h"
#include "app/message_catalog.h"
#include "app/proxy_settings.h"
#include "app/registry_settings.h"
#include "app/signed_file.h"
#include "app/signed_mime_doc.h"
#include "cryptolib/cert_path.h"
#include "cryptolib/check_session.h"
#include "cryptolib/status.h"
#include "cryptolib/x509_context.h"
#include "platform/registry.h"
#include "xades/verification.h"

namespace vel::app {
namespace {

using crypto::LibraryErrorCode;
// The location given to the certificate checks and to the CRL cache deletion in this file.
constexpr uint32_t kCurrentUser = 0x10000;
// ClassOfStatus rates this status and kUntrustedRoot as incomplete instead of invalid.
constexpr LibraryErrorCode kRevocationUnknown = 0x80092012;
constexpr LibraryErrorCode kUntrustedRoot = 0x800B010A;
// PreCheck's status when the worker gives no value.
constexpr LibraryErrorCode kUnknownFailure = 0xFFFFFFFF;

// Get fills `out` with text `id`, or with `polish` as the fallback, and returns it.
std::string Text(const CMessageTable& catalog, int id, const char* polish) {
  std::string out;
  return catalog.Get(out, id, polish);
}

// A null library text becomes an empty string, so callers can always concatenate.
std::string LibraryText(LibraryErrorCode status) {
  const char* text = crypto::GetErrorText(status);
  return text != nullptr ? text : std::string();
}

// What a signature's own check answered, in words: the XML engine's refusal
// of references that would read far more than their document has its text
// in the catalog.
std::string VerdictText(const CMessageTable& catalog, LibraryErrorCode status) {
  // Only this one status has its own catalog text; every other status keeps the library's wording.
  if (status == xades::kVerifyReferenceWorkExceeded)
    return Text(catalog, 580,
                "Podpis nie został sprawdzony: jego referencje wymagają przetworzenia wielokrotnie więcej danych, "
                "niż zawiera dokument. Program nie obsługuje takich dokumentów.");
  return LibraryText(status);
}

}  // namespace

// Static, so every verifier in the process shares one busy flag, and a second check anywhere gets
// kBusy.
std::atomic<bool> CSignatureVerifier::busy_{false};

// For example, 0 gives 0, kUntrustedRoot gives 1, and any other non-zero status, kBusy included,
// gives 2.
int ClassOfStatus(LibraryErrorCode status) {
  if (status == 0) return kClassCorrect;
  if (status == kRevocationUnknown || status == kUntrustedRoot) return kClassIncomplete;
  return kClassInvalid;
}

// Each address serves as both its name and its URL, because CRLURLS carries no names.
std::vector<CrlAddressEntry> ParseCrlUrls(const std::string& text) {
  std::vector<CrlAddressEntry> out;
  for (const std::string& url : CrlAddresses(text)) out.push_back({url, url});
  return out;
}

std::vector<CrlAddressEntry> ReadOlderCrlAddresses(const CMessageTable* catalog, Prompt* prompt) {
  const std::string path = std::string(kOlderEditionKey) + "\\" + kSubkeyOlderCrl;
  // Only REG_SZ and REG_EXPAND_SZ values give text. The text is cut at the first NUL, so a stored
  // terminator does not become part of the URL.
  auto text = [](const platform::RegValue& v) {
    const bool is_text = v.type == platform::kRegSz || v.type == platform::kRegExpandSz;
    std::string t = is_text ? std::string(v.data.begin(), v.data.end()) : std::string();
    return t.substr(0, t.find('\0'));
  };
  platform::RegKey key;
  platform::RegValue switch_value;
  // The user's key is used only when it opens, has a default value and that value equals "1"
  // case-insensitively. Otherwise the machine's key is opened into the same `key`.
  const bool user = platform::RegOpenKey(RegHive::kCurrentUser, path, platform::kRegRead, key) == 0 &&
                    platform::RegQueryValue(key, "", switch_value) == 0 &&
                    strcasecmp(text(switch_value).c_str(), "1") == 0;
  if (!user && platform::RegOpenKey(RegHive::kLocalMachine, path, platform::kRegRead, key) != 0) return {};
  std::vector<platform::RegNamedValue> values;
  if (platform::RegEnumValues(key, values) != 0) return {};
  std::vector<CrlAddressEntry> out;
  std::vector<std::string> replaced;
  constexpr size_t kMaxUrl = 260;
  const std::string marks = std::string(kUserKey) + "\\";
  for (const platform::RegNamedValue& v : values) {
    const std::string url = text(v.value);
    // The unnamed default value (the switch) is skipped here, as are empty addresses and those
    // longer than 260 characters.
    if (v.name.empty() || url.empty() || url.size() > kMaxUrl) continue;
    // The marks are the user's, under the current key: one answer, here or
    // at start-up, is never asked again.
    const int which = OutdatedRootCrl(url);
    const char* mark = which == 1 ? kValueVeredove1AskMark : kValueVeredove2AskMark;
    if (which != 0 && catalog != nullptr && prompt != nullptr &&
        CRegDword(marks + mark, kRegDefaultAskMark, true, RegHive::kCurrentUser).Get() == 0) {
      const bool accepted = AskToReplaceOutdatedCrl(*catalog, *prompt, kProductTitle);
      WriteRegDword(RegHive::kCurrentUser, kUserKey, mark, 1);
      if (accepted) {
        // An accepted address is replaced by the current name and URL, and the old value's name is
        // remembered for deletion.
        out.push_back({kRootCrlCurrentName, std::string(kRootCrlCurrent)});
        replaced.push_back(v.name);
        continue;
      }
    }
    out.push_back({v.name, url});
  }
  // Every accepted replacement goes into the key it was read from.
  platform::RegKey writable;
  // The key is rewritten only when something was accepted and the key opens for writing. If it
  // does not open, the registry is left as it was, but the returned list still holds the current
  // address.
  if (!replaced.empty() &&
      platform::RegOpenKey(user ? RegHive::kCurrentUser : RegHive::kLocalMachine, path, platform::kRegWrite,
                           writable) == 0) {
    for (const std::string& name : replaced) platform::RegDeleteValue(writable, name);
    // The current address is written once, however many outdated values it replaced.
    platform::RegSetString(writable, kRootCrlCurrentName, kRootCrlCurrent);
  }
  return out;
}

CSignatureVerifier::CSignatureVerifier(const CMessageTable& catalog, Settings settings,
                                       bool install_certificates, Hooks hooks, Prompt* prompt)
    : catalog_(catalog), settings_(settings), hooks_(std::move(hooks)) {
  // An English catalog switches the library's own texts to English as well.
  if (catalog.GetLanguageId() == kLangIdEnglish) crypto::SetLanguage("en");
  const std::string key = std::string(kUserKey) + "\\";
  if (settings_ == kCurrent) {
    // With current settings, the user's CRLURLS text is used, falling back to the default. When
    // "get always" is set, cached CRLs are deleted once, here.
    crl_ = ParseCrlUrls(
        CRegString(key + kValueCrlUrls, kRegDefaultCrlUrls, true, RegHive::kCurrentUser).Get());
    if (CRegDword(key + kValueCrlGetAlways, kRegDefaultCrlGetAlways, true, RegHive::kCurrentUser)
            .Get() != 0)
      crypto::Certificate::DeleteCachedCrls(kCurrentUser);
  } else {
    crl_ = ReadOlderCrlAddresses(&catalog, prompt);
  }
  // The proxy is applied here and again before each VerifyOne, so a change in the registry takes
  // effect at the next check.
  ApplyProxySettings(Proxy());
  // The installer needs a prompt; without one it is skipped even when asked for.
  if (install_certificates && prompt != nullptr)
    RunCertInstallerOnce(catalog, *prompt, kProductTitle);
}

CSignatureVerifier::~CSignatureVerifier() = default;

LibraryErrorCode CSignatureVerifier::VerifyWithTimeout(crypto::Certificate& certificate,
                                                       uint32_t location, uint32_t limit_ms) {
  bool expected = false;
  // Only the caller that flips busy_ from false to true goes on; any other caller gets kBusy at
  // once. The Release guard clears the flag on every return below, the no-certificate one
  // included.
  if (!busy_.compare_exchange_strong(expected, true)) return kBusy;
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{busy_};

  if (!certificate.GetContext()) return crypto::LIB_E_NO_CERTIFICATE;
  std::vector<std::string> urls;
  for (const CrlAddressEntry& e : crl_) urls.push_back(e.url);
  // The number of slices is the limit divided by the slice, with a zero slice counted as 1 and at
  // least one slice. With the defaults, 180000/15000 gives 12 slices, so each step is 100/12 = 8
  // percent.
  const uint32_t slices = std::max<uint32_t>(limit_ms / std::max<uint32_t>(slice_ms_, 1), 1);
  if (hooks_.set_step) hooks_.set_step(static_cast<int>(100 / slices));
  return VerifyCertificateWithTimeout(certificate, urls, location, Wait(limit_ms), session_);
}

// With no limit (nullopt), the wait lasts until the worker ends, while still pumping.
WorkerWait CSignatureVerifier::Wait(std::optional<uint32_t> limit_ms) const {
  WorkerWait wait;
  wait.limit_ms = limit_ms;
  wait.slice_ms = slice_ms_;
  wait.pump = hooks_.pump;
  wait.slice_done = hooks_.step;
  return wait;
}

ProxySettings CSignatureVerifier::Proxy() const {
  return settings_ == kCurrent ? LoadProxySettings(kUserKey) : LoadOlderProxySettings();
}

int CSignatureVerifier::VerifyOne(SignatureCheck& check, int& worst) {
  ApplyProxySettings(Proxy());
  LibraryErrorCode status = crypto::LIB_E_NO_CERTIFICATE;
  if (check.certificate) {
    // A key not certified for signing documents settles it: no path or CRL
    // can make its signature a document's.
    const crypto::CertPtr held = check.certificate->GetContext();
    // A time-stamp authority (signs_documents false) skips the key-usage check. Without a context,
    // no usage status is set and the path check decides.
    status = held && check.signs_documents ? crypto::CheckDocumentSigningUsage(*held) : 0;
    // Uses limit_ms_ from set_time_limit, 180000 ms by default.
    if (status == 0) status = VerifyWithTimeout(*check.certificate, kCurrentUser, limit_ms_);
  }
  const int cls = ClassOfStatus(status);
  check.status = cls;
  // A non-correct class takes the library's text, which may be empty.
  check.status_text =
      cls == kClassCorrect ? Text(catalog_, 222, "Podpis poprawny.") : LibraryText(status);
  // worst only rises, so one invalid node makes the whole result invalid.
  worst = std::max(worst, cls);
  return cls;
}

int CSignatureVerifier::PreCheck(const SignerRef& signer, SignatureCheck& check, int& worst) {
  // Digesting a large content takes a while: on the worker too, waited for
  // to its end (it reads the tree and the content, which stay the caller's).
  LibraryErrorCode status = kBusy;
  bool expected = false;
  // While another check holds busy_, the node is not checked at all: it stays at kBusy and is
  // marked invalid.
  if (busy_.compare_exchange_strong(expected, true)) {
    // The worker reads `signer` by reference. The wait without a limit runs until the worker ends,
    // and only then is the flag cleared.
    status = RunTimedWorker([&signer] { return signer.Verify(); }, Wait(std::nullopt)).value_or(kUnknownFailure);
    busy_ = false;
  }
  if (status == 0) return 0;
  check.status = kClassInvalid;
  check.status_text = VerdictText(catalog_, status);
  worst = kClassInvalid;
  return kClassInvalid;
}

namespace {

// The NotAfter of the authority of the last archive time stamp of a XAdES
// signature, "YYYY-MM-DD hh:mm:ss (UTC)"; empty without one.
std::string ArchiveValidity(xades::XadesSignatureNode& node) {
  std::unique_ptr<crypto::TimeStampToken> last;
  // Keeps the last token found before the first missing index, scanning at most
  // kMaxTimeStampSigners indices.
  for (int k = 0; k < xades::kMaxTimeStampSigners; ++k) {
    auto token = node.GetArchiveTimeStamp(k);
    if (!token) break;
    last = std::move(token);
  }
  const crypto::CertPtr tsa = last ? last->GetTsaCertificate() : nullptr;
  crypto::X509ContextPtr context = crypto::MakeX509Context();
  // A missing token, authority or context gives empty validity text.
  if (!tsa || !context || !crypto::SetCertificateContext(context.get(), tsa)) return {};
  // A 32-byte buffer for the validity text. A failing call gives empty text; otherwise the text is
  // cut at its first NUL.
  std::string text(32, '\0');
  uint32_t size = static_cast<uint32_t>(text.size());
  if (crypto::GetValidityText(context.get(), 1, true, text.data(), &size) != 0) return {};
  return text.substr(0, text.find('\0'));
}

FormSuffix FormSuffixOf(const CMessageTable& catalog, const SignerRef& ref) {
  const int forms = ref.GetForms();
  // Forms of 8 or more are the archive form, except the kNoForms marker.
  const bool archive = forms >= 8 && forms != xades::kNoForms;
  return XadesFormSuffix(catalog, forms,
                         archive && ref.GetNodeKind() == 1 && ref.xades_node()
                             ? ArchiveValidity(*ref.xades_node())
                             : std::string());
}

SignatureTreeItem MakeItem(CSignatureVerifier& verifier, const std::shared_ptr<const SignerRef>& ref,
                           int& worst, int* cls_out) {
  const CMessageTable& catalog = verifier.catalog();
  const uint32_t kind = ref->GetNodeKind();
  SignatureCheck check;
  check.certificate = ref->GetCertificate();
  // Kind 3 is a time stamp, whose authority's key usage is not checked here.
  check.signs_documents = kind != 3;
  if (check.certificate) check.qualified = check.certificate->IsQualified() != 0;
  // The certificate is checked only when the node's own signature verified (PreCheck returned 0).
  int cls = verifier.PreCheck(*ref, check, worst);
  if (cls == 0) cls = verifier.VerifyOne(check, worst);

  const FormSuffix suffix = FormSuffixOf(catalog, *ref);
  // Kind 1 takes the form suffix in its label, kind 2 is a counter-signature, and any other kind
  // is labelled as a time stamp.
  const std::string label = kind == 1   ? Text(catalog, 418, "Podpis dokumentu") + suffix.label
                            : kind == 2 ? Text(catalog, 419, "Kontrasygnata")
                                        : Text(catalog, 420, "Znacznik czasu");
  SignatureTreeItem item;
  item.detail = label + "\r\n\r\n" + Text(catalog, 324, "Certyfikat") + " " +
                (check.qualified ? Text(catalog, 221, "kwalifikowany")
                                 : Text(catalog, 216, "komercyjny")) +
                "\r\n" + check.status_text + "\r\n\r\n" +
                Text(catalog, 219, "Wystawca certyfikatu") + ": ";
  const char* issuer = check.certificate ? check.certificate->GetIssuerCommonName() : nullptr;
  if (issuer != nullptr) item.detail += issuer;
  item.detail += "\r\n" + Text(catalog, 325, "Numer seryjny") + ": ";
  const char* serial = check.certificate ? check.certificate->GetSerialNumber() : nullptr;
  if (serial != nullptr) item.detail += serial;
  if (kind == 3)
    item.detail += "\r\n\r\n" + Text(catalog, 426, "Czas ze znacznika: ") + ref->GetTimeText();
  const char* name = check.certificate ? check.certificate->GetDisplayName() : nullptr;
  item.text = (name != nullptr ? name : "") + suffix.text;
  // For example, an incomplete time stamp gets image 1 + 3 = 4, and an invalid document signature
  // gets 2.
  item.image = cls + (kind == 3 ? 3 : 0);
  item.signer = ref;
  *cls_out = cls;
  return item;
}

}  // namespace

FormSuffix XadesFormSuffix(const CMessageTable& catalog, int forms, const std::string& archive_validity) {
  // For example, forms 0 gives "XAdES", 2 gives "XAdES-X", 5 gives "XAdES-X-L", and 9 gives
  // "XAdES-A" with text 432 and the validity appended. A negative value or kNoForms gives empty
  // suffixes.
  if (forms < 0 || forms == xades::kNoForms) return {};
  const char* name = forms == 0 ? "XAdES" : forms == 1 ? "XAdES-C" : forms < 4 ? "XAdES-X"
                                          : forms < 8 ? "XAdES-X-L" : "XAdES-A";
  FormSuffix out{std::string(" - ") + name, std::string(" (") + name + ")"};
  if (forms >= 8) {
    const std::string valid = Text(catalog, 432, "Ważny do") + ": " + archive_validity;
    out.label += "\t" + valid;
    out.text += "         " + valid;
  }
  return out;
}

int FillSignatureTree(CSignatureVerifier& verifier, std::vector<SignatureTreeItem>& items,
                      std::shared_ptr<const SignerRef> signer, int& worst) {
  // Starts at 1, so an empty chain returns 1 without adding any item.
  int all_correct = 1;
  // Siblings in a loop, children by recursion (the tree bounds their depth).
  for (std::shared_ptr<const SignerRef> ref = std::move(signer); ref;
       ref = std::shared_ptr<const SignerRef>(ref->GetNext())) {
    int cls = 0;
    SignatureTreeItem item = MakeItem(verifier, ref, worst, &cls);
    if (cls != 0) all_correct = 0;
    // Children first, then time stamps, both into the same item.children, so a node's
    // counter-signatures come before its time stamps.
    if (!FillSignatureTree(verifier, item.children,
                           std::shared_ptr<const SignerRef>(ref->GetFirstChild()), worst))
      all_correct = 0;
    if (!FillSignatureTree(verifier, item.children,
                           std::shared_ptr<const SignerRef>(ref->GetFirstTimeStamp()), worst))
      all_correct = 0;
    items.push_back(std::move(item));
  }
  return all_correct;
}

// The invalid-input text and the reason an XML document was refused: the
// catalog's texts 560 (encoding) to 566, in the order of the reasons.
std::string RefusalText(const CMessageTable& catalog, xades::XmlRefusal refusal) {
  // Seven reasons, read as 559 + reason: for example, reason 1 reads text 560. Adding a reason
  // needs a new catalog text.
  static_assert(static_cast<int>(xades::XmlRefusal::kDepth) == 7, "one text per reason");
  std::string reason;
  catalog.Get(reason, 559 + static_cast<int>(refusal), "");
  // The reason has an empty default, so a missing text leaves only the status text.
  return catalog.StatusText(13) + " " + reason;
}

SourceVerdict VerifySource(CSignatureVerifier& verifier, SignedSource& source) {
  SourceVerdict verdict;
  // A refused XML document gives no items, only the invalid class and the refusal text.
  if (source.refusal() != xades::XmlRefusal::kNone) {
    verdict.worst = kClassInvalid;
    verdict.message = RefusalText(verifier.catalog(), source.refusal());
    return verdict;
  }
  uint32_t count = 0;
  const LibraryErrorCode count_status = source.GetSignerCount(&count);
  std::shared_ptr<const SignerRef> root(source.CreateSignerRef());
  if (!root) {
    // Signatures that cannot be read are never shown as correct.
    verdict.worst = kClassInvalid;
    // The reason is the count's failure first, then the tree's own status, and status 13 when both
    // are 0.
    const LibraryErrorCode why = count_status != 0 ? count_status : source.tree_status();
    verdict.message = LibraryText(why != 0 ? why : 13u);
    return verdict;
  }
  // A readable tree with no counted signers is invalid, never correct.
  if (count_status != 0 || count == 0) {
    verdict.worst = kClassInvalid;
    verdict.message = LibraryText(count_status != 0 ? count_status : 0x8009200Eu);
    return verdict;
  }
  // The session is cleared afterwards, so checks outside this source do not share its work.
  verifier.set_check_session(std::make_shared<crypto::CheckSession>());
  FillSignatureTree(verifier, verdict.items, root, verdict.worst);
  verifier.set_check_session(nullptr);
  return verdict;
}

std::unique_ptr<SignedSource> SourceForFile(const CSignedFile& file, Prompt* prompt) {
  const auto sig = file.signature();
  switch (file.GetState()) {
    case CSignedFile::kStateSmimeMultipart:
      return SignedSource::Detached(sig, file.signed_content());
    case CSignedFile::kStateSmimeOpaque:
    case CSignedFile::kStateCmsSigned:
      return std::make_unique<SignedSource>(sig.data(), static_cast<uint32_t>(sig.size()), nullptr,
                                            0, false);
    case CSignedFile::kStateOther: {
      // Neither CMS nor S/MIME: an XML signed document, when it is one.
      const auto data = file.data();
      auto xml = std::make_unique<SignedSource>(data.data(), static_cast<uint32_t>(data.size()), nullptr, 0, true);
      // A document refused for its encoding or a limit is shown as such.
      if (xml->kind() != SignedSource::kXmlDocument && xml->refusal() == xades::XmlRefusal::kNone) return nullptr;
      xml->set_prompt(prompt);
      return xml;
    }
    default:
      return nullptr;
  }
}

std::unique_ptr<SignedSource> SourceForPackage(const CSignedMimeDoc& package) {
  const auto sig = package.signature();
  if (package.kind() == CSignedMimeDoc::kMultipartSigned) return SignedSource::Detached(sig, package.signed_content());
  return std::make_unique<SignedSource>(sig.data(), static_cast<uint32_t>(sig.size()), nullptr, 0, false);
}

uint32_t PackageDocument(const CSignedMimeDoc& package, const SignedSource& source, std::vector<uint8_t>& out,
                         std::string* charset) {
  if (charset) charset->clear();
  uint32_t size = 0;
  // The size query with a null buffer must answer 234; any other answer, 0 included, returns 234.
  if (source.GetContent(nullptr, &size) != 234) return 234;
  std::vector<uint8_t> data(size);
  if (const uint32_t status = source.GetContent(data.data(), &size); status != 0) return status;
  // Trimmed to the size the second call reports, never grown past the buffer.
  data.resize(std::min<size_t>(size, data.size()));
  // An opaque message's content is a MIME entity.
  if (package.kind() == CSignedMimeDoc::kOpaqueSmime) return PresentableBody(data, out, charset);
  out = std::move(data);
  return 0;
}

}  // namespace vel::app
