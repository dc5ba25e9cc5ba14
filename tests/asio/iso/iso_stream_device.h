// The isochronous stream half of the channel test driver: rate formats, latency, acquire/prepare/start as
// the kernel keeps them, reads and output-only writes queued until the test moves the device on one period,
// duplex writes taken into the ring at the call as the kernel takes them, a loopback of written bytes into
// later reads, the aborted flag, positions, and refusals of chosen codes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "include/iso_channel.h"

namespace testing_iso {

struct IsoScript {
  // Format records by rate; a rate missing here fails its format request.
  std::map<std::uint32_t, RateFormatRecord> formats;
  std::uint32_t latencyMs = 0;
  std::uint32_t position = 0;
  // Controls answered with a failure.
  std::set<std::uint32_t> failing;
  // Writes complete with a failure (duplex ones at the call).
  bool failWrites = false;
};

// A record of `in` capture and `out` playback channels of `bits` at `rate`.
RateFormatRecord Format(std::uint32_t rate, std::uint32_t in, std::uint32_t out, std::uint32_t bits = 32);
// Records for every rate in [lowest, highest] of the candidate list.
std::map<std::uint32_t, RateFormatRecord> Formats(std::uint32_t lowest, std::uint32_t highest,
                                                  std::uint32_t in, std::uint32_t out,
                                                  std::uint32_t bits = 32);

// Routes the channel test driver's extra requests here.
void Install();
void Reset();
void SetScript(const std::u16string& instanceId, IsoScript script);
void SetFailing(const std::u16string& instanceId, std::uint32_t code, bool fail);
void SetFailWrites(const std::u16string& instanceId, bool fail);

// What the device was sent, in order: "acquire", "prepare 1000 1 1 47 0", "align 996", ...
std::vector<std::string> Log(const std::u16string& instanceId);
std::size_t Count(const std::u16string& instanceId, const std::string& entry);
// Every write's bytes, in completion order.
std::vector<std::vector<std::uint8_t>> Written(const std::u16string& instanceId);

std::size_t QueuedReads(const std::u16string& instanceId);
// Queued writes, and duplex writes the ring took that no period has played yet.
std::size_t QueuedWrites(const std::u16string& instanceId);
// Waits (on the device's state, not on time) until the predicate over the queues holds; a wait past the
// hang guard's limit ends the program with a message.
void WaitQueues(const std::u16string& instanceId, std::size_t reads, std::size_t writes);
// One period: completes the oldest queued read (with the oldest written bytes not yet looped back, or
// silence) and the oldest queued write, or plays a duplex write the ring took. Returns the requests
// completed.
int Tick(const std::u16string& instanceId);
// The kernel aborting its queue: the aborted flag is set and every queued request completes cancelled.
void Abort(const std::u16string& instanceId);
// The kernel aborting its queue while its completions are still on their way: the aborted flag is set, the
// oldest queued read completes cancelled, and every other queued request is held, pending, off the queue.
void AbortHoldingTheRest(const std::u16string& instanceId);
// Every held request has been cancelled by its issuer (its cancel flag is set).
bool HeldCancelled(const std::u16string& instanceId);
// The thread that issued the held requests is blocked in a wait.
bool HeldIssuerWaits(const std::u16string& instanceId);
// The held requests complete cancelled.
void CompleteHeld(const std::u16string& instanceId);
// Every queued request completes cancelled without the aborted flag, as when Windows audio changes the rate.
void CancelQueued(const std::u16string& instanceId);
// Every queued request completes with a failure, as on unplug.
void FailQueued(const std::u16string& instanceId);

}  // namespace testing_iso
