#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/Platform.Net.h"

namespace platform {

namespace {

// This process's open sockets: descriptor and inode (the inode names the socket itself,
// whatever descriptor it has).
std::vector<std::pair<int, uint64_t>> OpenSockets() {
  std::vector<std::pair<int, uint64_t>> r;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return r;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    char target[64];
    const ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) r.emplace_back(int(fd), inode);
  }
  ::closedir(dir);
  return r;
}

int PeerPort(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  if (peer.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  return -1;
}

}  // namespace

std::vector<uint64_t> OpenSocketIds() {
  std::vector<uint64_t> r;
  for (const auto& s : OpenSockets()) r.push_back(s.second);
  std::sort(r.begin(), r.end());
  return r;
}

void ShutdownSocketsTo(int Port, const std::vector<uint64_t>& Baseline) {
  // The blocked call sees its connection reset and fails; the descriptors stay with the
  // client library, which closes them.
  for (const auto& [fd, inode] : OpenSockets()) {
    if (std::binary_search(Baseline.begin(), Baseline.end(), inode)) continue;
    if (PeerPort(fd) == Port) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace platform
