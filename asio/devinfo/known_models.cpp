/*
 * Holds the fixed channel names and latency rows of the known models, and finds a model's entry by
 * searching the instance id for each hardware-id fragment in table order.
 */
#include "asio/devinfo/known_models.h"

#include <string_view>

namespace {

constexpr const WCHAR* kRq9Inputs[] = {u"MOLVEX RQ-9 Input 1", u"MOLVEX RQ-9 Input 2", u"MOLVEX RQ-9 Input 3",
                                       u"MOLVEX RQ-9 Input 4"};
constexpr const WCHAR* kRq9Outputs[] = {u"MOLVEX RQ-9 Output 1", u"MOLVEX RQ-9 Output 2", u"MOLVEX RQ-9 Output 3",
                                        u"MOLVEX RQ-9 Output 4"};
constexpr KnownModelLatencyRow kRq9Latency[] = {
    {44100, 22, 64, 346, 2048, 4972},
    {48000, 24, 64, 366, 2048, 5036},
    {88200, 44, 128, 642, 4096, 9897},
    {96000, 48, 128, 686, 4096, 10032},
};

}  // namespace

// The MOLVEX RQ-9's first interface.
const KnownModelEntry KnownModelTable[] = {
    {u"USB\\VID_2E8A&PID_10C9&MI_00", 4, kRq9Inputs, 4, kRq9Outputs, 4, kRq9Latency},
};
// Must equal the number of entries in KnownModelTable, since the lookup reads exactly that many.
const std::uint32_t KnownModelCount = 1;

const KnownModelEntry* lookupKnownModel(const WCHAR* instanceId) {
  if (instanceId == nullptr) return nullptr;
  const std::u16string_view id(instanceId);
  for (std::uint32_t i = 0; i < KnownModelCount; ++i)
    if (id.find(KnownModelTable[i].hardwareId) != std::u16string_view::npos) return &KnownModelTable[i];
  return nullptr;
}
