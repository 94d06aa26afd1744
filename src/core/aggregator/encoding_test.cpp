/*
 * Pins the aggregator formats byte for byte and checks how lists are cut into frames and
 * datagrams. Frames are compared with literal hex dumps, with the output of the specimen variant,
 * and with what a fake aggregator decodes. Text lines are compared with literal strings, then
 * packed into datagrams whose sizes, newlines and order are checked. The packing loops follow the
 * caller's pattern: encode, advance by `taken`, repeat until the list ends or nothing fits.
 */
#include "core/aggregator/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/errors.h"
#include "tests/fakes/aggregator/fake_aggregator.h"

namespace zq::core::aggregator {
namespace {

namespace fake = zq::tests::fakes::aggregator;

Observation Obs(std::string name, double value = 1, uint8_t type = 'g', uint64_t host = 7, uint32_t ts = 1600000000) {
  return Observation{host, std::move(name), value, type, ts, 0};
}

// Iterates as unsigned char because a negative char shifted right would index before `digits`.
std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(BinaryFrame, WorkedExampleByteForByte) {
  std::array<char, kPacketFrameLimit> buf{};
  std::vector<Observation> obs = {Obs("a", 1.0, 'g', 7, 1600000000)};
  BinFrame f = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(f.taken, 1u);
  // The length 0x1b is 27: a 16-byte header, 10 bytes of entry overhead and the one-byte name.
  EXPECT_EQ(Hex(f.frame),
            "00 1b 00 01 00 00 00 00 00 00 00 07 5f 5e 10 00 3f f0 00 00 00 00 00 00 67 01 61");
  // The frame is a view of the caller's buffer, not a copy.
  EXPECT_EQ(f.frame.data(), buf.data());
}

TEST(BinaryFrame, WideFieldsAreBigEndian) {
  std::array<char, kPacketFrameLimit> buf{};
  // Every byte of the host and of the timestamp differs from its neighbours, so a swapped or
  // dropped byte shows in the dump.
  std::vector<Observation> obs = {Obs("", -2.5, 'x', 0x0102030405060708ULL, 0xF1F2F3F4u)};
  BinFrame f = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(f.taken, 1u);
  // The type byte goes out unchecked, and an empty name is a valid entry.
  EXPECT_EQ(Hex(f.frame), "00 1a 00 01 01 02 03 04 05 06 07 08 f1 f2 f3 f4 c0 04 00 00 00 00 00 00 78 00");
}

// How a list is cut into frames: entries per frame for a buffer limit.
TEST(BinaryFrame, CutsGreedilyAtTheLimit) {
  // An entry costs 10 bytes plus its name, after a 16-byte header. The exact fit is 16 + 10 + 15 =
  // 41. At limit 80 the first entry reaches 46 and the second would need 86, so the frame closes
  // although the third, 20 bytes, would have fitted. A stream frame of 40-byte names holds 154: 16
  // + 154 * 50 = 7716, and one more would pass 7735.
  struct Case {
    const char* what;
    size_t limit;
    std::vector<size_t> name_lengths;
    std::vector<size_t> want_taken;  // successive calls until one takes none or the list ends
  } cases[] = {
      {"40-byte names in datagrams: 9 per frame", 508, std::vector<size_t>(20, 40), {9, 9, 2}},
      {"exact fit", 41, {15}, {1}},
      {"one byte over: nothing taken", 40, {15, 1, 1}, {0}},
      {"a later shorter entry is not pulled forward", 80, {20, 30, 10}, {1, 2}},
      {"255-byte name fits a stream frame", kStreamFrameLimit, {255, 3}, {2}},
      {"longer name is never framed", kStreamFrameLimit, {256, 3}, {0}},
      {"a run ends before a long name", kStreamFrameLimit, {3, 300, 3}, {1, 0}},
      {"stream frame of 40-byte names", kStreamFrameLimit, std::vector<size_t>(500, 40), {154, 154, 154, 38}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Observation> obs;
    for (size_t len : c.name_lengths) obs.push_back(Obs(std::string(len, 'n'), static_cast<double>(len)));
    // The same points framed from a sample's specimens give the same bytes.
    std::vector<telemetry::Specimen> points;
    for (const Observation& o : obs) points.push_back(o.GetSpecimen());
    std::vector<const telemetry::Specimen*> point_ptrs;
    // Pointers are taken only once `points` is complete, since growing the vector could move its
    // elements.
    for (const auto& p : points) point_ptrs.push_back(&p);
    std::span<const telemetry::Specimen* const> point_rest = point_ptrs;
    // A nonzero fill makes stray writes of zero bytes visible when buffers are compared.
    std::vector<char> buf(c.limit, '\x55');
    std::vector<char> point_buf(c.limit, '\x55');
    std::span<const Observation> rest = obs;
    std::vector<size_t> got;
    while (!rest.empty()) {
      std::vector<char> before = buf;
      BinFrame f = encodeObservationsBinbuf(rest, buf);
      // The first observation's host and timestamp serve for all frames, because `Obs` gives every
      // entry here the same defaults.
      BinFrame pf = encodeSpecimensBinbuf(obs[0].Host, obs[0].Timestamp, point_rest, point_buf);
      EXPECT_EQ(pf.taken, f.taken);
      EXPECT_EQ(pf.frame, f.frame);
      // Compares the whole buffers, including bytes beyond the frame, not just the frames.
      EXPECT_TRUE(point_buf == buf);
      point_rest = point_rest.subspan(pf.taken);
      got.push_back(f.taken);
      // A refusal must end the loop: `rest` would not advance, and the same call would repeat
      // forever.
      if (f.taken == 0) {
        EXPECT_TRUE(f.frame.empty());
        EXPECT_TRUE(buf == before) << "buffer touched";
        break;
      }
      size_t want_size = kFrameHeaderSize;
      for (size_t i = 0; i < f.taken; ++i) want_size += kFrameEntryOverhead + rest[i].Name.size();
      EXPECT_EQ(f.frame.size(), want_size);
      EXPECT_LE(f.frame.size(), c.limit);
      rest = rest.subspan(f.taken);
    }
    EXPECT_EQ(got, c.want_taken);
  }
}

TEST(BinaryFrame, EmptyListTakesNone) {
  std::array<char, kPacketFrameLimit> buf{};
  EXPECT_EQ(encodeObservationsBinbuf({}, buf).taken, 0u);
}

TEST(BinaryFrame, DecodesBackToTheSameObservations) {
  std::vector<Observation> obs;
  for (int i = 0; i < 300; ++i) {
    // Cycles through all four types and varies the name length. Multiples of 1.25 are exact in
    // binary, and the value travels as raw bits, so the round trip is compared for strict
    // equality.
    obs.push_back(Obs("mysql.status.m" + std::to_string(i) + std::string(i % 50, 'x'), i * 1.25 - 17,
                      "cdgt"[i % 4], 42, 1700000000));
  }
  // NaN does not compare equal to itself, so the check below tests it with isnan instead.
  obs.push_back(Obs("nan", std::numeric_limits<double>::quiet_NaN(), 'g', 42, 1700000000));
  for (size_t limit : {kPacketFrameLimit, kStreamFrameLimit}) {
    std::vector<char> buf(limit);
    std::vector<fake::Metric> got;
    std::span<const Observation> rest = obs;
    while (!rest.empty()) {
      BinFrame f = encodeObservationsBinbuf(rest, buf);
      // Stops the test rather than looping forever if a frame takes nothing.
      ASSERT_GT(f.taken, 0u);
      base::Result<size_t> n = fake::DecodeFrame(f.frame, got);
      ASSERT_TRUE(n.ok()) << n.error().text();
      // The decoder must consume exactly the bytes the encoder reported.
      EXPECT_EQ(*n, f.frame.size());
      rest = rest.subspan(f.taken);
    }
    ASSERT_EQ(got.size(), obs.size());
    for (size_t i = 0; i < obs.size(); ++i) {
      EXPECT_EQ(got[i].Host, 42u);
      EXPECT_EQ(got[i].Timestamp, 1700000000u);
      EXPECT_EQ(got[i].Name, obs[i].Name);
      EXPECT_EQ(got[i].Type, obs[i].Type);
      if (std::isnan(obs[i].Value)) {
        EXPECT_TRUE(std::isnan(got[i].Value));
      } else {
        EXPECT_EQ(got[i].Value, obs[i].Value);
      }
    }
  }
}

TEST(TextLine, Forms) {
  // The largest host fills the encoder's 20-digit buffer completely. The values 1e21 and 1e-7 show
  // that no exponent is ever used, and the 't' rows show the division by 1000.
  struct Case {
    uint64_t host;
    const char* name;
    double value;
    uint8_t type;
    const char* want;
  } cases[] = {
      {12, "mysql.status.questions", 1234, 'd', "12 mysql.status.questions 1234 d"},
      {0, "m", 1, 'g', "m 1 g"},
      {18446744073709551615ULL, "m", 1, 'c', "18446744073709551615 m 1 c"},
      {1, "m", 0.1, 'g', "1 m 0.1 g"},
      {1, "m", 1e21, 'g', "1 m 1000000000000000000000 g"},
      {1, "m", 1e-7, 'g', "1 m 0.0000001 g"},
      {1, "m", -0.0, 'g', "1 m -0 g"},
      {1, "m", std::numeric_limits<double>::quiet_NaN(), 'g', "1 m NaN g"},
      {1, "m", std::numeric_limits<double>::infinity(), 'd', "1 m +Inf d"},
      {1, "m", -std::numeric_limits<double>::infinity(), 'c', "1 m -Inf c"},
      {1, "m", 1500, 't', "1 m 1.5us t"},
      {1, "m", 2500, 't', "1 m 2.5us t"},
      {1, "m", 0, 't', "1 m 0us t"},
  };
  for (const auto& c : cases) {
    // The prefix shows that the line is appended and earlier content is kept.
    std::string buf = "keep|";
    EXPECT_EQ(encodeObservation(c.host, c.name, c.value, c.type, buf), std::string("keep|") + c.want);
  }
}

TEST(TextLine, UnknownTypeIsAnInternalFailure) {
  std::string buf;
  try {
    encodeObservation(1, "m", 1, 'x', buf);
    FAIL() << "no failure raised";
  } catch (const base::InternalFailure& f) {
    // The type letter follows the message with no separator.
    EXPECT_STREQ(f.what(), "unimplemented typex");
  }
}

// Observations whose host-less lines are exactly `len` bytes ("<name> 1 g").
std::vector<Observation> LinesOf(size_t count, size_t len) {
  std::vector<Observation> obs;
  // The suffix " 1 g" takes four bytes, so `len` must be at least 4. Host 0 keeps the host out of
  // the line, and the letter changes per line so that order can be checked.
  for (size_t i = 0; i < count; ++i) obs.push_back(Obs(std::string(len - 4, 'a' + i % 26), 1, 'g', 0));
  return obs;
}

TEST(TextDatagram, PacksLinesUntilTheSizeIsReached) {
  // Each line costs its length plus a newline until one reaches 508 bytes. With 40-byte lines,
  // twelve take 12 * 41 = 492 bytes and the 13th brings 532 without a newline. Thirty lines
  // therefore split 13, 13 and 4, the last datagram being 4 * 41 = 164 bytes.
  struct Case {
    const char* what;
    size_t lines;
    size_t line_len;
    std::vector<size_t> want_sizes;
  } cases[] = {
      // 16 lines with newlines make 496 bytes; the 17th brings it to 526.
      {"twenty lines of 30 bytes", 20, 30, {526, 93}},
      {"thirty lines of 40 bytes", 30, 40, {532, 532, 164}},
      {"a long line travels alone", 2, 600, {600, 600}},
      {"exactly 508 bytes", 1, 508, {508}},
      {"one short line", 1, 10, {11}},
      {"nothing", 0, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Observation> obs = LinesOf(c.lines, c.line_len);
    std::vector<std::string> datagrams;
    std::string buf;
    // The datagram must be copied here, because the view points into `buf`, which is cleared as
    // soon as the callback returns.
    size_t n = packTextDatagrams(obs, buf, [&](std::string_view d) { datagrams.emplace_back(d); });
    EXPECT_EQ(n, c.lines);
    std::vector<size_t> sizes;
    for (const auto& d : datagrams) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.want_sizes);
    // Only a datagram that did not reach the size ends with a newline, and
    // every line arrives once, in order.
    std::vector<fake::Metric> got;
    for (const auto& d : datagrams) {
      EXPECT_EQ(d.back() == '\n', d.size() < kTextDatagramSize) << d.size();
      EXPECT_TRUE(fake::DecodeDatagram(d, got).ok());
    }
    ASSERT_EQ(got.size(), obs.size());
    for (size_t i = 0; i < obs.size(); ++i) EXPECT_EQ(got[i].Name, obs[i].Name);
  }
}

TEST(TextDatagram, SeventeenPlusThreeSplit) {
  std::vector<Observation> obs = LinesOf(20, 30);
  std::vector<std::string> datagrams;
  std::string buf;
  packTextDatagrams(obs, buf, [&](std::string_view d) { datagrams.emplace_back(d); });
  ASSERT_EQ(datagrams.size(), 2u);
  // Sixteen newlines separate seventeen lines; the line that completed the datagram has none after
  // it.
  EXPECT_EQ(std::count(datagrams[0].begin(), datagrams[0].end(), '\n'), 16);
  EXPECT_NE(datagrams[0].back(), '\n');
  // Letters r, s and t belong to indexes 17 to 19, the three lines left over.
  EXPECT_EQ(datagrams[1], "rrrrrrrrrrrrrrrrrrrrrrrrrr 1 g\nssssssssssssssssssssssssss 1 g\n"
                          "tttttttttttttttttttttttttt 1 g\n");
}

}  // namespace
}  // namespace zq::core::aggregator
