/*
 * Tests device objects against the platform's kernel I/O layer: creation, stack attachment,
 * deletion with outstanding references, name collisions and work items. The fixture creates one
 * driver object per test and deletes it afterwards. New creates an unnamed FILE_DEVICE_UNKNOWN
 * device under that driver and fails the test if creation fails. Tests that expect verifier stops
 * open a ScopedCapture before the step under test so the stops are counted, and reference counts
 * read through platform::km::objects show who still holds a device.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"

namespace {

class DeviceStack : public ::testing::Test {
 protected:
  DeviceStack() { driver = platform::km::io::CreateDriverObject(u"Stacks"); }
  ~DeviceStack() override { platform::km::io::DeleteDriverObject(driver); }
  // extension is the device extension size in bytes; 0 gives a device with no extension at all.
  PDEVICE_OBJECT New(ULONG extension = 0) {
    PDEVICE_OBJECT d = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, extension, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), STATUS_SUCCESS);
    return d;
  }
  PDRIVER_OBJECT driver;
};

TEST_F(DeviceStack, ANewDeviceStartsInitialisingWithAZeroedExtensionLinkedToItsDriver) {
  PDEVICE_OBJECT a = New(64);
  PDEVICE_OBJECT b = New(0);
  EXPECT_TRUE(a->Flags & DO_DEVICE_INITIALIZING);
  EXPECT_EQ(a->StackSize, 1);
  EXPECT_EQ(a->DriverObject, driver);
  EXPECT_EQ(b->DeviceExtension, nullptr);
  auto* ext = static_cast<unsigned char*>(a->DeviceExtension);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(ext[i], 0);
  // The extension's address must be 16-byte aligned.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(ext) % 16, 0u);
  EXPECT_EQ(driver->DeviceObject, b);  // newest first
  EXPECT_EQ(b->NextDevice, a);
  IoDeleteDevice(b);
  EXPECT_EQ(driver->DeviceObject, a);
  IoDeleteDevice(a);
  EXPECT_EQ(driver->DeviceObject, nullptr);
}

TEST_F(DeviceStack, AttachingStacksOnTheTopAndSizesTheIrpStack) {
  PDEVICE_OBJECT pdo = New(), fdo = New(), filter = New();
  EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, pdo), fdo);  // attaches to the top, whatever is named
  // Each attach sets StackSize to one more than the device below it: pdo 1, fdo 2, filter 3.
  EXPECT_EQ(fdo->StackSize, 2);
  EXPECT_EQ(filter->StackSize, 3);
  EXPECT_EQ(IoGetAttachedDevice(pdo), filter);
  // Walks from filter down to the bottom of the stack and takes a reference on it, which the test
  // must drop.
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(filter);
  EXPECT_EQ(base, pdo);
  EXPECT_EQ(platform::km::objects::ReferenceCount(pdo), 2);  // the creation reference and ours
  ObDereferenceObject(base);
  // This also returns a referenced device, hence the dereference; the bottom device has nothing
  // below it and gives null.
  PDEVICE_OBJECT lower = IoGetLowerDeviceObject(filter);
  EXPECT_EQ(lower, fdo);
  ObDereferenceObject(lower);
  EXPECT_EQ(IoGetLowerDeviceObject(pdo), nullptr);
  // IoDetachDevice names the lower device and removes whatever is attached to it, so filter is
  // detached before it is deleted, then fdo.
  IoDetachDevice(fdo);
  IoDeleteDevice(filter);
  IoDetachDevice(pdo);
  IoDeleteDevice(fdo);
  IoDeleteDevice(pdo);
}

TEST_F(DeviceStack, ADeletedDeviceStaysReadableWhileReferenced) {
  PDEVICE_OBJECT pdo = New(16), fdo = New();
  IoAttachDeviceToDeviceStack(fdo, pdo);
  // held keeps pdo alive past its deletion below.
  PDEVICE_OBJECT held = IoGetDeviceAttachmentBaseRef(fdo);
  // A bus driver deletes its PDO during removal, before the function driver above detaches.
  platform::verifier::ScopedCapture capture;
  IoDeleteDevice(pdo);
  EXPECT_TRUE(capture.Empty());
  // After deletion only held's reference is left, and the object can still be read through it.
  EXPECT_EQ(platform::km::objects::ReferenceCount(pdo), 1);
  EXPECT_EQ(held->AttachedDevice, fdo);
  // Detaching fdo from the deleted pdo still works while that reference lasts.
  IoDetachDevice(pdo);
  ObDereferenceObject(held);  // the last reference: now it goes
  IoDeleteDevice(fdo);
}

TEST_F(DeviceStack, NamedDevicesAreUnique) {
  std::u16string name = u"\\Device\\OrvaneTest";
  // Length and MaximumLength count bytes, two for each char16_t, not characters.
  UNICODE_STRING n{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  PDEVICE_OBJECT a = nullptr, b = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, &n, FILE_DEVICE_UNKNOWN, 0, FALSE, &a), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateDevice(driver, 0, &n, FILE_DEVICE_UNKNOWN, 0, FALSE, &b), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(b, nullptr);
  IoDeleteDevice(a);
  // Deleting the first device frees the name, so creating under it succeeds again.
  ASSERT_EQ(IoCreateDevice(driver, 0, &n, FILE_DEVICE_UNKNOWN, 0, FALSE, &b), STATUS_SUCCESS);
  IoDeleteDevice(b);
}

TEST_F(DeviceStack, DeletingADeviceStillAttachedBelowIsAVerifierStop) {
  PDEVICE_OBJECT pdo = New(), fdo = New();
  IoAttachDeviceToDeviceStack(fdo, pdo);
  platform::verifier::ScopedCapture capture;
  IoDeleteDevice(fdo);  // forgot IoDetachDevice
  EXPECT_EQ(capture.Count(platform::verifier::StopCode::IrpMisuse), 1u);
  // Even with the stop, the deletion detached fdo: pdo no longer points up at it.
  EXPECT_EQ(pdo->AttachedDevice, nullptr);
  IoDeleteDevice(pdo);
}

// Work items run at PASSIVE_LEVEL on the system worker, holding their device until they ran.
struct WorkProbe {
  std::mutex lock;
  std::condition_variable ran;
  bool done = false;
  // Starts at a value other than PASSIVE_LEVEL, so the check fails if the item never wrote it.
  KIRQL irql = 0xFF;
  std::thread::id thread;
  LONG_PTR deviceRefs = 0;
  PDEVICE_OBJECT device = nullptr;
};

TEST_F(DeviceStack, AWorkItemRunsAtPassiveOnTheWorkerHoldingItsDevice) {
  PDEVICE_OBJECT d = New();
  PIO_WORKITEM item = IoAllocateWorkItem(d);
  WorkProbe probe;
  KIRQL old;
  // The item is queued at DISPATCH_LEVEL yet must still run at PASSIVE_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from a DPC-like context
  IoQueueWorkItem(
      item,
      [](PDEVICE_OBJECT device, PVOID context) {
        auto* p = static_cast<WorkProbe*>(context);
        std::lock_guard<std::mutex> g(p->lock);
        p->irql = KeGetCurrentIrql();
        p->thread = std::this_thread::get_id();
        p->device = device;
        p->deviceRefs = platform::km::objects::ReferenceCount(device);
        p->done = true;
        p->ran.notify_all();
      },
      DelayedWorkQueue, &probe);
  KeLowerIrql(old);
  // Waits for queued items to finish, so probe is filled in before it is read under its lock.
  platform::km::io::FlushWorkItems();
  std::lock_guard<std::mutex> g(probe.lock);
  EXPECT_TRUE(probe.done);
  EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
  EXPECT_NE(probe.thread, std::this_thread::get_id());
  EXPECT_EQ(probe.device, d);
  EXPECT_EQ(probe.deviceRefs, 2);  // the creation reference and the queued item's
  // Once the item has run, its reference is dropped and only the creation reference remains.
  EXPECT_EQ(platform::km::objects::ReferenceCount(d), 1);
  IoFreeWorkItem(item);
  IoDeleteDevice(d);
}

}  // namespace
