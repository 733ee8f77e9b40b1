// Debug listeners. They bind 127.0.0.1 only: process details are no business
// of other hosts. Neither serves the command line or the environment, which
// may hold credentials.
#include "app/agent.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/commands.h"

namespace velk::app {

namespace {

int listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string threadsText() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out += readFile(fmt::format("/proc/self/task/{}/stat", e->d_name));
  }
  ::closedir(d);
  return out;
}

// One client, with a read time-out so a silent client cannot hold the
// listener; persistent accept failures (out of descriptors) back off.
int acceptClient(int lfd) {
  int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return c;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// GET /debug/pprof/ (index), /debug/pprof/status, /debug/pprof/threads.
void serveProfiling(int lfd) {
  for (;;) {
    int c = acceptClient(lfd);
    if (c < 0) continue;
    char buf[2048];
    ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
    std::string req = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    std::string path = "/";
    if (auto sp = req.find(' '); sp != std::string::npos) {
      auto sp2 = req.find(' ', sp + 1);
      path = req.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    }
    std::string body;
    int code = 200;
    if (path == "/debug/pprof/" || path == "/debug/pprof") {
      body = "velk-cli profiling\n/debug/pprof/status\n/debug/pprof/threads\n";
    } else if (path == "/debug/pprof/status") {
      body = readFile("/proc/self/status");
    } else if (path == "/debug/pprof/threads") {
      body = threadsText();
    } else {
      code = 404;
      body = "not found\n";
    }
    writeAll(c, fmt::format("HTTP/1.0 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", code,
                            code == 200 ? "OK" : "Not Found", body.size(), body));
    ::close(c);
  }
}

// One connection, one report: version, process status and threads.
void serveAgent(int lfd) {
  for (;;) {
    int c = acceptClient(lfd);
    if (c < 0) continue;
    writeAll(c, VersionLine() + "\n" + readFile("/proc/self/status") + threadsText());
    ::close(c);
  }
}

void startListeners() {
  std::thread([] {
    for (int port = 6060; port <= 6099; ++port) {
      int fd = listenLoopback(port);
      if (fd >= 0) {
        serveProfiling(fd);
        return;
      }
    }
  }).detach();
  std::thread([] {
    for (int port = 6070; port <= 6099; ++port) {
      int fd = listenLoopback(port);
      if (fd >= 0) {
        serveAgent(fd);
        return;
      }
    }
  }).detach();
}

}  // namespace

void StartAgent() {
  // Diagnostics are optional: a process without threads to spare runs without them.
  try {
    startListeners();
  } catch (const std::system_error&) {
  }
}

}  // namespace velk::app
