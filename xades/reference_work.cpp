#include "xades/reference_work.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "xades/base64.h"
#include "xades/c14n_fragments.h"
#include "xades/document_access.h"

namespace vel::xades {
namespace {

size_t Length(const xmlChar* text) { return text != nullptr ? static_cast<size_t>(xmlStrlen(text)) : 0; }

size_t NameBytes(const xmlChar* name, const xmlNs* ns) {
  return Length(name) + (ns != nullptr ? Length(ns->prefix) + 1 : 0);
}

size_t DeclarationBytes(const xmlNs* declarations) {
  size_t bytes = 0;
  for (const xmlNs* ns = declarations; ns != nullptr; ns = ns->next) bytes += Length(ns->prefix) + Length(ns->href) + 10;
  return bytes;
}

// The bytes one node stands for in a reading, not counting its children.
size_t NodeBytes(const xmlNode* node, bool textOnly) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      return Length(node->content);
    case XML_ENTITY_REF_NODE: {
      // Its replacement text, which both readings expand where it stands.
      const auto* entity = reinterpret_cast<const xmlEntity*>(node->children);
      return entity != nullptr && entity->type == XML_ENTITY_DECL ? static_cast<size_t>(std::max(entity->length, 0))
                                                                  : 0;
    }
    case XML_ELEMENT_NODE: {
      if (textOnly) return 0;
      size_t bytes = 2 * NameBytes(node->name, node->ns) + 5 + DeclarationBytes(node->nsDef);
      for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        bytes += NameBytes(a->name, a->ns) + 4;
        for (const xmlNode* v = a->children; v != nullptr; v = v->next) bytes += Length(v->content);
      }
      return bytes;
    }
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return textOnly ? 0 : Length(node->name) + Length(node->content) + 7;
    default:
      return 0;
  }
}

// Whether the walk goes into the node's children (an entity reference's
// child is its declaration, counted above).
bool Descends(const xmlNode* node) {
  return node->children != nullptr && (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE);
}

// The bytes of the declarations in scope above `element`, which an inclusive
// canonical form writes on it.
size_t InheritedDeclarationBytes(const xmlNode* element, size_t cap) {
  size_t bytes = 0;
  for (const xmlNode* n = element->parent; n != nullptr && n->type == XML_ELEMENT_NODE && bytes <= cap;
       n = n->parent)
    bytes += DeclarationBytes(n->nsDef);
  return bytes;
}

size_t SaturatingAdd(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

}  // namespace

size_t readingBytes(const xmlNode* top, bool textOnly, size_t cap) {
  size_t bytes = 0;
  // Depth first without recursion, never above `top`.
  for (const xmlNode* n = top; n != nullptr && bytes <= cap;) {
    bytes = SaturatingAdd(bytes, NodeBytes(n, textOnly) + 1);
    if (Descends(n)) {
      n = n->children;
      continue;
    }
    while (n != top && n->next == nullptr) n = n->parent;
    n = n == top ? nullptr : n->next;
  }
  return bytes;
}

ReferenceWork::Key ReferenceWork::KeyOf(const ReferenceReading& r) {
  return {r.target, r.base64, r.base64 ? 0 : r.method, r.md};
}

bool ReferenceWork::Admit(std::span<const ReferenceReading> readings) {
  // A new document widens the budget by its own share.
  for (const ReferenceReading& r : readings) {
    const xmlDoc* doc = r.target != nullptr ? r.target->doc : nullptr;
    if (doc == nullptr || std::find(documents_.begin(), documents_.end(), doc) != documents_.end()) continue;
    documents_.push_back(doc);
    const size_t size = readingBytes(reinterpret_cast<const xmlNode*>(doc), false, SIZE_MAX);
    budget_ = std::min(kCeiling, SaturatingAdd(budget_, SaturatingAdd(size > SIZE_MAX / kDocumentMultiple
                                                                          ? SIZE_MAX
                                                                          : size * kDocumentMultiple,
                                                                      kSlack)));
  }
  const size_t left = budget_ - std::min(budget_, spent_);
  std::set<Key> fresh;
  size_t asked = 0;
  for (const ReferenceReading& r : readings) {
    if (r.target == nullptr) continue;
    const Key key = KeyOf(r);
    if (admitted_.count(key) != 0 || !fresh.insert(key).second) continue;
    const size_t cap = left - std::min(left, asked);
    size_t bytes = readingBytes(r.target, r.base64, cap);
    if (!r.base64 && r.method != kC14nMethodExclusive)
      bytes = SaturatingAdd(bytes, InheritedDeclarationBytes(r.target, cap));
    asked = SaturatingAdd(asked, bytes);
    if (asked > left) {
      // What was counted to tell is spent too: a document of many refused
      // signatures is not counted up to its budget once for each of them.
      spent_ = budget_;
      return false;
    }
  }
  spent_ += asked;
  for (const Key& key : fresh) admitted_.emplace(key, Slot{});
  return true;
}

std::optional<std::string> ReferenceWork::Digest(const ReferenceReading& r) {
  const auto at = admitted_.find(KeyOf(r));
  if (at == admitted_.end()) return std::nullopt;
  Slot& slot = at->second;
  if (!slot.made) {
    slot.made = true;
    ++made_count_;
    if (!r.base64) {
      // Canonicalised where it stands (what is in scope there is signed
      // too), and digested as it comes: a large target is never held twice.
      slot.digest = elementInPlaceC14NDigest(r.target, r.method, r.md);
    } else {
      std::vector<uint8_t> data;
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (base64TransformOutput(r.target, &data) == kBase64Ok &&
          EVP_Digest(data.data(), data.size(), out, &length, r.md, nullptr) == 1)
        slot.digest = base64Encode(std::span<const uint8_t>(out, length));
    }
  }
  return slot.digest;
}

}  // namespace vel::xades
