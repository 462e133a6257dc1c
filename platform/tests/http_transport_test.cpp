#include "platform/http_transport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace vel::platform {
namespace {

TEST(CrackUrl, SplitsHttpAndHttpsAddresses) {
  struct Case {
    const char* address;
    bool secure;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    const char* path;
  } cases[] = {
      {"http://crl.example.pl/ca.crl", false, "crl.example.pl", 80, "", "", "/ca.crl"},
      {"https://tsa.example.pl", true, "tsa.example.pl", 443, "", "", "/"},
      {"HTTP://Host:8080/a/b?x=1&y=2#frag", false, "Host", 8080, "", "", "/a/b?x=1&y=2"},
      {"http://host:0/p", false, "host", 80, "", "", "/p"},
      {"https://host:0/p", true, "host", 443, "", "", "/p"},
      {"http://alice:secret@host:81/c.crl", false, "host", 81, "alice", "secret", "/c.crl"},
      {"http://[::1]:8000/x", false, "[::1]", 8000, "", "", "/x"},
      // Dot segments are sent as written, as the server may mean them.
      {"http://host/a/../b", false, "host", 80, "", "", "/a/../b"},
  };
  for (const Case& c : cases) {
    UrlParts parts;
    ASSERT_EQ(CrackUrl(c.address, parts), 0u) << c.address;
    EXPECT_EQ(parts.secure, c.secure) << c.address;
    EXPECT_EQ(parts.host, c.host) << c.address;
    EXPECT_EQ(parts.port, c.port) << c.address;
    EXPECT_EQ(parts.user, c.user) << c.address;
    EXPECT_EQ(parts.password, c.password) << c.address;
    EXPECT_EQ(parts.path, c.path) << c.address;
  }
}

TEST(CrackUrl, RefusesWhatItCannotSend) {
  struct Case {
    const char* address;
    uint32_t expected;
  } cases[] = {
      {"crl.example.pl/ca.crl", kInternetUnrecognizedScheme},
      {"", kInternetUnrecognizedScheme},
      {"://host/", kInternetUnrecognizedScheme},
      {"ldap://ldap.example.pl/cn=x", kInternetUnrecognizedScheme},
      {"ftp://host/a", kInternetUnrecognizedScheme},
      {"http://", kInternetInvalidUrl},
      {"http://host:99999/", kInternetInvalidUrl},
      {"http://host:12ab/", kInternetInvalidUrl},
      {"http://host/a b", kInternetInvalidUrl},
      {"http://host/a\r\nX-Injected: 1", kInternetInvalidUrl},
  };
  for (const Case& c : cases) {
    UrlParts parts;
    EXPECT_EQ(CrackUrl(c.address, parts), c.expected) << c.address;
  }
  // An embedded NUL would cut the address short.
  UrlParts parts;
  EXPECT_EQ(CrackUrl(std::string_view("http://host/\0evil", 17), parts), kInternetInvalidUrl);
}

TEST(ParseProxyAddress, NoPortOrPortZeroMeansEighty) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"proxy.example.pl", "proxy.example.pl", 80},
      {"proxy.example.pl:0", "proxy.example.pl", 80},
      {"http://proxy.example.pl", "proxy.example.pl", 80},
      {"http://proxy.example.pl:0", "proxy.example.pl", 80},
      {"proxy:", "proxy", 80},
      {"proxy:3128", "proxy", 3128},
      {"HTTP://proxy:8080/", "proxy", 8080},
      {"  10.0.0.1:65535 ", "10.0.0.1", 65535},
      {"[::1]", "[::1]", 80},
      {"[2001:db8::1]:81", "[2001:db8::1]", 81},
  };
  for (const Case& c : cases) {
    auto p = ParseProxyAddress(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
  }
}

TEST(ParseProxyAddress, RefusesMalformedAddresses) {
  for (const char* text : {"", "http://", ":8080", "proxy:http", "proxy:65536",
                           "proxy:123456", "socks5://proxy:1080", "user@proxy:80", "pro xy",
                           "::1", "[::1", "[]:80", "[::1]x", "proxy:80\r\nX: y"}) {
    EXPECT_FALSE(ParseProxyAddress(text).has_value()) << '"' << text << '"';
  }
}

TEST(InternetErrorFromCurl, MapsTheFailuresCallersTellApart) {
  struct Case {
    int curl;
    uint32_t expected;
  } cases[] = {
      {CURLE_OK, 0},
      {CURLE_OPERATION_TIMEDOUT, 12002},
      {CURLE_URL_MALFORMAT, 12005},
      {CURLE_UNSUPPORTED_PROTOCOL, 12006},
      {CURLE_COULDNT_RESOLVE_HOST, 12007},
      {CURLE_COULDNT_RESOLVE_PROXY, 12007},
      {CURLE_COULDNT_CONNECT, 12029},
      {CURLE_PARTIAL_FILE, 12030},
      {CURLE_RECV_ERROR, 12031},
      {CURLE_PEER_FAILED_VERIFICATION, 12045},
      {CURLE_GOT_NOTHING, 12152},
      {CURLE_WEIRD_SERVER_REPLY, 12152},
      {CURLE_SSL_CONNECT_ERROR, 12157},
      {CURLE_FILESIZE_EXCEEDED, 8},
      {CURLE_OUT_OF_MEMORY, 8},
      {9999, 12004},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InternetErrorFromCurl(c.curl), c.expected) << "curl code " << c.curl;
}

}  // namespace
}  // namespace vel::platform
