// The isochronous streaming model packet by packet, as the bus serves it: each packet at its slot of the
// manual clock. A small host in the test paces render at the nominal rate or by the device's feedback,
// for simulated seconds, and the device's counters say how its FIFO fared.
#include "sim/devices/streaming/iso_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "platform/km/clock.h"
#include "platform/km/verifier_gtest.h"
#include "sim/devices/streaming/sample_tags.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/uac_codes.h"

namespace sim::streaming {
namespace {

namespace m = sim::uac::models;
namespace clk = platform::km::clock;
using platform::usb::SetupPacket;

constexpr LONGLONG kMs = clk::kTicksPerMillisecond;

class IsoModel : public ::testing::Test {
 protected:
  // Plugs the model in the host's eyes: configuration 1, the given settings, the clock at `rate`.
  void Make(std::shared_ptr<sim::uac::UacDevice> inner, ULONG rate, UCHAR renderAlt, UCHAR captureAlt,
            double ppm = 0.0) {
    StreamOptions options;
    options.jitter = 0;
    options.ppm = ppm;
    options.capture = CaptureSource::kTagged;
    inner_ = inner;
    device_ = std::make_shared<IsoStreamDevice>(inner, options);
    device_->Plugged();
    ASSERT_TRUE(Control({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}));
    if (inner->Function()->Layout().version == sim::uac::UacVersion::k20)
      inner->Function()->SetClockFrequency(m::kClock, rate);
    else
      for (UCHAR ep : {m::kRenderEndpoint, m::kCaptureEndpoint}) inner->Function()->SetEndpointFrequency(ep, rate);
    if (renderAlt) {
      ASSERT_TRUE(Control({0x01, USB_REQUEST_SET_INTERFACE, renderAlt, m::kRenderInterface, 0}));
    }
    if (captureAlt) {
      ASSERT_TRUE(Control({0x01, USB_REQUEST_SET_INTERFACE, captureAlt, m::kCaptureInterface, 0}));
    }
    high_ = inner->Speed() != UsbSpeed::Full;
    time_ = (clk::Now() / kMs + 1) * kMs;
  }
  bool Control(SetupPacket setup, std::vector<UCHAR> data = {}) {
    return USBD_SUCCESS(device_->Control(setup, data).status);
  }
  IsoPacket Packet(UCHAR endpoint, LONGLONG time, LONGLONG interval, ULONG maxPacket = 1024) const {
    IsoPacket p;
    p.endpoint = endpoint;
    p.time = time;
    p.frame = static_cast<ULONG>(time / kMs);
    p.microframe = static_cast<UCHAR>((time % kMs) / (kMs / 8));
    p.interval = interval;
    p.maxPacketSize = maxPacket;
    return p;
  }
  // One render packet of `frames` frames (bytes of the format) at the current slot.
  USBD_STATUS Render(ULONG frames, LONGLONG interval) {
    const EndpointFormat f = device_->Format(m::kRenderEndpoint);
    std::vector<UCHAR> data(static_cast<size_t>(frames) * f.bytesPerFrame, 0x11);
    return device_->IsoOut(Packet(m::kRenderEndpoint, time_, interval), data);
  }
  // The feedback packet now, as 16.16 frames per render packet of `interval`.
  ULONG ReadFeedback(LONGLONG interval) {
    std::vector<UCHAR> buffer(1024);
    const IsoInAnswer a = device_->IsoIn(Packet(m::kFeedbackEndpoint, time_, kMs / (high_ ? 8 : 1)), buffer);
    EXPECT_EQ(a.length, high_ ? 4u : 3u);
    const ULONG raw = buffer[0] | buffer[1] << 8 | buffer[2] << 16 | (a.length == 4 ? buffer[3] << 24 : 0);
    const ULONG perSlot = high_ ? raw : raw << 2;
    return static_cast<ULONG>(static_cast<ULONGLONG>(perSlot) * interval / (kMs / (high_ ? 8 : 1)));
  }
  // Renders for `ms` milliseconds of packets every `interval`: at the nominal rate, or as the device's
  // feedback says (read once a millisecond).
  void Stream(LONGLONG ms, ULONG rate, LONGLONG interval, bool followFeedback) {
    const LONGLONG packetsPerSecond = clk::kTicksPerSecond / interval;
    ULONG value = static_cast<ULONG>((static_cast<ULONGLONG>(rate) << 16) / packetsPerSecond);
    ULONG fraction = 0;
    for (LONGLONG end = time_ + ms * kMs; time_ < end; time_ += interval) {
      ULONG frames;
      if (followFeedback) {
        if (time_ % kMs == 0) value = ReadFeedback(interval);
        fraction += value;
        frames = fraction >> 16;
        fraction &= 0xFFFF;
      } else {
        // The exact nominal rate: the frames due by the end of this packet minus those sent.
        frames = static_cast<ULONG>((sent_ + 1) * rate / packetsPerSecond - sent_ * rate / packetsPerSecond);
        ++sent_;
      }
      ASSERT_EQ(Render(frames, interval), USBD_STATUS_SUCCESS);
    }
  }

  clk::ScopedManual manual_;
  std::shared_ptr<sim::uac::UacDevice> inner_;
  std::shared_ptr<IsoStreamDevice> device_;
  bool high_ = false;
  LONGLONG time_ = 0;
  LONGLONG sent_ = 0;
};

TEST_F(IsoModel, FeedbackCarriesTheDeviceClockAtBothSpeeds) {
  struct Case {
    UsbSpeed speed;
    ULONG rate;
    double ppm;
    std::vector<UCHAR> bytes;
  };
  // 48 x 1.00015 x 2^14 = 786549.96; 6 x 1.00015 x 2^16 = 393274.98; 44.1 x 1.00015 x 2^14 = 722642.78;
  // 5.5125 x 1.00015 x 2^16 = 361321.39; 44.1 x 2^14 = 722534.4 (66 06 0B).
  const Case cases[] = {
      {UsbSpeed::Full, 48000, 150, {0x76, 0x00, 0x0C}},
      {UsbSpeed::High, 48000, 150, {0x3B, 0x00, 0x06, 0x00}},
      {UsbSpeed::Full, 44100, 150, {0xD3, 0x06, 0x0B}},
      {UsbSpeed::High, 44100, 150, {0x69, 0x83, 0x05, 0x00}},
      {UsbSpeed::Full, 44100, 0, {0x66, 0x06, 0x0B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platform::usb::SpeedName(c.speed)) + " " + std::to_string(c.rate));
    Make(m::MakeIsoUac2FeedbackDevice(c.speed), c.rate, 2, 0, c.ppm);
    std::vector<UCHAR> buffer(16, 0xEE);
    const IsoInAnswer a = device_->IsoIn(Packet(m::kFeedbackEndpoint, time_, kMs), buffer);
    EXPECT_EQ(a.status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(a.length, c.bytes.size());
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + a.length), c.bytes);
    EXPECT_EQ(device_->Stats(m::kFeedbackEndpoint).packets, 1u);
  }
}

TEST_F(IsoModel, RenderFifoOnTheDeviceClock) {
  struct Case {
    const char* name;
    std::shared_ptr<sim::uac::UacDevice> (*make)(UsbSpeed);
    UsbSpeed speed;
    ULONG rate;
    double ppm;
    LONGLONG interval;
    bool followFeedback;
    bool underruns, overruns;
  };
  const Case cases[] = {
      {"full speed, following feedback", &m::MakeIsoUac2FeedbackDevice, UsbSpeed::Full, 44100, 150, kMs, true,
       false, false},
      {"high speed, following feedback", &m::MakeIsoUac2FeedbackDevice, UsbSpeed::High, 48000, 150, kMs / 8,
       true, false, false},
      {"high speed bInterval 4, following feedback", &m::MakeIsoInterval4Device, UsbSpeed::High, 44100, 150, kMs,
       true, false, false},
      // Off far enough for the drift to cross half the FIFO within the run.
      {"nominal rate into a fast device", &m::MakeIsoUac2FeedbackDevice, UsbSpeed::Full, 48000, 300, kMs, false,
       true, false},
      {"nominal rate into a slow device", &m::MakeIsoUac2FeedbackDevice, UsbSpeed::Full, 48000, -300, kMs,
       false, false, true},
      {"adaptive endpoint follows the host", &m::MakeIsoUac1Device, UsbSpeed::Full, 44100, 150, kMs, false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.make(c.speed), c.rate, c.make == &m::MakeIsoInterval4Device ? 1 : 2, 0, c.ppm);
    Stream(20'000, c.rate, c.interval, c.followFeedback);
    const EndpointStats s = device_->Stats(m::kRenderEndpoint);
    EXPECT_EQ(s.packets, static_cast<ULONGLONG>(20'000 * kMs / c.interval));
    EXPECT_EQ(s.outOfRange, 0u);
    EXPECT_EQ(s.underruns != 0, c.underruns) << s.underruns;
    EXPECT_EQ(s.overruns != 0, c.overruns) << s.overruns;
    if (!c.underruns && !c.overruns) {
      // The FIFO stays near half full.
      const LONGLONG half = static_cast<LONGLONG>(device_->Format(m::kRenderEndpoint).framesPerPacket) * 2;
      EXPECT_NEAR(device_->FifoFrames(m::kRenderEndpoint), half, half) << "frames waiting";
    }
    if (c.make == &m::MakeIsoUac1Device) {
      EXPECT_EQ(device_->Ppm(), 0.0) << "locked to the host";
    }
  }
}

// The device's rate set on the function behind the host's back (a test's knob, a clock the device
// switches by itself) is heard from the next packet on, even within the frame the model last looked in.
TEST_F(IsoModel, ARateSetBehindTheHostsBackCountsFromTheNextPacket) {
  struct Case {
    const char* name;
    std::shared_ptr<sim::uac::UacDevice> (*make)(UsbSpeed);
    UsbSpeed speed;
    ULONG before, after;
  };
  const Case cases[] = {
      {"class 2.0 clock source", &m::MakeIsoUac2FeedbackDevice, UsbSpeed::High, 48000, 44100},
      {"class 1.0 endpoint", &m::MakeIsoUac1Device, UsbSpeed::Full, 44100, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.make(c.speed), c.before, 2, 0);
    const LONGLONG slot = high_ ? kMs / 8 : kMs;
    Stream(3, c.before, slot, false);
    ASSERT_EQ(device_->Stats(m::kRenderEndpoint).outOfRange, 0u);
    auto* function = inner_->Function();
    if (function->Layout().version == sim::uac::UacVersion::k20) {
      function->SetClockFrequency(m::kClock, c.after);
      // The feedback of the very next slot carries the new rate (16.16 frames a millisecond).
      time_ += slot;
      EXPECT_NEAR(ReadFeedback(kMs) / 65536.0, c.after / 1000.0, 0.01);
    } else {
      for (UCHAR ep : {m::kRenderEndpoint, m::kCaptureEndpoint}) function->SetEndpointFrequency(ep, c.after);
    }
    // Packets sized for the new rate are in range from the next one on.
    sent_ = 0;
    Stream(2, c.after, slot, false);
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).outOfRange, 0u);
    EXPECT_EQ(device_->Format(m::kRenderEndpoint).rate, c.after);
  }
}

TEST_F(IsoModel, PacketsOutOfRange) {
  Make(m::MakeIsoUac2FeedbackDevice(UsbSpeed::Full), 48000, 2, 0);
  const EndpointFormat f = device_->Format(m::kRenderEndpoint);
  struct Case {
    const char* name;
    size_t bytes;
    bool odd;
  };
  const Case cases[] = {
      {"nominal", 48 * f.bytesPerFrame, false},
      {"one frame more", 49 * f.bytesPerFrame, false},
      {"one frame less", 47 * f.bytesPerFrame, false},
      {"two frames more", 50 * f.bytesPerFrame, true},
      {"half a frame", 48 * f.bytesPerFrame + f.bytesPerFrame / 2, true},
      {"empty", 0, true},
  };
  ULONGLONG odd = 0;
  for (const Case& c : cases) {
    std::vector<UCHAR> data(c.bytes, 0);
    device_->IsoOut(Packet(m::kRenderEndpoint, time_, kMs), data);
    time_ += kMs;
    odd += c.odd;
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).outOfRange, odd) << c.name;
  }
}

TEST_F(IsoModel, CapturePacketsFollowTheDeviceClockAndLoopBackWhatWasPlayed) {
  for (double ppm : {0.0, 150.0}) {
    Make(m::MakeIsoImplicitDevice(UsbSpeed::High), 44100, 1, 1, ppm);
    device_->SetCaptureSource(CaptureSource::kTagged);
    const EndpointFormat f = device_->Format(m::kCaptureEndpoint);
    std::vector<UCHAR> buffer(1024);
    ULONGLONG frames = 0;
    ULONG small = ~0u, big = 0;
    const LONGLONG packets = 8 * 10'000;
    for (LONGLONG i = 0; i < packets; ++i, time_ += kMs / 8) {
      const IsoInAnswer a = device_->IsoIn(Packet(m::kCaptureEndpoint, time_, kMs / 8, 1024), buffer);
      ASSERT_EQ(a.length % f.bytesPerFrame, 0u);
      const ULONG n = a.length / f.bytesPerFrame;
      small = std::min(small, n);
      big = std::max(big, n);
      for (ULONG k = 0; k < n; ++k)
        ASSERT_EQ(ReadSample(&buffer[k * f.bytesPerFrame], f.bytesPerSample),
                  TaggedSample({f.channels, f.bytesPerSample}, 0, frames + k));
      frames += n;
    }
    EXPECT_EQ(small, 5u);
    EXPECT_EQ(big, 6u);
    EXPECT_NEAR(static_cast<double>(frames), 441000 * (1 + ppm / 1e6), 1.0) << "ten seconds of the device clock";
  }

  // Looped back: capture returns the render frames the device played.
  Make(m::MakeIsoImplicitDevice(UsbSpeed::High), 48000, 1, 1);
  device_->SetCaptureSource(CaptureSource::kLoopback);
  const EndpointFormat f = device_->Format(m::kRenderEndpoint);
  std::vector<UCHAR> seen;
  std::vector<UCHAR> buffer(1024);
  ULONG next = 0;
  for (int i = 0; i < 8 * 50; ++i, time_ += kMs / 8) {
    std::vector<UCHAR> out(6 * f.bytesPerFrame);
    for (size_t k = 0; k < 6; ++k) WriteSample(&out[k * f.bytesPerFrame], next++ << 8, 4);
    device_->IsoOut(Packet(m::kRenderEndpoint, time_, kMs / 8), out);
    const IsoInAnswer a = device_->IsoIn(Packet(m::kCaptureEndpoint, time_, kMs / 8, 1024), buffer);
    seen.insert(seen.end(), buffer.begin(), buffer.begin() + a.length);
  }
  // After idle frames while the FIFO filled, the played frames come back in order.
  std::vector<std::uint32_t> values;
  for (size_t at = 0; at + f.bytesPerFrame <= seen.size(); at += f.bytesPerFrame)
    if (std::uint32_t v = ReadSample(&seen[at], 4); v != 0) values.push_back(v >> 8);
  ASSERT_GT(values.size(), 100u);
  for (size_t i = 1; i < values.size(); ++i) ASSERT_EQ(values[i], values[i - 1] + 1) << i;
  EXPECT_EQ(device_->Stats(m::kRenderEndpoint).underruns, 0u);
}

// Render and capture both streaming, one render packet (6 frames at 48 kHz) and one capture packet per
// microframe, the capture looped back from render.
class IsoDuplex : public IsoModel {
 protected:
  void Duplex(LONGLONG ms) {
    const EndpointFormat f = device_->Format(m::kRenderEndpoint);
    std::vector<UCHAR> out(6 * f.bytesPerFrame, 0x11);
    std::vector<UCHAR> buffer(1024);
    for (LONGLONG end = time_ + ms * kMs; time_ < end; time_ += kMs / 8) {
      ASSERT_EQ(device_->IsoOut(Packet(m::kRenderEndpoint, time_, kMs / 8), out), USBD_STATUS_SUCCESS);
      device_->IsoIn(Packet(m::kCaptureEndpoint, time_, kMs / 8, 1024), buffer);
    }
  }
  void Select(UCHAR alternate) {
    for (UCHAR interface : {m::kRenderInterface, m::kCaptureInterface})
      ASSERT_TRUE(Control({0x01, USB_REQUEST_SET_INTERFACE, alternate, interface, 0}));
  }
};

TEST_F(IsoDuplex, LoopbackBetweenTwoClocksCountsTheFramesItHeldIdleOrPassedBy) {
  // Render locked to the host, capture on its own clock: 48 kHz at 100 ppm slips a frame every 10,000.
  for (double ppm : {100.0, -100.0, 0.0}) {
    SCOPED_TRACE(ppm);
    Make(m::MakeIsoPacketHeaderTwoClockDevice(UsbSpeed::High), 48000, 1, 1, ppm);
    device_->SetCaptureSource(CaptureSource::kLoopback);
    Duplex(2'000);
    const EndpointStats capture = device_->Stats(m::kCaptureEndpoint);
    EXPECT_NEAR(static_cast<double>(capture.loopHeld), ppm > 0 ? 9.6 : 0, 1.0);
    EXPECT_NEAR(static_cast<double>(capture.loopPassed), ppm < 0 ? 9.6 : 0, 1.0);
    EXPECT_DOUBLE_EQ(device_->CaptureClockApart(), ppm);
  }
  // One clock: nothing to slip.
  Make(m::MakeIsoImplicitDevice(UsbSpeed::High), 48000, 1, 1, 100.0);
  device_->SetCaptureSource(CaptureSource::kLoopback);
  Duplex(2'000);
  EXPECT_EQ(device_->Stats(m::kCaptureEndpoint).loopHeld + device_->Stats(m::kCaptureEndpoint).loopPassed, 0u);
  EXPECT_EQ(device_->CaptureClockApart(), 0.0);
}

TEST_F(IsoDuplex, AStreamStartedAgainInItsSettingStartsOver) {
  // Stopped (the zero-bandwidth setting) and started again in the same setting with no packet between:
  // the pause is neither a render FIFO running dry nor captured frames the host missed.
  Make(m::MakeIsoImplicitDevice(UsbSpeed::High), 48000, 1, 1);
  device_->SetCaptureSource(CaptureSource::kLoopback);
  Duplex(100);
  Select(0);
  time_ += 50 * kMs;
  Select(1);
  Duplex(100);
  const EndpointStats render = device_->Stats(m::kRenderEndpoint);
  const EndpointStats capture = device_->Stats(m::kCaptureEndpoint);
  EXPECT_EQ(render.starts, 2u);
  EXPECT_EQ(capture.starts, 2u);
  EXPECT_EQ(render.underruns, 0u);
  EXPECT_EQ(capture.overruns, 0u);
}

// The header leads each render packet only while the host paces render by its rate pattern (capture on a
// clock of its own); with both directions on one clock the host paces render by capture and sends the
// audio alone, which the device takes whole.
TEST_F(IsoModel, PerPacketHeadersOnlyWhereTheHostPacesByThePattern) {
  {
    SCOPED_TRACE("capture on its own clock: pattern-paced, headers");
    Make(m::MakeIsoPacketHeaderTwoClockDevice(UsbSpeed::High), 48000, 1, 0);
    device_->SetPerPacketHeader(true);
    const EndpointFormat f = device_->Format(m::kRenderEndpoint);
    auto packet = [&](ULONG declared, size_t audio) {
      std::vector<UCHAR> data(4 + audio, 0);
      for (int i = 0; i < 4; ++i) data[i] = static_cast<UCHAR>(declared >> (8 * i));
      device_->IsoOut(Packet(m::kRenderEndpoint, time_, kMs / 8), data);
      time_ += kMs / 8;
    };
    packet(6 * f.bytesPerFrame, 6 * f.bytesPerFrame);
    packet(5 * f.bytesPerFrame, 5 * f.bytesPerFrame);
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).bytes, 11u * f.bytesPerFrame);
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).outOfRange, 0u);
    packet(7 * f.bytesPerFrame, 6 * f.bytesPerFrame);  // the header promises more than the packet holds
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).outOfRange, 1u);
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).bytes, 17u * f.bytesPerFrame);
  }
  {
    SCOPED_TRACE("one clock: paced by capture, no header");
    Make(m::MakeIsoPacketHeaderDevice(UsbSpeed::High), 48000, 1, 1);
    device_->SetPerPacketHeader(true);
    const EndpointFormat f = device_->Format(m::kRenderEndpoint);
    for (ULONG frames : {6u, 5u, 7u}) {
      std::vector<UCHAR> data(frames * f.bytesPerFrame, 0x11);
      device_->IsoOut(Packet(m::kRenderEndpoint, time_, kMs / 8), data);
      time_ += kMs / 8;
    }
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).bytes, 18u * f.bytesPerFrame);
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).outOfRange, 0u);
  }
}

TEST_F(IsoModel, Knobs) {
  Make(m::MakeIsoUac2FeedbackDevice(UsbSpeed::High), 48000, 2, 2);
  std::vector<UCHAR> buffer(1024);

  // Bad feedback: what the test says, then the clock again.
  device_->BadFeedback({0x00, 0x00}, 2, USBD_STATUS_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    const IsoInAnswer a = device_->IsoIn(Packet(m::kFeedbackEndpoint, time_, kMs / 8), buffer);
    EXPECT_EQ(a.length, 2u);
  }
  device_->BadFeedback({}, 1, USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(device_->IsoIn(Packet(m::kFeedbackEndpoint, time_, kMs / 8), buffer).status, USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(device_->IsoIn(Packet(m::kFeedbackEndpoint, time_, kMs / 8), buffer).length, 4u);

  // Odd capture packets: the length asked for, once.
  device_->OddCapturePackets(0, 1);
  EXPECT_EQ(device_->IsoIn(Packet(m::kCaptureEndpoint, time_, kMs / 8, 1024), buffer).length, 0u);
  time_ += kMs / 8;
  device_->OddCapturePackets(7 * 8 + 1, 1);
  EXPECT_EQ(device_->IsoIn(Packet(m::kCaptureEndpoint, time_, kMs / 8, 1024), buffer).length, 57u);
  time_ += kMs / 8;
  EXPECT_EQ(device_->IsoIn(Packet(m::kCaptureEndpoint, time_, kMs / 8, 1024), buffer).length, 6u * 8);
  EXPECT_EQ(device_->Stats(m::kCaptureEndpoint).zeroLength, 1u);

  // Late completions: the delay the bus asks for, for as many transfers as told.
  device_->LateCompletions(m::kRenderEndpoint, 3 * kMs, 2);
  EXPECT_EQ(device_->IsoCompletionDelay(m::kRenderEndpoint), 3 * kMs);
  EXPECT_EQ(device_->IsoCompletionDelay(m::kRenderEndpoint), 3 * kMs);
  EXPECT_EQ(device_->IsoCompletionDelay(m::kRenderEndpoint), 0);
  EXPECT_EQ(device_->Stats(m::kRenderEndpoint).transfers, 3u);

  // Invalid clock and refused rate changes, through the control pipe (class 2.0 clock source requests).
  std::vector<UCHAR> valid(1, 0xFF);
  const SetupPacket getValid{0xA1, sim::uac::req::kCur, sim::uac::cs::kClockValid << 8, m::kClock << 8, 1};
  ASSERT_TRUE(USBD_SUCCESS(device_->Control(getValid, valid).status));
  EXPECT_EQ(valid[0], 1);
  device_->InvalidClock();
  ASSERT_TRUE(USBD_SUCCESS(device_->Control(getValid, valid).status));
  EXPECT_EQ(valid[0], 0);
  std::vector<UCHAR> rate = {0x44, 0xAC, 0x00, 0x00};
  const SetupPacket setRate{0x21, sim::uac::req::kCur, sim::uac::cs::kSamFreq << 8, m::kClock << 8, 4};
  EXPECT_TRUE(USBD_SUCCESS(device_->Control(setRate, rate).status));
  device_->RefuseRateChanges();
  EXPECT_EQ(device_->Control(setRate, rate).status, USBD_STATUS_STALL_PID);

  // Unplug after a number of packets: the device stops answering and the action runs on its own thread.
  std::atomic<bool> unplugged = false;
  device_->UnplugAfter(m::kRenderEndpoint, 3, [&] { unplugged = true; });
  EXPECT_EQ(Render(6, kMs / 8), USBD_STATUS_SUCCESS);
  EXPECT_EQ(Render(6, kMs / 8), USBD_STATUS_SUCCESS);
  EXPECT_EQ(Render(6, kMs / 8), USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(device_->IsoIn(Packet(m::kCaptureEndpoint, time_, kMs / 8), buffer).status,
            USBD_STATUS_DEV_NOT_RESPONDING);
  device_.reset();  // joins the action's thread
  EXPECT_TRUE(unplugged);
}

}  // namespace
}  // namespace sim::streaming
