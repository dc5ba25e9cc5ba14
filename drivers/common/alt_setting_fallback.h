// The fallback of both drivers' alternate-setting match: when no setting carries the format exactly, the
// one at least as large as every earlier candidate in channels and container bits (a later one wins a
// tie) is chosen.
#pragma once

#include "platform/km/nt_types.h"

struct AltSettingFallback {
  bool found = false;
  ULONG alt = 0;
  ULONG channels = 0;
  ULONG containerBits = 0;

  void Consider(ULONG setting, ULONG settingChannels, ULONG container) {
    if (settingChannels < channels || container < containerBits) return;
    found = true;
    alt = setting;
    channels = settingChannels;
    containerBits = container;
  }

  // STATUS_NOT_SUPPORTED when no setting was considered.
  NTSTATUS Report(PULONG outChannels, PULONG outContainerBits, PULONG outAlternateSetting) const {
    if (!found) return STATUS_NOT_SUPPORTED;
    *outChannels = channels;
    *outContainerBits = containerBits;
    *outAlternateSetting = alt;
    return STATUS_SUCCESS;
  }
};
