/*
 * Applies the mnemonic prefix rule to UTF-16 texts, and escapes texts against it.
 */
#include "platform/ui/prefix_text.h"

namespace platform::ui {

std::u16string PrefixDisplayText(std::u16string_view text) {
  std::u16string shown;
  for (size_t i = 0; i < text.size(); ++i) {
    // Example: "&&Save &As&" shows as "&Save As".
    if (text[i] == u'&' && i + 1 < text.size()) ++i;  // "&x" shows x, "&&" shows "&"
    else if (text[i] == u'&') continue;               // a trailing "&" marks nothing
    shown.push_back(text[i]);
  }
  return shown;
}

// PrefixDisplayText(EscapePrefixes(t)) gives back t for every t.
std::u16string EscapePrefixes(std::u16string_view text) {
  std::u16string escaped;
  for (char16_t c : text) {
    escaped.push_back(c);
    if (c == u'&') escaped.push_back(u'&');
  }
  return escaped;
}

}  // namespace platform::ui
