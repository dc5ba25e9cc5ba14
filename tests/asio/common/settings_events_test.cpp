// The settings events between the panel and a listening ASIO driver.
#include "asio/common/settings_events.h"

#include <gtest/gtest.h>

#include "include/named_objects.h"
#include "platform/km/verifier_gtest.h"

namespace {

bool EventExists(const char16_t* name) {
  // The event is opened with only SYNCHRONIZE rights and closed at once, so checking for it never
  // keeps an event alive.
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (h) CloseHandle(h);
  return h != nullptr;
}

TEST(SettingsEvents, SignalReachesAListeningDriverOnly) {
  // Signalling before any driver has created the events must not create the changed event as a
  // side effect.
  signalSettingsChanged();
  EXPECT_FALSE(EventExists(kSettingsChangedEventName)) << "without a listener nothing is created or set";

  CRegUtil2 driver;
  // createEvents returns 1 on success. All three events start unsignalled.
  ASSERT_EQ(driver.createEvents(), 1);
  EXPECT_EQ(WaitForSingleObject(driver.changedEvent, 0), WAIT_TIMEOUT);
  signalSettingsChanged();
  // Each zero-timeout wait both tests the event and, being auto-reset, consumes the signal. That
  // is why the next wait times out.
  EXPECT_EQ(WaitForSingleObject(driver.changedEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(driver.changedEvent, 0), WAIT_TIMEOUT) << "auto reset: one wake per write";
  // A settings change sets only the changed event. The listener and quit events stay unsignalled.
  EXPECT_EQ(WaitForSingleObject(driver.listenerEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(driver.quitEvent, 0), WAIT_TIMEOUT);
}

TEST(SettingsEvents, TheEventsLiveInTheCreatorsSession) {
  CRegUtil2 driver;
  ASSERT_EQ(driver.createEvents(), 1);
  platform::win32::Process::Options o;
  o.session = 2;
  auto otherSession = platform::win32::Process::Create(o);
  // A process in session 2 signals by the same name. The expectation is that this driver's event
  // stays unset.
  otherSession->Call([] { signalSettingsChanged(); });
  EXPECT_EQ(WaitForSingleObject(driver.changedEvent, 0), WAIT_TIMEOUT);
}

TEST(SettingsEvents, CreateEventsLeavesNothingOpenWhenOneFails) {
  // The changed event's name is taken by another kind of object.
  HANDLE squatter = CreateMutexW(nullptr, FALSE, kSettingsChangedEventName);
  CRegUtil2 driver;
  EXPECT_EQ(driver.createEvents(), 0);
  EXPECT_EQ(driver.listenerEvent, nullptr);
  EXPECT_EQ(driver.changedEvent, nullptr);
  EXPECT_EQ(driver.quitEvent, nullptr);
  // Whatever order the events are made in, none survives the failure, not even the listener event.
  EXPECT_FALSE(EventExists(kSettingsListenerEventName));
  CloseHandle(squatter);
}

TEST(SettingsEvents, HandlesAreCopiedOnlyWhenAllAreSet) {
  SYNCOBJ_ASIO source, copy;
  // copyHandles returns 0 while any of the three handles is null.
  EXPECT_EQ(source.copyHandles(copy), 0);
  ASSERT_EQ(source.createEvents(), 1);
  CloseHandle(source.quitEvent);
  source.quitEvent = nullptr;
  // With quitEvent cleared, the copy is refused and the destination is left untouched, so its
  // listenerEvent stays null.
  EXPECT_EQ(source.copyHandles(copy), 0);
  EXPECT_EQ(copy.listenerEvent, nullptr);
  source.quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(source.copyHandles(copy), 1);
  // Equal handle values show the copy passes the handles across as they are rather than opening
  // new ones.
  EXPECT_EQ(copy.changedEvent, source.changedEvent);
  // closeHandles closes all three events, including the unnamed replacement quit event, and nulls
  // each field.
  source.closeHandles();
  EXPECT_EQ(source.listenerEvent, nullptr);
  EXPECT_EQ(source.changedEvent, nullptr);
  EXPECT_EQ(source.quitEvent, nullptr);
}

}  // namespace
