/*
 * Reads the platform trace records to report what the debugger printed, to collect software-trace
 * lines by prefix, and to rebuild the driver's traced margin tables as printable lines. Each call
 * scans every record from the start. MarginTableLines builds on TraceLinesStartingWith.
 */
#include "tools/orvane-sim/report.h"

#include <cstdio>
#include <map>

#include "include/margin_formula.h"
#include "platform/trace/trace_sink.h"

namespace orvane_sim {

namespace {

// Indexed by rate class; each margin line starts with one of these.
constexpr const char* kClassNames[kMarginRateClassCount] = {"below 50 kHz", "50 to 99.9 kHz",
                                                            "100 kHz and up"};

}  // namespace

// A substring match on debugger records only; one match is enough.
bool DebuggerSaw(std::string_view text) {
  for (const auto& record : platform::trace::Records())
    if (record.source == platform::trace::Source::Debugger && record.text.find(text) != std::string::npos)
      return true;
  return false;
}

std::vector<std::string> TraceLinesStartingWith(std::string_view prefix) {
  std::vector<std::string> lines;
  for (const auto& record : platform::trace::Records())
    if (record.source == platform::trace::Source::SoftwareTrace && record.text.starts_with(prefix))
      lines.push_back(record.text);
  return lines;
}

std::vector<std::string> MarginTableLines() {
  // "Margin Formula SS class 1 entry 2: limit 512 x 1 / 1 + 64", the last traced reading of each entry.
  std::map<std::string, MarginFormulaTable> tables;
  for (const std::string& line : TraceLinesStartingWith("Margin Formula ")) {
    char name[3] = {};
    unsigned cls, entry, limit, multiplier, divisor, addend;
    // All seven fields must parse, and class and entry must be in range so the indexing below
    // stays in bounds; %2s leaves room in name for the terminator.
    if (std::sscanf(line.c_str(), "Margin Formula %2s class %u entry %u: limit %u x %u / %u + %u", name, &cls,
                    &entry, &limit, &multiplier, &divisor, &addend) != 7 ||
        cls >= kMarginRateClassCount || entry >= kMarginEntriesPerClass)
      continue;
    // A later line for the same entry overwrites an earlier one, so the last traced reading wins.
    tables[name].classes[cls][entry] = {limit, multiplier, divisor, addend};
  }
  std::vector<std::string> lines;
  // Tables under any other name are parsed but not printed.
  for (const char* name : {"SS", "HS"}) {
    auto it = tables.find(name);
    if (it == tables.end()) continue;
    for (std::uint32_t cls = 0; cls < kMarginRateClassCount; ++cls) {
      std::string line = std::string(name) + ", " + kClassNames[cls] + ":";
      bool any = false;
      for (const MarginFormulaEntry& e : it->second.classes[cls]) {
        // A zero limit or divisor ends the class's list, so entries after it are never shown.
        if (e.frameLimit == 0 || e.divisor == 0) break;
        char limit[32];
        // Limits of 0x7FFFFFFF or more print as unbounded. For example, entries 512 and 0x7FFFFFFF
        // give "up to 512 frames: x1/1 + 64; beyond: ...".
        if (e.frameLimit < 0x7FFFFFFF)
          std::snprintf(limit, sizeof limit, "up to %u frames", e.frameLimit);
        else
          std::snprintf(limit, sizeof limit, "%s", any ? "beyond" : "any buffer");
        char text[96];
        std::snprintf(text, sizeof text, "%s %s: x%u/%u + %u", any ? ";" : "", limit, e.multiplier, e.divisor,
                      e.addend);
        line += text;
        any = true;
      }
      // A class whose first entry already ends the list.
      if (!any) line += " margin 0";
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace orvane_sim
