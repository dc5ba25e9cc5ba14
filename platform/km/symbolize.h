// Names code addresses for the verifier's reports: the function (demangled) and the offset into it, looked
// up in the loaded module's own symbol table, so frames of a driver whose symbols are all local (its
// version script exports only its entry points) and of static functions are named too.
#pragma once

#include <string>

namespace platform::verifier {

// "module!function+0x1c", "module+0x1234" when no symbol covers the address, or the address alone when no
// module holds it. A return address names the call in its caller: pass `returnAddress` true for those.
std::string DescribeAddress(const void* address, bool returnAddress = false);

}  // namespace platform::verifier
