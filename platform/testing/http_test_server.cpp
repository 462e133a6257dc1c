/*
 * Runs a Python HTTP server as a child process for tests and reads back what it received. The
 * constructor writes the embedded script into the caller's folder and spawns python3 with the port
 * file, request log, proxy credentials and TLS paths as arguments. It then polls until the script
 * publishes its port, and the destructor ends the child. Requests() re-parses the log that the
 * script appends to, one block per request, and HexBytesToString turns each logged body back into
 * bytes. SilentListener and UnusedPort give plain loopback sockets for timeout and refusal cases,
 * and ClearProxyEnvironment keeps clients from routing these loopback requests through a proxy.
 */
#include "platform/testing/http_test_server.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <strings.h>
#include <sys/wait.h>
#include <thread>

#include "platform/testing/test_support.h"

// Passed to posix_spawnp so the server starts with this process's environment.
extern char** environ;

namespace vel::test {
namespace {

// The server binds port 0 so the system picks a free port. It writes that number under a temporary
// name and renames it, so a reader polling for the port file sees it only once complete. Each
// request is logged under a lock as a REQUEST line, H lines, a B line holding the body as
// lowercase hex, and END. The file is closed before the answer is sent, so a client that has its
// reply will find its request in the log.
constexpr const char* kScript = R"PY(
import base64, os, socket, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

portfile, logfile, proxy_auth, cert, key = sys.argv[1:6]
log_lock = threading.Lock()

def pattern(n):
    return bytes(i % 251 for i in range(n))

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with log_lock, open(logfile, "a") as f:
            f.write("REQUEST %s %s\n" % (self.command, self.path))
            for name, value in self.headers.items():
                f.write("H %s: %s\n" % (name, value))
            f.write("B %s\n" % body.hex())
            f.write("END\n")

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        target = self.path
        if self.command == "CONNECT" or target.startswith("http://"):
            if proxy_auth:
                expected = "Basic " + base64.b64encode(proxy_auth.encode()).decode()
                if self.headers.get("Proxy-Authorization") != expected:
                    self.answer(407, b"", [("Proxy-Authenticate", 'Basic realm="vel"')])
                    return
            self.answer(200, ("proxied " + target).encode())
            return
        parts = target.split("?")[0].strip("/").split("/")
        route = parts[0]
        arg = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        if route == "status":
            extra = [("Location", "/landed")] if 300 <= arg < 400 else []
            self.answer(arg, b"status body", extra)
        elif route == "bytes":
            self.answer(200, pattern(arg))
        elif route == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = pattern(arg)
            for i in range(0, len(data), 65536):
                piece = data[i:i + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif route == "echo":
            self.answer(200, body, [("Content-Type", "application/octet-stream")])
        elif route == "huge-length":
            self.send_response(200)
            self.send_header("Content-Length", "100000000000")
            self.end_headers()
            self.wfile.write(pattern(10))
            self.close_connection = True
        elif route == "short":
            self.send_response(200)
            self.send_header("Content-Length", str(arg))
            self.end_headers()
            self.wfile.write(pattern(arg // 2))
            self.close_connection = True
        elif route == "drop":
            self.close_connection = True
        elif route == "hang":
            time.sleep(60)
            self.close_connection = True
        else:
            self.answer(200, b"hello")

    do_GET = do_POST = do_PUT = do_CONNECT = serve

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";

// Decodes pairs of lowercase hex digits, as Python's bytes.hex() writes them: "0aff" gives {0x0A,
// 0xFF}. It returns an empty string on success. At the first pair holding any other character it
// returns "bad hex", and out keeps the bytes decoded before that pair.
std::string HexBytesToString(std::string_view hex, std::vector<uint8_t>& out) {
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return "bad hex";
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return {};
}

}  // namespace

// Walks the headers in the order they were logged and returns the first whose name has the same
// length and matches ignoring ASCII case. A repeated header therefore yields its first value.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

// TLS is decided by the certificate path alone, matching the script's own test of the cert
// argument.
HttpTestServer::HttpTestServer(const std::filesystem::path& dir, HttpTestServerOptions options)
    : tls_(!options.tls_cert.empty()), log_(dir / "http_requests.log") {
  const auto script = dir / "http_test_server.py";
  const auto portfile = dir / "http_port";
  const auto output = dir / "http_server_output.txt";
  WriteFileText(script, kScript);
  // Sent as "user:password", which the script Base64-encodes and compares with
  // Proxy-Authorization. An empty string switches the check off in the script; a user with an
  // empty password still gives "user:", which keeps it on.
  std::string auth = options.proxy_user.empty()
                         ? std::string()
                         : options.proxy_user + ":" + options.proxy_password;
  // Positional, in the order the script unpacks sys.argv[1:6]. Unset options travel as empty
  // arguments, which the script reads as off.
  std::vector<std::string> args = {"python3",     script.string(),
                                   portfile.string(), log_.string(),
                                   auth,          options.tls_cert.string(),
                                   options.tls_key.string()};
  std::vector<char*> argv;
  // The char pointers point into args' strings, so args must stay alive until posix_spawnp has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the output file, and standard error is duplicated onto it,
  // so a Python traceback lands there and is quoted if the server ends early.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number instead of setting errno; any nonzero value means no
  // child exists.
  if (rc != 0) throw std::runtime_error("cannot start python3");

  // A loaded machine may take long to start python.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       std::chrono::steady_clock::now() < end;) {
    std::error_code ec;
    // The port file appears only through the script's rename, so its presence means the whole
    // number is there.
    if (std::filesystem::exists(portfile, ec)) {
      port_ = static_cast<uint16_t>(std::stoi(ReadFileText(portfile)));
      return;
    }
    int status = 0;
    // With WNOHANG, waitpid returns pid_ only if the child has already exited, for example when
    // loading the certificate failed. The child is collected here, and its captured output goes
    // into the exception.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      throw std::runtime_error("test HTTP server ended: " + ReadFileText(output));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // No port within 90 seconds: the child is killed and collected so no process outlives the failed
  // constructor.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
  throw std::runtime_error("test HTTP server did not start");
}

// pid_ stays positive only after a successful start. SIGTERM and a blocking wait end and collect
// the server.
HttpTestServer::~HttpTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpTestServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Reads the log from the start on every call, so each call returns everything logged up to then.
// Lines collect in current and are pushed only at END.
std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(log_);
  std::string line;
  RecordedRequest current;
  while (std::getline(in, line)) {
    if (line.rfind("REQUEST ", 0) == 0) {
      current = RecordedRequest{};
      // 8 skips "REQUEST ". The rest is the method, a space, and the target, which may be an
      // absolute URL or host:port for proxy requests.
      std::string rest = line.substr(8);
      size_t space = rest.find(' ');
      current.method = rest.substr(0, space);
      current.target = space == std::string::npos ? "" : rest.substr(space + 1);
    } else if (line.rfind("H ", 0) == 0) {
      std::string rest = line.substr(2);
      // Split at the first ": ", so a value that itself holds colons is kept whole.
      size_t colon = rest.find(": ");
      if (colon != std::string::npos)
        current.headers.emplace_back(rest.substr(0, colon), rest.substr(colon + 2));
    } else if (line.rfind("B ", 0) == 0) {
      // The hex after "B " is decoded straight into the request's body.
      HexBytesToString(std::string_view(line).substr(2), current.body);
    } else if (line == "END") {
      out.push_back(std::move(current));
      current = RecordedRequest{};
    }
  }
  return out;
}

// Binds port 0 on loopback and reads the chosen port back with getsockname. The kernel completes
// up to the backlog of 16 handshakes without accept being called, and no data is ever sent on
// them.
SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  // Accepted sockets are held open until here, so peers keep seeing connected but silent servers.
  for (const int fd : accepted_) close(fd);
  close(fd_);
}

// Each poll has a zero timeout, so the loop accepts only connections already waiting and never
// blocks. The count includes those accepted on earlier calls.
size_t SilentListener::Connections() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) break;
    const int fd = accept(fd_, nullptr, nullptr);
    if (fd < 0) break;
    accepted_.push_back(fd);
  }
  return accepted_.size();
}

uint16_t UnusedPort() {
  SilentListener listener;
  // The port is read from a freshly bound socket and returned after the listener destructor has
  // closed it.
  return listener.port();  // closed again on return: connecting to it is refused
}

// Both lower- and upper-case spellings are removed, since HTTP clients read either one.
void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(name);
}

}  // namespace vel::test
