// What the certificates of a path say about the certificates below them, in
// the path check and in `openssl verify` on the same certificates: name
// constraints, critical extensions nobody here processes, a CA's extended
// key usage, and extensions OpenSSL finds malformed. The first table rebuilds
// NIST PKITS sections 4.13 (name constraints) and 4.16 (critical extensions)
// case by case (the constraint's name form, permitted or excluded, the names;
// domains moved under ".test"); the second puts signers, counter-signers and
// time-stamping authorities under constrained, TLS-only and otherwise
// restricted CAs; the third gives each of them, their CA and the trust anchor
// malformed extensions. Each path is checked from the system stores and from
// the lists a signature carries.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cryptolib/cert_path.h"
#include "cryptolib/tests/path_fixture.h"
#include "platform/testing/test_support.h"

namespace vel::crypto {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;
using test::path::Party;
using test::path::StoreFolder;

// Store location passed both to VerifyCertificate and to the CRL store AddIssuer opens, so the
// stores-side check finds the CRLs filed there.
constexpr uint32_t kUser = CERT_SYSTEM_STORE_CURRENT_USER;
constexpr uint32_t kOffline = 1;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using NamePtr = test::path::NamePtr;

// "C=US,O=...,CN=..." as a Name, RDNs in the order written (string types as
// openssl chooses them: PrintableString where it can, IA5String for e-mail).
NamePtr ParseName(const std::string& text) {
  // Parts are appended at the end of the Name (loc -1), so the RDNs keep the order written; an
  // empty text never enters the loop and yields an empty Name.
  NamePtr name(X509_NAME_new());
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    const size_t eq = part.find('=');
    // The split is on every comma, so no value given here may contain one. The value runs from
    // just past '=' to the end of the part (length -1 reads up to the NUL). EXPECT rather than
    // ASSERT reports a bad part and goes on with the rest.
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), part.substr(0, eq).c_str(), MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1),
                                         -1, -1, 0),
              1)
        << part;
    start = end + 1;
  }
  return name;
}

// "email:a@b", "DNS:host", "URI:http://...", "dirName:C=US,...".
GENERAL_NAME* MakeGeneralName(const std::string& spec) {
  const size_t colon = spec.find(':');
  const std::string kind = spec.substr(0, colon), value = spec.substr(colon + 1);
  // The parsed Name is released into the GENERAL_NAME; set0 hands it over, so the GENERAL_NAME
  // owns and frees it.
  if (kind == "dirName") {
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_DIRNAME, ParseName(value).release());
    return g;
  }
  // Any kind other than email and DNS is taken as a URI; the result is a new GENERAL_NAME owned by
  // the caller.
  const int type = kind == "email" ? GEN_EMAIL : kind == "DNS" ? GEN_DNS : GEN_URI;
  return a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value.c_str(), 0);
}

// One subtree per spec for one side of a NameConstraints; an empty list returns null, which leaves
// that side (permitted or excluded) out of the encoded extension.
STACK_OF(GENERAL_SUBTREE)* Subtrees(const std::vector<std::string>& specs) {
  if (specs.empty()) return nullptr;
  STACK_OF(GENERAL_SUBTREE)* out = sk_GENERAL_SUBTREE_new_null();
  for (const std::string& s : specs) {
    GENERAL_SUBTREE* sub = GENERAL_SUBTREE_new();
    // GENERAL_SUBTREE_new already allocates a base name; it is freed before being replaced so the
    // subtree holds only the built one.
    GENERAL_NAME_free(sub->base);
    sub->base = MakeGeneralName(s);
    sk_GENERAL_SUBTREE_push(out, sub);
  }
  return out;
}

// An extension id nobody processes (a UUID arc, free to take).
constexpr char kUnknownExtension[] = "2.25.201808140822533106283465873318052790513";

// An extension of the dotted `id` holding `value` as it stands.
X509_EXTENSION* RawExtension(const std::string& id, const std::vector<uint8_t>& value, bool critical) {
  // no_name=1 makes OBJ_txt2obj accept the id only as dotted digits, never as a short or long
  // name.
  ASN1_OBJECT* obj = OBJ_txt2obj(id.c_str(), 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
  // The extension takes its own copies of the object and the octet string, which is why both are
  // freed right after. The value bytes go in without any check, so malformed content reaches the
  // certificate exactly as given.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical ? 1 : 0, os);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(obj);
  return ext;
}

// Same id and same value either way, so a critical and a non-critical use differ only in the flag.
X509_EXTENSION* UnknownExtension(bool critical) { return RawExtension(kUnknownExtension, {0x05, 0x00}, critical); }

// What a certificate carries beyond its names and key.
struct Extras {
  // Selects the keyUsage that Issue always writes (and for kTsa also a critical timeStamping
  // extendedKeyUsage); Ca and the ConstrainedPki constructor overwrite it with kCa whatever the
  // caller passed.
  enum Kind { kLeaf, kCa, kTsa } kind = kLeaf;
  std::vector<std::string> alt_names, permitted, excluded;
  std::string eku;  // openssl's text for extendedKeyUsage; empty: none
  int unknown = -1;  // the unknown extension: -1 none, 0 non-critical, 1 critical
  std::vector<std::pair<std::string, test::path::Bytes>> raw;  // dotted id, value; added last

  // Each setter returns *this so rows chain them, as in Extras().Permit({p1}).Exclude({x}).
  Extras& Names(std::vector<std::string> v) { alt_names = std::move(v); return *this; }
  Extras& Permit(std::vector<std::string> v) { permitted = std::move(v); return *this; }
  Extras& Exclude(std::vector<std::string> v) { excluded = std::move(v); return *this; }
  Extras& Usage(std::string v) { eku = std::move(v); return *this; }
  Extras& Unknown(bool critical) { unknown = critical ? 1 : 0; return *this; }
  Extras& Raw(std::string id, test::path::Bytes value) {
    raw.emplace_back(std::move(id), std::move(value));
    return *this;
  }
};
// Starts an Extras of a given kind for further chaining, as in As(Extras::kTsa).Unknown(true).
Extras As(Extras::Kind kind) {
  Extras e;
  e.kind = kind;
  return e;
}

// One party of a test PKI: its name, key and, once issued, certificate.
struct Entity {
  std::string name;
  Party party;  // the key (its name unused)
  // Null until Issue runs; any certificate this entity issues reads its authority key identifier
  // from it, so an issuer must be issued before its subjects.
  X509Ptr cert{nullptr, X509_free};
  // Built by Issue from the same signed DER; the library's checks and the stores use this, openssl
  // uses cert.
  CertPtr context;
};

// Builds an extension from openssl's configuration text (such as "critical,CA:TRUE") in `ctx` and
// appends it; X509_add_ext keeps a copy, so the built one is freed. The ASSERT returns only from
// AddConf, so Issue goes on without that extension while the test is marked failed.
void AddConf(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

void Issue(Entity& subject, const Entity& issuer, const Extras& e = {}) {
  // One counter for the whole process, pre-incremented: the first certificate gets 0x1001 and no
  // two certificates of a run share a serial, whoever issues them.
  static long serial = 0x1000;
  X509Ptr x(X509_new(), X509_free);
  // Version value 2 is X.509 v3, the version that may carry extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  X509_set_subject_name(x.get(), ParseName(subject.name).get());
  X509_set_issuer_name(x.get(), ParseName(issuer.name).get());
  // Valid from one kDay before now to 365 after, so checks made at once see a current certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -test::path::kDay);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365 * test::path::kDay);
  X509_set_pubkey(x.get(), subject.party.key.get());
  X509V3_CTX ctx;
  // For a self-issued anchor the issuer's cert does not exist yet, so the certificate under
  // construction stands as its own issuer. The test is by address, so a new key of an old name
  // issued by another Entity (dn1_self) still counts as issued by someone else.
  X509V3_set_ctx(&ctx, &issuer == &subject ? x.get() : issuer.cert.get(), x.get(), nullptr, nullptr, 0);
  AddConf(x.get(), &ctx, NID_subject_key_identifier, "hash");
  // keyid:always takes the subject key identifier from the issuer certificate in ctx; a
  // certificate signed by its own entity gets no authority key identifier.
  if (&issuer != &subject) AddConf(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  // Every kind writes a keyUsage here, so each certificate carries one before any raw extension is
  // added.
  switch (e.kind) {
    case Extras::kCa:
      AddConf(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
      AddConf(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Extras::kTsa:
      AddConf(x.get(), &ctx, NID_key_usage, "critical,digitalSignature");
      AddConf(x.get(), &ctx, NID_ext_key_usage, "critical,timeStamping");
      break;
    case Extras::kLeaf:
      AddConf(x.get(), &ctx, NID_key_usage, "critical,digitalSignature,nonRepudiation");
      break;
  }
  // An explicit usage text adds an extendedKeyUsage beyond the kind's own; the CA setups use it to
  // limit what the certificates below them may be used for.
  if (!e.eku.empty()) AddConf(x.get(), &ctx, NID_ext_key_usage, e.eku);
  if (!e.alt_names.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const std::string& n : e.alt_names) sk_GENERAL_NAME_push(names, MakeGeneralName(n));
    // subjectAltName goes in non-critical; the stack is encoded into the certificate and then
    // freed together with its names.
    X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  if (!e.permitted.empty() || !e.excluded.empty()) {
    NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
    nc->permittedSubtrees = Subtrees(e.permitted);
    nc->excludedSubtrees = Subtrees(e.excluded);
    // NameConstraints is always written critical; a side whose list is empty is null and so
    // absent.
    X509_add1_ext_i2d(x.get(), NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT);
    NAME_CONSTRAINTS_free(nc);
  }
  if (e.unknown >= 0) {
    X509_EXTENSION* ext = UnknownExtension(e.unknown == 1);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Raw entries are always non-critical and come after everything above. An entry whose id was
  // already written (keyUsage, for instance) makes the certificate carry that extension twice.
  for (const auto& [id, value] : e.raw) {
    X509_EXTENSION* ext = RawExtension(id, value, false);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed with the issuer's key; for a self-issued anchor that is the subject's own key.
  X509_sign(x.get(), issuer.party.key.get(), EVP_sha256());
  // The platform context is made from the signed DER before the X509 is moved into the entity, so
  // both describe the same bytes.
  subject.context = platform::CertContext::FromDer(test::path::ToDer(x.get(), i2d_X509));
  ASSERT_TRUE(subject.context) << subject.name;
  subject.cert = std::move(x);
}

// PEM of one certificate through a memory BIO; the string copies the BIO's bytes before the BIO is
// freed.
std::string Pem(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// openssl's verdict as our status; -1 for one we have no status for.
int64_t FromOpenssl(const test::CommandResult& r) {
  // Acceptance needs both a zero exit and ": OK" in the output. Otherwise the number after the
  // first "error " is read: "error 47 at 0 depth lookup: ..." gives 47 and so CERT_E_INVALID_NAME.
  // With no "error " the result is -1, which equals no library code cast to int64_t.
  if (r.exit_code == 0 && r.output.find(": OK") != std::string::npos) return 0;
  const size_t at = r.output.find("error ");
  const int error = at == std::string::npos ? -1 : std::atoi(r.output.c_str() + at + 6);
  switch (error) {
    case 26: return CERT_E_PURPOSE;        // unsuitable certificate purpose
    case 34: return CERT_E_CRITICAL;       // unhandled critical extension
    case 41: return CERT_E_MALFORMED;      // invalid or inconsistent certificate extension
    case 47:                               // permitted subtree violation
    case 48: return CERT_E_INVALID_NAME;   // excluded subtree violation
    default: return -1;
  }
}

// A trust anchor in the Root store, CAs in the CA store, an empty current
// CRL of every CA in the CRL store; and the same as PEM files for openssl.
class ConstrainedPki {
 public:
  // The anchor is forced to kCa whatever the extras say, issued by itself, and filed in the Root
  // store with its CRL.
  explicit ConstrainedPki(Extras anchor_extras = {}) {
    anchor_.name = "C=US,O=Test Certificates 2011,CN=Trust Anchor";
    anchor_extras.kind = Extras::kCa;
    Issue(anchor_, anchor_, anchor_extras);
    AddIssuer(anchor_, "Root");
  }

  // A CA issued by `issuer` (a name given before) with `extras`.
  Entity& Ca(const std::string& name, const Entity& issuer, Extras extras = {}) {
    extras.kind = Extras::kCa;
    // CAs are held through unique_ptr so the Entity& returned here stays valid as cas_ grows; the
    // tests keep such references across later Ca calls.
    Entity& e = *cas_.emplace_back(std::make_unique<Entity>());
    e.name = name;
    Issue(e, issuer, extras);
    // Filed in the CA store, and in the lists that Check hands to BuildFromLists.
    AddIssuer(e, "CA");
    return e;
  }
  const Entity& anchor() const { return anchor_; }

  // Our verdict on `leaf` from the stores and from the lists a signature
  // carries (they must agree), and openssl's for `purpose`.
  struct Verdicts {
    LibraryErrorCode stores, lists;
    int64_t openssl;
    std::string openssl_output;
  };
  // One leaf, three judges: VerifyCertificate over the current user's stores, a CertPathNode built
  // only from certs_ and crls_, and `openssl verify`.
  Verdicts Check(const Entity& leaf, const char* purpose) {
    Verdicts v{};
    X509ContextPtr ctx = MakeX509Context();
    SetCertificateContext(ctx.get(), leaf.context);
    v.stores = VerifyCertificate(ctx.get(), kUser, kOffline);
    CertPathNode tree(leaf.context);
    tree.BuildFromLists(certs_, crls_);
    v.lists = tree.Verify();

    std::string chain;
    // chain.pem gets every CA made so far, in creation order, not just those on the leaf's path;
    // openssl picks the issuers it needs. All three files are rewritten on each call.
    for (const auto& ca : cas_) chain += Pem(ca->cert.get());
    test::WriteFileText(dir_.path() / "anchor.pem", Pem(anchor_.cert.get()));
    test::WriteFileText(dir_.path() / "chain.pem", chain);
    test::WriteFileText(dir_.path() / "leaf.pem", Pem(leaf.cert.get()));
    // openssl refuses an empty file of untrusted certificates.
    const std::string untrusted =
        chain.empty() ? "" : " -untrusted " + ShellQuote((dir_.path() / "chain.pem").string());
    // Only the anchor is passed as trusted (-CAfile); every path goes through ShellQuote before
    // reaching the shell.
    const test::CommandResult r = RunCommand(
        "openssl verify -purpose " + std::string(purpose) + " -CAfile " +
        ShellQuote((dir_.path() / "anchor.pem").string()) + untrusted + " " +
        ShellQuote((dir_.path() / "leaf.pem").string()));
    v.openssl = FromOpenssl(r);
    v.openssl_output = r.output;
    return v;
  }

 private:
  void AddIssuer(const Entity& e, const char* store) {
    stores_.AddCert(store, e.context);
    test::path::CrlOptions o;
    // The CRL names the certificate's subject as its issuer and is signed by the same party's key,
    // so it matches this certificate.
    o.issuer = X509_get_subject_name(e.cert.get());
    CrlPtr crl = test::path::MakeCrl(e.party, o);
    // Filed under its signer: two keys of one CA name keep a CRL each.
    std::unique_ptr<platform::CertStore> crl_store;
    ASSERT_EQ(platform::CertStore::Open(kUser, kCrlStoreName, &crl_store), 0u);
    ASSERT_EQ(crl_store->AddCrl(crl, platform::AddDisposition::kReplaceExisting, nullptr, e.context.get()), 0u);
    // Same order as the stores received them: anchor first, then CAs as created.
    certs_.push_back(e.context);
    crls_.push_back(crl);
  }

  // Members are built in declaration order, so stores_ and dir_ exist before the constructor body
  // issues and files the anchor.
  StoreFolder stores_;
  test::TempDir dir_;
  Entity anchor_;
  std::vector<std::unique_ptr<Entity>> cas_;
  std::vector<CertPtr> certs_;
  std::vector<CrlPtr> crls_;
};

// One row of a table: a leaf with `subject`, issued by `issuer` with `extras`, and the status both
// library checks must give.
struct Case {
  const char* what;
  std::string subject;
  // Borrowed: it points into the ConstrainedPki, which must outlive the run of the table.
  const Entity* issuer;
  Extras extras;
  LibraryErrorCode want;
  const char* differs = nullptr;  // why openssl's verdict is not ours
};

// Each case issues a fresh leaf; cases share only the PKI, its stores and its files.
void CheckCases(ConstrainedPki& pki, std::vector<Case>& cases) {
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Entity leaf;
    leaf.name = c.subject;
    Issue(leaf, *c.issuer, c.extras);
    // Authorities are judged by openssl for time stamping, every other leaf for S/MIME signing.
    const char* purpose = c.extras.kind == Extras::kTsa ? "timestampsign" : "smimesign";
    const ConstrainedPki::Verdicts v = pki.Check(leaf, purpose);
    EXPECT_EQ(v.stores, c.want);
    EXPECT_EQ(v.lists, c.want);
    // A row with a `differs` note expects openssl to disagree, so the row fails once openssl
    // agrees and the note no longer holds.
    if (c.differs == nullptr)
      EXPECT_EQ(v.openssl, static_cast<int64_t>(c.want)) << v.openssl_output;
    else
      EXPECT_NE(v.openssl, static_cast<int64_t>(c.want)) << "now agrees: " << c.differs;
  }
}

// Dn("CN=x") gives "C=US,O=Test Certificates 2011,CN=x"; every name of the first table lies under
// this base.
const std::string kBase = "C=US,O=Test Certificates 2011";
std::string Dn(const std::string& rest) { return kBase + "," + rest; }

TEST(CertPathConstraintsPeerTest, PkitsNameConstraintsAndCriticalExtensions) {
  VEL_REQUIRE_TOOL("openssl");
  ConstrainedPki pki;
  const Entity& ta = pki.anchor();
  // p1 and p2 are permitted subtrees and x1 and x2 excluded ones, each one OU below the base.
  const std::string p1 = "dirName:" + Dn("OU=permittedSubtree1");
  const std::string p2 = "dirName:" + Dn("OU=permittedSubtree2");
  const std::string x1 = "dirName:" + Dn("OU=excludedSubtree1");
  const std::string x2 = "dirName:" + Dn("OU=excludedSubtree2");

  Entity& dn1 = pki.Ca(Dn("CN=nameConstraints DN1 CA"), ta, Extras().Permit({p1}));
  Entity& dn2 = pki.Ca(Dn("CN=nameConstraints DN2 CA"), ta, Extras().Permit({p1, p2}));
  Entity& dn3 = pki.Ca(Dn("CN=nameConstraints DN3 CA"), ta, Extras().Exclude({x1}));
  Entity& dn4 = pki.Ca(Dn("CN=nameConstraints DN4 CA"), ta, Extras().Exclude({x1, x2}));
  // Permits all of p1 but excludes the deeper subtree under it with OU=excludedSubtree1, so
  // 4.13.10 and 4.13.11 differ only in that OU.
  Entity& dn5 = pki.Ca(Dn("CN=nameConstraints DN5 CA"), ta,
                       Extras().Permit({p1}).Exclude({"dirName:" + Dn("OU=permittedSubtree1,OU=excludedSubtree1")}));
  // Under DN1: one narrowing its subtree, one permitting only outside it.
  Entity& dn1_sub1 = pki.Ca(Dn("OU=permittedSubtree1,CN=nameConstraints DN1 subCA1"), dn1,
                            Extras().Permit({"dirName:" + Dn("OU=permittedSubtree1,OU=subtreeA")}));
  Entity& dn1_sub2 = pki.Ca(Dn("OU=permittedSubtree1,CN=nameConstraints DN1 subCA2"), dn1, Extras().Permit({p2}));
  // Under DN3: one excluding more, one permitting the excluded subtree too.
  Entity& dn3_sub1 = pki.Ca(Dn("CN=nameConstraints DN3 subCA1"), dn3, Extras().Exclude({x2}));
  Entity& dn3_sub2 = pki.Ca(Dn("CN=nameConstraints DN3 subCA2"), dn3, Extras().Permit({p1, x1}));
  // A new key of DN1 CA, certified by the old one: self-issued, its name
  // outside DN1's own subtree.
  Entity& dn1_self = pki.Ca(dn1.name, dn1);
  // rfc1 permits mailboxes on one host only, rfc2 with its leading dot only on hosts below the
  // domain, and rfc3 excludes the host; cases 21 to 26 test each side.
  Entity& rfc1 = pki.Ca(Dn("CN=nameConstraints RFC822 CA1"), ta, Extras().Permit({"email:testcertificates.test"}));
  Entity& rfc2 = pki.Ca(Dn("CN=nameConstraints RFC822 CA2"), ta, Extras().Permit({"email:.testcertificates.test"}));
  Entity& rfc3 = pki.Ca(Dn("CN=nameConstraints RFC822 CA3"), ta, Extras().Exclude({"email:testcertificates.test"}));
  // Issued under dn1, so its leaves meet DN1's directory constraint and this CA's mailbox
  // constraint together.
  Entity& dn_rfc = pki.Ca(Dn("OU=permittedSubtree1,CN=nameConstraints DN1 subCA3"), dn1,
                          Extras().Permit({p1, "email:testcertificates.test"}));
  Entity& dns1 = pki.Ca(Dn("CN=nameConstraints DNS1 CA"), ta, Extras().Permit({"DNS:testcertificates.test"}));
  Entity& dns2 = pki.Ca(Dn("CN=nameConstraints DNS2 CA"), ta, Extras().Exclude({"DNS:invalidcertificates.test"}));
  // With a leading dot, uri1 permits hosts below the domain; uri2 excludes the bare host only, so
  // a host below it passes (4.13.36).
  Entity& uri1 = pki.Ca(Dn("CN=nameConstraints URI1 CA"), ta, Extras().Permit({"URI:.testcertificates.test"}));
  Entity& uri2 = pki.Ca(Dn("CN=nameConstraints URI2 CA"), ta, Extras().Exclude({"URI:testcertificates.test"}));
  // Carries no constraint, so in the 4.16 rows only the leaf's unknown extension decides.
  Entity& good = pki.Ca(Dn("CN=Good CA"), ta);

  constexpr LibraryErrorCode kName = CERT_E_INVALID_NAME;
  // Subject prefix inside p1; each row appends its own CN.
  const std::string in1 = Dn("OU=permittedSubtree1,CN=");
  // A row with {} extras gets only the leaf's default keyUsage and no alt name, so its subject
  // alone meets the constraint.
  std::vector<Case> cases = {
      {"4.13.1 subject in the permitted subtree", in1 + "Valid DN nameConstraints EE Certificate Test1", &dn1, {}, 0},
      {"4.13.2 subject outside", Dn("OU=permittedSubtree2,CN=Invalid DN nameConstraints EE Certificate Test2"), &dn1, {}, kName},
      {"4.13.3 directory alt name outside", in1 + "Invalid DN nameConstraints EE Certificate Test3", &dn1,
       Extras().Names({"dirName:" + Dn("OU=permittedSubtree2,CN=Test3")}), kName},
      {"4.13.4 directory alt name inside", in1 + "Valid DN nameConstraints EE Certificate Test4", &dn1,
       Extras().Names({"dirName:" + Dn("OU=permittedSubtree1,CN=Test4")}), 0},
      {"4.13.5 two permitted subtrees, one name in each", in1 + "Valid DN nameConstraints EE Certificate Test5", &dn2,
       Extras().Names({"dirName:" + Dn("OU=permittedSubtree2,CN=Test5")}), 0},
      {"4.13.6 outside the excluded subtree", in1 + "Valid DN nameConstraints EE Certificate Test6", &dn3, {}, 0},
      {"4.13.7 in the excluded subtree", Dn("OU=excludedSubtree1,CN=Invalid DN nameConstraints EE Certificate Test7"), &dn3, {}, kName},
      {"4.13.8 in the first of two excluded", Dn("OU=excludedSubtree1,CN=Invalid DN nameConstraints EE Certificate Test8"), &dn4, {}, kName},
      {"4.13.9 in the second of two excluded", Dn("OU=excludedSubtree2,CN=Invalid DN nameConstraints EE Certificate Test9"), &dn4, {}, kName},
      {"4.13.10 permitted, but in the excluded part", Dn("OU=permittedSubtree1,OU=excludedSubtree1,CN=Invalid DN nameConstraints EE Certificate Test10"), &dn5, {}, kName},
      {"4.13.11 permitted, outside the excluded part", in1 + "Valid DN nameConstraints EE Certificate Test11", &dn5, {}, 0},
      {"4.13.12 inside the CA's, outside the sub-CA's", in1 + "Invalid DN nameConstraints EE Certificate Test12", &dn1_sub1, {}, kName},
      {"4.13.13 inside the sub-CA's, outside the CA's", Dn("OU=permittedSubtree2,CN=Invalid DN nameConstraints EE Certificate Test13"), &dn1_sub2, {}, kName},
      {"4.13.14 inside both", Dn("OU=permittedSubtree1,OU=subtreeA,CN=Valid DN nameConstraints EE Certificate Test14"), &dn1_sub1, {}, 0},
      {"4.13.15 excluded by the CA", Dn("OU=excludedSubtree1,CN=Invalid DN nameConstraints EE Certificate Test15"), &dn3_sub1, {}, kName},
      {"4.13.16 excluded by the sub-CA", Dn("OU=excludedSubtree2,CN=Invalid DN nameConstraints EE Certificate Test16"), &dn3_sub1, {}, kName},
      {"4.13.17 permitted by the sub-CA, excluded by the CA", Dn("OU=excludedSubtree1,CN=Invalid DN nameConstraints EE Certificate Test17"), &dn3_sub2, {}, kName},
      {"4.13.18 permitted by the sub-CA, not excluded", in1 + "Valid DN nameConstraints EE Certificate Test18", &dn3_sub2, {}, 0},
      {"4.13.19 under a self-issued CA named outside", in1 + "Valid DN nameConstraints EE Certificate Test19", &dn1_self, {}, 0},
      {"4.13.20 a self-issued end certificate named outside", dn1.name, &dn1, {}, kName},
      {"4.13.21 mailbox on the permitted host", Dn("CN=Valid RFC822 nameConstraints EE Certificate Test21"), &rfc1,
       Extras().Names({"email:Test21EE@testcertificates.test"}), 0},
      {"4.13.22 mailbox on another host", Dn("CN=Invalid RFC822 nameConstraints EE Certificate Test22"), &rfc1,
       Extras().Names({"email:Test22EE@mailserver.testcertificates.test"}), kName},
      {"4.13.23 mailbox in the permitted domain", Dn("CN=Valid RFC822 nameConstraints EE Certificate Test23"), &rfc2,
       Extras().Names({"email:Test23EE@mailserver.testcertificates.test"}), 0},
      {"4.13.24 mailbox on the domain's own host", Dn("CN=Invalid RFC822 nameConstraints EE Certificate Test24"), &rfc2,
       Extras().Names({"email:Test24EE@testcertificates.test"}), kName},
      {"4.13.25 mailbox beside the excluded host", Dn("CN=Valid RFC822 nameConstraints EE Certificate Test25"), &rfc3,
       Extras().Names({"email:Test25EE@mailserver.testcertificates.test"}), 0},
      {"4.13.26 mailbox on the excluded host", Dn("CN=Invalid RFC822 nameConstraints EE Certificate Test26"), &rfc3,
       Extras().Names({"email:Test26EE@testcertificates.test"}), kName},
      {"4.13.27 directory name and mailbox permitted", in1 + "Valid DN and RFC822 nameConstraints EE Certificate Test27", &dn_rfc,
       Extras().Names({"email:Test27EE@testcertificates.test"}), 0},
      {"4.13.28 mailbox not permitted", in1 + "Invalid DN and RFC822 nameConstraints EE Certificate Test28", &dn_rfc,
       Extras().Names({"email:Test28EE@invalidcertificates.test"}), kName},
      {"4.13.29 e-mail address in the subject not permitted",
       in1 + "Invalid DN and RFC822 nameConstraints EE Certificate Test29,emailAddress=Test29EE@invalidcertificates.test",
       &dn_rfc, {}, kName},
      {"4.13.30 DNS name in the permitted domain", Dn("CN=Valid DNS nameConstraints EE Certificate Test30"), &dns1,
       Extras().Names({"DNS:testserver.testcertificates.test"}), 0},
      {"4.13.31 DNS name outside", Dn("CN=Invalid DNS nameConstraints EE Certificate Test31"), &dns1,
       Extras().Names({"DNS:testserver.invalidcertificates.test"}), kName},
      {"4.13.32 DNS name beside the excluded domain", Dn("CN=Valid DNS nameConstraints EE Certificate Test32"), &dns2,
       Extras().Names({"DNS:testserver.testcertificates.test"}), 0},
      {"4.13.33 DNS name in the excluded domain", Dn("CN=Invalid DNS nameConstraints EE Certificate Test33"), &dns2,
       Extras().Names({"DNS:testserver.invalidcertificates.test"}), kName},
      {"4.13.34 URI host in the permitted domain", Dn("CN=Valid URI nameConstraints EE Certificate Test34"), &uri1,
       Extras().Names({"URI:http://testserver.testcertificates.test/index.html"}), 0},
      {"4.13.35 URI host outside", Dn("CN=Invalid URI nameConstraints EE Certificate Test35"), &uri1,
       Extras().Names({"URI:http://testserver.invalidcertificates.test/index.html"}), kName},
      {"4.13.36 URI host beside the excluded host", Dn("CN=Valid URI nameConstraints EE Certificate Test36"), &uri2,
       Extras().Names({"URI:http://testserver.testcertificates.test/index.html"}), 0},
      {"4.13.37 URI host the excluded host", Dn("CN=Invalid URI nameConstraints EE Certificate Test37"), &uri2,
       Extras().Names({"URI:http://testcertificates.test/index.html"}), kName},
      {"4.13.38 DNS name that only ends like the domain", Dn("CN=Invalid DNS nameConstraints EE Certificate Test38"), &dns1,
       Extras().Names({"DNS:mytestcertificates.test"}), kName},
      {"4.16.1 unknown non-critical extension", Dn("CN=Valid Unknown Not Critical Extension EE Test1"),
       &good, Extras().Unknown(false), 0},
      {"4.16.2 unknown critical extension", Dn("CN=Invalid Unknown Critical Extension EE Test2"),
       &good, Extras().Unknown(true), CERT_E_CRITICAL},
  };
  CheckCases(pki, cases);
}

// A bank sub-CA constrained by name, and CAs whose extendedKeyUsage or critical unknown extension
// limits what they vouch for, each with signers, counter-signers and authorities below.
TEST(CertPathConstraintsPeerTest, SignersAndAuthoritiesUnderRestrictedCas) {
  VEL_REQUIRE_TOOL("openssl");
  ConstrainedPki pki;
  const Entity& ta = pki.anchor();
  const std::string bank = "C=PL,O=Bank Testowy";
  // Permits the bank's directory subtree and mailboxes on bank.test; a leaf's subject, its
  // emailAddress and its alt names are all held to it.
  Entity& constrained = pki.Ca(bank + ",CN=Bank Testowy CA", ta,
                               Extras().Permit({"dirName:" + bank, "email:bank.test"}));
  // These four CAs each carry an extendedKeyUsage; a leaf is expected to be refused with
  // CERT_E_PURPOSE when its CA's list leaves out the leaf's use, except under anyExtendedKeyUsage.
  Entity& tls_only = pki.Ca("C=PL,O=Serwery Testowe,CN=Serwery Testowe TLS CA", ta, Extras().Usage("serverAuth"));
  Entity& stamps_only = pki.Ca("C=PL,O=Czas Testowy,CN=Czas Testowy CA", ta, Extras().Usage("timeStamping"));
  Entity& personal = pki.Ca("C=PL,O=Osoby Testowe,CN=Osoby Testowe CA", ta, Extras().Usage("emailProtection,clientAuth"));
  Entity& any = pki.Ca("C=PL,O=Wszystko Testowe,CN=Wszystko Testowe CA", ta, Extras().Usage("anyExtendedKeyUsage"));
  // Carries the critical unknown extension itself, so every leaf beneath it is expected to be
  // refused with CERT_E_CRITICAL.
  Entity& strange = pki.Ca("C=PL,O=Obce Testowe,CN=Obce Testowe CA", ta, Extras().Unknown(true));
  Entity& plain = pki.Ca("C=PL,O=Zwykle Testowe,CN=Zwykle Testowe CA", ta);

  // Copied into each authority row; a row that needs more builds its own with As, as the
  // unknown-extension authority does.
  const Extras tsa = As(Extras::kTsa);
  std::vector<Case> cases = {
      {"signer within the sub-CA's names", bank + ",CN=Jan Kowalski", &constrained,
       Extras().Names({"email:jan.kowalski@bank.test"}), 0},
      {"signer named outside the sub-CA's names", "C=PL,O=Inny Bank,CN=Jan Kowalski", &constrained, {}, CERT_E_INVALID_NAME},
      {"signer whose e-mail address lies outside", bank + ",CN=Jan Kowalski,emailAddress=jan@inny.test", &constrained, {},
       CERT_E_INVALID_NAME},
      {"counter-signer whose alt name lies outside", bank + ",CN=Anna Nowak", &constrained,
       Extras().Names({"email:anna.nowak@inny.test"}), CERT_E_INVALID_NAME},
      {"authority within the sub-CA's names", bank + ",CN=Bank Testowy TSA", &constrained, tsa, 0},
      {"authority named outside the sub-CA's names", "C=PL,O=Inny Czas,CN=Inny TSA", &constrained, tsa,
       CERT_E_INVALID_NAME},
      {"signer under a TLS-only CA", "C=PL,O=Serwery Testowe,CN=Jan Kowalski", &tls_only, {}, CERT_E_PURPOSE},
      {"signer with e-mail usage under a TLS-only CA", "C=PL,O=Serwery Testowe,CN=Anna Nowak", &tls_only,
       Extras().Usage("emailProtection"), CERT_E_PURPOSE},
      {"authority under a TLS-only CA", "C=PL,O=Serwery Testowe,CN=Serwery TSA", &tls_only, tsa, CERT_E_PURPOSE,
       "openssl's timestampsign purpose reads no CA's extended key usage"},
      {"signer under a time-stamping CA", "C=PL,O=Czas Testowy,CN=Jan Kowalski", &stamps_only, {}, CERT_E_PURPOSE},
      {"authority under a time-stamping CA", "C=PL,O=Czas Testowy,CN=Czas TSA", &stamps_only, tsa, 0},
      {"signer under a CA for e-mail and clients", "C=PL,O=Osoby Testowe,CN=Jan Kowalski", &personal, {}, 0},
      {"authority under a CA for e-mail and clients", "C=PL,O=Osoby Testowe,CN=Osoby TSA", &personal, tsa, CERT_E_PURPOSE,
       "openssl's timestampsign purpose reads no CA's extended key usage"},
      {"signer under a CA for any purpose", "C=PL,O=Wszystko Testowe,CN=Jan Kowalski", &any, {}, 0,
       "openssl's smimesign purpose wants emailProtection itself of every CA that names purposes"},
      {"authority under a CA for any purpose", "C=PL,O=Wszystko Testowe,CN=Wszystko TSA", &any, tsa, 0},
      {"signer with an unknown critical extension", "C=PL,O=Zwykle Testowe,CN=Jan Kowalski", &plain, Extras().Unknown(true),
       CERT_E_CRITICAL},
      {"counter-signer with an unknown critical extension", "C=PL,O=Zwykle Testowe,CN=Anna Nowak", &plain,
       Extras().Unknown(true), CERT_E_CRITICAL},
      {"authority with an unknown critical extension", "C=PL,O=Zwykle Testowe,CN=Zwykle TSA", &plain,
       As(Extras::kTsa).Unknown(true), CERT_E_CRITICAL},
      {"signer under a CA with an unknown critical extension", "C=PL,O=Obce Testowe,CN=Jan Kowalski", &strange, {},
       CERT_E_CRITICAL},
      {"authority under a CA with an unknown critical extension", "C=PL,O=Obce Testowe,CN=Obce TSA", &strange, tsa,
       CERT_E_CRITICAL},
      {"signer with an unknown non-critical extension", "C=PL,O=Zwykle Testowe,CN=Ewa Nowak", &plain, Extras().Unknown(false), 0},
  };
  CheckCases(pki, cases);
}

// Extensions OpenSSL marks invalid when it reads a certificate's extensions
// (EXFLAG_INVALID): one it decodes written twice or in a form it cannot
// decode, a value the extension forbids. A certificate with any of them is
// refused wherever it stands on a path: the signer's, a counter-signer's, a
// time-stamping authority's, their CA's, the trust anchor's own; with
// CERT_E_MALFORMED, from the stores and from a signature's lists alike.
// `openssl verify` refuses each, for the certificate it finds invalid (it
// then reports the issuer missing: it links no path through one). A
// pathLenConstraint without cA is no longer one of them in OpenSSL 3 (only
// its strict mode refuses it): accepted by both.
TEST(CertPathConstraintsPeerTest, MalformedExtensionsRefuseThePathWhereverTheyStand) {
  VEL_REQUIRE_TOOL("openssl");
  using test::path::Bytes;
  // A bad extension: its dotted id and the exact bytes RawExtension writes, non-critical and after
  // the certificate's own extensions.
  struct Defect {
    const char* what;
    std::string id;
    Bytes value;
    bool on_cas = true;  // false: an end certificate's only (a CA has basicConstraints already)
  };
  // The first row reuses an id that Issue already writes for every kind, so that extension ends up
  // twice; the others put under their id a value as each row's text describes.
  const Defect defects[] = {
      {"a keyUsage repeated", "2.5.29.15", {0x03, 0x02, 0x07, 0x80}},
      {"a subjectAltName that does not decode", "2.5.29.17", {0x30, 0x02, 0x82, 0x05}},
      {"a cRLDistributionPoints that does not decode", "2.5.29.31", {0x04, 0x00}},
      {"an extendedKeyUsage that does not decode", "2.5.29.37", {0x30, 0x02, 0x05, 0x00}},
      {"a negative pathLenConstraint", "2.5.29.19", {0x30, 0x03, 0x02, 0x01, 0xFF}, false},
  };
  // One of the three places a certificate takes on a signature's path; the kind sets its key
  // usages and its openssl purpose.
  struct Role {
    const char* what;
    Extras::Kind kind;
    std::string subject;
  };
  const Role leaves[] = {
      {"signer", Extras::kLeaf, "C=PL,O=Zwykle Testowe,CN=Jan Kowalski"},
      {"counter-signer", Extras::kLeaf, "C=PL,O=Zwykle Testowe,CN=Anna Nowak"},
      {"authority", Extras::kTsa, "C=PL,O=Zwykle Testowe,CN=Zwykle TSA"},
  };
  const auto purpose_of = [](Extras::Kind kind) { return kind == Extras::kTsa ? "timestampsign" : "smimesign"; };
  // Both library checks must equal `want`. Openssl must accept when want is 0; otherwise it must
  // refuse and name an invalid certificate, since its error number may be for a missing issuer
  // instead.
  const auto expect = [](const ConstrainedPki::Verdicts& v, LibraryErrorCode want) {
    EXPECT_EQ(v.stores, want);
    EXPECT_EQ(v.lists, want);
    if (want == 0) {
      EXPECT_EQ(v.openssl, 0) << v.openssl_output;
      return;
    }
    // Refused for the certificate, not for something else of the run.
    EXPECT_NE(v.openssl, 0) << "openssl accepts it";
    EXPECT_NE(v.openssl_output.find("invalid certificate"), std::string::npos) << v.openssl_output;
  };

  // Up to three rounds per defect: the defect on the leaf, on its CA, and on the trust anchor; the
  // last two only for defects a CA can carry.
  for (const Defect& d : defects) {
    SCOPED_TRACE(d.what);
    {
      ConstrainedPki pki;
      const Entity& ta = pki.anchor();
      Entity& plain = pki.Ca("C=PL,O=Zwykle Testowe,CN=Zwykle Testowe CA", ta);
      for (const Role& r : leaves) {
        SCOPED_TRACE(r.what);
        Entity leaf;
        leaf.name = r.subject;
        // A fresh leaf per role under a clean CA, with the defect on the leaf.
        Issue(leaf, plain, As(r.kind).Raw(d.id, d.value));
        expect(pki.Check(leaf, purpose_of(r.kind)), CERT_E_MALFORMED);
      }
      // Skips the CA and anchor rounds; leaving the block ends this PKI.
      if (!d.on_cas) continue;
      // A second CA in the same PKI carries the defect; chain.pem then holds the clean CA of the
      // first round too.
      Entity& broken = pki.Ca("C=PL,O=Obce Testowe,CN=Obce Testowe CA", ta, Extras().Raw(d.id, d.value));
      for (const Role& r : leaves) {
        SCOPED_TRACE(std::string(r.what) + " under a CA with it");
        Entity leaf;
        leaf.name = r.subject;
        // The leaf itself is clean, so the refusal can come only from its CA.
        Issue(leaf, broken, As(r.kind));
        expect(pki.Check(leaf, purpose_of(r.kind)), CERT_E_MALFORMED);
      }
    }
    if (!d.on_cas) continue;
    // Here the anchor itself carries the defect; the constructor still makes it a CA.
    ConstrainedPki pki(Extras().Raw(d.id, d.value));
    for (const Role& r : leaves) {
      SCOPED_TRACE(std::string(r.what) + " under a trust anchor with it");
      Entity leaf;
      leaf.name = r.subject;
      // Issued straight by the anchor, so cas_ is empty and openssl gets no -untrusted file.
      Issue(leaf, pki.anchor(), As(r.kind));
      expect(pki.Check(leaf, purpose_of(r.kind)), CERT_E_MALFORMED);
    }
  }

  // The one accepted case: a kLeaf gets no basicConstraints from Issue, so the raw one below is
  // its only one.
  ConstrainedPki pki;
  Entity leaf;
  leaf.name = "C=PL,O=Zwykle Testowe,CN=Ewa Nowak";
  // basicConstraints { pathLenConstraint 0 }, cA absent.
  Issue(leaf, pki.anchor(), Extras().Raw("2.5.29.19", {0x30, 0x03, 0x02, 0x01, 0x00}));
  // Must be accepted from the stores, from the lists and by openssl alike.
  expect(pki.Check(leaf, "smimesign"), 0);
}

}  // namespace
}  // namespace vel::crypto
