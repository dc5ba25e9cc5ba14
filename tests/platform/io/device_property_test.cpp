// Device properties: typed values on a physical device object, persistent ones kept under the device's
// instance in the registry, the rest for as long as the machine runs.
#include "platform/km/device_property.h"

#include <gtest/gtest.h>

#include "platform/km/registry_tree.h"
#include "tests/platform/io/fake_bus.h"

namespace {

// Both keys share one GUID and differ only in the property id, 3 against 4, so reading kOtherKey
// shows that the id is part of the lookup.
constexpr DEVPROPKEY kKey = {{0xBAD5F1A3, 0x8E85, 0x4F75, {0x84, 0x82, 0x6D, 0x75, 0xF9, 0x73, 0xDF, 0x12}},
                             3};
constexpr DEVPROPKEY kOtherKey = {
    {0xBAD5F1A3, 0x8E85, 0x4F75, {0x84, 0x82, 0x6D, 0x75, 0xF9, 0x73, 0xDF, 0x12}}, 4};
constexpr char16_t kInstance[] = u"USB\\VID_1D6B&PID_0104\\PROP-1";

class DeviceProperty : public ::testing::Test {
 protected:
  // Each test starts with an empty registry tree and no volatile values, then gives the PDO an
  // instance id, which the persistent path is built from.
  void SetUp() override {
    platform::registry::ResetTree();
    platform::km::io::ClearVolatileDeviceProperties();
    pdo_ = bus_.NewPdo();
    platform::km::io::SetInstanceId(pdo_, kInstance);
  }
  void TearDown() override {
    // Clears any injected write failure so that it cannot carry over into the next test.
    platform::km::io::FailDevicePropertyWrites(STATUS_SUCCESS, 0);
    platform::km::io::ClearVolatileDeviceProperties();
  }
  // Reads into one ULONG; bufferSize defaults to 4 so a UINT32 fits, and a smaller value exercises
  // the too-small path.
  NTSTATUS Get(const DEVPROPKEY& key, ULONG* value, ULONG* size, DEVPROPTYPE* type, ULONG bufferSize = 4) {
    return IoGetDevicePropertyData(pdo_, &key, 0, 0, bufferSize, value, size, type);
  }
  testing_bus::FakeBus bus_;
  PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(DeviceProperty, PersistentAndVolatileValues) {
  struct Case {
    const char* what;
    ULONG flags;
    bool inRegistry;
  };
  // The same steps run for both kinds; only the persistent write is expected to create a registry
  // key.
  const Case cases[] = {{"persistent", PLUGPLAY_PROPERTY_PERSISTENT, true}, {"volatile", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG value = 38;
    ASSERT_EQ(IoSetDevicePropertyData(pdo_, &kKey, 0, c.flags, DEVPROP_TYPE_UINT32, sizeof(value), &value),
              STATUS_SUCCESS);
    ULONG read = 0, size = 0;
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    EXPECT_EQ(Get(kKey, &read, &size, &type), STATUS_SUCCESS);
    EXPECT_EQ(read, 38u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, DEVPROP_TYPE_UINT32);
    platform::registry::Key key;
    // Opening the key is the check for whether the value reached the registry.
    const bool stored = NT_SUCCESS(platform::registry::Tree().OpenKey(
        nullptr, platform::km::io::DevicePropertyKeyPath(kInstance, kKey), &key));
    EXPECT_EQ(stored, c.inRegistry);
    // A machine restart keeps only what is persistent.
    platform::km::io::ClearVolatileDeviceProperties();
    // After clearing, the volatile value is gone, while the persistent one is still read back from
    // the registry.
    EXPECT_EQ(Get(kKey, &read, &size, &type), c.inRegistry ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND);
    // The empty type deletes the value.
    EXPECT_EQ(IoSetDevicePropertyData(pdo_, &kKey, 0, c.flags, DEVPROP_TYPE_EMPTY, 0, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Get(kKey, &read, &size, &type), STATUS_OBJECT_NAME_NOT_FOUND);
  }
  // The path is the instance's Enum key, then Properties, then the GUID in lowercase braces and
  // the property id as four digits, so id 3 becomes 0003.
  EXPECT_EQ(
      platform::km::io::DevicePropertyKeyPath(kInstance, kKey),
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1D6B&PID_0104\\PROP-1\\Properties\\"
      u"{bad5f1a3-8e85-4f75-8482-6d75f973df12}\\0003");
}

TEST_F(DeviceProperty, ReadsAndWritesThatCannotBeServed) {
  ULONG value = 7;
  ASSERT_EQ(
      IoSetDevicePropertyData(pdo_, &kKey, 0, PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_UINT32, 4, &value),
      STATUS_SUCCESS);
  ULONG read = 0, size = 0;
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  // A 2-byte buffer cannot hold the 4-byte value, yet the call still reports the size it needs.
  EXPECT_EQ(Get(kKey, &read, &size, &type, 2), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(Get(kOtherKey, &read, &size, &type), STATUS_OBJECT_NAME_NOT_FOUND);

  // Only the bottom of a stack has device properties.
  PDEVICE_OBJECT unknown = bus_.NewPdo();
  // Unlike pdo_, unknown was never given an instance id, and the set is refused.
  EXPECT_EQ(IoSetDevicePropertyData(unknown, &kKey, 0, 0, DEVPROP_TYPE_UINT32, 4, &value),
            STATUS_INVALID_PARAMETER);
  // A null key and a null data pointer with a nonzero size are each refused the same way.
  EXPECT_EQ(IoSetDevicePropertyData(pdo_, nullptr, 0, 0, DEVPROP_TYPE_UINT32, 4, &value),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoSetDevicePropertyData(pdo_, &kKey, 0, 0, DEVPROP_TYPE_UINT32, 4, nullptr),
            STATUS_INVALID_PARAMETER);

  // A test can make the next write fail; the value stays as it was.
  platform::km::io::FailDevicePropertyWrites(STATUS_INSUFFICIENT_RESOURCES);
  // The injected failure hits this write, so the earlier 7 must still be read back.
  value = 8;
  EXPECT_EQ(
      IoSetDevicePropertyData(pdo_, &kKey, 0, PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_UINT32, 4, &value),
      STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Get(kKey, &read, &size, &type), STATUS_SUCCESS);
  EXPECT_EQ(read, 7u);
}

}  // namespace
