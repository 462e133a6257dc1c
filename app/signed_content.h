// The content the viewer page presents and saves for an open signed file:
// the signed content of a CMS message, or the content of an XML signed
// document that a correct signature covers. Nothing empty is ever handed
// out as content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::app {

class CSignedFile;

struct SignedContent {
  enum Verdict {
    kContent,       // `bytes` is the signed content
    kEmpty,         // there is no content: nothing to present or save
    kNoSignatures,  // no signature covers it: an XML file without signatures
    kFailed,        // `status` says why
    kUnsigned,      // a PKCS#7 file that holds no signed document: the file is handed out as it is
  };
  Verdict verdict = kFailed;
  uint32_t status = 0;
  std::vector<uint8_t> bytes;
  // The charset a text content declares (TextCharsetOf); empty when none.
  std::string charset;
};

// `kind` is the open document's kind (5 XML file, 6 PKCS#7 file). A file in
// state 1 is checked as an XML signed document (SourceForFile), whatever its
// extension, so its content is that document's signed content; a PKCS#7 file
// in state 1 in which no signature can be counted is kUnsigned. A file of
// either kind read as a CMS or S/MIME message gives that message's signed
// content.
SignedContent SignedContentOf(const CSignedFile& file, int kind);

}  // namespace vel::app
