// The debug listeners answer on the loopback interface only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/agent.h"

namespace velk::app {
namespace {

// Returns what the peer sends until it closes or the read fails. A refused connection gives an
// empty string, so callers can probe ports where nothing listens. An empty request sends nothing
// and only waits for the peer to speak first.
std::string fetch(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // test process.
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Local addresses ("0100007F:17AC") of the listening TCP sockets of this
// process.
std::vector<std::string> listeningAddresses() {
  std::set<std::string> mine;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 are taken from
    // offset 8.
    if (target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::vector<std::string> out;
  // The first line of the table holds column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    ss >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is LISTEN. The table also covers other processes, hence the match on inodes held by
    // this one.
    if (state == "0A" && mine.count(inode)) out.push_back(local);
  }
  return out;
}

TEST(Agent, ListensOnLoopbackOnly) {
  StartAgent();
  std::string http, agent;
  // Polls for up to 50 rounds, since the listeners may not answer at once; a reply already found
  // is not sought again.
  for (int attempt = 0; attempt < 50 && (http.empty() || agent.empty()); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int port = 6060; port <= 6099 && http.empty(); ++port) {
      std::string r = fetch(port, "GET /debug/pprof/status HTTP/1.0\r\n\r\n");
      if (r.rfind("HTTP/1.0 200", 0) == 0 && r.find("VmRSS") != std::string::npos) http = r;
    }
    for (int port = 6070; port <= 6099 && agent.empty(); ++port) {
      std::string r = fetch(port, "");
      if (r.rfind("v1.11.0", 0) == 0) agent = r;
    }
  }
  EXPECT_FALSE(http.empty());
  EXPECT_FALSE(agent.empty());
  auto listening = listeningAddresses();
  EXPECT_EQ(listening.size(), 2u);
  for (const auto& local : listening) EXPECT_EQ(local.substr(0, 8), "0100007F") << local;
}

}  // namespace
}  // namespace velk::app
