// Drives a plugged device's PDO the way a USB client driver does: URBs in IRPs, synchronous (built with
// IoBuildDeviceIoControlRequest and waited for) or asynchronous (a reusable IRP with a completion routine).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/usb.h"
#include "sim/devices/fixtures.h"

namespace usbtest {

using platform::usb::CompletionMode;
using platform::usb::HostController;
using platform::usb::PlugOptions;
using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;
using sim::devices::Bytes;
using sim::devices::SimUsbDevice;

// Submits the URB in an I/O-manager IRP and waits for it, as a client's synchronous submission does.
NTSTATUS SubmitSync(PDEVICE_OBJECT pdo, URB* urb);

// Selects the configuration `configuration` describes, every interface at alternate setting 0, and keeps
// the handle the bus gave it; returns the URB's status.
NTSTATUS SelectConfiguration(PDEVICE_OBJECT pdo, Bytes configuration, USBD_CONFIGURATION_HANDLE* handle);

// One reusable IRP carrying one URB at a time; its completion routine keeps the IRP (as the driver's
// transfer pool does) and records what the bus reported.
class AsyncUrb {
 public:
  explicit AsyncUrb(PDEVICE_OBJECT pdo);
  ~AsyncUrb();
  AsyncUrb(const AsyncUrb&) = delete;
  AsyncUrb& operator=(const AsyncUrb&) = delete;

  NTSTATUS Submit(URB* urb);  // what IoCallDriver returned
  NTSTATUS Wait();            // the IRP's final status, once completed
  bool Completed() const { return completions_ > 0; }
  int Completions() const { return completions_; }
  KIRQL CompletionIrql() const { return irql_; }
  PIRP Irp() const { return irp_; }

 private:
  static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);
  PDEVICE_OBJECT pdo_;
  PIRP irp_;
  KEVENT done_;
  std::atomic<int> completions_{0};
  std::atomic<KIRQL> irql_{0};
  bool everSubmitted_ = false;
};

// URB makers, as a client fills them.
URB DescriptorUrb(UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length);
URB VendorClassUrb(USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index, void* buffer,
                   ULONG length);
URB BulkUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags);
URB PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe);

// The bulk-audio fixture, plugged into a fresh host controller (without a function driver).
class PluggedDevice : public ::testing::Test {
 protected:
  void Plug(UsbSpeed speed, CompletionMode mode);
  // Any device model instead of the bulk-audio fixture.
  void Plug(std::shared_ptr<SimUsbDevice> model, CompletionMode mode);
  void TearDown() override;

  // Selects configuration 1 with every interface at alternate setting 0; returns the URB status.
  NTSTATUS Configure();
  // Selects an alternate setting; the pipe handles of its endpoints in order.
  NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternate, std::vector<USBD_PIPE_INFORMATION>* pipes);
  // Streaming alternate settings on both interfaces; returns (render OUT pipe, capture IN pipe).
  std::pair<USBD_PIPE_HANDLE, USBD_PIPE_HANDLE> OpenStreamingPipes();

  std::unique_ptr<HostController> hc;
  std::shared_ptr<SimUsbDevice> device;
  PDEVICE_OBJECT pdo = nullptr;
  Bytes configuration;  // the device's configuration descriptor
  USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
};

}  // namespace usbtest
