// The simulated host controller and its root hub. Plugging a device model creates its PDO under the
// hub's own bus driver and reports the arrival to the PnP manager; the PDO serves IRP_MJ_PNP and
// IOCTL_INTERNAL_USB_SUBMIT_URB for whatever driver stack the PnP manager builds on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/km/io.h"
#include "platform/usb/device_model.h"
#include "platform/usb/wire.h"

namespace platform::usb {

// How the bus completes URB IRPs: from a DPC after IoCallDriver returned STATUS_PENDING (as the real
// stack does), or inside IoCallDriver when the model answers at once.
enum class CompletionMode { Dpc, Inline };

struct PlugOptions {
  CompletionMode completion = CompletionMode::Dpc;
  bool capabilityQueriesSupported = true;  // false: USBD_QueryUsbCapability answers STATUS_NOT_SUPPORTED
  std::u16string instanceId;               // empty: made from the serial number string or the port number
  bool reportToPnp = true;                 // false: no pnp::DeviceArrived (tests that drive the PDO alone)
  // Set: the device is reported as this function (first interface number) of a composite device, as
  // Windows' generic parent driver reports it: ids with "&MI_nn", the class ids of that interface, and an
  // instance id of the parent's form ("7&xxxxxxxx&0&00nn") unless `instanceId` names one.
  std::optional<UCHAR> compositeFunction;
};

class UsbPort;

class HostController {
 public:
  HostController();
  ~HostController();  // unplugs whatever is still plugged
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // Creates the device's PDO and (unless told otherwise) reports it to the PnP manager with the hardware
  // ids "USB\VID_xxxx&PID_xxxx&REV_xxxx" and "USB\VID_xxxx&PID_xxxx" and the compatible ids below.
  // Returns the PDO.
  PDEVICE_OBJECT Plug(std::shared_ptr<UsbDeviceModel> device, PlugOptions options = {});
  // Pulls the device: pending transfers complete with STATUS_NO_SUCH_DEVICE / USBD_STATUS_DEVICE_GONE,
  // later requests fail the same way, and the PnP manager hears of surprise removal, then removal.
  void Unplug(const std::shared_ptr<UsbDeviceModel>& device);

  PDEVICE_OBJECT Pdo(const std::shared_ptr<UsbDeviceModel>& device) const;
  Wire& WireOf(const std::shared_ptr<UsbDeviceModel>& device);
  void SetCompletionMode(const std::shared_ptr<UsbDeviceModel>& device, CompletionMode mode);
  void SetCapabilityQueriesSupported(const std::shared_ptr<UsbDeviceModel>& device, bool supported);
  // A test knob: the device's next isochronous URB for `endpoint` is refused with `status` and completed
  // inside the submit call, whatever the completion mode: its completion routine has run before
  // IoCallDriver returns (the submitter's processor was interrupted as the bus answered). `then`, when
  // set, runs after the completion routine, still inside the call: what the client's other processors got
  // done before the submitter went on.
  void RefuseNextIso(const std::shared_ptr<UsbDeviceModel>& device, UCHAR endpoint, USBD_STATUS status,
                     std::function<void()> then = {});

  // Transfers the bus holds for the device and the model has not completed yet.
  size_t PendingTransfers(const std::shared_ptr<UsbDeviceModel>& device) const;

  PDRIVER_OBJECT BusDriver() const { return busDriver_; }

  // The hardware ids the hub reports for a device descriptor.
  static std::vector<std::u16string> HardwareIds(const USB_DEVICE_DESCRIPTOR& descriptor);
  // The compatible ids the hub reports: the device descriptor's class when it names one, else the class of
  // the first interface of each interface class (with "USB\COMPOSITE" for a device of several
  // interfaces), each as
  // "USB\Class_cc&SubClass_ss&Prot_pp", "USB\Class_cc&SubClass_ss", "USB\Class_cc".
  static std::vector<std::u16string> CompatibleIds(const UsbDeviceModel& device,
                                                   const USB_DEVICE_DESCRIPTOR& descriptor);
  // The instance id the hub makes of the device's serial number string; empty when it has none it can use
  // (the hub then numbers the instance after the port).
  // The ids and instance id of one function of a composite device (see PlugOptions::compositeFunction).
  static std::vector<std::u16string> FunctionHardwareIds(const USB_DEVICE_DESCRIPTOR& descriptor, UCHAR function);
  static std::vector<std::u16string> FunctionCompatibleIds(const UsbDeviceModel& device, UCHAR function);
  static std::u16string FunctionInstanceId(ULONG portNumber, UCHAR function);
  static std::u16string SerialNumber(const UsbDeviceModel& device, const USB_DEVICE_DESCRIPTOR& descriptor);

 private:
  std::shared_ptr<UsbPort> Find(const std::shared_ptr<UsbDeviceModel>& device) const;

  PDRIVER_OBJECT busDriver_ = nullptr;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<UsbPort>> ports_;
  ULONG nextPortNumber_ = 1;
};

}  // namespace platform::usb
