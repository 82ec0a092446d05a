#pragma once

// Sockets beyond what Qt gives: the address of a listening endpoint, and the client
// library's own sockets to a database server, which we cut when the server stops answering.

#include <array>
#include <cstdint>
#include <vector>

namespace platform {

// A socket address (sockaddr_in / sockaddr_in6) to hand to a C library.
class TSocketAddress {
 public:
  // IPv4 in host order.
  TSocketAddress(uint32_t IPv4, uint16_t Port);
  TSocketAddress(const std::array<uint8_t, 16>& IPv6, uint16_t Port);
  const void* Data() const { return FStorage; }
  bool IsIPv6() const { return FIPv6; }

 private:
  alignas(8) unsigned char FStorage[128] = {};
  bool FIPv6 = false;
};

// Identities of this process's open sockets, sorted. Empty where the system does not list
// them (Windows: cutting a blocked connection is then left to the driver's own time limit).
std::vector<uint64_t> OpenSocketIds();
// Shuts down every open socket of ours connected to Port that is not in Baseline (sorted).
void ShutdownSocketsTo(int Port, const std::vector<uint64_t>& Baseline);

}  // namespace platform
