// The bulk driver's transfer geometry, which the bulk ASIO driver needs too: how many packets a transfer
// carries at a bus speed and rate, and what a capture transfer therefore adds to an ASIO round trip.
#pragma once

#include <cstdint>

// Bus speed as the private channel reports it: 3 super speed, 2 high speed, anything else slower.
inline constexpr std::uint32_t kBulkBusSpeedSuper = 3;
inline constexpr std::uint32_t kBulkBusSpeedHigh = 2;

// Packets per bulk transfer: super speed 3 below 50 kHz and 4 from it, high speed 6 and 8, slower buses 6.
inline constexpr std::uint32_t BulkPacketsPerTransfer(std::uint32_t busSpeed, std::uint32_t rate) {
  const bool fast = rate >= 50000;
  if (busSpeed == kBulkBusSpeedSuper) return fast ? 4 : 3;
  if (busSpeed == kBulkBusSpeedHigh) return fast ? 8 : 6;
  return 6;
}

// A bulk endpoint's packet size on each bus: fixed at super and high speed, at most 64 bytes below.
inline constexpr std::uint32_t BulkMaxPacketBytes(std::uint32_t busSpeed) {
  return busSpeed == kBulkBusSpeedSuper ? 1024 : busSpeed == kBulkBusSpeedHigh ? 512 : 64;
}

// Frames one capture transfer brings: every packet carries whole frames, then padding.
inline constexpr std::uint32_t BulkCaptureTransferFrames(std::uint32_t busSpeed, std::uint32_t rate,
                                                         std::uint32_t frameBytes) {
  return frameBytes == 0 ? 0 : BulkPacketsPerTransfer(busSpeed, rate) * (BulkMaxPacketBytes(busSpeed) / frameBytes);
}

// A READ completes only when the capture transfer holding its last frame arrives, so the halves early in a
// transfer reach the client up to (transfer - buffer) frames after they were captured. A margin shorter
// than that cannot place a client's output against its first READ without the output of those halves
// landing where the device has already played; it is placed against the end of the transfer that completed
// the first READ instead, and the round trip grows by this many frames. 0 when the margin covers it.
inline constexpr std::uint32_t BulkCaptureTransferWait(std::uint32_t transferFrames, std::uint32_t bufferFrames,
                                                       std::uint32_t margin) {
  return transferFrames > bufferFrames && margin < transferFrames - bufferFrames ? transferFrames - bufferFrames
                                                                                 : 0;
}
