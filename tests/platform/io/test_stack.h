// A device stack of test layers: each layer's dispatch routine is a function the test sets, so a test
// writes the driver behaviour it needs in a few lines.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/km/wdm.h"

namespace testing_io {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

class TestStack {
 public:
  // Each device's extension holds only a pointer into handlers_. The vector is sized here and
  // never resized, so the pointers stay valid, and Set swaps the function in place. Devices are
  // created from the bottom up, each one attached on top of the previous.
  explicit TestStack(int layers, ULONG flags = 0) : handlers_(layers) {
    driver_ = platform::km::io::CreateDriverObject(u"TestStack");
    for (auto& f : driver_->MajorFunction) f = Dispatch;
    for (int i = 0; i < layers; ++i) {
      PDEVICE_OBJECT d = nullptr;
      IoCreateDevice(driver_, sizeof(Handler*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
      *static_cast<Handler**>(d->DeviceExtension) = &handlers_[i];
      // The caller's flags are added to every layer after DO_DEVICE_INITIALIZING is cleared.
      d->Flags = (d->Flags & ~DO_DEVICE_INITIALIZING) | flags;
      if (!devices_.empty()) IoAttachDeviceToDeviceStack(d, devices_.back());
      devices_.push_back(d);
    }
  }
  ~TestStack() {
    // Works from the top down: whatever is attached to the lower device is detached before the
    // upper device is deleted.
    for (size_t i = devices_.size(); i-- > 0;) {
      if (i > 0) IoDetachDevice(devices_[i - 1]);
      IoDeleteDevice(devices_[i]);
    }
    platform::km::io::DeleteDriverObject(driver_);
  }
  TestStack(const TestStack&) = delete;
  TestStack& operator=(const TestStack&) = delete;

  PDEVICE_OBJECT operator[](int i) const { return devices_[i]; }  // 0 is the bottom
  PDEVICE_OBJECT Top() const { return devices_.back(); }
  int IndexOf(PDEVICE_OBJECT d) const {
    for (size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i] == d) return static_cast<int>(i);
    return -1;
  }
  void Set(int layer, Handler h) { handlers_[layer] = std::move(h); }
  PDRIVER_OBJECT Driver() const { return driver_; }

  // Layer behaviours most tests use.
  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0,
                           CCHAR boost = IO_NO_INCREMENT) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, boost);
    return status;
  }
  // Reuses d's stack location and sends the IRP to the device one layer below d.
  NTSTATUS PassDown(PDEVICE_OBJECT d, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(devices_[IndexOf(d) - 1], irp);
  }

 private:
  // Every major function lands here; it calls the Handler that the layer's extension points to.
  static NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp) {
    return (**static_cast<Handler**>(d->DeviceExtension))(d, irp);
  }

  PDRIVER_OBJECT driver_;
  std::vector<Handler> handlers_;
  std::vector<PDEVICE_OBJECT> devices_;
};

}  // namespace testing_io
