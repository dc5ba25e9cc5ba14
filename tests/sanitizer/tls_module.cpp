// A dlopen'ed module with a thread_local, as the ASIO driver DLLs have.
namespace {
thread_local bool touched = false;
}

extern "C" __attribute__((visibility("default"))) void TouchThreadLocal() { touched = true; }
