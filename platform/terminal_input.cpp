#include "platform/terminal_input.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>


namespace vel::platform {
namespace {

void Forget(std::string* s) {
  OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// Signals that would end the process with the echo off interrupt the read
// instead, so that the terminal is restored.
void Interrupted(int) {}

// Reads as ReadSecretLine does; with `waiting_mask`, each wait for a byte
// runs with that signal mask (the caller blocks the stopping signals
// otherwise), so that a signal that comes before a read ends the next wait
// instead of being lost before it.
bool ReadLine(int fd, std::string* out, bool need_bytes, const sigset_t* waiting_mask) {
  Forget(out);
  bool any = false;
  for (;;) {
    char c;
    if (waiting_mask != nullptr) {
      pollfd ready{fd, POLLIN, 0};
      if (::ppoll(&ready, 1, nullptr, waiting_mask) < 0) {  // interrupted: the person gave up
        Forget(out);
        return false;
      }
    }
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {  // an interrupted read too: the person gave up
      Forget(out);
      return false;
    }
    if (n == 0) {
      if (need_bytes && !any) return false;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (out->size() >= kMaxSecretLine) {
      Forget(out);
      return false;
    }
    out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

}  // namespace

bool ReadSecretLine(int fd, std::string* out, bool need_bytes) { return ReadLine(fd, out, need_bytes, nullptr); }

bool AskTerminalSecret(std::string_view prompt, std::string* out) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  termios saved{};
  const bool is_term = ::tcgetattr(tty, &saved) == 0;
  // The stopping signals stay blocked but while a byte is awaited.
  sigset_t stopping, before;
  sigemptyset(&stopping);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stopping, sig);
  ::pthread_sigmask(SIG_BLOCK, &stopping, &before);
  struct sigaction quiet {}, old_int {}, old_term {}, old_quit {};
  quiet.sa_handler = Interrupted;  // no SA_RESTART: the read returns EINTR
  sigemptyset(&quiet.sa_mask);
  ::sigaction(SIGINT, &quiet, &old_int);
  ::sigaction(SIGTERM, &quiet, &old_term);
  ::sigaction(SIGQUIT, &quiet, &old_quit);
  if (is_term) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &silent);
  }
  bool ok = ::write(tty, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size()) &&
            ReadLine(tty, out, true, &before);
  if (is_term) ::tcsetattr(tty, TCSAFLUSH, &saved);
  // One that came meanwhile goes to the quiet handler, not to the old one.
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  if (!ok) (void)!::write(tty, "\n", 1);
  ::close(tty);
  return ok;
}

}  // namespace vel::platform
