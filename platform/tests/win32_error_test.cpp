#include "platform/win32_error.h"

#include "platform/http_transport.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace vel::platform {

TEST(Win32FromErrno, MapsTheErrorsCallersTest) {
  struct Case {
    int err;
    uint32_t expected;
  } cases[] = {
      {0, 0},        {ENOENT, 2},  {ENOTDIR, 3},       {EACCES, 5},  {ENOMEM, 8},
      {EINVAL, 87},  {EEXIST, 80}, {EWOULDBLOCK, 32},  {ENOSPC, 112}, {ETIMEDOUT, 1460},
      {ENAMETOOLONG, 206}, {-12345, 1359},
  };
  for (const Case& c : cases) EXPECT_EQ(Win32FromErrno(c.err), c.expected) << "errno " << c.err;
}

// The HTTP client's failures have texts of their own in both languages, so a
// user learns why a server could not be used; an unknown code has none.
TEST(SystemErrorText, NamesWhyAServerCouldNotBeUsed) {
  for (const uint32_t code : {kInternetTimeout, kInternetNameNotResolved, kInternetLoginFailure,
                              kInternetCannotConnect, kInternetConnectionAborted, kInternetConnectionReset,
                              kInternetInvalidCa, kInternetSecCertRevFailed, kInternetSecurityChannelError}) {
    ASSERT_NE(SystemErrorText(code, true), nullptr) << code;
    ASSERT_NE(SystemErrorText(code, false), nullptr) << code;
    EXPECT_STRNE(SystemErrorText(code, true), SystemErrorText(code, false)) << code;
  }
  EXPECT_STREQ(SystemErrorText(kInternetCannotConnect, false), "Nie można nawiązać połączenia z serwerem.");
  EXPECT_EQ(SystemErrorText(12999, true), nullptr);
}

}  // namespace vel::platform
