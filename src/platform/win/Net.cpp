#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/Platform.Net.h"

namespace platform {

// Windows does not list a process's sockets; a server that stopped answering is then left
// to the driver's own time limit.
std::vector<uint64_t> OpenSocketIds() { return {}; }

void ShutdownSocketsTo(int, const std::vector<uint64_t>&) {}

}  // namespace platform
