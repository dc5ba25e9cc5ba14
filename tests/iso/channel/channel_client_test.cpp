// The isochronous channel client (sim/hosts) against the driver through the Win32 calls, each client in
// a process of its own, on the manual clock: a duplex client streams intact; a second process cannot take
// the device; a misbehaving client's odd and zero lengths and huge buffer; a killed client frees the device.
#include "sim/devices/streaming/sample_tags.h"
#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/iso_channel_client.h"
#include "tests/iso/channel/iso_channel_fixture.h"

namespace iso_channel_test {
namespace {

namespace streaming = sim::streaming;
using sim::hosts::IsoChannelClient;
using sim::hosts::IsoChannelClientOptions;

class ChannelClientTest : public IsoChannelTest {
 protected:
  // Takes the first channel SetupAPI lists with the isochronous driver's service. When none
  // matches, it records a non-fatal failure and returns an empty path, and the test goes on with
  // it.
  std::u16string ChannelPath() {
    for (const auto& c : sim::hosts::ListChannels())
      if (c.service == u"orvane_audio_iso") return c.path;
    ADD_FAILURE() << "SetupAPI lists no channel of the isochronous driver";
    return {};
  }
  std::unique_ptr<IsoChannelClient> Client(IsoChannelClientOptions options = {}) {
    // Every call the client hands over is run through the fixture's RunStepping. A failed Open is
    // only an expectation failure, so the client is returned either way.
    auto client = std::make_unique<IsoChannelClient>(
        ChannelPath(), [this](const std::function<void()>& call) { RunStepping(call); }, options);
    EXPECT_TRUE(client->Open().ok);
    return client;
  }
  // Each step is one Advance(1) followed by one Pump. Stream(client, 200) therefore pumps the
  // client 200 times, once after each step of the clock.
  void Stream(IsoChannelClient& client, ULONG ms) {
    for (ULONG i = 0; i < ms; ++i) {
      Advance(1);
      client.Pump();
    }
  }
};

TEST_F(ChannelClientTest, ADuplexClientStreamsIntactAndASecondProcessIsRefusedBusy) {
  StartDevice();
  auto client = Client();
  // Buffer n is tagged from frame n × kBufferFrames, with 2 channels of 3 bytes. Buffer 0 holds
  // frames 0 to kBufferFrames − 1 and buffer 1 starts at kBufferFrames, so the checker can find
  // any frame lost or repeated on the way back.
  client->fillOutput = [](std::uint64_t n, std::vector<std::uint8_t>* data) {
    streaming::WriteTaggedFrames(*data, 2, 3, n * kBufferFrames, data->size() / kFrameBytes);
  };
  ASSERT_TRUE(client->Acquire().ok);
  ASSERT_TRUE(client->Prepare().ok);
  ASSERT_TRUE(client->Start().ok);
  // The first client has already started, so the device has an owner when this second client sends
  // Acquire. It must get the Win32 error ERROR_BUSY.
  auto second = Client();
  const sim::hosts::ChannelCall busy = second->Acquire();
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.error, static_cast<DWORD>(ERROR_BUSY));
  second->Close();
  Stream(*client, 200);
  const auto& report = client->Report();
  EXPECT_TRUE(report.readErrors.empty());
  EXPECT_TRUE(report.writeErrors.empty());
  EXPECT_GT(report.readsDone, 25u);
  // Writes may trail reads by at most one: the WRITE that follows the latest READ may not have
  // gone out yet.
  EXPECT_GE(report.writesDone + 1, report.readsDone);
  streaming::TagCheckOptions check;
  check.channels = 2;
  check.bytes = 3;
  const auto tags = streaming::CheckTaggedFrames(report.captured, check);
  EXPECT_TRUE(tags.Intact()) << tags.Text();
  EXPECT_EQ(tags.gapCount, 0u) << tags.Text();
  client->Close();
  EXPECT_EQ(client->Outstanding(), 0u);
}

struct MisbehaviourRow {
  const char* name;
  LONG lengthSkew;
  bool zeroLengths;
};

const MisbehaviourRow kMisbehaviour[] = {
    {"OddLengths", 7, false},
    {"ShortLengths", -5, false},
    {"ZeroLengthsBetween", 0, true},
};

TEST_F(ChannelClientTest, OddAndZeroLengthsStreamWithoutErrors) {
  StartDevice();
  // The device stays started across rows. Each client is closed before the next one acquires, so
  // no row meets a busy device.
  for (const MisbehaviourRow& row : kMisbehaviour) {
    SCOPED_TRACE(row.name);
    IsoChannelClientOptions options;
    options.lengthSkew = row.lengthSkew;
    options.zeroLengths = row.zeroLengths;
    auto client = Client(options);
    ASSERT_TRUE(client->Acquire().ok);
    ASSERT_TRUE(client->Prepare().ok);
    ASSERT_TRUE(client->Start().ok);
    Stream(*client, 60);
    EXPECT_TRUE(client->Report().readErrors.empty());
    EXPECT_TRUE(client->Report().writeErrors.empty());
    EXPECT_GT(client->Report().readsDone, 5u);
    client->Close();
  }
}

TEST_F(ChannelClientTest, AHugeBufferIsRefusedAndAKilledClientFreesTheDevice) {
  StartDevice();
  IsoChannelClientOptions huge;
  huge.hugeBuffer = true;
  auto refused = Client(huge);
  ASSERT_TRUE(refused->Acquire().ok);
  const sim::hosts::ChannelCall prepare = refused->Prepare();
  EXPECT_FALSE(prepare.ok);
  EXPECT_EQ(prepare.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // This client is killed while only acquired, after its refused Prepare. The next Acquire must
  // succeed, so the killed process cannot still hold ownership.
  refused->Kill();

  auto killed = Client();
  ASSERT_TRUE(killed->Acquire().ok);
  ASSERT_TRUE(killed->Prepare().ok);
  ASSERT_TRUE(killed->Start().ok);
  Stream(*killed, 5);
  EXPECT_GT(killed->Outstanding(), 0u) << "a READ waits";
  // This client is killed with a READ still pending. The next client must still acquire, prepare,
  // start and complete at least one READ within 50 ms.
  killed->Kill();
  auto next = Client();
  ASSERT_TRUE(next->Acquire().ok);
  ASSERT_TRUE(next->Prepare().ok);
  ASSERT_TRUE(next->Start().ok);
  Stream(*next, 50);
  EXPECT_GT(next->Report().readsDone, 0u);
  next->Close();
}

}  // namespace
}  // namespace iso_channel_test
