// A library with state of its own, so tests can tell two loaded copies apart.
namespace {
int g_counter = 0;
int g_attached = 0;
}  // namespace

extern "C" int Increment() { return ++g_counter; }
extern "C" int Attached() { return g_attached; }
extern "C" int DllMain(void*, unsigned reason, void*) {
  if (reason == 1) ++g_attached;
  return 1;
}
