// One port of the root hub with the device plugged into it: the device's PDO, its configuration and
// pipes as the bus sees them, the transfers in flight, and how they complete.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/km/kernel.h"
#include "platform/usb/device_model.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/urb.h"
#include "platform/usb/wire.h"

namespace platform::usb {

class UsbPort {
 public:
  UsbPort(std::shared_ptr<UsbDeviceModel> model, const PlugOptions& options, ULONG portNumber);
  ~UsbPort();
  UsbPort(const UsbPort&) = delete;
  UsbPort& operator=(const UsbPort&) = delete;

  NTSTATUS CreatePdo(PDRIVER_OBJECT busDriver);
  void DeletePdo();

  // Dispatch entry points of the PDO.
  NTSTATUS SubmitUrb(PIRP irp, PURB urb);
  NTSTATUS DispatchPnp(PIRP irp);

  // The device was pulled: every held transfer fails with USBD_STATUS_DEVICE_GONE, later requests too.
  void MarkGone();

  // The port whose PDO this is (or is at the bottom of this device's stack); null when none of ours.
  static std::shared_ptr<UsbPort> FromPdo(PDEVICE_OBJECT pdo);
  static void Register(const std::shared_ptr<UsbPort>& port);
  static void Unregister(PDEVICE_OBJECT pdo);

  const std::shared_ptr<UsbDeviceModel>& Model() const { return model_; }
  PDEVICE_OBJECT Pdo() const { return pdo_; }
  Wire& GetWire() { return wire_; }
  ULONG PortNumber() const { return portNumber_; }
  const PlugOptions& Options() const { return options_; }
  void SetCompletionMode(CompletionMode mode) { completion_ = mode; }
  void SetCapabilityQueriesSupported(bool supported) { capabilities_ = supported; }
  void RefuseNextIso(UCHAR endpoint, USBD_STATUS status, std::function<void()> then);
  bool CapabilityQueriesSupported() const { return capabilities_; }
  bool IsGone() const;
  size_t PendingTransfers() const;
  LONG BusInterfaceReferences() const { return busInterfaceReferences_; }

 private:
  struct IsoInFlight;
  struct Pipe {
    USB_ENDPOINT_DESCRIPTOR endpoint;
    UCHAR interfaceNumber;
    USHORT maxPacketSize = 0;  // per service interval, high-bandwidth multiple included
    bool halted = false;
    std::vector<std::shared_ptr<Transfer>> pending;
    // Isochronous: the URBs the bus holds in schedule order, and the slot after the last one's last packet.
    std::deque<std::shared_ptr<IsoInFlight>> iso;
    LONGLONG scheduleEnd = 0;
  };
  // Transfers a request takes back from the model and the schedule; they complete before the request.
  struct TakenBack {
    std::vector<std::shared_ptr<Transfer>> transfers;
    std::vector<std::shared_ptr<IsoInFlight>> iso;
  };
  struct Interface {
    UCHAR alternateSetting = 0;
    USBD_INTERFACE_HANDLE handle = nullptr;
    std::vector<USBD_PIPE_HANDLE> pipes;
  };
  // A bulk or interrupt URB in flight, shared by the submitter and the transfer's completion.
  struct InFlight {
    PIRP irp;
    PURB urb;
    USBD_PIPE_HANDLE pipe;
    CompletionMode mode;
    std::mutex lock;
    enum Phase { Submitting, Pended, DoneWhileSubmitting } phase = Submitting;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
  };
  enum class Target { Device, Interface, Endpoint, Other };

  // URB functions (urb_dispatch.cpp). Each returns the USBD status of a request it answers at once, or
  // USBD_STATUS_PENDING for a transfer now held by the model.
  USBD_STATUS SelectConfiguration(PURB urb, TakenBack& cancelled);
  USBD_STATUS SelectInterface(PURB urb, TakenBack& cancelled);
  USBD_STATUS AbortPipe(PURB urb, TakenBack& cancelled);
  USBD_STATUS ResetPipe(PURB urb, bool clearHostHalt, bool clearDeviceStall);
  USBD_STATUS GetDescriptor(PURB urb);
  USBD_STATUS VendorOrClass(PURB urb);
  USBD_STATUS ControlTransfer(PURB urb);
  NTSTATUS BulkOrInterrupt(PIRP irp, PURB urb);
  NTSTATUS Isochronous(PIRP irp, PURB urb);  // iso_transfers.cpp

  // One control transfer on the default pipe, recorded on the wire. `buffer` holds wLength bytes.
  ControlResult SendControl(const SetupPacket& setup, UCHAR* buffer);
  // The client's data buffer of a transfer URB: the MDL's mapping when there is one.
  static UCHAR* TransferBufferOf(PVOID buffer, PMDL mdl);

  // Completion (usb_port.cpp).
  NTSTATUS Finish(PIRP irp, PURB urb, USBD_STATUS status);
  void Complete(PIRP irp, CompletionMode mode);
  void CompleteNow(PIRP irp);
  void OnTransferDone(InFlight& request, Transfer& transfer, USBD_STATUS status, ULONG actual);
  static void CompletionDpc(KDPC* dpc, PVOID context, PVOID, PVOID);
  void CancelAll(TakenBack& taken, USBD_STATUS status);
  // Drops every pipe of an interface (or of all interfaces), handing back their held transfers.
  void DropPipesLocked(std::optional<UCHAR> interfaceNumber, TakenBack& held);

  // The isochronous schedule (iso_transfers.cpp): packets are served to the model in slot order once their
  // slot has passed, and URBs complete from the timer's DPC after their last packet.
  static void IsoTimerDpc(KDPC* dpc, PVOID context, PVOID, PVOID);
  void ServeIso();
  void ArmIsoTimerLocked(LONGLONG due);
  void FinishIso(IsoInFlight& t, USBD_STATUS unservedStatus, CompletionMode mode);
  // Makes the pipes of an alternate setting and fills the client's interface record.
  void OpenInterfaceLocked(const std::vector<UCHAR>& configuration, const UCHAR* interfaceDescriptor,
                           PUSBD_INTERFACE_INFORMATION info);

  static PVOID NewHandle();

  const std::shared_ptr<UsbDeviceModel> model_;
  const PlugOptions options_;
  const ULONG portNumber_;
  PDEVICE_OBJECT pdo_ = nullptr;
  Wire wire_;
  std::atomic<CompletionMode> completion_;
  std::atomic<bool> capabilities_;
  std::atomic<LONG> busInterfaceReferences_{0};

  mutable std::mutex lock_;
  bool gone_ = false;     // pulled out of the port
  bool removed_ = false;  // the PDO got IRP_MN_REMOVE_DEVICE and was not started again
  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
  std::vector<UCHAR> configuration_;  // the selected configuration descriptor
  std::map<UCHAR, Interface> interfaces_;
  std::map<USBD_PIPE_HANDLE, Pipe> pipes_;
  // RefuseNextIso: the endpoint whose next isochronous URB is refused inside the submit call.
  struct IsoRefusal {
    UCHAR endpoint;
    USBD_STATUS status;
    std::function<void()> then;
  };
  std::optional<IsoRefusal> isoRefusal_;
  // Transfers handed to the model whose completion has not finished running; the port outlives them.
  int transfersOutstanding_ = 0;
  std::condition_variable transfersIdle_;

  // The isochronous frame engine: one timer for the earliest completion due, one engine pass at a time.
  KTIMER isoTimer_;
  KDPC isoDpc_;
  std::mutex isoEngineLock_;
  bool isoArmed_ = false;
  LONGLONG isoArmedFor_ = 0;
  // A packet whose slot has passed, waiting to be served.
  struct IsoDue {
    LONGLONG time;
    bool in;
    size_t order;  // pipe order, so packets of one slot keep a stable order
    std::shared_ptr<IsoInFlight> transfer;
    ULONG packet;
  };
  // The engine pass's working storage, kept between passes so serving a packet allocates nothing (under
  // isoEngineLock_).
  std::vector<IsoDue> isoDue_;
  std::vector<UCHAR> isoInScratch_;
  std::vector<UCHAR> isoOutScratch_;
  std::vector<std::shared_ptr<IsoInFlight>> isoFinished_;

  // Completions handed to the DPC, completed in order by one DPC instance at a time.
  KDPC dpc_;
  std::mutex dpcLock_;
  std::deque<PIRP> dpcQueue_;
  bool dpcDraining_ = false;
  std::condition_variable dpcIdle_;

  friend NTSTATUS UsbBusInterfaceQuery(UsbPort* port, PIRP irp);
  friend void UsbBusInterfaceReference(PVOID context);
  friend void UsbBusInterfaceDereference(PVOID context);
};

// The port behind a PDO's extension, for the bus driver's dispatch routines.
UsbPort* PortOfDispatch(PDEVICE_OBJECT pdo);

}  // namespace platform::usb
