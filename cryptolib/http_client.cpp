/*
 * Gives callers a handle-based HTTP client: CreateHttpRequest allocates a request, the Set calls
 * fill in its address, body, headers and accept type, SendHttpRequest runs one exchange and keeps
 * the answer, GetHttpResponse copies it out and FreeHttpRequest deletes it. Calls that take a
 * request store their result in its last_error, except SetHttpRequestBody and a null request. The
 * proxy and limits live in one process-wide settings object behind a mutex. SendHttpRequest copies
 * them when it starts, so a change applies to the next send, not to one already running.
 */
#include "cryptolib/http_client.h"

#include <cstring>
#include <mutex>
#include <new>

#include "cryptolib/check_session.h"
#include "platform/win32_error.h"

namespace vel::crypto {
namespace {

// The settings screen sets the proxy on the user-interface thread while a
// verification may be exchanging on a worker: every access takes the lock and
// an exchange works on a copy.
struct HttpSettings {
  std::mutex lock;
  platform::HttpProxy proxy;
  platform::HttpLimits limits;
};

HttpSettings& Settings() {
  static HttpSettings settings;
  return settings;
}

// Treats 300 through 599 as failures, so a 302 that reaches this check counts as an error just
// like 404 or 500, while 200 and 204 pass.
bool IsErrorStatus(long status) { return status >= 300 && status <= 599; }

// A null text clears the field instead of storing an empty string; the only failure reported is an
// allocation failure.
LibraryErrorCode CopyText(const char* text, std::optional<std::string>& out) {
  try {
    if (text) out = std::string(text);
    else out.reset();
    return 0;
  } catch (const std::bad_alloc&) {
    return platform::kErrorNotEnoughMemory;
  }
}

}  // namespace

// Ownership passes to the caller, who releases it with FreeHttpRequest; nullptr means the
// allocation failed.
HttpRequest* CreateHttpRequest() {
  try {
    return std::make_unique<HttpRequest>().release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

LibraryErrorCode SetHttpRequestUrl(HttpRequest* request, const char* address) {
  if (!request) return platform::kErrorInvalidParameter;
  // Cleared first so that a null or unparsable address leaves the request unsendable rather than
  // still aimed at the previous URL.
  request->has_url = false;
  if (!address) return request->last_error = platform::kErrorInvalidParameter;
  try {
    LibraryErrorCode rc = platform::CrackUrl(address, request->url);
    request->has_url = rc == 0;
    return request->last_error = rc;
  } catch (const std::bad_alloc&) {
    return request->last_error = platform::kErrorNotEnoughMemory;
  }
}

// Only the pointer is kept, so the caller's buffer must stay valid until SendHttpRequest has run;
// a length of zero makes the next send a GET.
void SetHttpRequestBody(HttpRequest* request, const uint8_t* body, uint32_t length) {
  if (!request) return;
  request->body = body;
  request->body_length = length;
}

LibraryErrorCode SetHttpRequestHeaders(HttpRequest* request, const char* text) {
  if (!request) return platform::kErrorInvalidParameter;
  return request->last_error = CopyText(text, request->headers);
}

LibraryErrorCode SetHttpRequestAcceptType(HttpRequest* request, const char* text) {
  if (!request) return platform::kErrorInvalidParameter;
  return request->last_error = CopyText(text, request->accept_type);
}

LibraryErrorCode SendHttpRequest(HttpRequest* request) {
  if (!request) return platform::kErrorInvalidParameter;
  // Emptied before any check so a failed send never leaves an older answer for GetHttpResponse.
  request->response = {};
  if (!request->has_url || (request->body_length != 0 && !request->body))
    return request->last_error = platform::kErrorInvalidParameter;
  try {
    platform::HttpExchangeRequest exchange;
    {
      HttpSettings& s = Settings();
      std::lock_guard guard(s.lock);
      exchange.proxy = s.proxy;
      exchange.limits = s.limits;
    }
    exchange.url = request->url;
    exchange.post = request->body_length != 0;
    if (exchange.post) {
      exchange.body = {request->body, request->body_length};
      // Headers are sent only with a POST; headers set on a request without a body are ignored.
      exchange.headers = request->headers.value_or("");
    }
    exchange.accept = request->accept_type;
    // An error status is the answer; its body is not read.
    exchange.want_body = [](long status) { return !IsErrorStatus(status); };

    platform::HttpExchangeResult result = platform::PerformHttpExchange(exchange);
    LibraryErrorCode rc;
    if (result.error == platform::kInternetTimeout) {
      // Every time-out is reported alike, whether the server was silent before
      // or during its answer.
      rc = platform::kErrorTimeout;
    } else if (result.error != 0) {
      rc = result.error;
    } else if (IsErrorStatus(result.status)) {
      // For example, a 404 answer returns LIB_E_HTTP_STATUS_BASE + 404 and leaves the response
      // empty.
      rc = LIB_E_HTTP_STATUS_BASE + static_cast<LibraryErrorCode>(result.status);
    } else {
      request->response = std::move(result.body);
      rc = 0;
    }
    return request->last_error = rc;
  } catch (const std::bad_alloc&) {
    request->response = {};
    return request->last_error = platform::kErrorNotEnoughMemory;
  }
}

// Size-query pattern: with a 1500-byte response, a call with a null buffer or *size 1024 sets
// *size to 1500 and returns kErrorMoreData; a second call with 1500 bytes copies it and returns 0.
// An empty response succeeds with *size 0 without touching buffer.
LibraryErrorCode GetHttpResponse(HttpRequest* request, uint8_t* buffer, uint32_t* size) {
  if (!request) return platform::kErrorInvalidParameter;
  if (!size) return request->last_error = platform::kErrorInvalidParameter;
  // The response is capped far below 4 GiB, so its length fits.
  const auto length = static_cast<uint32_t>(request->response.size());
  if (length == 0) {
    *size = 0;
    return request->last_error = 0;
  }
  if (!buffer || *size < length) {
    *size = length;
    return request->last_error = platform::kErrorMoreData;
  }
  std::memcpy(buffer, request->response.data(), length);
  *size = length;
  return request->last_error = 0;
}

// The unique_ptr deletes the request when it leaves scope; a null pointer does nothing.
void FreeHttpRequest(HttpRequest* request) {
  std::unique_ptr<HttpRequest> owned(request);
}

// Each non-null text must be shorter than kMaxProxyTextLength, and strnlen reads no further than
// that. A password is kept only together with a user, and a null argument leaves its field empty.
LibraryErrorCode SetProxy(const char* server, const char* user, const char* password) {
  for (const char* text : {server, user, password})
    if (text && strnlen(text, kMaxProxyTextLength) >= kMaxProxyTextLength)
      return platform::kErrorInvalidParameter;
  try {
    platform::HttpProxy proxy;
    if (server) proxy.server = server;
    if (user) {
      proxy.user = user;
      if (password) proxy.password = password;
    }
    HttpSettings& s = Settings();
    std::lock_guard guard(s.lock);
    // Another road to every server: addresses that failed are worth a try again.
    if (proxy.server != s.proxy.server || proxy.user != s.proxy.user || proxy.password != s.proxy.password)
      ForgetFailedCrlAddresses();
    s.proxy = std::move(proxy);
    return 0;
  } catch (const std::bad_alloc&) {
    return platform::kErrorNotEnoughMemory;
  }
}

void SetHttpLimits(const platform::HttpLimits& limits) {
  HttpSettings& s = Settings();
  std::lock_guard guard(s.lock);
  s.limits = limits;
}

// Returns a copy made under the lock, so the caller never sees a half-written update.
platform::HttpLimits GetHttpLimits() {
  HttpSettings& s = Settings();
  std::lock_guard guard(s.lock);
  return s.limits;
}

}  // namespace vel::crypto
