// The work of a document's reference digests, counted before it is done.
//
// What a reference reads is known before it is read: the subtree of its
// target, canonicalised, or the text of its target, decoded through the
// base64 transform. Each digest is made once per target, reading and digest
// algorithm, however many references and signatures ask for it; and the
// bytes read for all of them together stay within a budget in proportion to
// the documents they stand in (a few times their size, never above a fixed
// ceiling). A document of many references to one large Object, or of many
// signatures over one content, then costs what its content costs; one that
// asks for more than its budget is refused before any of that is read.
#pragma once

#include <libxml/tree.h>
#include <openssl/evp.h>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace vel::xades {

// How one reference reads its target.
struct ReferenceReading {
  const xmlNode* target = nullptr;
  bool base64 = false;  // the text decoded, else the subtree canonicalised
  int method = 0;       // the canonicalisation (when not base64)
  const EVP_MD* md = nullptr;
};

class ReferenceWork {
 public:
  // The budget: this many times the bytes of each document the targets
  // stand in, plus a little for the smallest documents, never above the
  // ceiling. A real document reads its content once per signature method
  // at most, and the same content for many signatures only once.
  static constexpr size_t kDocumentMultiple = 4;
  static constexpr size_t kSlack = size_t{1} << 20;
  static constexpr size_t kCeiling = size_t{512} << 20;

  // Whether the readings not made yet fit in what is left of the budget;
  // when they do they are counted as spent, and Digest makes them. Nothing
  // is read to tell, beyond counting the bytes up to what is left; when they
  // do not fit, all of the budget is spent (only readings already made are
  // admitted after that).
  bool Admit(std::span<const ReferenceReading> readings);
  // The digest of an admitted reading as base64 text, made the first time it
  // is asked for; none when it cannot be made or was never admitted.
  std::optional<std::string> Digest(const ReferenceReading& reading);

  size_t spent() const { return spent_; }
  size_t budget() const { return budget_; }
  // Digests made so far (each once).
  size_t made() const { return made_count_; }
  // Forgets the documents, the digests and what was spent.
  void Reset() { *this = ReferenceWork(); }

 private:
  using Key = std::tuple<const xmlNode*, bool, int, const EVP_MD*>;
  struct Slot {
    bool made = false;
    std::optional<std::string> digest;
  };
  static Key KeyOf(const ReferenceReading& r);

  std::map<Key, Slot> admitted_;
  std::vector<const xmlDoc*> documents_;
  size_t budget_ = 0;
  size_t spent_ = 0;
  size_t made_count_ = 0;
};

// The bytes a reading of `node` reads (element names, attributes, namespace
// declarations and text when canonical, the text alone when decoded), counted
// until they pass `cap`, where the count stops; at least one per node.
size_t readingBytes(const xmlNode* node, bool textOnly, size_t cap);

}  // namespace vel::xades
