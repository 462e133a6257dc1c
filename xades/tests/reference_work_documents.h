// Signed documents that ask a verifier to read far more than they hold: many
// References to one large Object (read canonically or through the base64
// transform), and many Signature elements in one document. Every signature
// is a XAdES-BES signature made by the engine with the given signer, so the
// whole cost of verifying it is real; a digest that many References share is
// made once while signing, so making the document costs what its content
// costs. The tests and the verification benchmark read the same documents.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "platform/signer.h"
#include "xades/base64.h"
#include "xades/node_helpers.h"
#include "xades/sign_context.h"
#include "xades/xades_sign.h"
#include "xades/xades_template.h"
#include "xades/xml_doc.h"

namespace vel::xades::test {

// About `bytes` of contract items, the markup of a content Object.
inline std::string ContentItems(size_t bytes) {
  std::string body;
  for (size_t i = 0; body.size() < bytes; ++i)
    body += "<pozycja nr=\"" + std::to_string(i) + "\">Tresc umowy, punkt " + std::to_string(i) +
            " &amp; warunki</pozycja>\n";
  return body;
}

// `bytes` bytes as base64 text (76 characters a line), the text of a
// content Object read through the base64 transform.
inline std::string Base64Content(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const std::string flat = base64Encode(data);
  std::string text;
  for (size_t i = 0; i < flat.size(); i += 76) text += flat.substr(i, 76) + "\n";
  return text;
}

// A ds:Object with this Id and content (markup, or base64 text), standing
// alone in a document of its own.
inline std::string ObjectText(const std::string& id, const std::string& content) {
  return "<ds:Object xmlns:ds=\"" + std::string(kXmlDsigNs) + "\" Id=\"" + id + "\">" + content + "</ds:Object>";
}

// A Reference of a signature: to the element of this Id, read through the
// base64 transform or canonically, written `copies` times.
struct ReferenceTo {
  std::string id;
  bool base64 = false;
  int copies = 1;
};

// The element of this Id in the tree under `top`; none when there is none.
inline xmlNode* ElementOfId(xmlNode* top, const std::string& id) {
  for (xmlNode* n = top; n != nullptr; n = nextElementInOrder(n))
    if (getNodeProp(n, "Id") == id) return n;
  return nullptr;
}

// Signatures appended one by one under the root element of a document
// that declares no namespace, each made where it stands alone (every digest
// reads the same under that root) with targets in its own Objects or among
// the elements already under the root. The root's Id index is built once,
// so a document of thousands of signatures is made in time in proportion to
// its size.
class SignatureWriter {
 public:
  explicit SignatureWriter(xmlNode* root) : root_(root) {}

  // Signature n ("Signature-<n>", its parts numbered n as the engine's
  // template numbers them) holding the objects given (each a whole ds:Object
  // text) with the references given. False when a step fails.
  bool Append(int n, const std::vector<std::string>& objects, const std::vector<ReferenceTo>& references,
              platform::Signer& signer) {
    const std::string id = "Signature-" + std::to_string(n);
    xmlNode* sig = createSignatureTemplate(nullptr, id.c_str(), "ds", kTemplateXadesBes, n);
    if (sig == nullptr) return false;
    // Kept while the writer lives: the index knows documents by address.
    templates_.emplace_back(sig->doc);
    for (const std::string& text : objects) {
      XmlDocPtr parsed = xadesParseMemory(text);
      if (!parsed) return false;
      xmlAddChild(sig, xmlDocCopyNode(xmlDocGetRootElement(parsed.get()), sig->doc, 1));
    }
    std::vector<std::pair<xmlNode*, int>> copied;
    for (const ReferenceTo& r : references) {
      xmlNode* target = ElementOfId(sig, r.id);
      if (target == nullptr) target = ElementOfId(root_, r.id);
      if (target == nullptr || r.copies < 1 ||
          addReference(sig, target, nullptr, nullptr, r.base64 ? kReferenceBase64 : 0) == nullptr)
        return false;
      copied.emplace_back(xmlGetLastChild(signedInfoOf(sig)), r.copies);
    }
    XadesSignContextPtr record = xadesSignContextCreateWithCert(sig, root_, DocOwnership::kShared, signer, &indexes_);
    if (!record || !addKeyInfoX509DataX509Certificate(record.get()) || !fillSigningCertificate(record.get()) ||
        !generateDigests(record.get()))
      return false;
    // The same Reference again: its digest is already made.
    for (const auto& [reference, copies] : copied) {
      for (int k = 1; k < copies; ++k) {
        // In the namespace the original's is declared in, with no
        // declaration of its own: the copy is the same text.
        xmlNode* copy = xmlAddNextSibling(reference, xmlCopyNode(reference, 1));
        for (xmlNode* e = copy; e != nullptr && e != reference->next->next; e = nextElementInOrder(e))
          if (e->ns != nullptr && e->ns == copy->nsDef) e->ns = reference->ns;
        xmlFreeNsList(copy->nsDef);
        copy->nsDef = nullptr;
      }
    }
    xmlUnlinkNode(sig);
    xmlAddChild(root_, sig);
    return generateSign(record.get()) != nullptr;
  }

 private:
  xmlNode* root_;
  IdIndexes indexes_;
  std::vector<XmlDocPtr> templates_;
};

// One signature appended under `root` (see SignatureWriter::Append).
inline bool AppendSignature(xmlNode* root, int n, const std::vector<std::string>& objects,
                            const std::vector<ReferenceTo>& references, platform::Signer& signer) {
  return SignatureWriter(root).Append(n, objects, references, signer);
}

inline std::string DocumentBytes(xmlDoc* doc) {
  xmlChar* mem = nullptr;
  int length = 0;
  xmlDocDumpMemoryEnc(doc, &mem, &length, "UTF-8");
  std::string text(reinterpret_cast<const char*>(mem), static_cast<size_t>(length));
  xmlFree(mem);
  return text;
}

// One signature over an Object "O" of `content`, with `copies`
// References to it.
inline std::string ManyReferences(platform::Signer& signer, const std::string& content, int copies, bool base64) {
  XmlDocPtr doc = xadesParseMemory(std::string("<dokument/>"));
  if (!doc || !AppendSignature(xmlDocGetRootElement(doc.get()), 1, {ObjectText("O", content)},
                               {{"O", base64, copies}}, signer))
    return {};
  return DocumentBytes(doc.get());
}

// One signature over its Object and each of `depth` elements nested in it,
// the innermost holding `content`: every Reference reads the content again.
inline std::string NestedReferences(platform::Signer& signer, const std::string& content, int depth) {
  std::string nested = content;
  std::vector<ReferenceTo> references = {{"O"}};
  for (int k = depth; k >= 1; --k) {
    const std::string id = "E" + std::to_string(k);
    nested = "<czesc Id=\"" + id + "\">" + nested + "</czesc>";
    references.push_back({id});
  }
  XmlDocPtr doc = xadesParseMemory(std::string("<dokument/>"));
  if (!doc || !AppendSignature(xmlDocGetRootElement(doc.get()), 1, {ObjectText("O", nested)}, references,
                               signer))
    return {};
  return DocumentBytes(doc.get());
}

// `count` signatures (1 to count) in one document, all over the Object
// "O0" the first holds, and each but the first over an Object of `content`
// of its own ("O1".."O<count-1>") unless `shared`.
inline std::string ManySignatures(platform::Signer& signer, int count, const std::string& content, bool shared) {
  XmlDocPtr doc = xadesParseMemory(std::string("<dokument/>"));
  if (!doc) return {};
  SignatureWriter writer(xmlDocGetRootElement(doc.get()));
  for (int k = 0; k < count; ++k) {
    const std::string object = "O" + std::to_string(shared ? 0 : k);
    const bool own = k == 0 || !shared;
    std::vector<ReferenceTo> references = {{"O0"}};
    if (object != "O0") references.push_back({object});
    if (!writer.Append(k + 1, own ? std::vector<std::string>{ObjectText(object, content)} : std::vector<std::string>{},
                       references, signer))
      return {};
  }
  return DocumentBytes(doc.get());
}

}  // namespace vel::xades::test
