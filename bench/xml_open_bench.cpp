// Opening an XML document with one XAdES-BES signature (made by
// `xmlsec1 --sign`, content Objects of 1 MB and 10 MB) in the main window,
// up to its drawn signatures page, side by side with `xmlsec1 --verify` on the
// same file in the same run; whole process on both sides (ours is this
// program started in its "open" mode), time and peak memory. The signer's
// root is in the benchmark's root store; there is no CRL, so the verdict is
// incomplete (1) after every check has run.
//
// With "hostile": documents made to cost a parser work out of proportion
// to their size (40,000 attributes on one element brought in by an entity,
// or written in IBM037, UTF-16, KOI8-R, latin1, Shift_JIS, UTF-7 or UCS-4;
// declared defaults; attributes spread over elements;
// namespace lookups; entity declarations and references; deep nesting; a
// 10 MB attribute value), ours opening each against `xmllint --noout` on the
// same file, whole process on both sides.
//
// With "namespaces": signed documents (xmlsec1, inclusive canonicalisation)
// whose root declares namespaces over the signed elements of the content,
// the three that cost minutes before their namespace work was counted and
// others at or under the limit, and documents signed in 8-bit and
// multi-byte encodings; ours opening and checking each beside
// `xmlsec1 --verify` on the same file.
//
//   xml_open_bench [megabytes...]   (default: 1 10)
//   xml_open_bench hostile
//   xml_open_bench namespaces
//   xml_open_bench open <file>      prints the verdict and the item count
#include <QApplication>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ui/main_window.h"
#include "bench/xades_bench.h"
#include "platform/cert_store.h"
#include "xades/tests/hostile_xml.h"

namespace {

namespace fs = std::filesystem;
using vel::bench::Run;

constexpr int kRuns = 5;
constexpr char kDs[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kXades[] = "http://uri.etsi.org/01903/v1.3.2#";
const std::string kIdAttrs = std::string(" --id-attr:Id ") + kDs + ":Signature --id-attr:Id " + kDs +
                             ":Object --id-attr:Id " + kXades + ":SignedProperties";

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A XAdES-BES template over `content` for the bench key in `dir`, its root
// carrying `declarations` too, in `encoding` as its declaration says.
std::string Template(const fs::path& dir, const std::string& content, const std::string& declarations = "",
                     const std::string& encoding = "UTF-8") {
  const std::string sha1 = std::string(kDs) + "sha1";
  const std::string issuer = Output("openssl x509 -in " + (dir / "cert.pem").string() +
                                    " -noout -issuer -nameopt RFC2253 | cut -d= -f2-");
  const std::string serial = Output("python3 -c 'print(int(\"'$(openssl x509 -in " + (dir / "cert.pem").string() +
                                    " -noout -serial | cut -d= -f2)'\", 16))'");
  const std::string digest = Output("openssl dgst -sha1 -binary " + (dir / "cert.der").string() + " | openssl base64 -A");
  auto reference = [&](const std::string& uri, const std::string& type) {
    return "<ds:Reference URI=\"" + uri + "\"" + type + "><ds:DigestMethod Algorithm=\"" + sha1 +
           "\"/><ds:DigestValue></ds:DigestValue></ds:Reference>";
  };
  return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<ds:Signature xmlns:ds=\"" + std::string(kDs) +
         "\"" + declarations + " Id=\"S\"><ds:SignedInfo><ds:CanonicalizationMethod "
         "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><ds:SignatureMethod Algorithm=\"" +
         kDs + "rsa-sha1\"/>" + reference("#SP", " Type=\"http://uri.etsi.org/01903#SignedProperties\"") +
         reference("#O", "") +
         "</ds:SignedInfo><ds:SignatureValue></ds:SignatureValue><ds:KeyInfo><ds:X509Data></ds:X509Data>"
         "</ds:KeyInfo><ds:Object><xades:QualifyingProperties xmlns:xades=\"" + kXades +
         "\" Target=\"#S\"><xades:SignedProperties Id=\"SP\"><xades:SignedSignatureProperties>"
         "<xades:SigningTime>2026-12-01T10:00:00Z</xades:SigningTime><xades:SigningCertificate><xades:Cert>"
         "<xades:CertDigest><ds:DigestMethod Algorithm=\"" + sha1 + "\"/><ds:DigestValue>" + digest +
         "</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>" + issuer +
         "</ds:X509IssuerName><ds:X509SerialNumber>" + serial +
         "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert></xades:SigningCertificate>"
         "</xades:SignedSignatureProperties></xades:SignedProperties></xades:QualifyingProperties></ds:Object>"
         "<ds:Object Id=\"O\">" + content + "</ds:Object></ds:Signature>";
}

// The program's work: the window opens the file and draws its signatures page.
int Open(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  vel::app::CMessageTable catalog(1033);
  vel::app::ScriptedPrompt prompt;
  vel::app::CMainWindow window(catalog, prompt, argv[2]);
  window.resize(960, 760);
  window.show();
  QApplication::processEvents();
  if (window.Init() != 0) return 2;
  window.tabs()->setCurrentIndex(1);
  window.signatures()->tree()->repaint();
  std::printf("%d %d\n", window.status(), window.signatures()->tree()->topLevelItemCount());
  return 0;
}

std::string Attributes(int n, const std::string& name, const std::string& value = "1") {
  std::string out;
  for (int i = 0; i < n; ++i) out += " " + name + std::to_string(i) + "='" + value + "'";
  return out;
}

int Hostile() {
  constexpr int kHostileRuns = 3;
  char tmpl[] = "/tmp/xml_open_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  setenv("VELDOC_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  setenv("VELDOC_STORE_DIR", (dir / "stores").c_str(), 1);
  const auto declared = [](const char* encoding) {
    return std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>\n";
  };
  const std::string element = "<x" + Attributes(40000, "a") + "/>";
  const std::string entity = "<!DOCTYPE r [<!ENTITY e \"" + element + "\">]><r>&e;</r>";
  std::string defaults = "<!DOCTYPE r [<!ATTLIST x";
  for (int i = 0; i < 10000; ++i) defaults += " d" + std::to_string(i) + " CDATA '1'";
  defaults += ">]><r>";
  for (int i = 0; i < 100; ++i) defaults += "<x/>";
  std::string spread = "<r>", lookups = "<r" + Attributes(10000, "xmlns:p", "u") + ">", deep, declarations,
              uses, references = "<!DOCTYPE r [<!ENTITY e 't'>]><r a='";
  for (int i = 0; i < 1000; ++i) spread += "<x" + Attributes(1000, "a") + "/>";
  for (int i = 0; i < 1000000; ++i) lookups += "<p0:a/>";
  for (int i = 0; i < 1000000; ++i) deep += "<g>";
  for (int i = 0; i < 200000; ++i) {
    declarations += "<!ENTITY e" + std::to_string(i) + " '<b/>'>";
    uses += "&e" + std::to_string(i) + ";";
  }
  for (int i = 0; i < 2500000; ++i) references += "&e;";
  const std::pair<const char*, std::string> documents[] = {
      {"entity, 40,000 attributes", declared("UTF-8") + entity},
      {"IBM037, 40,000 attributes", vel::xades::hostile::InEncoding(declared("IBM037") + "<r>" + element + "</r>", "IBM037")},
      {"UTF-16, 40,000 attributes", vel::xades::hostile::InEncoding(declared("UTF-16") + "<r>" + element + "</r>", "UTF-16")},
      {"UTF-16 entity, 40,000", vel::xades::hostile::InEncoding(declared("UTF-16") + entity, "UTF-16")},
      {"KOI8-R entity, 40,000", vel::xades::hostile::InEncoding(declared("KOI8-R") + entity, "KOI8-R")},
      {"latin1 entity, 40,000", declared("latin1") + entity},
      {"Shift_JIS, 40,000 attributes",
       vel::xades::hostile::InEncoding(declared("Shift_JIS") + "<r>" + element + "</r>", "Shift_JIS")},
      {"UTF-7 entity, 40,000", declared("UTF-7") + vel::xades::hostile::InEncoding(entity, "UTF-7")},
      {"UCS-4, 40,000 attributes", vel::xades::hostile::InEncoding("<r>" + element + "</r>", "UCS-4BE")},
      {"windows-1250, 1,000 x 1,000",
       vel::xades::hostile::InEncoding(declared("windows-1250") + spread + "</r>", "windows-1250")},
      {"10,000 defaults x 100", declared("UTF-8") + defaults + "</r>"},
      {"1,000 attributes x 1,000", declared("UTF-8") + spread + "</r>"},
      {"10,000 namespaces, 1M uses", declared("UTF-8") + lookups + "</r>"},
      {"200,000 entities", declared("UTF-8") + "<!DOCTYPE r [" + declarations + "]><r>" + uses + "</r>"},
      {"2.5M references in a value", declared("UTF-8") + references + "'/>"},
      {"1,000,000 deep", declared("UTF-8") + deep},
      {"10 MB attribute value", declared("UTF-8") + "<r a='" + std::string(10000000, 'A') + "'/>"},
  };
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::printf("%-28s %9s %9s %12s %7s\n", "document", "bytes", "ours (ms)", "xmllint (ms)", "ratio");
  for (const auto& [what, xml] : documents) {
    const fs::path file = dir / "hostile.xml";
    vel::bench::WriteFile(file, xml);
    // Both sides answer, refused or not: the exit status is not the measure.
    const std::string ours = self + " open " + file.string() + " >/dev/null 2>&1; true";
    const std::string peer = "xmllint --noout " + file.string() + " >/dev/null 2>&1; true";
    const auto m = vel::bench::MeasureCommands({ours, peer}, kHostileRuns);
    std::printf("%-28s %9zu %9.1f %12.1f %7s\n", what, xml.size(), m[0].seconds * 1e3, m[1].seconds * 1e3,
                vel::bench::Ratio(m[1].seconds, m[0].seconds).c_str());
    std::fflush(stdout);
  }
  std::printf("whole process on both sides, medians of %d; ratios xmllint / ours\n", kHostileRuns);
  fs::remove_all(dir);
  return 0;
}

// A folder with a root and a signer it issued (key.pem, cert.pem and
// cert.der the signer's; root.pem), the root in the benchmark's root store;
// empty when they cannot be made.
fs::path SignerFolder() {
  char tmpl[] = "/tmp/xml_open_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  setenv("VELDOC_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  setenv("VELDOC_STORE_DIR", (dir / "stores").c_str(), 1);
  if (Run("cd " + dir.string() +
          " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Bench-Root -days 2 -keyout root.key"
          " -out root.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj /CN=Bench -keyout key.pem"
          " -out signer.csr 2>/dev/null && openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key"
          " -set_serial 7 -days 2 -out cert.pem 2>/dev/null && openssl x509 -in cert.pem -outform DER -out cert.der"
          " && openssl x509 -in root.pem -outform DER -out root.der") != 0)
    return std::printf("no keys\n"), fs::path();
  std::unique_ptr<vel::platform::CertStore> root;
  const auto cert = vel::platform::CertContext::FromDer(vel::bench::ReadFile(dir / "root.der"));
  if (vel::platform::CertStore::Open(vel::platform::kStoreCurrentUser, "ROOT", &root) != 0 ||
      root->AddCertificate(cert, vel::platform::AddDisposition::kUseExisting) != 0)
    return std::printf("no root store\n"), fs::path();
  return dir;
}

// `xmlsec1 --sign` of the template into `file`; false when it fails.
bool XmlSecSign(const fs::path& dir, const std::string& tmpl, const fs::path& file) {
  vel::bench::WriteFile(dir / "tmpl.xml", tmpl);
  return Run("xmlsec1 --sign" + kIdAttrs + " --privkey-pem " + (dir / "key.pem").string() + "," +
             (dir / "cert.pem").string() + " --output " + file.string() + " " + (dir / "tmpl.xml").string()) == 0;
}

std::string XmlSecVerifyCommand(const fs::path& dir, const fs::path& file) {
  return "xmlsec1 --verify" + kIdAttrs + " --trusted-pem " + (dir / "root.pem").string() + " " + file.string() +
         " >/dev/null 2>&1";
}

// Signed documents of namespace declarations over signed elements, and in
// other encodings: the program's verdict (class, items) and time beside
// xmlsec1's on each. The three documents that cost minutes before are left
// unsigned (xmlsec1 needs as long to sign them as to verify them, and both
// sides canonicalise the references before any signature value is read),
// measured once, xmlsec1 stopped after a minute.
int Namespaces() {
  const fs::path dir = SignerFolder();
  if (dir.empty()) return 1;
  using vel::xades::hostile::InEncoding;
  using vel::xades::hostile::Items;
  using vel::xades::hostile::NamespaceDeclarations;
  struct Document {
    const char* what;
    std::string tmpl;
    int runs;  // 1: left unsigned
  };
  const std::string polish = "Umowa: \xC5\xBC\xC3\xB3\xC5\x82w, g\xC4\x99\xC5\x9Bl.";
  const std::string koi8 = "Договор поставки: ёлка, щука.", japanese = "契約書の本文、第一条。";
  const auto encoded = [&](const std::string& text, const char* encoding) {
    return InEncoding(Template(dir, Items(20000) + text, "", encoding), encoding);
  };
  const std::vector<Document> documents = {
      {"5,000 ns x 1,000 elements", Template(dir, Items(1000), NamespaceDeclarations(5000)), 1},
      {"1,000 ns x 10,000 elements", Template(dir, Items(10000), NamespaceDeclarations(1000)), 1},
      {"5,000 ns x 100 elements", Template(dir, Items(100), NamespaceDeclarations(5000)), 1},
      {"1,000 ns x 15 elements", Template(dir, Items(15), NamespaceDeclarations(1000)), 3},
      {"100 ns x 4,500 elements", Template(dir, Items(4500), NamespaceDeclarations(100)), 3},
      {"20 ns x 100,000 elements", Template(dir, Items(100000), NamespaceDeclarations(20)), 3},
      {"5 ns x 500,000 elements", Template(dir, Items(500000), NamespaceDeclarations(5)), 3},
      {"KOI8-R, 20,000 elements", encoded(koi8, "KOI8-R"), 3},
      {"latin1, 20,000 elements", encoded("Gr\xC3\xB6\xC3\x9F" "e", "latin1"), 3},
      {"windows-1250, 20,000", encoded(polish, "windows-1250"), 3},
      {"ISO-8859-2, 20,000", encoded(polish, "ISO-8859-2"), 3},
      {"Shift_JIS, 20,000 elements", encoded(japanese, "Shift_JIS"), 3},
  };
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::printf("%-28s %9s %7s %9s %12s %7s %9s %12s\n", "document", "bytes", "verdict", "ours (ms)", "xmlsec1 (ms)",
              "ratio", "ours (MB)", "xmlsec1 (MB)");
  for (const Document& d : documents) {
    const fs::path file = dir / "signed.xml";
    if (d.runs == 1 ? !vel::bench::WriteFile(file, d.tmpl) : !XmlSecSign(dir, d.tmpl, file)) {
      std::printf("%-28s xmlsec1 could not sign\n", d.what);
      continue;
    }
    const std::string ours = self + " open " + file.string();
    const std::string verdict = Output(ours + " 2>/dev/null");
    // xmlsec1 fails nothing here: both sides answer, the exit status is not the measure.
    const auto m = vel::bench::MeasureCommands(
        {ours + " >/dev/null 2>&1", "timeout 60 " + XmlSecVerifyCommand(dir, file) + "; true"}, d.runs);
    std::printf("%-28s %9ju %7s %9.1f %12.1f %7s %9.1f %12.1f\n", d.what,
                static_cast<uintmax_t>(fs::file_size(file)), verdict.c_str(), m[0].seconds * 1e3,
                m[1].seconds * 1e3, vel::bench::Ratio(m[1].seconds, m[0].seconds).c_str(), m[0].rss_mb(),
                m[1].rss_mb());
    std::fflush(stdout);
  }
  std::printf("whole process on both sides, medians; verdict: class and items shown (1 1: incomplete for want of "
              "a CRL, every check run; 2 1: refused, the reason shown); ratios xmlsec1 / ours\n");
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "open") return Open(argc, argv);
  if (argc == 2 && std::string(argv[1]) == "hostile") return Hostile();
  if (argc == 2 && std::string(argv[1]) == "namespaces") return Namespaces();
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
  if (sizes.empty()) sizes = {1, 10};
  const fs::path dir = SignerFolder();
  if (dir.empty()) return 1;
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::printf("%-24s %9s %12s %7s %9s %12s %7s\n", "content", "ours (ms)", "xmlsec1 (ms)", "ratio", "ours (MB)",
              "xmlsec1 (MB)", "ratio");
  for (const double mb : sizes) {
    const fs::path file = dir / "umowa.xml";
    if (!XmlSecSign(dir, Template(dir, vel::bench::ContractItems(mb)), file))
      return std::printf("xmlsec1 could not sign\n"), 1;
    const std::string ours_command = self + " open " + file.string();
    const std::string peer_command = XmlSecVerifyCommand(dir, file);
    // Both sides' results, once: one signature, incomplete for want of a CRL; xmlsec1 content.
    const std::string verdict = Output(ours_command + " 2>/dev/null");
    if (verdict != "1 1" || Run(peer_command) != 0)
      return std::printf("unexpected results: ours \"%s\" (verdict, signatures), xmlsec1 does not verify\n",
                         verdict.c_str()),
             1;
    const auto m = vel::bench::MeasureCommands({ours_command + " >/dev/null 2>&1", peer_command}, kRuns);
    const vel::bench::Measure &ours = m[0], &peer = m[1];
    char content[64];
    std::snprintf(content, sizeof content, "%.1f MB (%ju bytes)", mb, static_cast<uintmax_t>(fs::file_size(file)));
    std::printf("%-24s %9.1f %12.1f %7s %9.1f %12.1f %7s\n", content, ours.seconds * 1e3, peer.seconds * 1e3,
                vel::bench::Ratio(peer.seconds, ours.seconds).c_str(), ours.rss_mb(), peer.rss_mb(),
                vel::bench::Ratio(peer.rss_mb(), ours.rss_mb()).c_str());
  }
  std::printf("whole process on both sides, medians of %d; ratios xmlsec1 / ours (above 1 we are faster or "
              "smaller)%s\n",
              kRuns, vel::bench::HaveGnuTime() ? "" : "; no /usr/bin/time: peak memory not measured");
  fs::remove_all(dir);
  return 0;
}
