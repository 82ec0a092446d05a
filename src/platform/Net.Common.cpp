// The socket address is the same structure on both systems; only its header differs.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/Platform.Net.h"

namespace platform {

TSocketAddress::TSocketAddress(uint32_t IPv4, uint16_t Port) {
  static_assert(sizeof FStorage >= sizeof(sockaddr_storage));
  auto* in4 = reinterpret_cast<sockaddr_in*>(FStorage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(Port);
  in4->sin_addr.s_addr = htonl(IPv4);
}

TSocketAddress::TSocketAddress(const std::array<uint8_t, 16>& IPv6, uint16_t Port) : FIPv6(true) {
  auto* in6 = reinterpret_cast<sockaddr_in6*>(FStorage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(Port);
  std::memcpy(&in6->sin6_addr, IPv6.data(), sizeof in6->sin6_addr);
}

}  // namespace platform
