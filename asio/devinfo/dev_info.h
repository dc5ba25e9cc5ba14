// One device of either kernel driver as user mode sees it: its private-channel path, description, instance
// id, rate range and DSD capability, and the few I/O controls configuration needs. `CDevInfo` speaks the
// isochronous driver's protocol, `CDevInfoVandrel` the bulk driver's. Every operation opens the channel,
// sends one request and closes the handle again.
#pragma once

#include <cstdint>

#include "platform/win32/windows.h"

inline constexpr size_t kDevInfoPathChars = 260;
inline constexpr size_t kDevInfoDescriptionChars = 128;

class CDevInfo {
 public:
  CDevInfo() = default;
  virtual ~CDevInfo() = default;
  CDevInfo(const CDevInfo&) = delete;
  CDevInfo& operator=(const CDevInfo&) = delete;

  // Each returns nonzero for success (getSampleRate the rate, 0 on failure).
  virtual BOOL queryRateRange();
  virtual BOOL queryDsdSupport(std::uint32_t* supported);
  virtual std::uint32_t getSampleRate();
  virtual BOOL setSampleRate(std::uint32_t rate);
  // On failure the thread's last error is the one the request produced.
  virtual BOOL setTransferMode(std::uint32_t mode);
  virtual BOOL isTransferModeSupported();

  // Opens `path` for synchronous I/O, sends one request, closes; FALSE when the channel does not open.
  BOOL deviceIoControl(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                       DWORD* bytesReturned) const;
  // Copies the three strings (cut to their fields), then queries the rate range and, when that worked, the
  // DSD capability; the result of the last query run.
  BOOL initialize(const WCHAR* path, const WCHAR* description, const WCHAR* instanceId);

  WCHAR instanceId[kDevInfoPathChars] = {};
  WCHAR path[kDevInfoPathChars] = {};
  WCHAR description[kDevInfoDescriptionChars] = {};
  std::uint32_t touched = 0;
  std::uint32_t lowestRate = 0;
  std::uint32_t highestRate = 0;
  std::uint32_t dsdSupported = 0;

 protected:
  // A request answering one u32 that counts only with exactly four bytes back (0 otherwise).
  BOOL queryU32(DWORD code, std::uint32_t* value, bool exactSize) const;
  // The transfer-mode requests: their result, with their own error left as the last error.
  BOOL transferModeRequest(DWORD code, const std::uint32_t* mode) const;
};

class CDevInfoVandrel : public CDevInfo {
 public:
  BOOL queryRateRange() override;
  BOOL queryDsdSupport(std::uint32_t* supported) override;
  std::uint32_t getSampleRate() override;

 private:
  BOOL queryRateRange(std::uint32_t direction, std::uint32_t count);
};
