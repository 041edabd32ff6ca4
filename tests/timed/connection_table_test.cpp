// SPDX-License-Identifier: MIT
// The service's connection table alone: places per address, the pool, the oldest
// waiting connection giving way, deadlines, and its counts. Descriptors are real
// socket pairs, so a cut off shows as the end of the stream at the other end.
#include "timed/ConnectionTable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Admission = ConnectionTable::Admission;
using Clock = ConnectionTable::Clock;

constexpr size_t kDescriptors = 4096;

// n connected socket pairs: Ours(i) goes into the table, the peer tells what it saw.
class Pairs {
 public:
  explicit Pairs(int n) {
    for (int i = 0; i < n; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) break;
      m_fds.push_back({fds[0], fds[1]});
    }
  }
  ~Pairs() {
    for (const auto& [ours, peer] : m_fds) {
      ::close(ours);
      ::close(peer);
    }
  }
  int Ours(int i) const { return m_fds.at(i).first; }
  int Size() const { return static_cast<int>(m_fds.size()); }
  // Whether the table shut connection i down: the peer reads the end of the stream.
  bool Cut(int i) const {
    char byte;
    return ::recv(m_fds.at(i).second, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  std::vector<std::pair<int, int>> m_fds;
};

// The key of a numeric IPv4 or IPv6 address.
AddressKey Key(const char* text) {
  sockaddr_storage address{};
  if (std::strchr(text, ':')) {
    address.ss_family = AF_INET6;
    inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
  } else {
    address.ss_family = AF_INET;
    inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr);
  }
  return KeyOf(address);
}

Clock::time_point At(int seconds) {
  return Clock::time_point() + std::chrono::seconds(seconds);
}

// A table of `pool` places holding the first n of pairs, all from one address, the
// i-th admitted at i * apart seconds.
ConnectionTable Holding(const Pairs& pairs, int n, unsigned pool, int apart = 1) {
  ConnectionTable table;
  table.Reset(kDescriptors, pool, 0);
  unsigned long long gaveWay = 0;
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(table.Admit(pairs.Ours(i), Key("192.0.2.1"), At(i * apart), &gaveWay),
              Admission::Admitted);
  return table;
}

TEST(ConnectionTable, HoldsNoMorePerAddressThanItsLimit) {
  struct Case {
    const char* name;
    unsigned perAddress;
    std::vector<AddressKey> from;     // one connection from each, in order
    std::vector<Admission> expected;  // what each gets
  };
  const AddressKey a = Key("192.0.2.1"), b = Key("192.0.2.2");
  const Case cases[] = {
      {"the limit and one more",
       2,
       {a, a, a},
       {Admission::Admitted, Admission::Admitted, Admission::OverAddressLimit}},
      {"another address has its own",
       1,
       {a, b, a, b},
       {Admission::Admitted, Admission::Admitted, Admission::OverAddressLimit,
        Admission::OverAddressLimit}},
      {"IPv4 and its IPv6-mapped form are one client",
       1,
       {a, Key("::ffff:192.0.2.1")},
       {Admission::Admitted, Admission::OverAddressLimit}},
      {"an IPv6 address of its own",
       1,
       {a, Key("2001:db8::1")},
       {Admission::Admitted, Admission::Admitted}},
      {"no limit",
       0,
       {a, a, a, a},
       {Admission::Admitted, Admission::Admitted, Admission::Admitted, Admission::Admitted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pairs pairs(static_cast<int>(c.from.size()));
    ASSERT_EQ(pairs.Size(), static_cast<int>(c.from.size()));
    ConnectionTable table;
    table.Reset(kDescriptors, 100, c.perAddress);
    unsigned long long gaveWay = 0;
    unsigned admitted = 0;
    for (size_t i = 0; i < c.from.size(); ++i) {
      SCOPED_TRACE(i);
      const Admission got =
          table.Admit(pairs.Ours(static_cast<int>(i)), c.from[i], At(0), &gaveWay);
      EXPECT_EQ(got, c.expected[i]);
      if (got == Admission::Admitted) ++admitted;
    }
    EXPECT_EQ(table.Open(), admitted);
    EXPECT_EQ(gaveWay, 0u);
  }
}

TEST(ConnectionTable, APlaceGivenBackIsTakenAgain) {
  const Pairs pairs(3);
  ConnectionTable table;
  table.Reset(kDescriptors, 100, 1);
  const AddressKey a = Key("192.0.2.1");
  unsigned long long gaveWay = 0;
  ASSERT_EQ(table.Admit(pairs.Ours(0), a, At(0), &gaveWay), Admission::Admitted);
  ASSERT_EQ(table.Admit(pairs.Ours(1), a, At(0), &gaveWay), Admission::OverAddressLimit);
  table.Closed(pairs.Ours(0));
  EXPECT_EQ(table.Admit(pairs.Ours(2), a, At(0), &gaveWay), Admission::Admitted);
}

TEST(ConnectionTable, WhenThePoolIsFullTheLongestWaitingGivesWay) {
  struct Case {
    const char* name;
    std::vector<int> answering;  // of the three held, these have a whole request
    std::vector<int> answered;   // and these were answered since (at 10 s), in order
    int cut;                     // which one gives way for a fourth; -1: the fourth is refused
  };
  const Case cases[] = {
      {"none answering: the first admitted", {}, {}, 0},
      {"the first answering: the second", {0}, {}, 1},
      {"answered since: waits from its answer", {0}, {0}, 1},
      {"all answered: in the order of their answers", {0, 1, 2}, {1, 0, 2}, 1},
      {"all answering: nobody, the newcomer is refused", {0, 1, 2}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pairs pairs(4);
    ASSERT_EQ(pairs.Size(), 4);
    ConnectionTable table = Holding(pairs, 3, 3);
    unsigned long long gaveWay = 0;
    for (int i : c.answering) table.Answering(pairs.Ours(i), At(10));
    for (int i : c.answered) table.Answered(pairs.Ours(i), At(10));
    const Admission got = table.Admit(pairs.Ours(3), Key("192.0.2.9"), At(20), &gaveWay);
    EXPECT_EQ(got, c.cut >= 0 ? Admission::Admitted : Admission::PoolFull);
    EXPECT_EQ(gaveWay, c.cut >= 0 ? 1u : 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pairs.Cut(i), i == c.cut) << i;
    EXPECT_EQ(table.Held(), 3u);
    // The one cut off keeps its descriptor until the library closes it.
    EXPECT_EQ(table.Open(), c.cut >= 0 ? 4u : 3u);
  }
}

TEST(ConnectionTable, CountsFollowACutAndAClose) {
  const Pairs pairs(3);
  ConnectionTable table = Holding(pairs, 3, 100);
  table.Answering(pairs.Ours(2), At(10));
  struct Step {
    const char* name;
    void (*act)(ConnectionTable&, const Pairs&);
    unsigned open, held;
  };
  const Step steps[] = {
      {"the two waiting since 1 s or before are cut off",
       [](ConnectionTable& t, const Pairs&) {
         Clock::time_point next;
         EXPECT_EQ(t.CutWaitingSince(At(1), &next), 2u);
         EXPECT_EQ(next, Clock::time_point::max());  // the third is answering
       },
       3, 1},
      {"the library closes one cut off",
       [](ConnectionTable& t, const Pairs& p) { t.Closed(p.Ours(0)); }, 2, 1},
      {"a second close of it changes nothing",
       [](ConnectionTable& t, const Pairs& p) { t.Closed(p.Ours(0)); }, 2, 1},
      {"the answering one is closed",
       [](ConnectionTable& t, const Pairs& p) { t.Closed(p.Ours(2)); }, 1, 0},
      {"the other cut off closes too",
       [](ConnectionTable& t, const Pairs& p) { t.Closed(p.Ours(1)); }, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(table, pairs);
    EXPECT_EQ(table.Open(), step.open);
    EXPECT_EQ(table.Held(), step.held);
  }
  EXPECT_TRUE(pairs.Cut(0));
  EXPECT_TRUE(pairs.Cut(1));
  EXPECT_FALSE(pairs.Cut(2));
}

TEST(ConnectionTable, TheDeadlineCutsOnlyThoseWaitingTooLong) {
  const Pairs pairs(3);
  ConnectionTable table = Holding(pairs, 3, 100, 10);
  Clock::time_point next;
  EXPECT_EQ(table.CutWaitingSince(At(-1), &next), 0u);
  EXPECT_EQ(next, At(0));
  EXPECT_EQ(table.CutWaitingSince(At(10), &next), 2u);
  EXPECT_EQ(next, At(20));
  EXPECT_TRUE(pairs.Cut(0));
  EXPECT_TRUE(pairs.Cut(1));
  EXPECT_FALSE(pairs.Cut(2));
}

TEST(ConnectionTable, ADescriptorClosedSilentlyIsForgottenWhenItComesBack) {
  // The library closes a connection it cannot set up without a word; the kernel then
  // hands the same descriptor to the next client.
  const Pairs pairs(2);
  ConnectionTable table;
  table.Reset(kDescriptors, 100, 1);
  const AddressKey a = Key("192.0.2.1"), b = Key("192.0.2.2");
  unsigned long long gaveWay = 0;
  ASSERT_EQ(table.Admit(pairs.Ours(0), a, At(0), &gaveWay), Admission::Admitted);
  EXPECT_EQ(table.Admit(pairs.Ours(0), b, At(1), &gaveWay), Admission::Admitted);
  EXPECT_EQ(table.Open(), 1u);
  EXPECT_EQ(table.Held(), 1u);
  // The old connection's address has its place back; the new one holds its own.
  EXPECT_EQ(table.Admit(pairs.Ours(1), a, At(2), &gaveWay), Admission::Admitted);
  EXPECT_EQ(table.Open(), 2u);
  EXPECT_FALSE(pairs.Cut(0));
}

TEST(ConnectionTable, AStopCutsEveryWaitingConnectionAndCountsThoseMidRequest) {
  const Pairs pairs(4);
  ConnectionTable table = Holding(pairs, 4, 100);
  table.Begun(pairs.Ours(0));  // a request line in, the head not whole
  table.Begun(pairs.Ours(1));
  table.Answering(pairs.Ours(1), At(10));  // whole now
  table.Begun(pairs.Ours(2));
  table.Answering(pairs.Ours(2), At(10));
  table.Answered(pairs.Ours(2), At(11));  // answered, idle since
  EXPECT_EQ(table.AnswersUnderway(), 1u);
  EXPECT_EQ(table.CutEveryWaiting(), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pairs.Cut(i), i != 1) << i;
  table.Closed(pairs.Ours(1));
  EXPECT_EQ(table.AnswersUnderway(), 0u);
}

TEST(ConnectionTable, EndsALifeAfterSoManyAnswersOrSoLong) {
  struct Case {
    const char* name;
    unsigned answers;
    int lifetimeSeconds;       // -1: for ever
    std::vector<int> askedAt;  // seconds after admission
    std::vector<bool> last;
  };
  const Case cases[] = {
      {"the third answer", 3, -1, {1, 2, 3}, {false, false, true}},
      {"no bound", 0, -1, {1, 2, 3, 1000}, {false, false, false, false}},
      {"the first asked at the lifetime", 0, 10, {1, 9, 10}, {false, false, true}},
      {"whichever comes first", 5, 10, {1, 20}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pairs pairs(1);
    ConnectionTable table = Holding(pairs, 1, 100);
    table.SetLifeBounds(c.answers, c.lifetimeSeconds < 0 ? ConnectionTable::Clock::duration::max()
                                                         : std::chrono::seconds(c.lifetimeSeconds));
    for (size_t i = 0; i < c.askedAt.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(table.Answering(pairs.Ours(0), At(c.askedAt[i])), c.last[i]);
      // Asked again while answering: the same answer.
      EXPECT_EQ(table.Answering(pairs.Ours(0), At(c.askedAt[i] + 1)), c.last[i]);
      table.Answered(pairs.Ours(0), At(c.askedAt[i]));
    }
  }
}

TEST(ConnectionTable, RefusesADescriptorBeyondItsSize) {
  ConnectionTable table;
  table.Reset(16, 100, 0);
  unsigned long long gaveWay = 0;
  for (int fd : {-1, 16, 1000})
    EXPECT_EQ(table.Admit(fd, Key("192.0.2.1"), At(0), &gaveWay), Admission::PoolFull) << fd;
  EXPECT_EQ(table.Open(), 0u);
}

}  // namespace
