// Feedback packets to 16.16 samples per step: 3-byte 10.14 values, 4-byte 16.16 values, empty packets
// repeating the last value, errored and malformed packets skipped.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/iso/feedback_parse.h"

using namespace drivers::iso;

namespace {

struct Packet {
  std::vector<UCHAR> bytes;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
};

struct ParseCase {
  const char* name;
  std::vector<Packet> packets;
  ULONG lastBefore;
  ULONG value;
  ULONG lastAfter;
};

// Lays the packets out 4 bytes apart, as the feedback reader's transfer does.
ULONG Parse(const std::vector<Packet>& packets, ULONG* last) {
  std::vector<UCHAR> buffer(4 * packets.size() + 1, 0xEE);
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> table;
  for (size_t i = 0; i < packets.size(); ++i) {
    std::copy(packets[i].bytes.begin(), packets[i].bytes.end(), buffer.begin() + 4 * i);
    table.push_back({static_cast<ULONG>(4 * i), static_cast<ULONG>(packets[i].bytes.size()), packets[i].status});
  }
  return AverageFeedback(buffer.data(), static_cast<ULONG>(buffer.size()), table.data(),
                         static_cast<ULONG>(table.size()), last);
}

TEST(FeedbackParseTest, PacketsToSixteenSixteen) {
  constexpr ULONG k441 = 0x0B0666u << 2;  // 66 06 0B: 44.1 in 10.14, 44.0999... in 16.16
  constexpr ULONG k44 = 44u << 16;
  const ParseCase cases[] = {
      {"3 bytes, 10.14", {{{0x66, 0x06, 0x0B}}}, 0, k441, k441},
      {"4 bytes, as is", {{{0x00, 0x00, 0x2C, 0x00}}}, 0, k44, k44},
      {"empty repeats the last", {{{}}}, k44, k44, k44},
      {"empty then a value", {{{}}, {{0x00, 0x00, 0x2C, 0x00}}}, 0, k44 / 2, k44},
      {"averaged", {{{0x00, 0x00, 0x2C, 0x00}}, {{0x00, 0x00, 0x2E, 0x00}}}, 0, 45u << 16, 46u << 16},
      {"errored packet skipped",
       {{{0x00, 0x00, 0x2C, 0x00}}, {{0x00, 0x00, 0x7F, 0x00}, USBD_STATUS_NOT_ACCESSED}},
       0,
       k44,
       k44},
      {"other lengths skipped", {{{0x01, 0x02}}, {{0x00, 0x00, 0x2C, 0x00}}}, 0, k44, k44},
      {"nothing counted", {{{0x01}}, {{0x00}, USBD_STATUS_CRC}}, k441, 0, k441},
      {"no packets", {}, k441, 0, k441},
      {"empty with nothing before", {{{}}}, 0, 0, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG last = c.lastBefore;
    EXPECT_EQ(Parse(c.packets, &last), c.value);
    EXPECT_EQ(last, c.lastAfter);
  }
  EXPECT_NEAR(k441 / 65536.0, 44.1, 0.0001);
}

// Offsets and lengths come back from the bus; a packet naming bytes past the buffer is not read.
TEST(FeedbackParseTest, PacketsOutsideTheBufferAreNotRead) {
  const UCHAR buffer[8] = {0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x2C, 0x00};
  const USBD_ISO_PACKET_DESCRIPTOR packets[] = {{6, 4, USBD_STATUS_SUCCESS}, {0xFFFFFFFEu, 4, USBD_STATUS_SUCCESS},
                                                {4, 4, USBD_STATUS_SUCCESS}};
  ULONG last = 0;
  EXPECT_EQ(AverageFeedback(buffer, sizeof(buffer), packets, 3, &last), 44u << 16);
}

}  // namespace
