#include "tools/orvane-sim/verdict.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/km/pnp.h"
#include "platform/km/verifier.h"
#include "tools/orvane-sim/names.h"
#include "tools/orvane-sim/report.h"

namespace orvane_sim {

void Line(const char* label, const std::string& text) { std::printf("%-10s %s\n", label, text.c_str()); }

namespace {

// What a glitch was: its kind, from the words the stages tell it with.
std::string GlitchCause(const std::string& glitch) {
  const struct {
    const char* word;
    const char* cause;
  } causes[] = {{"silence", "gaps of silence"},
                {"gaps", "gaps of silence"},
                {"dropped", "frames lost"},
                {"lost", "frames lost"},
                {"missed", "frames lost"},
                {"late", "late"},
                {"round trip", "round trip under the margin"}};
  for (const auto& c : causes)
    if (glitch.find(c.word) != std::string::npos) return c.cause;
  return "other";
}

}  // namespace

// The last line, one readable line: pass with the glitches counted by cause, or fail naming the failed
// stages. The details are the lines above it ("failed:", "glitch:"); the exit status follows it.
int Verdict(const std::string& failure, const std::vector<std::string>& glitches, const std::string& note) {
  for (const std::string& glitch : glitches) Line("glitch:", glitch);
  // Failures of several stages come a line each, "<stage>: <why>".
  std::vector<std::string> failures;
  for (size_t at = 0; at < failure.size();) {
    const size_t end = std::min(failure.find('\n', at), failure.size());
    failures.push_back(failure.substr(at, end - at));
    at = end + 1;
  }
  constexpr size_t kReadable = 160;
  if (failures.size() == 1 && failures.front().size() <= kReadable) {
    Line("verdict:", "fail: " + failures.front());
    return 1;
  }
  if (!failures.empty()) {
    std::string stages;
    for (const std::string& f : failures) {
      // "<stage>: <why>"; a reason without a stage before it is counted as the run's.
      constexpr size_t kStageName = 40;
      const size_t colon = f.find(": ");
      const std::string stage =
          colon != std::string::npos && colon <= kStageName ? f.substr(0, colon) : "the run";
      Line("failed:", f);
      if (stages.find(stage) == std::string::npos) stages += (stages.empty() ? "" : ", ") + stage;
    }
    Line("verdict:", "fail: " + std::to_string(failures.size()) +
                         (failures.size() == 1 ? " failure" : " failures") + " (" + stages +
                         "; details above)");
    return 1;
  }
  std::string text = "pass";
  if (!glitches.empty()) {
    std::vector<std::pair<std::string, size_t>> counts;
    for (const std::string& glitch : glitches) {
      const std::string cause = GlitchCause(glitch);
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == cause; });
      if (it == counts.end())
        counts.emplace_back(cause, 1);
      else
        ++it->second;
    }
    text += ", " + std::to_string(glitches.size()) + (glitches.size() == 1 ? " glitch (" : " glitches (");
    for (size_t i = 0; i < counts.size(); ++i)
      text += (i ? ", " : "") + std::to_string(counts[i].second) + " " + counts[i].first;
    text += "; details above)";
  }
  if (!note.empty()) text += " (" + note + ")";
  Line("verdict:", text);
  return 0;
}

// Prints how the driver went away and whether it left anything behind; the failure when it did.
std::string ReportUnload(const std::string& how) {
  const auto unload = platform::km::pnp::LastUnload();
  const bool clean =
      unload.leakedPoolBlocks == 0 && unload.leakedIrps == 0 && unload.leakedTraceRegistrations == 0;
  std::string text = how;
  if (DebuggerSaw("UsbAudio!DriverUnload")) text += " (\"UsbAudio!DriverUnload\")";
  const std::string left = std::to_string(unload.leakedPoolBlocks) + " pool blocks, " +
                           std::to_string(unload.leakedIrps) + " IRPs, " +
                           std::to_string(unload.leakedTraceRegistrations) + " trace registrations";
  Line("driver:", text + (clean ? ", nothing left behind" : ", left " + left));
  return clean ? std::string() : "the driver left " + left + " behind";
}

// Shuts the machine down, reports the registry and the verifier, and gives the verdict.
int ShutDown(sim::machine::Machine& machine, std::string failure, const std::vector<std::string>& glitches,
             const std::string& note) {
  const NTSTATUS status = machine.Shutdown();
  if (!machine.RegistryFile().empty())
    Line("state:", NT_SUCCESS(status) ? "registry saved to " + machine.RegistryFile()
                                      : "registry not saved (" + StatusText(status) + ")");
  const auto stops = machine.CapturedStops();
  if (machine.VerifierStops() == 0) {
    Line("verifier:", "clean");
  } else {
    Line("verifier:", std::to_string(machine.VerifierStops()) + " stops");
    for (const auto& stop : stops)
      Line("", std::string(platform::verifier::StopName(stop.code)) + ": " + stop.text);
    if (failure.empty())
      failure = "the verifier stopped " + std::to_string(machine.VerifierStops()) + " times";
  }
  return Verdict(failure, glitches, note);
}

}  // namespace orvane_sim
