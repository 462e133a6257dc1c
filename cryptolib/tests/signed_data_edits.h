// Edits of a received SignedData for tests, written with the project's DER
// reader and writer: the digestAlgorithms set replaced, and the BER form a
// streaming encoder writes. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "cryptolib/cms_signed_data.h"
#include "cryptolib/der.h"

namespace vel::test {

// The message with its digestAlgorithms SET holding `algorithms` (encoded
// AlgorithmIdentifiers, none for an empty set); every other element keeps
// its bytes, so no signature changes.
inline std::vector<uint8_t> WithDigestAlgorithms(std::span<const uint8_t> message,
                                                 std::span<const uint8_t> algorithms) {
  crypto::cms::SignedData sd;
  EXPECT_EQ(crypto::cms::ParseSignedData(message, &sd), 0u);
  der::Writer w;
  w.Begin(der::kSequence);
  w.AddEncoded(sd.content_type);
  w.Begin(der::ContextConstructed(0));
  w.Begin(der::kSequence);
  w.AddEncoded(sd.version);
  w.Begin(der::kSet);
  w.AddEncoded(algorithms);
  w.End();
  w.AddEncoded(sd.encap);
  if (sd.has_certificates) w.AddEncoded(sd.certificates_element);
  if (!sd.crls.empty()) w.AddEncoded(sd.crls);
  w.Begin(der::kSet);
  w.AddEncoded(sd.signer_infos_content);
  w.End();
  w.End();
  w.End();
  w.End();
  return w.Finish().value_or(std::vector<uint8_t>());
}

// An AlgorithmIdentifier of a digest, with NULL parameters.
inline std::vector<uint8_t> DigestAlgorithm(const char* oid) {
  der::Writer w;
  w.Begin(der::kSequence);
  w.AddOid(oid);
  w.AddNull();
  w.End();
  return w.Finish().value_or(std::vector<uint8_t>());
}

// The message with `oid` (a digest algorithm) added to its digestAlgorithms
// when they do not name it yet, as a signer using it must be listed there.
inline std::vector<uint8_t> ListingDigestAlgorithm(std::span<const uint8_t> message, const char* oid) {
  crypto::cms::SignedData sd;
  EXPECT_EQ(crypto::cms::ParseSignedData(message, &sd), 0u);
  if (std::ranges::find(sd.digest_algorithm_oids, oid) != sd.digest_algorithm_oids.end())
    return {message.begin(), message.end()};
  std::vector<uint8_t> algorithms(sd.digest_algorithms_content.begin(), sd.digest_algorithms_content.end());
  const std::vector<uint8_t> added = DigestAlgorithm(oid);
  algorithms.insert(algorithms.end(), added.begin(), added.end());
  return WithDigestAlgorithms(message, algorithms);
}

// The BER a streaming encoder writes for DER elements: every constructed
// element with an indefinite length, except those in `keep`, which stay as
// they are (certificates: their signatures cover their DER); and an OCTET
// STRING whose content is `chunked` as a constructed string of pieces of at
// most `piece` octets.
inline void AppendBer(std::span<const uint8_t> der, std::span<const uint8_t> chunked, size_t piece,
                      const std::vector<std::span<const uint8_t>>& keep, std::vector<uint8_t>* out) {
  der::Reader r(der);
  der::Element e;
  while (r.ReadElement(&e)) {
    const bool kept = std::ranges::any_of(keep, [&](std::span<const uint8_t> k) { return std::ranges::equal(k, e.encoded); });
    if (e.constructed() && !kept) {
      out->insert(out->end(), {e.tag, 0x80});
      AppendBer(e.content, chunked, piece, keep, out);
      out->insert(out->end(), {0x00, 0x00});
    } else if (e.tag == der::kOctetString && !chunked.empty() && std::ranges::equal(e.content, chunked)) {
      out->insert(out->end(), {der::kOctetString | der::kConstructedBit, 0x80});
      for (size_t at = 0; at < e.content.size(); at += piece) {
        der::Writer w;
        w.AddOctetString(e.content.subspan(at, std::min(piece, e.content.size() - at)));
        const std::vector<uint8_t> one = w.Finish().value_or(std::vector<uint8_t>());
        out->insert(out->end(), one.begin(), one.end());
      }
      out->insert(out->end(), {0x00, 0x00});
    } else {
      out->insert(out->end(), e.encoded.begin(), e.encoded.end());
    }
  }
  EXPECT_TRUE(r.empty());
}

// DER elements with definite lengths again, except `longer` (an element
// among them), whose length is written with one more octet than DER allows
// (a leading zero), as BER permits; the lengths around it grow to match.
inline void AppendWithLongerLength(std::span<const uint8_t> der, std::span<const uint8_t> longer,
                                   std::vector<uint8_t>* out) {
  der::Reader r(der);
  der::Element e;
  while (r.ReadElement(&e)) {
    std::vector<uint8_t> content;
    if (e.constructed())
      AppendWithLongerLength(e.content, longer, &content);
    else
      content.assign(e.content.begin(), e.content.end());
    std::vector<uint8_t> length = der::EncodeLength(content.size());
    if (e.encoded.data() == longer.data() && e.encoded.size() == longer.size()) {
      if (length[0] < 0x80) {
        length.insert(length.begin(), 0x81);
      } else {
        length.insert(length.begin() + 1, 0x00);
        ++length[0];
      }
    }
    out->push_back(e.tag);
    out->insert(out->end(), length.begin(), length.end());
    out->insert(out->end(), content.begin(), content.end());
  }
  EXPECT_TRUE(r.empty());
}

// A DER token or response (the token found inside it) in that BER, its
// certificates and signed attributes kept, its eContent in pieces of `piece` octets (0: one
// primitive string).
inline std::vector<uint8_t> ToBer(std::span<const uint8_t> der, size_t piece = 16) {
  // The SignedData is the first element that reads as one, at the top or
  // as the last element of a response.
  crypto::cms::SignedData sd;
  if (crypto::cms::ParseSignedData(der, &sd) != 0) {
    der::Reader top(der), response;
    der::Element last;
    EXPECT_TRUE(top.Enter(der::kSequence, &response));
    while (response.ReadElement(&last)) {
    }
    EXPECT_EQ(crypto::cms::ParseSignedData(last.encoded, &sd), 0u);
  }
  EXPECT_TRUE(sd.der_copy.empty());
  const std::vector<uint8_t> content = crypto::cms::JoinContent(sd);
  std::vector<std::span<const uint8_t>> keep(sd.certificates.begin(), sd.certificates.end());
  // Signers write each signed attribute in DER (peers digest their values as
  // received); the set around them is BER like the rest.
  for (const crypto::cms::SignerInfo& si : sd.signers)
    for (const crypto::cms::Attribute& a : si.signed_attrs) keep.push_back(a.encoded);
  std::vector<uint8_t> out;
  AppendBer(der, piece == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(content), piece, keep, &out);
  return out;
}

}  // namespace vel::test
