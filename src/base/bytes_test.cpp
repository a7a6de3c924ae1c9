/*
 * Checks ByteReader on small fixed buffers, looking at the values returned and, in many cases, at
 * the position left behind, since a parser depends on both. The cases go from plain big-endian
 * reads, through reads of known width tried at every offset of a short buffer, to views, oversized
 * counts and QUIC integers. The tests share only a constant array and build their own readers, so
 * they can run in any order.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vantrel {
namespace {

// Each byte is its index plus one, so a read from the wrong offset or in the wrong byte order
// gives a different value.
constexpr std::array<std::uint8_t, 9> kNine = {0x01, 0x02, 0x03, 0x04, 0x05,
                                               0x06, 0x07, 0x08, 0x09};

TEST(ByteReaderTest, ReadsBigEndianAndAdvances) {
  ByteReader r(kNine);
  EXPECT_EQ(r.U8(), 0x01);
  EXPECT_EQ(r.U16(), 0x0203);
  EXPECT_EQ(r.U24(), 0x040506u);
  EXPECT_EQ(r.Position(), 6u);
  EXPECT_EQ(r.Remaining(), 3u);
  ByteReader r2(kNine);
  EXPECT_EQ(r2.U32(), 0x01020304u);
  EXPECT_EQ(r2.PeekU8(), 0x05);
  EXPECT_EQ(r2.Position(), 4u);
  ByteReader r3(kNine);
  EXPECT_EQ(r3.U64(), 0x0102030405060708ull);
  EXPECT_EQ(r3.Rest().size(), 1u);
  EXPECT_EQ(r3.Rest()[0], 0x09);
}

// Every read that does not fit fails and leaves the position where it was, whatever was read
// before it.
TEST(ByteReaderTest, FailedReadsKeepThePosition) {
  const std::vector<std::uint8_t> data = {0xaa, 0xbb, 0xcc};
  // The range includes start 3, where nothing is left and each operation must fail. At start 1 two
  // bytes are left: reads of width 1 and 2 succeed, and the wider ones must leave the position at
  // 1.
  for (std::size_t start = 0; start <= data.size(); ++start) {
    const std::size_t left = data.size() - start;
    auto fresh = [&] {
      ByteReader r(data);
      EXPECT_TRUE(r.Skip(start));
      return r;
    };
    struct Op {
      const char* name;
      std::size_t width;
      // Lambdas without captures convert to a plain function pointer, so reads with different
      // return types fit one table.
      bool (*read)(ByteReader&);
    };
    const Op ops[] = {
        {"U8", 1, [](ByteReader& r) { return r.U8().has_value(); }},
        {"U16", 2, [](ByteReader& r) { return r.U16().has_value(); }},
        {"U24", 3, [](ByteReader& r) { return r.U24().has_value(); }},
        {"U32", 4, [](ByteReader& r) { return r.U32().has_value(); }},
        {"U64", 8, [](ByteReader& r) { return r.U64().has_value(); }},
        {"Take(2)", 2, [](ByteReader& r) { return r.Take(2).has_value(); }},
        {"Sub(3)", 3, [](ByteReader& r) { return r.Sub(3).has_value(); }},
        {"Skip(2)", 2, [](ByteReader& r) { return r.Skip(2); }},
    };
    for (const auto& op : ops) {
      ByteReader r = fresh();
      const bool ok = op.read(r);
      EXPECT_EQ(ok, op.width <= left) << op.name << " at " << start;
      EXPECT_EQ(r.Position(), ok ? start + op.width : start) << op.name << " at " << start;
    }
  }
}

TEST(ByteReaderTest, TakeSubAndTakeUpTo) {
  ByteReader r(kNine);
  const auto two = r.Take(2);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0], 0x01);
  EXPECT_EQ(two->size(), 2u);
  auto sub = r.Sub(3);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->U24(), 0x030405u);
  EXPECT_FALSE(sub->U8());  // the sub-reader ends where its n bytes end
  EXPECT_EQ(r.Position(), 5u);
  EXPECT_EQ(r.TakeUpTo(100).size(), 4u);  // fewer than promised: the rest
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(r.TakeUpTo(1).size(), 0u);
  EXPECT_TRUE(r.Take(0));  // zero bytes always fit
  // Counts beyond any buffer fail without wrapping around.
  ByteReader big(kNine);
  EXPECT_FALSE(big.Take(~std::uint64_t{0}));
  EXPECT_FALSE(big.Skip(~std::uint64_t{0}));
  EXPECT_EQ(big.TakeUpTo(~std::uint64_t{0}).size(), kNine.size());
}

TEST(ByteReaderTest, QUICVarint) {
  // In 0x7b 0xbd the top bits 01 give a length of 2, and the value is 0x3b * 256 + 0xbd = 15293.
  // The value 37 appears in a one-byte and a two-byte form because longer encodings than needed
  // are accepted. Cut-off inputs must consume nothing.
  const struct {
    std::vector<std::uint8_t> in;
    std::optional<std::uint64_t> want;
    std::size_t consumed;
  } cases[] = {
      // The examples of RFC 9000, appendix A.1.
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull, 8},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333, 4},
      {{0x7b, 0xbd}, 15293, 2},
      {{0x25}, 37, 1},
      {{0x40, 0x25}, 37, 2},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, (std::uint64_t{1} << 62) - 1, 8},
      {{}, std::nullopt, 0},
      {{0x40}, std::nullopt, 0},
      {{0x80, 0x00, 0x00}, std::nullopt, 0},
      {{0xc0, 0, 0, 0, 0, 0, 0}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ByteReader r(c.in);
    EXPECT_EQ(r.QUICVarint(), c.want) << c.in.size();
    EXPECT_EQ(r.Position(), c.consumed);
  }
}

}  // namespace
}  // namespace vantrel
