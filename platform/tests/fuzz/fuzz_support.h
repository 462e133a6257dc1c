// Support of the fuzz targets: a folder of their own, and a fixed signer
// identity (a small RSA key and its certificate), so that seed files made once with openssl (a PKCS#12 file with
// the password "1234", messages for this certificate) match it on every run.
// Made for fuzzing only: the key is public.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cert_store.h"

namespace vel::fuzz {

inline constexpr char kFuzzPin[] = "1234";

inline constexpr std::string_view kFuzzKeyPem =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXAIBAAKBgQC4JIWi8q5kpRxqoqnOvtYvgWmPxYlfw+tauvVG+AYT6IATPKSn\n"
    "qd5Xhwb6IBYDEFcQVmUYWY1ki7qGNRHZc6CWJdu36U2qODSE6QuJCk9buOZNZy9l\n"
    "l+BilZbS9Fn/2gOXHkE6iX8dfqSlINrsmJsfYncHY+8E/KeLKb2zW1HbRQIDAQAB\n"
    "AoGALS5I28JPp8IbRs7Ce0e3pdBK5kvBeQ3JIWnd5JvWYewaAJ5QiBLVywQGYjid\n"
    "LgNEWW3ZQDA40QK3sVY0GvaT39iufnki9ReibqiHzmFnXb7Czw/8xlxaM+FFnVWD\n"
    "CaDRtI7OCk4f4D/IG5W5s9Eq83WXIGYKw4H09OOV2bh/98ECQQDgtRyFCRybRVY7\n"
    "LuK1k8RKVHlCN3M0Rthw7v94JNDSGqDBKH1XoERwb2vbVrIs4+WpiS6rqsS+aFrk\n"
    "FFnwjCyHAkEA0clDY7xNghF4YBFEn8kbByRUvJjVNHdnECBVeSUmTw2OrpFVlQ07\n"
    "5RBctoflrbWfmrPtpwWw4mkcA0L9/x+Y0wJAFjNupOo4jFK2aVSBi6UU0K8158fo\n"
    "tvKE8et7DBi/FPMSjOL+N0kbWex4QIx5QBwoFa77EHTnyVQwHrawCCchQwJAI06y\n"
    "TtjkWp3CGrkNSa85I0yUDmHSkFAAQpCOkiMUfX2UpADF3J4rlHPahsX8e+3zfMAH\n"
    "oXKtwI1cL5hY01VoDQJBAOCqDbFcuAVVFEfXuVhJkEM+K5F/iB1rVIPLlH2xgAnJ\n"
    "Dob+VPunJkB3UwBK356UZA9XMV8a8v52c1QhG2/Ycek=\n"
    "-----END RSA PRIVATE KEY-----\n";

inline constexpr std::string_view kFuzzCertPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICODCCAaGgAwIBAgIUSSNtI3N/aHThWjC2EcRPETE5sqAwDQYJKoZIhvcNAQEL\n"
    "BQAwLjEUMBIGA1UEAwwLRnV6eiBTaWduZXIxFjAUBgNVBAoMDVZlbGxvcnVtIFRl\n"
    "c3QwHhcNMjYxMjEwMTcxMzA2WhcNMzYxMjA3MTcxMzA2WjAuMRQwEgYDVQQDDAtG\n"
    "dXp6IFNpZ25lcjEWMBQGA1UECgwNVmVsbG9ydW0gVGVzdDCBnzANBgkqhkiG9w0B\n"
    "AQEFAAOBjQAwgYkCgYEAuCSFovKuZKUcaqKpzr7WL4Fpj8WJX8PrWrr1RvgGE+iA\n"
    "Ezykp6neV4cG+iAWAxBXEFZlGFmNZIu6hjUR2XOgliXbt+lNqjg0hOkLiQpPW7jm\n"
    "TWcvZZfgYpWW0vRZ/9oDlx5BOol/HX6kpSDa7JibH2J3B2PvBPyniym9s1tR20UC\n"
    "AwEAAaNTMFEwHQYDVR0OBBYEFMRLVKLikN1ZuSGT3LWWiflZCqA6MB8GA1UdIwQY\n"
    "MBaAFMRLVKLikN1ZuSGT3LWWiflZCqA6MA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZI\n"
    "hvcNAQELBQADgYEAbG2IEZI1JTvczilCa8y1FsBCGXwecJ9KNvUv5VK9SqsOu/+s\n"
    "xVQrsAxlFDkDOB51PXWflLpJq1a0r2g5Z0VHwOT8InRmuznEHyuqSDiMTEW+vU8G\n"
    "/GSTQ7Q8c5iNHjG1oMglqDfnKCiXiBbw/dWQGTyWoZmOqdk1ir6y+wgq5sE=\n"
    "-----END CERTIFICATE-----\n";

// A fresh folder for this process, named in the environment variable
// `variable` (which moves the settings or the stores there), removed at exit.
inline const std::filesystem::path& FuzzFolder(const char* variable) {
  static const std::filesystem::path folder = [variable] {
    std::string name = (std::filesystem::temp_directory_path() / "vel-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    ::setenv(variable, name.c_str(), 1);
    return std::filesystem::path(name);
  }();
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  (void)cleanup;
  return folder;
}

// Empties a folder made by FuzzFolder, so that each input starts afresh.
inline void EmptyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    std::filesystem::remove_all(entry.path(), ec);
}

struct FuzzIdentity {
  std::shared_ptr<EVP_PKEY> key;
  platform::CertPtr cert;
};

// Made once per process; aborts when the built-in PEM texts do not read.
inline const FuzzIdentity& Identity() {
  static const FuzzIdentity identity = [] {
    auto bio = [](std::string_view pem) {
      return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                       BIO_free);
    };
    FuzzIdentity id;
    id.key.reset(PEM_read_bio_PrivateKey(bio(kFuzzKeyPem).get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(bio(kFuzzCertPem).get(), nullptr, nullptr, nullptr),
                                                  X509_free);
    if (!id.key || !x) std::abort();
    std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(x.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    id.cert = platform::CertContext::FromDer(der);
    if (!id.cert) std::abort();
    return id;
  }();
  return identity;
}

}  // namespace vel::fuzz
