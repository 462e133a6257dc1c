// The signed-source and signer wrappers over XML documents signed by
// xmlsec1 and xadesjs: one signature, two parallel, a counter-signature, and
// a signature time stamp from `openssl ts -reply` behind a responder on
// 127.0.0.1 added through the wrapper. Each node's kind, check and
// certificate, the full check of each signature (with the older edition's
// CRL settings) and the tree items the signatures page shows; a changed byte
// anywhere signed, or a form claimed without its backing, is never correct;
// the content presented and saved is only what a signature covers.
#include <gtest/gtest.h>

#include <functional>

#include "app/content_opener.h"
#include "app/default_settings.h"
#include "app/prompt.h"
#include "app/message_catalog.h"
#include "app/registry_settings.h"
#include "app/signature_verifier.h"
#include "app/signed_content.h"
#include "app/signed_file.h"
#include "app/signed_source.h"
#include "app/tests/xml_documents.h"
#include "app/window_models.h"
#include "cryptolib/tests/crl_test_ca.h"
#include "cryptolib/tests/path_fixture.h"
#include "cryptolib/tests/tsa_fixture.h"
#include "cryptolib/timestamp_client.h"
#include "platform/registry.h"
#include "xades/tests/form_elements.h"
#include "xades/tests/hostile_xml.h"
#include "xades/tests/trusted_tsa.h"
#include "xades/tests/xades_peer_fixture.h"
#include "xades/verification.h"
#include "xades/xades_template.h"

namespace vel::app {
namespace {

using Bytes = std::vector<uint8_t>;
using xmltest::kContent;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

SignedSource Xml(const Bytes& b) {
  return SignedSource(b.data(), static_cast<uint32_t>(b.size()), nullptr, 0, true);
}

std::string ContentOf(const SignedSource& source, uint32_t* status) {
  uint32_t size = 0;
  *status = source.GetContent(nullptr, &size);
  if (*status != 234) return {};
  std::string out(size, '\0');
  *status = source.GetContent(reinterpret_cast<uint8_t*>(out.data()), &size);
  out.resize(*status == 0 ? size : 0);
  return out;
}

// "1" signature, "2" counter-signature, "3" time-stamp signer: the tree in
// document order, children in brackets.
std::string Shape(const SignerRef* ref) {
  std::string out;
  for (std::unique_ptr<SignerRef> next; ref != nullptr; ref = (next = ref->GetNext()).get()) {
    out += std::to_string(ref->GetNodeKind());
    const auto child = ref->GetFirstChild();
    const auto stamp = ref->GetFirstTimeStamp();
    if (child || stamp) out += "[" + Shape(child.get()) + Shape(stamp.get()) + "]";
  }
  return out;
}

// Every node's own check.
void ForEachNode(const SignerRef* ref, const std::function<void(const SignerRef&)>& f) {
  for (std::unique_ptr<SignerRef> next; ref != nullptr; ref = (next = ref->GetNext()).get()) {
    f(*ref);
    ForEachNode(ref->GetFirstChild().get(), f);
    ForEachNode(ref->GetFirstTimeStamp().get(), f);
  }
}

class XmlSignedSourcePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"xmlsec1", "openssl", "node", "python3"})
      ASSERT_TRUE(vel::test::HaveTool(tool)) << tool << ": run scripts/deps.sh";
    pki_ = std::make_unique<vel::test::TestPki>();
    setenv("VELDOC_REGISTRY_DIR", (pki_->dir.path() / "registry").c_str(), 1);
    xmltest::AddToStore("ROOT", pki_->ca.cert);
    tsa_ = std::make_unique<vel::test::TestTsa>();
    xades::test::TrustTsa(*tsa_);  // its root with a current CRL: the time stamps check fully
    responder_ = std::make_unique<vel::test::TsaResponder>(tsa_dir_.path(), *tsa_);
    const auto dir = pki_->dir.path();
    a_ = xmltest::WriteSigner(pki_->signer.x509.get(), pki_->signer.key.get(), dir, "a");
    b_ = xmltest::WriteSigner(pki_->cosigner.x509.get(), pki_->cosigner.key.get(), dir, "b");
    one_ = xmltest::OneSignature(a_, dir);
    parallel_ = xmltest::TwoParallel(a_, b_, dir);
    counter_ = xmltest::CounterSigned(a_, b_, dir);
    js_ = xmltest::XadesJsSignature(a_, dir);
    // The outside verifier agrees that the documents are good.
    for (const auto& [doc, id] : {std::pair{one_, "Sig-A"}, {parallel_, "Sig-B"}, {counter_, "Sig-CS"}}) {
      const auto r = xmltest::XmlSecVerify(doc, id, dir / "ca.pem", dir);
      EXPECT_EQ(r.exit_code, 0) << id << "\n" << r.output;
    }
  }
  static void TearDownTestSuite() {
    responder_.reset();
    tsa_.reset();
    pki_.reset();
  }

  // A token over `input` from the responder.
  static Bytes TokenFrom(const vel::test::TsaResponder& responder, const Bytes& input) {
    crypto::TspContextPtr ctx(crypto::TspContextCreate());
    EXPECT_EQ(crypto::TspBuildRequest(ctx.get(), input.data(), static_cast<uint32_t>(input.size()), nullptr, 1, 1,
                                      nullptr),
              0u);
    EXPECT_EQ(crypto::TspSendRequest(ctx.get(), responder.Url("/tsa").c_str()), 0u);
    uint32_t token_size = 0;
    EXPECT_EQ(crypto::TspGetToken(ctx.get(), nullptr, &token_size), 234u);
    Bytes token(token_size);
    EXPECT_EQ(crypto::TspGetToken(ctx.get(), token.data(), &token_size), 0u);
    token.resize(token_size);
    return token;
  }

  // The document with a signature time stamp on signature 0, through the
  // wrapper: its time-stamp input sent to the responder, the token added.
  static std::string TimeStamped(const std::string& doc) {
    const Bytes bytes = B(doc);
    SignedSource source = Xml(bytes);
    uint32_t size = 0;
    EXPECT_EQ(source.GetTimeStampInput(0, nullptr, &size), 234u);
    Bytes input(size);
    EXPECT_EQ(source.GetTimeStampInput(0, input.data(), &size), 0u);
    input.resize(size);
    const Bytes token = TokenFrom(*responder_, input);
    EXPECT_EQ(source.AddSignatureTimeStamp(0, token.data(), static_cast<uint32_t>(token.size())), 0u);
    const auto held = source.xml_bytes();
    return std::string(held.begin(), held.end());
  }

  // A signer on a path of its own (its certificate made as `signer_options`
  // say), in `dir`: its root in the user's Root
  // store and the root's current CRL in the library's CRL store, so that its
  // certificate checks fully. With the C and X-L elements of the path (prefix
  // "P:"): good ones, references naming another CRL of the root, and values
  // holding that other CRL.
  struct RealPath {
    xmltest::XmlSigner signer;
    std::filesystem::path root_pem;
    struct {
      xades::test::FormParts good, other_refs, other_values;
    } forms;
  };
  static RealPath MakeRealPath(const std::filesystem::path& dir, const char* root_name, const char* signer_name,
                               const vel::test::path::CertOptions& signer_options = vel::test::path::Leaf(9)) {
    namespace path = vel::test::path;
    std::filesystem::create_directories(dir);
    path::Party root{root_name}, signer{signer_name};
    signer.key.reset(EVP_RSA_gen(2048));
    const auto root_cert = path::Issue(root, root, path::Ca(1));
    const auto signer_cert = path::Issue(signer, root, signer_options);
    xmltest::AddToStore("ROOT", root_cert);
    const platform::CrlPtr crl = path::MakeCrl(root);
    path::CrlOptions earlier;
    earlier.this_update = -2 * path::kDay;
    const platform::CrlPtr other_crl = path::MakeCrl(root, earlier);
    std::unique_ptr<platform::CertStore> crls;
    EXPECT_EQ(platform::CertStore::Open(platform::kStoreCurrentUser, crypto::kCrlStoreName, &crls), 0u);
    if (crls) {
      EXPECT_EQ(crls->AddCrl(crl, platform::AddDisposition::kReplaceExisting), 0u);
    }
    const auto der = [](std::span<const uint8_t> d) { return Bytes(d.begin(), d.end()); };
    crypto::CertChainContext chain;
    chain.chains.emplace_back();
    chain.chains[0].elements.push_back({signer_cert, crl});
    chain.chains[0].elements.push_back({root_cert, nullptr});
    const std::vector<Bytes> certs = {der(signer_cert->der()), der(root_cert->der())};
    RealPath out;
    out.forms.good = xades::test::BuildFormParts(chain, certs, {der(crl->der())}, "", "P:");
    out.forms.other_values = out.forms.good;
    out.forms.other_values.crlValues = xades::test::CrlValueXml(der(other_crl->der()), "P:");
    crypto::CertChainContext other_chain = chain;
    other_chain.chains[0].elements[0].base_crl = other_crl;
    out.forms.other_refs = xades::test::BuildFormParts(other_chain, certs, {der(other_crl->der())}, "", "P:");
    out.signer = xmltest::WriteSigner(signer_cert->x509(), signer.key.get(), dir, "e");
    out.root_pem = dir / "root.pem";
    vel::test::WriteFileText(out.root_pem, vel::test::CertPem(root_cert->x509()));
    return out;
  }

  static inline std::unique_ptr<vel::test::TestPki> pki_;
  static inline std::unique_ptr<vel::test::TestTsa> tsa_;
  static inline vel::test::TempDir tsa_dir_;
  static inline std::unique_ptr<vel::test::TsaResponder> responder_;
  static inline xmltest::XmlSigner a_, b_;
  static inline std::string one_, parallel_, counter_, js_;
  CMessageTable catalog_{1045};
};

TEST_F(XmlSignedSourcePeer, EachFixtureReadsAndVerifiesThroughTheWrappers) {
  struct Case {
    const char* what;
    std::string xml;
    uint32_t count;
    const char* shape;
    std::vector<std::string> names;  // item texts, in tree order
  };
  const std::string stamped = TimeStamped(one_);
  ASSERT_FALSE(stamped.empty());
  const Case cases[] = {
      {"one signature", one_, 1, "1", {"Jan Kowalski (XAdES)"}},
      {"xadesjs", js_, 1, "1", {"Jan Kowalski (XAdES)"}},
      {"two parallel", parallel_, 2, "11", {"Jan Kowalski (XAdES)", "Piotr Wisniewski (XAdES)"}},
      {"counter-signature", counter_, 1, "1[2]", {"Jan Kowalski (XAdES)", "Piotr Wisniewski (XAdES)"}},
      {"signature time stamp", stamped, 1, "1[3]", {"Jan Kowalski (XAdES)", "Test TSA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = B(c.xml);
    SignedSource source = Xml(bytes);
    ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
    EXPECT_EQ(source.GetLastResult(), 0u);
    uint32_t count = 0;
    EXPECT_EQ(source.GetSignerCount(&count), 0u);
    EXPECT_EQ(count, c.count);
    uint32_t status = 0;
    EXPECT_EQ(ContentOf(source, &status), kContent);
    EXPECT_EQ(source.GetSignatureForms(0), 0);

    std::unique_ptr<SignerRef> root = source.CreateSignerRef();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->kind(), SignerRef::kXades);
    EXPECT_EQ(Shape(root.get()), c.shape);
    ForEachNode(root.get(), [](const SignerRef& ref) {
      EXPECT_EQ(ref.Verify(), 0u) << "node kind " << ref.GetNodeKind();
      // The node keeps its certificate; each call hands out a new object over it.
      auto first = ref.GetCertificate(), second = ref.GetCertificate();
      ASSERT_TRUE(first && second);
      EXPECT_NE(first.get(), second.get());
      EXPECT_EQ(first->IsSame(*second), 1);
    });
    auto certificate = source.GetSignerCertificate(0);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(source.FindSignerIndex(*certificate), 0);
    // No CRL can be had for the test PKI: the full check stops at the
    // certificate, incomplete, for every signature.
    for (uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(source.VerifySigner(i), 1u) << i;

    CSignatureVerifier verifier(catalog_, false, {});
    const SourceVerdict verdict = VerifySource(verifier, source);
    std::vector<std::string> names;
    std::function<void(const std::vector<SignatureTreeItem>&)> walk = [&](const auto& items) {
      for (const SignatureTreeItem& item : items) {
        names.push_back(item.text);
        walk(item.children);
      }
    };
    walk(verdict.items);
    EXPECT_EQ(names, c.names);
    ASSERT_FALSE(verdict.items.empty());
    EXPECT_TRUE(verdict.items[0].detail.starts_with("Podpis dokumentu - XAdES\r\n")) << verdict.items[0].detail;
    EXPECT_EQ(verdict.worst, kClassIncomplete);
  }
}

// Documents written in 8-bit encodings (the code pages Polish documents
// come in, KOI8-R, libxml2's own name "latin1"), with letters of their
// languages in the signed content, signed by xmlsec1 as they stand: they
// verify, and the content presented is those letters. A name no converter
// knows is refused, with its reason.
TEST_F(XmlSignedSourcePeer, CodePageDocumentsVerify) {
  const std::string polish = "Umowa dostawy: \xC5\xBC\xC3\xB3\xC5\x82w, g\xC4\x99\xC5\x9Bl, ja\xC5\xBA\xC5\x84.";
  const std::string russian = "Договор поставки: ёлка, щука, объём.";
  const std::string german = "Liefervertrag: Größe, Übergabe, Maß.";
  const auto dir = pki_->dir.path();
  const std::pair<const char*, const std::string&> documents[] = {
      {"windows-1250", polish}, {"ISO-8859-2", polish}, {"KOI8-R", russian}, {"latin1", german}};
  for (const auto& [encoding, content] : documents) {
    SCOPED_TRACE(encoding);
    const std::string id = std::string("Sig-") + encoding;
    const std::string doc = xmltest::XmlSecSign(
        a_,
        xades::hostile::InEncoding("<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?>\n" +
                                       xmltest::XadesTemplate(a_, id, {"#Object-" + id},
                                                              "<ds:Object Id=\"Object-" + id + "\">" + content +
                                                                  "</ds:Object>"),
                                   encoding),
        id, dir);
    ASSERT_NE(doc.find(xades::hostile::InEncoding(content, encoding)), std::string::npos)
        << "not written in " << encoding;
    const auto peer = xmltest::XmlSecVerify(doc, id, dir / "ca.pem", dir);
    EXPECT_EQ(peer.exit_code, 0) << peer.output;

    const Bytes bytes = B(doc);
    SignedSource source = Xml(bytes);
    ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
    std::unique_ptr<SignerRef> root = source.CreateSignerRef();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Verify(), 0u);
    uint32_t status = 0;
    EXPECT_EQ(ContentOf(source, &status), content);
    CSignatureVerifier verifier(catalog_, false, {});
    EXPECT_EQ(VerifySource(verifier, source).worst, kClassIncomplete);  // no CRL for the test PKI
  }
  // The signed windows-1250 document declared in a code page that does not exist.
  const std::string signed_1250 = xmltest::XmlSecSign(
      a_,
      xades::hostile::InEncoding("<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n" +
                                     xmltest::XadesTemplate(a_, "Sig-12", {"#Object-Sig-12"},
                                                            "<ds:Object Id=\"Object-Sig-12\">" + polish + "</ds:Object>"),
                                 "windows-1250"),
      "Sig-12", dir);
  const Bytes bytes = B(xmltest::Replaced(signed_1250, "windows-1250", "ISO-8859-12"));
  SignedSource source = Xml(bytes);
  EXPECT_EQ(source.kind(), SignedSource::kNone);
  EXPECT_EQ(source.refusal(), xades::XmlRefusal::kEncoding);
  CSignatureVerifier verifier(catalog_, false, {});
  const SourceVerdict verdict = VerifySource(verifier, source);
  EXPECT_EQ(verdict.worst, kClassInvalid);
  std::string reason;
  EXPECT_EQ(verdict.message, catalog_.StatusText(13) + " " + catalog_.Get(reason, 560, ""));
}

TEST_F(XmlSignedSourcePeer, ChangedBytesAreNeverCorrect) {
  const std::string stamped = TimeStamped(one_);
  struct Case {
    const char* what;
    std::string xml;
  };
  const Case cases[] = {
      {"content", xmltest::Replaced(one_, "1200.00", "9200.00")},
      {"the second parallel signature's signing time",
       [&] {
         std::string t = parallel_;
         t.replace(t.find("2026-12-01T10", t.find("Id=\"Sig-B\"")), 13, "2026-12-02T10");
         return t;
       }()},
      {"signing time", xmltest::Replaced(one_, "2026-12-01T10", "2026-12-02T10")},
      {"counter-signature's signing time",
       [&] {
         std::string t = counter_;
         t.replace(t.find("2026-12-01T10", t.find("Id=\"Sig-CS\"")), 13, "2026-12-02T10");
         return t;
       }()},
      {"time-stamp token", [&] {
         std::string t = stamped;
         const size_t at = t.find("EncapsulatedTimeStamp");
         const size_t end = t.find('<', t.find('>', at));
         char& c = t[end - 8];
         c = c == 'A' ? 'B' : 'A';
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = B(c.xml);
    SignedSource source = Xml(bytes);
    ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
    uint32_t count = 0;
    ASSERT_EQ(source.GetSignerCount(&count), 0u);
    std::unique_ptr<SignerRef> root = source.CreateSignerRef();
    bool any_failed = root == nullptr;
    ForEachNode(root.get(), [&](const SignerRef& ref) { any_failed |= ref.Verify() != 0; });
    EXPECT_TRUE(any_failed);
    bool any_signature_failed = false;
    for (uint32_t i = 0; i < count; ++i) any_signature_failed |= source.VerifySigner(i) != 0;
    EXPECT_TRUE(any_signature_failed);
    CSignatureVerifier verifier(catalog_, false, {});
    EXPECT_EQ(VerifySource(verifier, source).worst, kClassInvalid);
  }
  // The changed content itself is never handed out.
  const Bytes changed = B(xmltest::Replaced(one_, "1200.00", "9200.00"));
  uint32_t status = 0;
  EXPECT_EQ(ContentOf(Xml(changed), &status), "");
  EXPECT_NE(status, 0u);
}

// Unsigned properties that claim a form above BES without backing it: the
// form is named in the tree, and the signature is never correct.
TEST_F(XmlSignedSourcePeer, ClaimedFormsAreNamedAndChecked) {
  const std::string refs =
      "<xades:CompleteCertificateRefs><xades:CertRefs/></xades:CompleteCertificateRefs>"
      "<xades:CompleteRevocationRefs/>";
  const std::string token = "<xades:EncapsulatedTimeStamp>MIIBAAAA</xades:EncapsulatedTimeStamp>";
  struct Case {
    const char* what;
    std::string properties;
    int form_bit;
  };
  const Case cases[] = {
      {"C", refs, 1},
      {"X", refs + "<xades:SigAndRefsTimeStamp>" + token + "</xades:SigAndRefsTimeStamp>", 2},
      {"X-L", refs + "<xades:CertificateValues/><xades:RevocationValues/>", 4},
      {"A", "<xades:ArchiveTimeStamp>" + token + "</xades:ArchiveTimeStamp>", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = B(xmltest::Replaced(
        one_, "</xades:QualifyingProperties>",
        "<xades:UnsignedProperties><xades:UnsignedSignatureProperties>" + c.properties +
            "</xades:UnsignedSignatureProperties></xades:UnsignedProperties></xades:QualifyingProperties>"));
    SignedSource source = Xml(bytes);
    ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
    const int forms = source.GetSignatureForms(0);
    EXPECT_NE(forms & c.form_bit, 0) << forms;
    std::unique_ptr<SignerRef> root = source.CreateSignerRef();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetForms(), forms);
    EXPECT_NE(root->Verify(), 0u);
    EXPECT_NE(source.VerifySigner(0), 0u);
    CSignatureVerifier verifier(catalog_, false, {});
    const SourceVerdict verdict = VerifySource(verifier, source);
    EXPECT_EQ(verdict.worst, kClassInvalid);
    ASSERT_EQ(verdict.items.size(), 1u);
    EXPECT_EQ(verdict.items[0].text, "Jan Kowalski" + XadesFormSuffix(catalog_, forms, "").text);
  }
}

// XAdES-C and X-L built for real: references and values for a path whose
// root's CRL is in the library's CRL store, on a signature that also holds a
// time stamp from the responder. The wrappers and the tree read each form as
// correct and name it; a reference or value that is not the path's never is.
TEST_F(XmlSignedSourcePeer, CompleteFormsOverARealPath) {
  const auto dir = pki_->dir.path() / "forms";
  const RealPath path = MakeRealPath(dir, "Korzen Form", "Ewa Nowak");
  const auto& [good, other_refs, other_values] = path.forms;
  const std::string stamped = TimeStamped(xmltest::OneSignature(path.signer, dir));
  ASSERT_FALSE(stamped.empty());
  // The X form: the C form with a SigAndRefs time stamp from the responder.
  vel::test::TestTsa outsider;
  vel::test::TempDir outsider_dir;
  const vel::test::TsaResponder outsider_responder(outsider_dir.path(), outsider);
  const auto x_form = [&](const vel::test::TsaResponder& responder) {
    const std::string refs = xades::test::CompleteRefsXml(good);
    const xades::XmlDocPtr doc = xades::xadesParseMemory(xades::test::InsertUnsignedProperty(stamped, refs));
    const auto input = xades::refsTimeStampInput(xmlDocGetRootElement(doc.get()), xades::kSigAndRefsTimeStamp);
    EXPECT_TRUE(input);
    return refs + "<P:SigAndRefsTimeStamp><P:EncapsulatedTimeStamp>" +
           xades::base64Encode(TokenFrom(responder, B(input.value_or("")))) +
           "</P:EncapsulatedTimeStamp></P:SigAndRefsTimeStamp>";
  };

  // The X-L form (the X form by the trusted authority and the path's values)
  // with an archive time stamp over it.
  const auto a_form = [&](const vel::test::TsaResponder& responder) {
    const std::string x = x_form(*responder_) + xades::test::ValuesXml(good);
    const xades::XmlDocPtr doc = xades::xadesParseMemory(xades::test::InsertUnsignedProperty(stamped, x));
    size_t length = 0;
    auto input = xades::archiveTimeStampInput(xmlDocGetRootElement(doc.get()), 0, &length);
    EXPECT_TRUE(input);
    if (input && length != 0) input->resize(length);
    return x + "<P:ArchiveTimeStamp><P:EncapsulatedTimeStamp>" +
           xades::base64Encode(TokenFrom(responder, B(input.value_or("")))) +
           "</P:EncapsulatedTimeStamp></P:ArchiveTimeStamp>";
  };
  constexpr char kNoChain[] = "Nie można zweryfikować ścieżki certyfikacji.";

  struct Case {
    const char* what;
    std::string properties;
    int forms;
    const char* suffix;  // of the item's text
    int worst;
    const char* status_text = nullptr;  // of the item's detail, when not correct
  };
  const Case cases[] = {
      {"C", xades::test::CompleteRefsXml(good), 1, "-C", kClassCorrect},
      {"X-L", xades::test::CompleteRefsXml(good) + xades::test::ValuesXml(good), 5, "-X-L", kClassCorrect},
      {"C naming a CRL that is not the path's", xades::test::CompleteRefsXml(other_refs), 1, "-C", kClassInvalid},
      {"X-L with a CRL value its reference does not name",
       xades::test::CompleteRefsXml(good) + xades::test::ValuesXml(other_values), 5, "-X-L", kClassInvalid},
      {"X stamped by the trusted authority", x_form(*responder_), 3, "-X", kClassCorrect},
      // Whatever its own signature, a token of an authority outside the
      // user's stores vouches for nothing, and the detail says so.
      {"X stamped by an authority outside the stores", x_form(outsider_responder), 3, "-X", kClassInvalid, kNoChain},
      {"A stamped by the trusted authority", a_form(*responder_), 15, "-A", kClassCorrect},
      {"A stamped by an authority outside the stores", a_form(outsider_responder), 15, "-A", kClassInvalid,
       kNoChain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = B(xades::test::InsertUnsignedProperty(stamped, c.properties));
    SignedSource source = Xml(bytes);
    ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
    EXPECT_EQ(source.GetSignatureForms(0), c.forms);
    std::unique_ptr<SignerRef> root_ref = source.CreateSignerRef();
    ASSERT_TRUE(root_ref);
    EXPECT_EQ(Shape(root_ref.get()), "1[3]");
    EXPECT_EQ(root_ref->GetNodeKind(), 1);
    EXPECT_EQ(root_ref->GetForms(), c.forms);
    EXPECT_EQ(root_ref->GetFirstTimeStamp()->GetNodeKind(), 3);
    const bool correct = c.worst == kClassCorrect;
    EXPECT_EQ(root_ref->Verify() == 0, correct);
    EXPECT_EQ(source.VerifySigner(0) == 0, correct);

    CSignatureVerifier verifier(catalog_, false, {});
    const SourceVerdict verdict = VerifySource(verifier, source);
    EXPECT_EQ(verdict.worst, c.worst);
    ASSERT_EQ(verdict.items.size(), 1u);
    const SignatureTreeItem& item = verdict.items[0];
    // The archive form also names when its authority's certificate ends.
    EXPECT_TRUE(item.text.starts_with(std::string("Ewa Nowak (XAdES") + c.suffix + ")")) << item.text;
    EXPECT_EQ(item.text.find("Ważny do") != std::string::npos, c.forms >= 8) << item.text;
    EXPECT_TRUE(item.detail.starts_with(std::string("Podpis dokumentu - XAdES") + c.suffix +
                                        (c.forms >= 8 ? "\t" : "\r\n")))
        << item.detail;
    if (c.status_text != nullptr) {
      EXPECT_NE(item.detail.find(std::string("\r\n") + c.status_text + "\r\n"), std::string::npos) << item.detail;
    }
    EXPECT_EQ(item.image, c.worst);
    ASSERT_EQ(item.children.size(), 1u);
    EXPECT_EQ(item.children[0].text, "Test TSA");
    EXPECT_EQ(item.children[0].image, 3 + kClassCorrect);
  }
}

// A XAdES-X-L document as an independent producer makes it, with the
// signer's real path: the signature inside a root that declares namespaces
// of its own, xmlsec1's signature, a signature time stamp and a
// SigAndRefsTimeStamp from `openssl ts -reply` (DER tokens) over parts that
// xmllint canonicalises where they stand, joined in the order XAdES 1.3.2
// lists them (the SignatureValue, the signature time stamps, then the
// complete references) whatever their order among the unsigned properties,
// and the references and values of the path. It verifies on every path and
// is named X-L; a reference changed after stamping makes it invalid.
TEST_F(XmlSignedSourcePeer, IndependentXLDocumentVerifies) {
  const auto dir = pki_->dir.path() / "independent";
  const RealPath path = MakeRealPath(dir, "Korzen Niezalezny", "Ola Nowak");
  const std::string id = "Sig-N";
  const std::string root = "<Dokumenty xmlns=\"urn:example:dokumenty\" xmlns:obcy=\"urn:example:obcy\">";
  std::string signed_doc =
      xmltest::XmlSecSign(path.signer,
                          xmltest::kDeclaration + root +
                              xmltest::XadesTemplate(path.signer, id, {"#Object-" + id}, xmltest::ContentObject(id)) +
                              "</Dokumenty>",
                          id, dir);
  signed_doc = xmltest::Replaced(signed_doc, "</xades:SignedProperties>",
                                 "</xades:SignedProperties><xades:UnsignedProperties><xades:UnsignedSignatureProperties>"
                                 "</xades:UnsignedSignatureProperties></xades:UnsignedProperties>");
  const auto config = tsa_->WriteFiles(dir);
  // `openssl ts` over the data: the DER token.
  const auto token = [&](const std::string& data) {
    vel::test::WriteFileText(dir / "data.bin", data);
    for (const std::string& command :
         {"openssl ts -query -data " + xmltest::Q(dir / "data.bin") + " -sha256 -cert -out " + xmltest::Q(dir / "q.tsq"),
          "openssl ts -reply -config " + xmltest::Q(config) + " -queryfile " + xmltest::Q(dir / "q.tsq") +
              " -token_out -out " + xmltest::Q(dir / "t.der")}) {
      const auto r = vel::test::RunCommand(command + " 2>&1");
      EXPECT_EQ(r.exit_code, 0) << r.output;
    }
    const Bytes der = vel::test::ReadFileBytes(dir / "t.der");
    return xades::base64Encode(der);
  };
  // xmllint's canonical form of the element where it stands: cut out with
  // the declarations in scope there written on it.
  const std::string ds = std::string(" xmlns:ds=\"") + xmltest::kDsNs + "\"";
  const std::string xades_ns = std::string(" xmlns:xades=\"") + xmltest::kXadesNs + "\"";
  const std::string in_scope = " xmlns=\"urn:example:dokumenty\" xmlns:obcy=\"urn:example:obcy\"" + ds;
  const auto c14n = [&](const std::string& doc, const std::string& element, const std::string& marker) {
    std::string text = xades::test::ElementText(doc, element, marker);
    EXPECT_FALSE(text.empty()) << marker;
    text.insert(1 + element.size(), in_scope + (element.starts_with("xades:") ? xades_ns : ""));
    vel::test::WriteFileText(dir / "part.xml", text);
    const auto r = vel::test::RunCommand("xmllint --c14n " + xmltest::Q(dir / "part.xml"));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  };
  const std::string value = c14n(signed_doc, "ds:SignatureValue", "Id=\"SignatureValue-" + id + "\"");
  const std::string t = "<P:SignatureTimeStamp><P:EncapsulatedTimeStamp>" + token(value) +
                        "</P:EncapsulatedTimeStamp></P:SignatureTimeStamp>";
  const std::string refs = xades::test::CompleteRefsXml(path.forms.good);
  const struct {
    const char* what;
    std::string before;  // the unsigned properties before the SigAndRefsTimeStamp
    std::string method;  // its CanonicalizationMethod ("" none: inclusive)
  } producers[] = {
      {"no method named, the usual order", t + refs, ""},
      {"inclusive named, the references before the signature time stamp", refs + t,
       "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"},
  };
  for (const auto& producer : producers) {
    SCOPED_TRACE(producer.what);
    const std::string with_refs = xades::test::InsertUnsignedProperty(signed_doc, producer.before);
    const std::string stamped = c14n(with_refs, "ds:SignatureValue", "Id=\"SignatureValue-" + id + "\"") +
                                c14n(with_refs, "xades:SignatureTimeStamp", "<xades:SignatureTimeStamp>") +
                                c14n(with_refs, "xades:CompleteCertificateRefs", "<xades:CompleteCertificateRefs>") +
                                c14n(with_refs, "xades:CompleteRevocationRefs", "<xades:CompleteRevocationRefs>");
    const std::string document = xades::test::InsertUnsignedProperty(
        with_refs, "<P:SigAndRefsTimeStamp>" +
                       (producer.method.empty() ? "" : "<ds:CanonicalizationMethod Algorithm=\"" + producer.method + "\"/>") +
                       "<P:EncapsulatedTimeStamp>" + token(stamped) + "</P:EncapsulatedTimeStamp></P:SigAndRefsTimeStamp>" +
                       xades::test::ValuesXml(path.forms.good));
    const auto xmlsec = xmltest::XmlSecVerify(document, id, path.root_pem, dir);
    EXPECT_EQ(xmlsec.exit_code, 0) << xmlsec.output;
    // A reference the SigAndRefsTimeStamp covers, changed after stamping.
    const std::string digest = "<ds:DigestValue>";
    const size_t at = document.find(digest, document.find("<xades:CompleteCertificateRefs>")) + digest.size();
    std::string changed = document;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    for (const auto& [xml, correct] : {std::pair{document, true}, {changed, false}}) {
      const Bytes bytes = B(xml);
      SignedSource source = Xml(bytes);
      ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
      EXPECT_EQ(source.GetSignatureForms(0), 7);
      std::unique_ptr<SignerRef> root_ref = source.CreateSignerRef();
      ASSERT_TRUE(root_ref);
      EXPECT_EQ(root_ref->Verify() == 0, correct);
      EXPECT_EQ(source.VerifySigner(0) == 0, correct);
      xades::XmlSignedDocument held(bytes.data(), static_cast<uint32_t>(bytes.size()));
      EXPECT_EQ(held.VerifyRefsTimeStamp(0), correct ? 0u : xades::kVerifyFailed);
      CSignatureVerifier verifier(catalog_, false, {});
      const SourceVerdict verdict = VerifySource(verifier, source);
      EXPECT_EQ(verdict.worst, correct ? kClassCorrect : kClassInvalid);
      ASSERT_EQ(verdict.items.size(), 1u);
      EXPECT_TRUE(verdict.items[0].text.starts_with("Ola Nowak (XAdES-X-L)")) << verdict.items[0].text;
    }
  }
}

// The signer's key must be certified for signing documents, on the XAdES
// road as on the CMS one: a signature by a key for encipherment only or for
// TLS servers only is invalid with the wrong-usage text (on the signatures
// page and in the full check alike), one by a qualified-style key
// (nonRepudiation only, no extended usage) or a personal one
// (digitalSignature, emailProtection) correct. xmlsec1 verifies every
// signature; `openssl verify -purpose smimesign` agrees on each certificate.
TEST_F(XmlSignedSourcePeer, TheSignersKeyMustBeCertifiedForSigning) {
  namespace path = vel::test::path;
  int n = 0;
  for (const path::SignerUsage& c : path::SignerUsages()) {
    SCOPED_TRACE(c.what);
    const int want = c.for_signing ? kClassCorrect : kClassInvalid;
    const auto dir = pki_->dir.path() / ("usage" + std::to_string(++n));
    path::CertOptions o = path::Leaf(9);
    o.leaf_key_usage = c.key_usage;
    o.extra = c.extra;
    const std::string root_name = "Korzen Uzycia " + std::to_string(n);
    const RealPath real = MakeRealPath(dir, root_name.c_str(), "Anna Nowak", o);
    const std::string doc = xmltest::OneSignature(real.signer, dir);
    const auto xmlsec = xmltest::XmlSecVerify(doc, "Sig-A", real.root_pem, dir);
    EXPECT_EQ(xmlsec.exit_code, 0) << xmlsec.output;
    const auto purpose = vel::test::RunCommand("openssl verify -purpose smimesign -CAfile " +
                                               vel::test::ShellQuote(real.root_pem.string()) + " " +
                                               vel::test::ShellQuote(real.signer.cert_pem.string()));
    EXPECT_EQ(purpose.exit_code == 0, want == kClassCorrect) << purpose.output;
    const Bytes bytes = B(doc);
    SignedSource source = Xml(bytes);
    ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
    std::unique_ptr<SignerRef> root_ref = source.CreateSignerRef();
    ASSERT_TRUE(root_ref);
    EXPECT_EQ(root_ref->Verify(), 0u) << "the signature itself holds";
    EXPECT_EQ(source.VerifySigner(0), static_cast<uint32_t>(want));

    CSignatureVerifier verifier(catalog_, false, {});
    const SourceVerdict verdict = VerifySource(verifier, source);
    EXPECT_EQ(verdict.worst, want);
    ASSERT_EQ(verdict.items.size(), 1u);
    EXPECT_EQ(verdict.items[0].image, want);
    const bool wrong_usage = verdict.items[0].detail.find(
                                 "Próba użycia certyfikatu niezgodnie z zadanym przeznaczeniem.") != std::string::npos;
    EXPECT_EQ(wrong_usage, want == kClassInvalid) << verdict.items[0].detail;
  }
}

// A signature whose method or transform the engine does not follow, made by
// xmlsec1 on a path that checks fully, with C and X-L forms whose checks
// fail (as those of another program may): the full check, each node's check
// and the engine's verification all call it unsupported, none invalid.
TEST_F(XmlSignedSourcePeer, UnsupportedMethodsAreUnsupportedWhateverTheForms) {
  const auto dir = pki_->dir.path() / "unsupported";
  const RealPath path = MakeRealPath(dir, "Korzen Obcy", "Olga Obca");
  const auto& [good, other_refs, other_values] = path.forms;
  const std::string id = "Sig-A";
  const std::string tmpl = xmltest::kDeclaration +
                           xmltest::XadesTemplate(path.signer, id, {"#Object-" + id}, xmltest::ContentObject(id));
  const std::string transform = xmltest::Replaced(
      tmpl, "<ds:Reference URI=\"#Object-" + id + "\">",
      "<ds:Reference URI=\"#Object-" + id + "\"><ds:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments\"/></ds:Transforms>");
  const std::string method =
      xmltest::Replaced(tmpl, std::string(xmltest::kDsNs) + "rsa-sha1", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha224");
  for (const auto& [what, document] : {std::pair{"reference transform", transform}, {"signature method", method}}) {
    SCOPED_TRACE(what);
    const std::string signed_doc = xmltest::XmlSecSign(path.signer, document, id, dir);
    // xmlsec1 follows it (the path itself is checked by the program).
    vel::test::WriteFileText(dir / "peer.xml", signed_doc);
    const auto peer = vel::test::RunCommand("xmlsec1 --verify --insecure" + xmltest::IdAttributes() + " --node-id " +
                                            id + " " + xmltest::Q(dir / "peer.xml") + " 2>&1");
    EXPECT_EQ(peer.exit_code, 0) << peer.output;
    const std::string with_unsigned = xmltest::Replaced(
        signed_doc, "</xades:QualifyingProperties>",
        "<xades:UnsignedProperties><xades:UnsignedSignatureProperties></xades:UnsignedSignatureProperties>"
        "</xades:UnsignedProperties></xades:QualifyingProperties>");
    for (const std::string& properties :
         {xades::test::CompleteRefsXml(other_refs), xades::test::CompleteRefsXml(good) + xades::test::ValuesXml(other_values)}) {
      const Bytes bytes = B(xades::test::InsertUnsignedProperty(with_unsigned, properties));
      SignedSource source = Xml(bytes);
      ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
      std::unique_ptr<SignerRef> root = source.CreateSignerRef();
      ASSERT_TRUE(root);
      EXPECT_EQ(root->xades_node()->Verify(), xades::kVerifyUnsupportedAlgorithm);
      EXPECT_EQ(root->xades_node()->VerifyEx(true), xades::kVerifyUnsupportedAlgorithm);
      EXPECT_EQ(root->Verify(), xades::kVerifyUnsupportedAlgorithm);
      EXPECT_EQ(source.VerifySigner(0), xades::kVerifyUnsupportedAlgorithm);
      // The whole document as the engine verifies it.
      const xades::XmlDocPtr doc = xades::xadesParseMemory(std::string(bytes.begin(), bytes.end()));
      const std::unique_ptr<xades::XadesVerifyContext, decltype(&xades::xadesVerifyContextFree)> context(
          xades::xadesVerifyContextLoadSchema(nullptr), &xades::xadesVerifyContextFree);
      EXPECT_EQ(xades::xadesVerifyDocument(context.get(), doc.get(), nullptr), xades::kVerifyUnsupportedAlgorithm);
    }
  }
}

// The signatures page on XAdES verdicts of outside producers (xmlsec1), on a
// path that checks fully: a counter-signature of a counter-signature is a
// node of its own, correct until it is changed; a sound signature over
// content that is not shown is red, with a text that says so, while the
// shown one stays correct; a signature with SigningCertificateV2 is red with
// a text naming the newer form.
TEST_F(XmlSignedSourcePeer, SignaturesPageNamesEachXadesVerdict) {
  const auto dir = pki_->dir.path() / "verdicts";
  const RealPath path = MakeRealPath(dir, "Korzen Werdyktow", "Anna Werdykt");
  const xmltest::XmlSigner& s = path.signer;
  std::string nested = xmltest::CounterSigned(s, s, dir);
  const size_t inner = nested.find("</xades:QualifyingProperties>");  // Sig-CS's, the first closed
  ASSERT_NE(inner, std::string::npos);
  nested.insert(inner, "<xades:UnsignedProperties><xades:UnsignedSignatureProperties><xades:CounterSignature>" +
                           xmltest::XadesTemplate(s, "Sig-CS2", {"#SignatureValue-Sig-CS"}, "") +
                           "</xades:CounterSignature></xades:UnsignedSignatureProperties></xades:UnsignedProperties>");
  nested = xmltest::XmlSecSign(s, nested, "Sig-CS2", dir);
  std::string changed = nested;
  const size_t value = changed.find("Id=\"SignatureValue-Sig-CS2\">") + 36;
  changed[value] = changed[value] == 'A' ? 'B' : 'A';

  std::string two = std::string(xmltest::kDeclaration) + "<Podpisy>" +
                    xmltest::XadesTemplate(s, "Sig-A", {"#Object-Sig-A"}, xmltest::ContentObject("Sig-A")) +
                    xmltest::XadesTemplate(s, "Sig-B", {"#Object-Sig-B"},
                                           "<ds:Object Id=\"Object-Sig-B\">Inna umowa, kwota 9.00 PLN.</ds:Object>") +
                    "</Podpisy>";
  two = xmltest::XmlSecSign(s, xmltest::XmlSecSign(s, two, "Sig-A", dir), "Sig-B", dir);

  std::string v2 = xmltest::kDeclaration + xmltest::XadesTemplate(s, "Sig-A", {"#Object-Sig-A"}, xmltest::ContentObject("Sig-A"));
  v2 = xmltest::Replaced(xmltest::Replaced(v2, "<xades:SigningCertificate>", "<xades:SigningCertificateV2>"),
                         "</xades:SigningCertificate>", "</xades:SigningCertificateV2>");
  v2.erase(v2.find("<xades:IssuerSerial>"),
           v2.find("</xades:IssuerSerial>") + 21 - v2.find("<xades:IssuerSerial>"));
  v2 = xmltest::XmlSecSign(s, v2, "Sig-A", dir);

  const struct {
    const char* what;
    std::string xml;
    const char* shape;
    std::vector<int> images;  // in tree order
    const char* red_text;     // in the detail of each red item
    bool content;
  } cases[] = {
      {"nested counter-signature", nested, "1[2[2]]", {0, 0, 0}, "", true},
      {"nested counter-signature, inner value changed", changed, "1[2[2]]", {0, 0, 2}, "Niepoprawny podpis.", true},
      {"a second signature over other content", two, "11", {0, 2},
       "Podpis nie obejmuje wyświetlanej treści dokumentu.", true},
      {"SigningCertificateV2", v2, "1", {2}, "nowszej wersji (EN 319 132, v1.4.1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* id : {"Sig-A", "Sig-CS", "Sig-CS2", "Sig-B"}) {
      if (c.xml.find(std::string("Id=\"") + id + "\"") == std::string::npos) continue;
      const bool changed_one = c.images.back() == 2 && std::string(id) == "Sig-CS2";
      // xmlsec1 checks the signature (the path is the program's to check).
      vel::test::WriteFileText(dir / "peer.xml", c.xml);
      const auto peer = vel::test::RunCommand("xmlsec1 --verify --insecure" + xmltest::IdAttributes() +
                                              " --node-id " + id + " " + xmltest::Q(dir / "peer.xml") + " 2>&1");
      EXPECT_EQ(peer.exit_code == 0, !changed_one) << id << "\n" << peer.output;
    }
    const Bytes bytes = B(c.xml);
    SignedSource source = Xml(bytes);
    ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
    std::unique_ptr<SignerRef> root = source.CreateSignerRef();
    ASSERT_TRUE(root);
    EXPECT_EQ(Shape(root.get()), c.shape);
    uint32_t status = 0;
    EXPECT_EQ(ContentOf(source, &status) == kContent, c.content) << status;

    CSignatureVerifier verifier(catalog_, false, {});
    const SourceVerdict verdict = VerifySource(verifier, source);
    std::vector<int> images;
    std::function<void(const std::vector<SignatureTreeItem>&)> walk = [&](const auto& items) {
      for (const SignatureTreeItem& item : items) {
        images.push_back(item.image);
        if (item.image == kClassInvalid) {
          EXPECT_NE(item.detail.find(c.red_text), std::string::npos) << item.detail;
        }
        walk(item.children);
      }
    };
    walk(verdict.items);
    EXPECT_EQ(images, c.images);
  }
}

TEST_F(XmlSignedSourcePeer, WhatIsNoSignedDocumentHasNoKind) {
  for (const std::string& text : {std::string("not xml at all"), std::string("<a><b></a>"), std::string()}) {
    SCOPED_TRACE(text);
    const Bytes bytes = B(text);
    SignedSource source = Xml(bytes);
    EXPECT_EQ(source.kind(), SignedSource::kNone);
    uint32_t count = 7;
    EXPECT_EQ(source.GetSignerCount(&count), static_cast<uint32_t>(-1));
    EXPECT_EQ(source.CreateSignerRef(), nullptr);
    EXPECT_EQ(source.GetSignatureForms(0), -1);
    EXPECT_EQ(source.VerifySigner(0), static_cast<uint32_t>(-1));
  }
  // Well-formed XML without a signature: readable, nothing to show or hand out.
  const Bytes plain = B("<?xml version=\"1.0\"?><umowa>tekst</umowa>");
  SignedSource source = Xml(plain);
  ASSERT_EQ(source.kind(), SignedSource::kXmlDocument);
  uint32_t count = 7;
  EXPECT_EQ(source.GetSignerCount(&count), 0u);
  EXPECT_EQ(count, 0u);
  uint32_t status = 0;
  EXPECT_EQ(ContentOf(source, &status), "");
  EXPECT_NE(status, 0u);
}

// The full check of an XML signature takes its CRL addresses from the older
// edition's CRL key (the user's when its default value is "1", else the
// machine's), never from the current settings.
TEST_F(XmlSignedSourcePeer, FullCheckUsesTheOlderEditionsCrlAddresses) {
  const auto dir = pki_->dir.path() / "older";
  std::filesystem::create_directories(dir / "www");
  test::path::Party root{"Korzen Starszej Edycji"}, signer{"Adam Starszy"};
  signer.key.reset(EVP_RSA_gen(2048));
  const auto root_cert = test::path::Issue(root, root, test::path::Ca(1));
  const auto signer_cert = test::path::Issue(signer, root, test::path::Leaf(5));
  xmltest::AddToStore("ROOT", root_cert);
  test::StaticFileServer files(dir / "www");
  const auto crl = test::path::MakeCrl(root);
  files.Publish("root.crl", {crl->der().begin(), crl->der().end()});
  const std::string url = files.Url("root.crl");
  const Bytes doc = B(xmltest::OneSignature(xmltest::WriteSigner(signer_cert->x509(), signer.key.get(), dir, "s"), dir));

  const std::string older = std::string(kOlderEditionKey) + "\\" + kSubkeyOlderCrl;
  struct Case {
    const char* what;
    std::function<void()> settings;
    uint32_t want;
  };
  const Case cases[] = {
      {"only the current settings name the CRL",
       [&] { ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, kUserKey, kValueCrlUrls, url), 0u); }, 1},
      {"the machine's older key names it", [&] { ASSERT_EQ(WriteRegString(RegHive::kLocalMachine, older, "Korzen", url), 0u); },
       0},
      {"the user's older key, switched on, names only an address that does not answer",
       [&] {
         ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "", "1"), 0u);
         ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "Inny", "http://127.0.0.1:1/none.crl"), 0u);
       },
       1},
      {"the user's older key, switched off", [&] { ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "", "0"), 0u); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.settings();
    ASSERT_EQ(crypto::Certificate::DeleteCachedCrls(crypto::CERT_SYSTEM_STORE_CURRENT_USER), 0u);
    const SignedSource source = Xml(doc);
    EXPECT_EQ(source.VerifySigner(0), c.want);
  }
  const auto entries = ReadOlderCrlAddresses();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Korzen");
  EXPECT_EQ(entries[0].url, url);
  platform::RegDeleteTree(RegHive::kCurrentUser, kOlderEditionKey);
  platform::RegDeleteTree(RegHive::kLocalMachine, kOlderEditionKey);
}

// The full check of an XML signature, given where to ask, runs the
// CA-certificate installer (there is no progress window there) and offers
// an outdated CRL address of the older edition for replacement, once.
TEST_F(XmlSignedSourcePeer, FullCheckAsksTheInstallersAndTheOlderListsQuestions) {
  const std::string older = std::string(kOlderEditionKey) + "\\" + kSubkeyOlderCrl;
  ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "", "1"), 0u);
  ASSERT_EQ(WriteRegString(RegHive::kCurrentUser, older, "Stary", std::string(kRootCrlFormerHttp)), 0u);
  const std::string entry = std::string(kMachineKey) + "\\" + kSubkeyCertificates + "\\Testowe";
  ASSERT_EQ(WriteRegString(RegHive::kLocalMachine, entry, kValueCertName, "Testowe CA"), 0u);
  ASSERT_EQ(WriteRegString(RegHive::kLocalMachine, entry, kValueCertUrl, "http://127.0.0.1:1/testowe.cer"), 0u);
  const Bytes doc = B(one_);
  ScriptedPrompt prompt;
  prompt.QueueMessageAnswer(IDOK);  // 311: replace
  prompt.QueueMessageAnswer(IDNO);  // 369: not this certificate
  SignedSource source = Xml(doc);
  source.set_prompt(&prompt);
  source.VerifySigner(0);
  std::vector<int> ids;
  for (const auto& s : prompt.shown()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int>{311, 369}));
  EXPECT_EQ(CRegString(older + "\\Stary", "none", true, RegHive::kCurrentUser).Get(), "none");
  EXPECT_EQ(CRegString(older + "\\" + kRootCrlCurrentName, "", true, RegHive::kCurrentUser).Get(), kRootCrlCurrent);
  source.VerifySigner(0);
  EXPECT_EQ(prompt.shown().size(), 2u);
  platform::RegDeleteTree(RegHive::kCurrentUser, kOlderEditionKey);
  platform::RegDeleteTree(RegHive::kLocalMachine, std::string(kMachineKey) + "\\" + kSubkeyCertificates);
}

// What the viewer presents and saves: only content that a correct signature
// covers, nothing when there is none.
TEST_F(XmlSignedSourcePeer, ContentPresentedIsTheSignedContentOrNothing) {
  const auto dir = pki_->dir.path();
  vel::test::WriteFileText(dir / "content.txt", kContent);
  xmltest::Run("openssl cms -sign -binary -in " + xmltest::Q(dir / "content.txt") + " -signer " +
               xmltest::Q(a_.cert_pem) + " -inkey " + xmltest::Q(a_.key_pem) + " -outform DER -out " +
               xmltest::Q(dir / "detached.p7"));
  xmltest::Run("openssl cms -sign -nodetach -binary -in " + xmltest::Q(dir / "content.txt") + " -signer " +
               xmltest::Q(a_.cert_pem) + " -inkey " + xmltest::Q(a_.key_pem) + " -outform DER -out " +
               xmltest::Q(dir / "attached.p7"));
  struct Case {
    const char* what;
    std::string name;
    Bytes bytes;
    SignedContent::Verdict verdict;
    std::string content;
  };
  const Case cases[] = {
      {"XML, one signature", "umowa.txt.xml", B(one_), SignedContent::kContent, kContent},
      {"XML by xadesjs", "umowa.txt_1.xml", B(js_), SignedContent::kContent, kContent},
      {"XML, changed content", "umowa.xml", B(xmltest::Replaced(one_, "1200.00", "9200.00")),
       SignedContent::kFailed, ""},
      {"XML without signatures", "umowa.xml", B("<?xml version=\"1.0\"?><umowa>tekst</umowa>"),
       SignedContent::kNoSignatures, ""},
      {"not XML", "umowa.xml", B("tekst"), SignedContent::kNoSignatures, ""},
      {"attached .p7", "umowa.txt.p7", vel::test::ReadFileBytes(dir / "attached.p7"), SignedContent::kContent,
       kContent},
      {"detached .p7", "umowa.txt.p7", vel::test::ReadFileBytes(dir / "detached.p7"), SignedContent::kEmpty, ""},
      // A signed XML document named as a PKCS#7 file is checked as XML: its
      // content is the signed content, not the whole file.
      {"XML as .p7", "umowa.txt.p7", B(one_), SignedContent::kContent, kContent},
      {"XML as .sig", "umowa.txt.sig", B(js_), SignedContent::kContent, kContent},
      {"changed XML as .sig", "umowa.sig", B(xmltest::Replaced(one_, "1200.00", "9200.00")), SignedContent::kFailed,
       ""},
      {"unsigned XML as .p7", "umowa.p7", B("<?xml version=\"1.0\"?><umowa>tekst</umowa>"),
       SignedContent::kUnsigned, ""},
      {"text as .p7", "umowa.p7", B("tekst umowy."), SignedContent::kUnsigned, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSignedFile file;
    ASSERT_EQ(file.LoadBytes(c.name, c.bytes, false), 1);
    const int kind = KindForPath(c.name);
    const SignedContent content = SignedContentOf(file, kind);
    EXPECT_EQ(content.verdict, c.verdict);
    EXPECT_EQ(std::string(content.bytes.begin(), content.bytes.end()), c.content);
    if (c.verdict == SignedContent::kFailed) {
      EXPECT_NE(content.status, 0u);
    }
    // Saving proposes the signed file's path without its signed extension.
    if (kind == kKindXml) {
      EXPECT_EQ(ProposedContentPath("/d/" + c.name, kind), c.name.starts_with("umowa.txt") ? "/d/umowa.txt" : "/d/umowa");
    }
  }
}

}  // namespace
}  // namespace vel::app
