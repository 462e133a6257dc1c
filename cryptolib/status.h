// Status codes of the crypto library, their texts in English and Polish, and
// the process-wide language word that chooses between the two.
#pragma once

#include <atomic>
#include <cstdint>

namespace vel::crypto {

// 0 is success; otherwise a Win32 error, a CryptoAPI / smart-card HRESULT, or
// one of the library's own codes below.
using LibraryErrorCode = uint32_t;

// An HTTP exchange that ended with status s (300..599) reports this base + s.
inline constexpr LibraryErrorCode LIB_E_HTTP_STATUS_BASE = 0xE0000000;
// An LDAP search for a revocation list returned more than one entry.
inline constexpr LibraryErrorCode LIB_E_LDAP_MULTIPLE_RESPONSES = 0xE0000001;
// No current certificate in the context, or a certificate / CRL argument is missing.
inline constexpr LibraryErrorCode LIB_E_NO_CERTIFICATE = 0xE0000002;
// Has a text; nothing raises it.
inline constexpr LibraryErrorCode LIB_E_CONTEXT_NOT_INITIALIZED = 0xE0000003;
// A time stamp that is not a time-stamping authority's: its signing-certificate
// attribute is missing or does not name the certificate that signed it; it
// carries more than one signature; the authority's answer was not granted.
inline constexpr LibraryErrorCode LIB_E_TSA_CERTIFICATE_NOT_NAMED = 0xE0000010;
inline constexpr LibraryErrorCode LIB_E_TSA_SIGNERS = 0xE0000011;
inline constexpr LibraryErrorCode LIB_E_TSA_NOT_GRANTED = 0xE0000012;
// A signature whose attributes CMS does not allow where they stand: signing
// time, content type, message digest or signing certificate among the
// unsigned attributes, one of them repeated or without exactly one value, a
// counter-signature among the signed attributes.
inline constexpr LibraryErrorCode LIB_E_CMS_ATTRIBUTE_MISPLACED = 0xE0000020;
// A SignedData of more signers than the library checks (cms::kMaxSigners).
inline constexpr LibraryErrorCode LIB_E_CMS_TOO_MANY_SIGNERS = 0xE0000021;
// XAdES verdicts of the XML signature engine: a signature that verifies but
// does not cover the content the document shows; qualifying properties of a
// newer (EN 319 132, v1.4.1) or an older (v1.1.1, v1.2.2) XAdES version,
// which the engine does not check.
inline constexpr LibraryErrorCode LIB_E_XADES_CONTENT_NOT_COVERED = 0xE0001001;
inline constexpr LibraryErrorCode LIB_E_XADES_NEWER_FORM = 0xE0001002;
inline constexpr LibraryErrorCode LIB_E_XADES_OLDER_FORM = 0xE0001003;
// A XAdES time stamp whose CanonicalizationMethod names no method the engine
// has (an empty or unknown Algorithm): what it covers cannot be formed.
inline constexpr LibraryErrorCode LIB_E_XADES_TIMESTAMP_METHOD = 0xE0001004;

inline constexpr uint32_t kLanguagePolish = 1045;
inline constexpr uint32_t kLanguageEnglish = 1033;

// 1045 at start, 1033 after SetLanguage("en"). Window threads read it while the
// user-interface thread may set it, hence atomic.
extern std::atomic<uint32_t> LanguageId;

// Text of a code in the current language; never null, valid for the process
// life (UTF-8). A code without a row gives "Unknown error." / "Nieznany błąd.".
const char* GetErrorText(LibraryErrorCode code);
const char* GetErrorTextEn(LibraryErrorCode code);
const char* GetErrorTextPl(LibraryErrorCode code);
// Whether the code has a row of its own (else the texts above are the default).
bool HasErrorText(LibraryErrorCode code);

// "pl" stores 1045, "en" stores 1033 (case-insensitive), both return 0; any
// other text (empty or null included) returns 87 and leaves the language alone.
LibraryErrorCode SetLanguage(const char* language);

}  // namespace vel::crypto
