// The shared pieces: the report queue, address texts, the line reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/address.h"
#include "common/lines.h"
#include "common/queue.h"
#include "support/support.h"

namespace {

using Clock = common::ReportQueue::Clock;

TEST(ReportQueue, KeepsOrderAndMakesProducersWaitWhenFull) {
  common::ReportQueue q(2);
  q.put({"192.0.2.1", "a"});
  q.put({"192.0.2.2", "b"});
  std::atomic<bool> third{false};
  std::thread producer([&] {
    q.put({"192.0.2.3", "c"});
    third = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take().ip, "192.0.2.1");
  producer.join();
  EXPECT_EQ(q.take().ip, "192.0.2.2");
  EXPECT_EQ(q.take().ip, "192.0.2.3");
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.highWater(), 2u);
}

TEST(ReportQueue, TasksGoFirstAndTakeUntilEndsAtItsDeadline) {
  common::ReportQueue q(4);
  q.put({"192.0.2.1", "a"});
  int ran = 0;
  q.post([&] { ++ran; });
  std::optional<common::Item> first = q.takeUntil(Clock::now());
  ASSERT_TRUE(first && first->task);
  first->task();
  EXPECT_EQ(ran, 1);
  std::optional<common::Item> second = q.takeUntil(Clock::now());
  ASSERT_TRUE(second && second->report);
  EXPECT_EQ(second->report->ip, "192.0.2.1");
  const auto before = Clock::now();
  EXPECT_FALSE(q.takeUntil(before + std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50));
}

TEST(ReportQueue, TryPutLeavesTheReserveToTheDetectors) {
  common::ReportQueue q(4);
  EXPECT_TRUE(q.tryPut({"192.0.2.1", "fleet"}, 2));
  EXPECT_TRUE(q.tryPut({"192.0.2.2", "fleet"}, 2));
  EXPECT_FALSE(q.tryPut({"192.0.2.3", "fleet"}, 2)) << "two places stay free";
  q.put({"192.0.2.4", "honeypot"});
  q.put({"192.0.2.5", "honeypot"});
  EXPECT_EQ(q.size(), 4u);
}

TEST(IsPlainIPv4, AcceptsOnlyFourDecimalPartsWithoutLeadingZeros) {
  for (const char* ok : {"0.0.0.0", "192.0.2.1", "255.255.255.255", "10.0.0.1", "1.20.100.0"})
    EXPECT_TRUE(common::isPlainIPv4(ok)) << ok;
  for (const std::string& bad : testsupport::hostileAddresses())
    EXPECT_FALSE(common::isPlainIPv4(bad)) << '"' << bad << '"';
  for (const char* bad : {"256.0.0.1", "1.2.3.256", "1.2.3", "1.2.3.4.5", "1.2.3.4.", ".1.2.3", "1..2.3",
                          "::1", "::ffff:1.2.3.4", "1234.1.1.1", "+1.2.3.4", "1.2.3.-4", "0x7f.0.0.1"})
    EXPECT_FALSE(common::isPlainIPv4(bad)) << '"' << bad << '"';
}

TEST(IsLoopback, IPv4LoopbackNetIPv6LoopbackAndItsMappedForm) {
  for (const char* yes : {"127.0.0.1", "127.0.0.0", "127.255.255.255", "127.1.2.3", "::1", "0:0:0:0:0:0:0:1",
                          "::0:1", "::ffff:127.0.0.1", "::FFFF:127.9.9.9", "0:0:0:0:0:ffff:7f00:1"})
    EXPECT_TRUE(common::isLoopback(yes)) << yes;
  for (const char* no : {"126.255.255.255", "128.0.0.1", "10.127.0.1", "0.0.0.0", "::", "::2", "::127.0.0.1",
                         "::ffff:128.0.0.1", "fe80::1", "1::1", "::1%lo", "127.0.0.01", "0127.0.0.1", "127.1",
                         "127.0.0.1/8", " 127.0.0.1", "localhost", ""})
    EXPECT_FALSE(common::isLoopback(no)) << '"' << no << '"';
  for (const std::string& other : testsupport::hostileAddresses()) EXPECT_FALSE(common::isLoopback(other)) << other;
  // Found by fuzzing: a NUL byte ends the text for the C library's parser.
  for (const std::string& nul : {std::string("127.0.0.1\0", 10), std::string("::1\0x", 5),
                                 "::ffff:127.0.0.1" + std::string(48, '\0')})
    EXPECT_FALSE(common::isLoopback(nul)) << nul;
}

// The reader's statuses, as the database (stop at TooLong), the trust lists
// (stop) and the watched logs (skip the rest) use them.
TEST(LineReader, StatusesAndSkippingTheRestOfAnOverlongLine) {
  testsupport::TempDir dir;
  const std::string longLine(70000, 'x');
  testsupport::writeFile(dir.file("f"), "a\r\n" + longLine + "\nb\nc");
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  common::OwnedLineReader lines(fd);
  std::string_view line;
  using S = common::LineReader::Status;
  EXPECT_EQ(lines.reader.next(line), S::Line);
  EXPECT_EQ(line, "a");
  EXPECT_EQ(lines.reader.next(line), S::TooLong);
  EXPECT_EQ(lines.reader.offset(), 3 + static_cast<int64_t>(common::kMaxLine));
  EXPECT_EQ(lines.reader.next(line), S::End) << "stopped until told to skip";
  lines.reader.skipRestOfLine();
  EXPECT_EQ(lines.reader.next(line), S::Line);
  EXPECT_EQ(line, "b");
  EXPECT_EQ(lines.reader.next(line), S::Line);
  EXPECT_EQ(line, "c");
  EXPECT_EQ(lines.reader.next(line), S::End);
  close(fd);

  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  fd = open(dir.file("d").c_str(), O_RDONLY);
  common::OwnedLineReader fromDir(fd);
  EXPECT_EQ(fromDir.reader.next(line), S::ReadError);
  EXPECT_EQ(fromDir.reader.error(), EISDIR);
  close(fd);
}

}  // namespace
