// A thread that used a dlopen'ed module's thread_local stays parked until the program exits, as the threads
// of a host killed mid-stream do, while its block of that module starts 16 bytes into a page. The exit-time
// leak check must end the program cleanly (exit status 0), not fault on the block's bounds.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto touch = reinterpret_cast<void (*)()>(dlsym(module, "TouchThreadLocal"));
  if (touch == nullptr) return 2;
  std::promise<bool> placed;
  std::future<bool> done = placed.get_future();
  std::thread([touch, &placed] {
    // The thread's smallest heap chunks come one after another (a freed one waits in quarantine): take
    // them until the next one, the C library's block for the module's thread_local, begins a page, so its
    // data starts 16 bytes into it.
    bool found = false;
    for (int i = 0; i < 65536 && !found; ++i) {
      void* p = std::malloc(1);
      found = (reinterpret_cast<std::uintptr_t>(p) + 32) % 4096 == 16;
      std::free(p);
    }
    touch();
    placed.set_value(found);
    for (;;) pause();
  }).detach();
  if (!done.get()) {
    std::fprintf(stderr, "no chunk began a page: the layout this program arranges was not reached\n");
    return 3;
  }
  dlclose(module);
  return 0;
}
