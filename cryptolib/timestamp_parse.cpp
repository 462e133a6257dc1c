#include "cryptolib/timestamp_parse.h"

#include <algorithm>
#include <limits>

#include "cryptolib/cms_signed_data.h"
#include "cryptolib/der.h"
#include "cryptolib/der_utils.h"
#include "cryptolib/timestamp_client.h"

namespace vel::crypto::tsp {
namespace {

constexpr char kOidSignedData[] = "1.2.840.113549.1.7.2";

// Accuracy ::= SEQUENCE { seconds INTEGER OPTIONAL, millis [0] INTEGER
// OPTIONAL, micros [1] INTEGER OPTIONAL }, when the TSTInfo has one.
bool SkipAccuracy(der::Reader& r) {
  der::Reader accuracy;
  if (!r.Peek(der::kSequence)) return true;
  if (!r.Enter(der::kSequence, &accuracy)) return false;
  for (const uint8_t tag : {der::kInteger, der::ContextPrimitive(0), der::ContextPrimitive(1)}) {
    Bytes value;
    if (accuracy.Peek(tag) && !accuracy.ReadInteger(&value, tag)) return false;
  }
  return accuracy.empty();
}

// extensions [1] IMPLICIT Extensions (SEQUENCE OF Extension), when present.
bool SkipExtensions(der::Reader& r) {
  der::Reader extensions;
  if (!r.Peek(der::ContextConstructed(1))) return true;
  if (!r.Enter(der::ContextConstructed(1), &extensions)) return false;
  while (!extensions.empty()) {
    der::Reader one;
    std::string oid;
    bool critical = false;
    Bytes value;
    if (!extensions.Enter(der::kSequence, &one) || !one.ReadOid(&oid) ||
        (one.Peek(der::kBoolean) && !one.ReadBoolean(&critical)) || !one.ReadOctetString(&value) || !one.empty())
      return false;
  }
  return true;
}

bool ReadImprint(der::Reader& r, Imprint* out) {
  der::Reader mi, alg;
  if (!r.Enter(der::kSequence, &mi) || !mi.Enter(der::kSequence, &alg) ||
      !alg.ReadOid(&out->algorithm))
    return false;
  out->parameters = alg.rest();
  if (!alg.empty() && !alg.Skip()) return false;
  if (!alg.empty()) return false;
  return mi.ReadOctetString(&out->hashed) && mi.empty();
}

// The whole encoding of the BER or DER element at the start of `input` (an
// indefinite length runs to its end-of-contents), and its content without
// the end-of-contents; false when it is malformed.
bool BerElement(Bytes input, Bytes* encoded, Bytes* content) {
  DerNode node;
  if (input.empty() || ParseDerHeader(input.data(), &node, &input.back()) != 0 ||
      node.total_length > input.size())
    return false;
  *encoded = input.first(node.total_length);
  if (input[1] == 0x80)
    *content = input.subspan(2, node.content_length - 2);
  else
    *content = node.content_bytes();
  return true;
}

// The content of a SEQUENCE in DER or BER that is the whole of `input`.
bool WholeSequence(Bytes input, Bytes* content) {
  Bytes encoded;
  return BerElement(input, &encoded, content) && encoded.size() == input.size() &&
         input[0] == der::kSequence;
}

// The token's outline up to its certificates, over DER.
bool WalkToken(Bytes token, TokenView* v) {
  der::Reader top(token), ci, explicit_content, sd, encap, econtent;
  std::string content_type, econtent_type;
  if (!top.Enter(der::kSequence, &ci) || !top.empty() || !ci.ReadOid(&content_type) ||
      content_type != kOidSignedData || !ci.Enter(der::ContextConstructed(0), &explicit_content) ||
      !ci.empty() || !explicit_content.Enter(der::kSequence, &sd) || !explicit_content.empty())
    return false;
  Bytes version;
  std::vector<Bytes> pieces;
  if (!sd.ReadInteger(&version) || !sd.SkipIf(der::kSet) || !sd.Enter(der::kSequence, &encap) ||
      !encap.ReadOid(&econtent_type) || !encap.Enter(der::ContextConstructed(0), &econtent) ||
      !encap.empty() || !econtent.ReadOctetStringPieces(&pieces) || !econtent.empty())
    return false;
  if (pieces.size() == 1) {
    v->econtent = pieces[0];
  } else {
    v->joined.clear();
    for (Bytes p : pieces) v->joined.insert(v->joined.end(), p.begin(), p.end());
    v->econtent = v->joined;
  }
  v->is_tst_info = econtent_type == kOidTstInfo;
  if (sd.Peek(der::ContextConstructed(0))) {
    if (!sd.Read(der::ContextConstructed(0), &v->certificates)) return false;
    v->has_certificates = true;
  }
  return true;
}

// The INTEGER's value without redundant leading sign octets.
Bytes Minimal(Bytes v) {
  while (v.size() > 1 && ((v[0] == 0x00 && (v[1] & 0x80) == 0) || (v[0] == 0xFF && (v[1] & 0x80) != 0)))
    v = v.subspan(1);
  return v;
}

}  // namespace

bool ParseRequest(Bytes der, RequestView* out) {
  der::Reader top(der), r;
  RequestView v;
  if (!top.Enter(der::kSequence, &r) || !top.empty() || !r.ReadInteger(&v.version) ||
      !ReadImprint(r, &v.imprint))
    return false;
  if (r.Peek(der::kOid)) {
    if (!r.ReadOid(&v.policy)) return false;
    v.has_policy = true;
  }
  if (r.Peek(der::kInteger)) {
    if (!r.ReadInteger(&v.nonce)) return false;
    v.has_nonce = true;
  }
  if (r.Peek(der::kBoolean) && !r.ReadBoolean(&v.cert_req)) return false;
  r.SkipIf(der::ContextConstructed(0));  // extensions
  if (!r.empty()) return false;
  *out = std::move(v);
  return true;
}

bool ParseResponse(Bytes der, ResponseView* out) {
  Bytes content, status_encoded, status_content;
  if (!WholeSequence(der, &content) || !BerElement(content, &status_encoded, &status_content))
    return false;
  // The status is read from its DER form (a BER answer may use indefinite lengths in it too).
  std::vector<uint8_t> status_der;
  if (BerToDer(status_encoded, &status_der) != 0) return false;
  der::Reader top(status_der), status;
  ResponseView v;
  int64_t value = 0;
  if (!top.Enter(der::kSequence, &status) || !top.empty() || !status.ReadInteger(&value) ||
      value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return false;
  status.SkipIf(der::kSequence);   // statusString
  status.SkipIf(der::kBitString);  // failInfo
  if (!status.empty()) return false;
  v.status = static_cast<int32_t>(value);
  const Bytes rest = content.subspan(status_encoded.size());
  if (!rest.empty()) {
    Bytes inner;
    if (!BerElement(rest, &v.token, &inner) || v.token.size() != rest.size() ||
        v.token[0] != der::kSequence)
      return false;
  }
  *out = v;
  return true;
}

StoredShape ShapeOf(Bytes value) {
  Bytes content;
  if (!WholeSequence(value, &content) || content.empty()) return StoredShape::kNeither;
  if (content[0] == der::kOid) return StoredShape::kToken;
  if (content[0] == der::kSequence) return StoredShape::kResponse;
  return StoredShape::kNeither;
}

bool StoredToken(Bytes value, Bytes* token, int32_t* status) {
  const StoredShape shape = ShapeOf(value);
  if (shape == StoredShape::kToken) {
    *token = value;
    *status = 0;
    return true;
  }
  ResponseView response;
  if (shape != StoredShape::kResponse || !ParseResponse(value, &response) || response.token.empty())
    return false;
  *token = response.token;
  *status = response.status;
  return true;
}

bool ParseToken(Bytes token, TokenView* out) {
  TokenView v;
  if (!WalkToken(token, &v)) {
    // BER: read its DER form (the signed bytes keep their meaning; only
    // lengths and the pieces of strings change).
    Bytes encoded, content;
    if (!BerElement(token, &encoded, &content) || encoded.size() != token.size() ||
        BerToDer(token, &v.der_copy) != 0 || !WalkToken(v.der_copy, &v))
      return false;
  }
  *out = std::move(v);
  return true;
}

bool ParseTstInfo(Bytes der, TstInfo* out) {
  der::Reader top(der), r;
  TstInfo v;
  if (!top.Enter(der::kSequence, &r) || !top.empty() || !r.ReadInteger(&v.version)) return false;
  // Only version 1 exists: a TSTInfo of another version may mean anything
  // by its fields, so it proves no time (peers refuse it too).
  if (v.version != 1) return false;
  // The authority's policy is no option of a TSTInfo: without it the token
  // does not say under which rules its time was given.
  if (!r.ReadOid(&v.policy)) return false;
  v.has_policy = true;
  if (!ReadImprint(r, &v.imprint) || !r.ReadInteger(&v.serial)) return false;
  // A digest algorithm has no parameters: anything but NULL makes the
  // imprint something else than the digest it names.
  if (!v.imprint.parameters.empty()) {
    der::Reader parameters(v.imprint.parameters);
    if (!parameters.ReadNull() || !parameters.empty()) return false;
  }
  // The time must carry every digit up to the seconds, with valid values.
  der::Element e;
  der::Time t;
  if (!r.PeekElement(&e) || e.tag != der::kGeneralizedTime || !r.ReadTime(&t) ||
      e.content.size() < 14 || !std::all_of(e.content.begin(), e.content.begin() + 14,
                                            [](uint8_t c) { return c >= '0' && c <= '9'; }))
    return false;
  v.gen_time.assign(e.content.begin(), e.content.end());
  if (!SkipAccuracy(r)) return false;
  bool ordering = false;
  if (r.Peek(der::kBoolean) && !r.ReadBoolean(&ordering)) return false;
  if (r.Peek(der::kInteger)) {
    if (!r.ReadInteger(&v.nonce)) return false;
    v.has_nonce = true;
  }
  if (r.Peek(der::ContextConstructed(0))) {
    der::Reader tsa;
    der::Element name;
    if (!r.Enter(der::ContextConstructed(0), &tsa) || !tsa.ReadElement(&name) || !tsa.empty())
      return false;
    v.tsa = name.encoded;
  }
  if (!SkipExtensions(r) || !r.empty()) return false;
  *out = std::move(v);
  return true;
}

uint32_t CheckAnswer(Bytes request, Bytes response) {
  constexpr uint32_t kInvalidData = 13;
  RequestView sent;
  std::vector<uint8_t> signed_content;
  if (!ParseRequest(request, &sent)) {
    cms::SignedData sd;
    if (cms::ParseSignedData(request, &sd) != 0 || !sd.has_econtent) return kInvalidData;
    signed_content = cms::JoinContent(sd);
    if (!ParseRequest(signed_content, &sent)) return kInvalidData;
  }
  ResponseView resp;
  TokenView token;
  TstInfo info;
  if (!ParseResponse(response, &resp)) return kInvalidData;
  // A refusal carries no token: the caller reads its status and tells the user.
  if (resp.token.empty() && resp.status >= 2) return 0;
  if (resp.token.empty() || !ParseToken(resp.token, &token) ||
      !token.is_tst_info || !ParseTstInfo(token.econtent, &info))
    return kInvalidData;
  if (!SameImprint(sent.imprint, info.imprint)) return kInvalidData;
  if (sent.has_nonce && (!info.has_nonce || !SameInteger(sent.nonce, info.nonce)))
    return kInvalidData;
  return 0;
}

bool SameImprint(const Imprint& a, const Imprint& b) {
  return a.algorithm == b.algorithm && std::ranges::equal(a.hashed, b.hashed);
}

bool SameInteger(Bytes a, Bytes b) { return std::ranges::equal(Minimal(a), Minimal(b)); }

}  // namespace vel::crypto::tsp
