// The driver's small helpers: the bounded copy, the trace dumps and the pool-based operator new.
#include <cstring>
#include <vector>

#include "drivers/common/copy_checked.h"
#include "drivers/bulk/driver.h"
#include "drivers/common/pool_new.h"
#include "drivers/bulk/trace_dump.h"
#include "tests/bulk/driver/driver_fixture.h"

using namespace drivers::bulk;

namespace {

using blk_test::DriverTest;
using HelpersTest = DriverTest;

// A copy happens only when count fits in destinationSize, including an exact fit. An overflowing
// count copies nothing and leaves a trace. A zero count copies nothing and leaves no trace.
TEST_F(HelpersTest, CopyMemoryCheckedCopiesOnlyWhatFits) {
  struct Case {
    const char* what;
    size_t destinationSize;
    size_t count;
    bool copied;
  };
  const Case cases[] = {
      {"smaller than the destination", 16, 8, true},
      {"exactly the destination", 16, 16, true},
      {"nothing", 16, 0, true},
      {"one byte too many", 16, 17, false},
      {"far too many", 4, 4096, false},
      {"into an empty destination", 0, 1, false},
  };
  std::vector<UCHAR> source(4096);
  // A position-dependent pattern, so copied bytes can be told apart from the 0xEE fill and from
  // one another.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UCHAR>(i * 7 + 1);
  for (const auto& c : cases) {
    platform::trace::Clear();
    // The 8-byte tail of 0xEE catches any write past destinationSize. With a size of 0 the whole
    // vector is guard.
    std::vector<UCHAR> destination(c.destinationSize + 8, 0xEE);  // a guard tail past the destination
    CopyMemoryChecked(destination.data(), c.destinationSize, source.data(), c.count);
    const size_t copied = c.copied ? c.count : 0;
    for (size_t i = 0; i < destination.size(); ++i)
      ASSERT_EQ(destination[i], i < copied ? source[i] : 0xEE) << c.what << " at " << i;
    EXPECT_EQ(platform::trace::Contains("CopyMemoryChecked"), !c.copied) << c.what;
  }
}

// Twenty bytes produce one full line of 16 ending in a comma, then a line of the last 4. The
// absence of 0xb4 shows nothing is read past the count.
TEST_F(HelpersTest, DumpHexWritesSixteenBytesALine) {
  UCHAR bytes[20];
  for (UCHAR i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<UCHAR>(0xA0 + i);
  DumpHex(bytes, sizeof(bytes));
  EXPECT_TRUE(platform::trace::Contains(
      "0xa0,0xa1,0xa2,0xa3,0xa4,0xa5,0xa6,0xa7,0xa8,0xa9,0xaa,0xab,0xac,0xad,0xae,0xaf,"));
  EXPECT_TRUE(platform::trace::Contains("0xb0,0xb1,0xb2,0xb3,"));
  EXPECT_FALSE(platform::trace::Contains("0xb4"));
}

// Each field is traced as its name followed by its value, and wFormatTag as four hex digits. The
// null calls show both dumps accept a null pointer.
TEST_F(HelpersTest, DumpsNameEveryField) {
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(range);
  range.MaximumChannels = 8;
  range.MinimumBitsPerSample = 16;
  range.MaximumBitsPerSample = 32;
  range.MinimumSampleFrequency = 44100;
  range.MaximumSampleFrequency = 384000;
  WAVEFORMATEX format{};
  format.wFormatTag = 1;
  format.nChannels = 2;
  format.nSamplesPerSec = 96000;
  format.nAvgBytesPerSec = 768000;
  format.nBlockAlign = 8;
  format.wBitsPerSample = 32;
  format.cbSize = 22;
  DumpDataRange(&range);
  DumpWaveFormat(&format);
  DumpDataRange(nullptr);
  DumpWaveFormat(nullptr);
  // The 88 is sizeof(range), as set into FormatSize above.
  const char* expected[] = {"DataRange.FormatSize 88",
                            "MaximumChannels 8",
                            "MinimumBitsPerSample 16",
                            "MaximumBitsPerSample 32",
                            "MinimumSampleFrequency 44100",
                            "MaximumSampleFrequency 384000",
                            "wFormatTag 0x0001",
                            "nChannels 2",
                            "nSamplesPerSec 96000",
                            "nAvgBytesPerSec 768000",
                            "nBlockAlign 8",
                            "wBitsPerSample 32",
                            "cbSize 22"};
  for (const char* line : expected) EXPECT_TRUE(platform::trace::Contains(line)) << line;
}

// The pool operator new returns a zeroed block of the requested pool type carrying the tag. Zero
// bytes still yield a non-null block, and an allocation failure returns null.
TEST_F(HelpersTest, PoolNewGivesZeroedTaggedBlocksOrNull) {
  const ULONG tag = PoolTag("USBA");
  struct Case {
    const char* what;
    POOL_TYPE type;
    size_t size;
    bool failAllocation;
  };
  const Case cases[] = {
      {"non-paged", NonPagedPool, 64, false},
      {"no-execute", NonPagedPoolNx, 4096, false},
      {"zero bytes still gives a block", NonPagedPoolNx, 0, false},
      {"out of pool", NonPagedPoolNx, 64, true},
  };
  for (const auto& c : cases) {
    platform::km::pool::ScopedFailures failures;
    // Fails one allocation with this tag; ScopedFailures disarms the rule when the iteration ends.
    if (c.failAllocation) platform::km::pool::FailByTag(tag, 1);
    void* block = operator new(c.size, c.type, tag);
    if (c.failAllocation) {
      EXPECT_EQ(block, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(block, nullptr) << c.what;
    // Exactly one outstanding block attributed to the driver module, with the tag and pool type
    // asked for.
    const auto blocks = blk_test::DriverBlocks();
    ASSERT_EQ(blocks.size(), 1u) << c.what;
    EXPECT_EQ(blocks[0].tag, tag) << c.what;
    EXPECT_EQ(blocks[0].type, c.type) << c.what;
    const auto* bytes = static_cast<const UCHAR*>(block);
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(bytes[i], 0) << c.what << " at " << i;
    // Freeing with the matching type and tag must leave no driver block outstanding.
    operator delete(block, c.type, tag);
    EXPECT_TRUE(blk_test::DriverBlocks().empty()) << c.what;
  }
}

}  // namespace
