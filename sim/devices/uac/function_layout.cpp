/*
 * Walks a configuration descriptor once, front to back, and keeps what the device models read
 * about its first audio function. For the AudioControl interface that is its version and entities.
 * For each AudioStreaming interface it is every alternate setting with its AS_GENERAL,
 * FORMAT_TYPE, endpoint and class-specific endpoint bytes. Every descriptor's length is checked
 * before any field of it is read. For class-specific descriptors the minimum depends on version
 * and subtype and comes from MinimumEntityLength and MinimumStreamingLength. The lookups on the
 * layout types search their vectors in order and return the first match or null.
 */
#include "sim/devices/uac/function_layout.h"

#include <algorithm>
#include <cstdio>

namespace sim::uac {
namespace {

constexpr std::uint8_t kTypeConfiguration = 0x02;
constexpr std::uint8_t kTypeInterface = 0x04;
constexpr std::uint8_t kTypeEndpoint = 0x05;

// Builds the one-line error for every too-short descriptor; snprintf cuts anything past the
// 160-byte buffer and keeps it terminated.
std::string Describe(const char* what, std::size_t offset, std::size_t length, std::size_t need) {
  char line[160];
  std::snprintf(line, sizeof line, "malformed: %s is %zu bytes long, needs at least %zu, at byte %zu", what,
                length, need, offset);
  return line;
}

const char* EntityName(UacVersion v, std::uint8_t subtype) {
  switch (subtype) {
    case ac::kHeader:
      return "AudioControl header";
    case ac::kInputTerminal:
      return "input terminal";
    case ac::kOutputTerminal:
      return "output terminal";
    case ac::kFeatureUnit:
      return "feature unit";
    case ac::kClockSource:
      return "clock source";
    case ac::kClockSelector:
      return "clock selector";
    default:
      return v == UacVersion::k20 ? "class 2.0 unit" : "class 1.0 unit";
  }
}

// Bytes 5 and 6 of a standard interface descriptor are bInterfaceClass and bInterfaceSubClass; the
// vendor class is accepted alongside audio so vendor-class functions with the audio layout are
// read as well.
bool IsAudioInterface(const std::uint8_t* d, std::uint8_t subclass) {
  return (d[5] == kClassAudio || d[5] == kClassVendor) && d[6] == subclass;
}

// The minimum bLength of an AudioStreaming class-specific descriptor whose fields the models read.
std::size_t MinimumStreamingLength(UacVersion v, const std::uint8_t* d, std::size_t length) {
  // AS_GENERAL needs 16 bytes in class 2.0 and 7 in class 1.0.
  if (d[2] == as::kGeneral) return v == UacVersion::k20 ? 16 : 7;
  if (d[2] != as::kFormatType) return 0;
  // The format type at byte 3 is read only once the length covers it; returning 4 makes the caller
  // reject a shorter descriptor first.
  if (length < 4) return 4;
  if (d[3] != as::kFormatTypeI && d[3] != as::kFormatTypeIII) return 0;
  if (v == UacVersion::k20) return 6;
  // Class 1.0 keeps its rate table here: bSamFreqType at byte 7, 0 meaning a lower and upper
  // bound, else that many three-byte rates. Two discrete rates need 8 + 3 * 2 = 14 bytes, as does
  // a range; five rates need 23.
  if (length < 8) return 8;
  const std::size_t rates = d[7] == 0 ? 2 : d[7];
  return 8 + 3 * rates;
}

}  // namespace

const EndpointLayout* AltSettingLayout::DataEndpoint() const {
  // Bits 4 and 5 of bmAttributes are the usage type, 1 marking feedback: attributes 0x11 is
  // skipped, 0x05 is returned.
  for (const EndpointLayout& ep : endpoints)
    if (((ep.attributes >> 4) & 3) != 1) return &ep;
  return nullptr;
}

std::vector<std::uint32_t> AltSettingLayout::Rates10(bool* continuous) const {
  std::vector<std::uint32_t> rates;
  if (continuous) *continuous = false;
  // Short bytes give an empty list instead of a read past the end; the discrete loop stops at the
  // last whole rate, so a count of 3 in 14 bytes yields two rates.
  if (formatType.size() < 8) return rates;
  const std::size_t count = formatType[7];
  if (count == 0) {
    if (formatType.size() < 14) return rates;
    if (continuous) *continuous = true;
    rates.push_back(Le24(&formatType[8]));
    rates.push_back(Le24(&formatType[11]));
    return rates;
  }
  for (std::size_t i = 0; i < count && 8 + 3 * i + 3 <= formatType.size(); ++i)
    rates.push_back(Le24(&formatType[8 + 3 * i]));
  return rates;
}

const AltSettingLayout* StreamingLayout::Alt(std::uint8_t alternate) const {
  for (const AltSettingLayout& a : alts)
    if (a.alternate == alternate) return &a;
  return nullptr;
}

// Entity ids are not checked for uniqueness while reading, so a duplicate id resolves to the first
// in descriptor order.
const EntityLayout* FunctionLayout::Entity(std::uint8_t id) const {
  for (const EntityLayout& e : entities)
    if (e.id == id) return &e;
  return nullptr;
}

const StreamingLayout* FunctionLayout::Streaming(std::uint8_t interfaceNumber) const {
  for (const StreamingLayout& s : streaming)
    if (s.interfaceNumber == interfaceNumber) return &s;
  return nullptr;
}

std::size_t MinimumEntityLength(UacVersion v, std::span<const std::uint8_t> d) {
  const bool v2 = v == UacVersion::k20;
  if (d.size() < 3) return 3;
  switch (d[2]) {
    case ac::kHeader:
      if (v2) return 9;
      return d.size() < 8 ? 8 : 8 + std::size_t{d[7]};
    case ac::kInputTerminal:
      return v2 ? 17 : 12;
    case ac::kOutputTerminal:
      return v2 ? 12 : 9;
    case ac::kFeatureUnit:
      if (v2) return 10;  // master channel at least
      // bControlSize sits at byte 5; with bControlSize 1 a class 1.0 feature unit needs 7 + 1 = 8
      // bytes.
      return d.size() < 6 ? 6 : 7 + std::size_t{d[5]};
    case ac::kClockSource:
      // Clock sources exist only in class 2.0; 0 means a class 1.0 one is not kept.
      return v2 ? 8 : 0;
    case ac::kClockSelector:
      if (!v2) return 0;
      // bNrInPins sits at byte 4; a selector with two pins needs 7 + 2 = 9 bytes.
      return d.size() < 5 ? 5 : 7 + std::size_t{d[4]};
    default:
      return 0;
  }
}

std::optional<FunctionLayout> ReadFunctionLayout(std::span<const std::uint8_t> cfg, std::string* error,
                                                 std::size_t fileOffset) {
  auto fail = [&](std::string message) -> std::optional<FunctionLayout> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  if (cfg.size() < 9 || cfg[0] < 9 || cfg[1] != kTypeConfiguration)
    return fail("malformed: configuration descriptor header");
  // The walk stops at the smaller of wTotalLength and the bytes given, so a wTotalLength larger
  // than the buffer cannot lead past it.
  const std::size_t total = std::min<std::size_t>(Le16(&cfg[2]), cfg.size());

  FunctionLayout layout;
  bool haveAc = false;
  bool haveHeader = false;
  // in says which kind of interface the following descriptors belong to; alt is the setting they
  // are added to and is set only while in is kStreaming.
  enum class In { kOther, kControl, kStreaming } in = In::kOther;
  AltSettingLayout* alt = nullptr;

  for (std::size_t at = cfg[0]; at < total;) {
    const std::size_t length = cfg[at];
    // A length below 2 is refused, which also keeps a zero length from looping forever on one
    // byte.
    if (length < 2) return fail(Describe("descriptor", at + fileOffset, length, 2));
    if (at + length > total) {
      char line[160];
      std::snprintf(line, sizeof line, "malformed: descriptor runs past wTotalLength, at byte %zu",
                    at + fileOffset);
      return fail(line);
    }
    const std::uint8_t* d = &cfg[at];
    const std::uint8_t type = d[1];

    if (type == kTypeInterface) {
      // Every interface descriptor resets the state, so descriptors after a non-audio interface
      // are never added to the previous audio one.
      if (length < 9) return fail(Describe("interface descriptor", at + fileOffset, length, 9));
      in = In::kOther;
      alt = nullptr;
      // Only the first AudioControl interface at alternate 0 is taken; a later one is treated as
      // any other interface and its class-specific descriptors are skipped.
      if (IsAudioInterface(d, kSubclassAudioControl) && d[3] == 0 && !haveAc) {
        haveAc = true;
        layout.acInterface = d[2];
        in = In::kControl;
      } else if (IsAudioInterface(d, kSubclassAudioStreaming) && haveAc) {
        StreamingLayout* s = nullptr;
        for (StreamingLayout& existing : layout.streaming)
          if (existing.interfaceNumber == d[2]) s = &existing;
        if (!s) {
          layout.streaming.push_back(StreamingLayout{d[2], {}});
          s = &layout.streaming.back();
        }
        s->alts.push_back(AltSettingLayout{});
        alt = &s->alts.back();
        alt->alternate = d[3];
        in = In::kStreaming;
      }
    } else if (in == In::kControl && type == kCsInterface) {
      if (length < 3) return fail(Describe("AudioControl descriptor", at + fileOffset, length, 3));
      // The first class-specific AudioControl descriptor must be the header, because its bcdADC
      // sets the version that the entities' minimum lengths depend on; any value other than the
      // 2.0 one reads as class 1.0.
      if (!haveHeader) {
        if (d[2] != ac::kHeader) {
          char line[160];
          std::snprintf(
              line, sizeof line,
              "malformed: AudioControl descriptor of subtype %u where the header belongs, at byte %zu",
              unsigned{d[2]}, at + fileOffset);
          return fail(line);
        }
        if (length < 5) return fail(Describe("AudioControl header", at + fileOffset, length, 5));
        layout.version = Le16(&d[3]) == kBcdAdc20 ? UacVersion::k20 : UacVersion::k10;
        haveHeader = true;
      }
      const std::size_t need = MinimumEntityLength(layout.version, {d, length});
      if (length < need)
        return fail(Describe(EntityName(layout.version, d[2]), at + fileOffset, length, need));
      // The header and subtypes with minimum 0 are checked but not stored; offset is within the
      // configuration, without fileOffset.
      if (d[2] != ac::kHeader && need != 0)
        layout.entities.push_back(EntityLayout{d[2], d[3], at, Bytes(d, d + length)});
    } else if (in == In::kStreaming && type == kCsInterface) {
      if (length < 3) return fail(Describe("AudioStreaming descriptor", at + fileOffset, length, 3));
      const std::size_t need = MinimumStreamingLength(layout.version, d, length);
      if (length < need)
        return fail(Describe(d[2] == as::kGeneral ? "AS_GENERAL descriptor" : "FORMAT_TYPE descriptor",
                             at + fileOffset, length, need));
      // Only the first AS_GENERAL and FORMAT_TYPE of a setting are kept; later ones are
      // length-checked and dropped.
      if (d[2] == as::kGeneral && alt->asGeneral.empty()) alt->asGeneral.assign(d, d + length);
      if (d[2] == as::kFormatType && alt->formatType.empty()) alt->formatType.assign(d, d + length);
    } else if (type == kTypeEndpoint) {
      // Endpoints are length-checked under any interface but stored only under an AudioStreaming
      // setting.
      if (length < 7) return fail(Describe("endpoint descriptor", at + fileOffset, length, 7));
      if (in == In::kStreaming)
        alt->endpoints.push_back(
            EndpointLayout{d[2], d[3], Le16(&d[4]), d[6], static_cast<std::uint8_t>(length), {}});
    } else if (in == In::kStreaming && type == kCsEndpoint) {
      const std::size_t need = layout.version == UacVersion::k20 ? 8 : 7;
      if (length < need)
        return fail(Describe("class-specific endpoint descriptor", at + fileOffset, length, need));
      // A class-specific endpoint descriptor attaches to the setting's latest endpoint if that one
      // has none yet; one before any endpoint is dropped.
      if (!alt->endpoints.empty() && alt->endpoints.back().csEndpoint.empty())
        alt->endpoints.back().csEndpoint.assign(d, d + length);
    }
    at += length;
  }
  // No AudioControl interface is not an error: *error stays untouched.
  if (!haveAc) return std::nullopt;
  if (!haveHeader) return fail("malformed: AudioControl interface without its class-specific header");
  return layout;
}

}  // namespace sim::uac
