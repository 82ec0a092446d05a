// MinGW keeps thread_local objects in emulated TLS (libgcc) and runs their destructors from
// libstdc++'s own thread key. winpthreads calls key destructors in the order the keys were
// made, and the first thread_local a program touches makes the TLS key before any destructor
// is registered: so at a thread's end its TLS block was freed first and the destructors then
// ran on freed memory (QRegularExpression's JIT stack crashed a thread ending after a
// QDir name filter). Registering one destructor before anything else makes libstdc++'s key
// first, so destructors run while their objects still exist.

extern "C" int __cxa_thread_atexit(void (*)(void*), void*, void*);
extern "C" void* __dso_handle;

namespace {

void Nothing(void*) {}

__attribute__((constructor(101))) void DestructorsBeforeTlsIsFreed() {
  __cxa_thread_atexit(Nothing, nullptr, &__dso_handle);
}

}  // namespace

// Named at link time (kp_platform's link options), so every program links this file.
extern "C" const int kp_thread_exit_order = 1;
