// Defaults of the AddressSanitizer build, linked into every program of it (the run's ASAN_OPTIONS still win).
//
// intercept_tls_get_addr=0: this toolchain's leak checker guesses the bounds of a thread's dynamic TLS block
// (a dlopen'ed module's thread_local) from a header older C libraries put in front of it, whenever the block
// starts 16 bytes into a page. Today's block is a plain heap chunk, so the allocator's chunk header is read
// as bounds and the exit-time leak check faults on them. Driver DLLs are dlopen'ed and keep thread_locals,
// and the threads of a killed program stay parked to the exit: the fault comes with whatever heap layout puts
// such a block there. No heap block is reachable only from a driver's thread_local, so none is missed.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
