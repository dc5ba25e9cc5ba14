#!/usr/bin/env python3
"""Draws the panel's logos and icon and writes them as PNG bytes into panel/panel_art.cpp.

Run again after changing a picture; the output is checked in so that the build needs no Python.
"""
import math
import pathlib
import struct
import zlib


def png(width, height, pixel):
    """PNG bytes of an RGBA image; pixel(x, y) gives (r, g, b, a) straight."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def coverage(distance_inside):
    """Alpha of an anti-aliased edge one pixel wide."""
    return max(0, min(255, int(round((distance_inside + 0.5) * 255))))


ORANGE = (230, 110, 30)
BLUE = (30, 90, 200)
WHITE = (255, 255, 255)


def first_logo(x, y):
    # An orange disc with a white ring, transparent around it.
    d = math.hypot(x + 0.5 - 35, y + 0.5 - 35)
    a = coverage(33 - d)
    ring = 20 <= d <= 24
    return (*(WHITE if ring else ORANGE), a)


def second_logo(x, y):
    # A blue card with rounded corners and a white band across its top quarter.
    w, h, r = 313, 191, 24
    cx = min(max(x + 0.5, r), w - r)
    cy = min(max(y + 0.5, r), h - r)
    a = coverage(r - math.hypot(x + 0.5 - cx, y + 0.5 - cy))
    band = 36 <= y < 52 and 30 <= x < 283
    return (*(WHITE if band else BLUE), a)


def icon(x, y):
    # A small orange disc.
    return (*ORANGE, coverage(7.5 - math.hypot(x + 0.5 - 8, y + 0.5 - 8)))


def array(name, data):
    lines = [f"constexpr unsigned char {name}[] = {{"]
    for i in range(0, len(data), 20):
        lines.append("    " + ", ".join(str(b) for b in data[i:i + 20]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    out = pathlib.Path(__file__).resolve().parent.parent / "panel_art.cpp"
    pictures = [
        ("kFirstLogo", png(70, 70, first_logo)),
        ("kSecondLogo", png(313, 191, second_logo)),
        ("kProgramIcon", png(16, 16, icon)),
    ]
    body = "\n\n".join(array(n, d) for n, d in pictures)
    out.write_text(f"""// The program's pictures as PNG bytes, drawn by panel/art/make_art.py (run it again to change them).
#include "panel/panel_resources.h"

#include <iterator>

#include "panel/dialog_template.h"
#include "panel/resource_ids.h"

namespace {{

{body}

using platform::ui::ResourceEntry;
const ResourceEntry kResources[] = {{
    {{IDB_FIRST_LOGO, u"PNG", 0, kFirstLogo, sizeof(kFirstLogo)}},
    {{IDB_SECOND_LOGO, u"PNG", 0, kSecondLogo, sizeof(kSecondLogo)}},
    {{IDI_PROGRAM_ICON, nullptr, 14, kProgramIcon, sizeof(kProgramIcon)}},
    {{IDD_CONTROL_PANEL, nullptr, 5, reinterpret_cast<const unsigned char*>(&kControlPanelTemplate),
     sizeof(kControlPanelTemplate)}},
}};

// Each copy of the image registers its own table when it is loaded.
const bool kRegistered = platform::ui::RegisterImageResources(&kResources, kResources, std::size(kResources));

}}  // namespace

HMODULE panelResourceModule() {{
  static_cast<void>(kRegistered);
  return platform::ui::ImageModuleOf(&kResources);
}}
""")


if __name__ == "__main__":
    main()
