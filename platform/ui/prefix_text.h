// The "&" prefix rule of control texts: a single "&" marks the next character as the mnemonic and is not
// shown; "&&" shows one "&".
#pragma once

#include <string>
#include <string_view>

namespace platform::ui {

// What a text shows once the prefix rule is applied.
std::u16string PrefixDisplayText(std::u16string_view text);
// A text with every "&" doubled, so that it shows literally.
std::u16string EscapePrefixes(std::u16string_view text);

}  // namespace platform::ui
