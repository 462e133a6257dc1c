// The time-stamp client against OpenSSL's TS code on the same inputs in one
// run: building a request (as `openssl ts -query` does), checking an answer
// against its request and reading its token, imprint and time (as
// TS_RESP_verify_response does without the signature), and checking the
// token's signature (CMS_verify without the certificate chain, as Verify).
// The answers come from OpenSSL's responder (TS_RESP_CTX, SHA-1, RSA 2048).
// Every call's result is checked; times are medians of five batches, ours and
// openssl's taking turns, ratios
// openssl / ours (above 1 we are faster).
//
//   timestamp_bench
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/measure.h"
#include "cryptolib/der.h"
#include "cryptolib/timestamp_client.h"
#include "cryptolib/timestamp_parse.h"
#include "cryptolib/timestamp_token.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Shared by every comparison: its address goes to each batch run, and main exits with 1 when it is
// not zero after the last one.
int failures = 0;

// Microseconds per call of our side and the peer's, their batches taking
// turns; every call's result counts.
template <typename F, typename G>
std::pair<double, double> MicrosPerRun(F&& ours, G&& peer) {
  // Element 0 is our side and element 1 the peer's, in seconds per call; times 1e6 gives
  // microseconds, so 0.000012 s prints as 12.00.
  const std::vector<double> s = vel::bench::InterleavedSecondsPerCall(&failures, ours, peer);
  return {s[0] * 1e6, s[1] * 1e6};
}

// Builds an extension from a configuration-style value, with the certificate as both issuer and
// subject since it signs itself. It is appended at the end (-1), and X509_add_ext stores a copy,
// so the local one is freed.
void AddExt(X509* cert, const char* name, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, name, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// OpenSSL's request for the same data, as `openssl ts -query -sha1 -cert` builds it.
Bytes OpenSslQuery(const Bytes& data) {
  // 20 bytes is the length of a SHA-1 digest.
  unsigned char md[20];
  EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha1(), nullptr);
  TS_REQ* req = TS_REQ_new();
  TS_REQ_set_version(req, 1);
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* algo = X509_ALGOR_new();
  X509_ALGOR_set0(algo, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(imprint, algo);
  TS_MSG_IMPRINT_set_msg(imprint, md, 20);
  TS_REQ_set_msg_imprint(req, imprint);
  // Asks the responder to put its certificate in the answer, as -cert does.
  TS_REQ_set_cert_req(req, 1);
  // The setters keep copies, so the imprint and algorithm are freed here after the request is
  // encoded.
  Bytes out = vel::der::I2dBytes(i2d_TS_REQ, req);
  X509_ALGOR_free(algo);
  TS_MSG_IMPRINT_free(imprint);
  TS_REQ_free(req);
  return out;
}

}  // namespace

int main() {
  // A self-signed TSA certificate, valid from an hour ago for one day. TS_RESP_CTX_set_signer_cert
  // accepts only a certificate whose critical extended key usage is timeStamping.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Bench TSA"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  AddExt(cert, "extendedKeyUsage", "critical,timeStamping");
  X509_sign(cert, key, EVP_sha256());

  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  TS_RESP_CTX_set_signer_cert(ctx, cert);
  TS_RESP_CTX_set_signer_key(ctx, key);
  ASN1_OBJECT* policy = OBJ_txt2obj("1.2.616.1.170238.10.2.1.0", 1);
  TS_RESP_CTX_set_def_policy(ctx, policy);
  ASN1_OBJECT_free(policy);
  // Without SHA-1 on this list, the responder rejects requests whose imprint uses it.
  TS_RESP_CTX_add_md(ctx, EVP_sha1());
  TS_RESP_CTX_set_signer_digest(ctx, EVP_sha1());
  TS_RESP_CTX_set_ess_cert_id_digest(ctx, EVP_sha1());

  const Bytes data(256, 0x5A);
  vel::crypto::TspContextPtr tsp(vel::crypto::TspContextCreate());
  // Builds the request the answer is made for. Its DER is copied into request, because later
  // builds on the same context overwrite tsp->request.
  vel::crypto::TspBuildRequest(tsp.get(), data.data(), static_cast<uint32_t>(data.size()), nullptr,
                               1, 1, nullptr);
  const Bytes request = tsp->request;
  BIO* in = BIO_new_mem_buf(request.data(), static_cast<int>(request.size()));
  TS_RESP* ts_resp = TS_RESP_create_response(ctx, in);
  BIO_free(in);
  const Bytes response = vel::der::I2dBytes(i2d_TS_RESP, ts_resp);
  TS_RESP_free(ts_resp);
  vel::crypto::TimeStampToken token;
  // The bare token is taken from the answer into a 20000-byte buffer; bare_size goes in as the
  // capacity and comes back as the length.
  token.LoadResponse(response.data(), static_cast<uint32_t>(response.size()));
  Bytes bare(20000);
  uint32_t bare_size = static_cast<uint32_t>(bare.size());
  token.GetToken(bare.data(), &bare_size);
  bare.resize(bare_size);
  // A single check before any timing, so only answers that pass are measured.
  if (vel::crypto::tsp::CheckAnswer(request, response) != 0 || token.Verify() != 0) {
    std::fprintf(stderr, "the answer does not check\n");
    return 1;
  }

  std::printf("%-34s %12s %12s %7s\n", "operation (256-byte data)", "ours us", "openssl us", "ratio");
  auto print = [](const char* what, std::pair<double, double> us) {
    const auto [ours, peer] = us;
    std::printf("%-34s %12.2f %12.2f %7s\n", what, ours, peer, vel::bench::Ratio(peer, ours).c_str());
  };

  // Counts as correct only when the call returns 0 and leaves a non-empty request.
  const auto build_ours = [&] {
    return vel::crypto::TspBuildRequest(tsp.get(), data.data(), static_cast<uint32_t>(data.size()), nullptr, 0, 1,
                                        nullptr) == 0 &&
           !tsp->request.empty();
  };
  const auto build_peer = [&] { return !OpenSslQuery(data).empty(); };
  print("build request", MicrosPerRun(build_ours, build_peer));

  // A fresh token on each call, so loading and decoding are part of the time. The imprint must
  // come back as 20 bytes.
  const auto check_ours = [&] {
    vel::crypto::TimeStampToken t;
    t.LoadResponse(response.data(), static_cast<uint32_t>(response.size()));
    uint8_t hash[20];
    uint32_t hash_size = sizeof hash;
    char time[64];
    uint32_t time_size = sizeof time;
    return vel::crypto::tsp::CheckAnswer(request, response) == 0 && t.Decode() == 0 &&
           t.GetHashedMessage(hash, &hash_size) == 0 && hash_size == 20 &&
           vel::crypto::TspGetGenTime(t.context(), time, &time_size) == 0;
  };
  // Both sides are parsed each call, as ours does. The verify context taken from the request
  // compares the answer's imprint and other request fields with the answer; the signature is not
  // checked here.
  const auto check_peer = [&] {
    const unsigned char* p = request.data();
    TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(request.size()));
    TS_VERIFY_CTX* vctx = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
    const unsigned char* q = response.data();
    TS_RESP* resp = d2i_TS_RESP(nullptr, &q, static_cast<long>(response.size()));
    const bool ok = TS_RESP_verify_response(vctx, resp) == 1 &&
                    TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp)) != nullptr;
    TS_RESP_free(resp);
    TS_VERIFY_CTX_free(vctx);
    TS_REQ_free(req);
    return ok;
  };
  print("check answer, read imprint+time", MicrosPerRun(check_ours, check_peer));

  // Loads the bare token, not the whole answer, to match the peer's input.
  const auto verify_ours = [&] {
    vel::crypto::TimeStampToken t;
    t.LoadToken(bare.data(), static_cast<uint32_t>(bare.size()));
    return t.Verify() == 0;
  };
  const auto verify_peer = [&] {
    const unsigned char* p = bare.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(bare.size()));
    // CMS_NO_SIGNER_CERT_VERIFY skips the chain, so no store is passed; CMS_BINARY keeps the
    // content bytes as they are.
    const bool ok =
        CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    CMS_ContentInfo_free(cms);
    return ok;
  };
  print("verify token signature", MicrosPerRun(verify_ours, verify_peer));
  // Runs after all three rows are printed, so a failing call still shows its times.
  if (failures != 0) {
    std::printf("%d calls did not give the expected result\n", failures);
    return 1;
  }

  // Reached only when every call checked; the early returns leave these to process exit.
  TS_RESP_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  return 0;
}
