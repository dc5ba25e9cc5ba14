// Marks memory the kernel stand-in keeps back but nobody may touch: under AddressSanitizer an access to a
// poisoned region is reported at once; other builds compile the marks away.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_KM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_KM_ASAN 1
#endif
#endif
#ifdef ORVANE_KM_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif
