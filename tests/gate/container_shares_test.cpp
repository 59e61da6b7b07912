// Tests of the container shares: bytes per container and gate-wide with each container's part,
// request slots handed on in turn, waiting for room, seats and episodes.
#include "gate/container_shares.hpp"

#include <map>

#include <gtest/gtest.h>

namespace {

using gate::holding;
using gate::refusal;

struct waiter : gate::shareWaiter, std::enable_shared_from_this<waiter> {
  void wake() override { ++woken; }
  std::shared_ptr<gate::shareWaiter> waiterRef() override { return shared_from_this(); }
  int woken = 0;
};

gate::containerLimits small() {
  gate::containerLimits l;
  l.connections = 2;
  l.outstanding = 2;
  l.requestBytes = 100;
  l.replyBytes = 100;
  l.gateRequestBytes = 120;
  l.gateReplyBytes = 120;
  return l;
}

TEST(ContainerShares, BytesAreBoundedPerContainerAndPastTheGatesTotalByEachOnesPart) {
  auto shares = std::make_shared<gate::containerShares>(small());
  std::vector<std::unique_ptr<gate::containerSeat>> seats;
  for (const char* id : {"a", "b", "c"}) seats.push_back(shares->seat(id));
  auto share = [&](std::size_t i) { return seats[i]->share().get(); };
  struct step {
    std::size_t container;
    long bytes;  // negative: given back
    refusal want;
  };
  // The total is 120; with three containers holding, each one's part is 40.
  const step steps[] = {
      {0, 90, refusal::none},
      {0, 11, refusal::container},  // 101 past its own 100
      {1, 25, refusal::none},       // 115
      {1, 10, refusal::none},       // 125 past the total, but b holds 35, within its part of 60
      {2, 5, refusal::none},        // 130: c holds 5, within its part of 40
      {0, 5, refusal::gate},        // a holds 90, more than its part
      {1, 10, refusal::gate},       // b would hold 45, more than its part of 40
      {0, -60, refusal::none},      // 70 in all
      {0, 5, refusal::none},        // 75: under the total again
      {0, -35, refusal::none},
      {1, -35, refusal::none},
      {2, -5, refusal::none},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "container " << s.container << " bytes " << s.bytes);
    if (s.bytes < 0) {
      share(s.container)->release(holding::requests, static_cast<std::size_t>(-s.bytes));
      continue;
    }
    EXPECT_EQ(share(s.container)->charge(holding::requests, static_cast<std::size_t>(s.bytes)), s.want);
  }
  EXPECT_EQ(shares->held(holding::requests), 0u);
  // The two kinds are counted apart.
  EXPECT_EQ(share(0)->charge(holding::replies, 100), refusal::none);
  EXPECT_EQ(share(0)->charge(holding::requests, 100), refusal::none);
  EXPECT_EQ(share(0)->limitOf(holding::replies, refusal::gate), 120u);
  EXPECT_EQ(share(0)->limitOf(holding::replies, refusal::container), 100u);
}

TEST(ContainerShares, RequestSlotsAreHandedToTheReadersThatWaitedLongest) {
  auto shares = std::make_shared<gate::containerShares>(small());
  auto seat = shares->seat("a");
  gate::containerShare& s = *seat->share();
  auto w = [] { return std::make_shared<waiter>(); };
  auto w1 = w(), w2 = w(), w3 = w(), w4 = w();
  EXPECT_TRUE(s.takeRequest(*w1));
  EXPECT_TRUE(s.takeRequest(*w1));
  EXPECT_FALSE(s.takeRequest(*w2));
  EXPECT_FALSE(s.takeRequest(*w3));
  EXPECT_FALSE(s.claim(w2.get()));
  s.endRequest(0, false);
  EXPECT_EQ(w2->woken, 1);
  EXPECT_EQ(w3->woken, 0);
  EXPECT_TRUE(s.claim(w2.get()));
  EXPECT_FALSE(s.claim(w2.get())) << "a slot is claimed once";
  EXPECT_EQ(s.outstanding(), 2u);
  // A reader that stops waiting leaves the queue; one that was handed a slot gives it on.
  EXPECT_FALSE(s.forget(w3.get()));
  EXPECT_FALSE(s.takeRequest(*w4));
  s.endRequest(0, false);
  EXPECT_TRUE(s.forget(w4.get()));
  s.endRequest(0, false);
  EXPECT_EQ(s.outstanding(), 1u);
  EXPECT_EQ(w3->woken, 0);
}

// A waiting reader is handed slots a sixteenth of the limit at a time while answers under way
// will free them, and at once when only unfinished lines hold the rest.
TEST(ContainerShares, SlotsAreHandedOnInBatchesWhileAnswersWillFreeThem) {
  gate::containerLimits l = small();
  l.outstanding = 32;
  auto shares = std::make_shared<gate::containerShares>(l);
  auto seat = shares->seat("a");
  gate::containerShare& s = *seat->share();
  auto busy = std::make_shared<waiter>(), w = std::make_shared<waiter>();
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(s.takeRequest(*busy));
    if (i < 31) s.startAnswer();  // the last is a line still being read
  }
  ASSERT_FALSE(s.takeRequest(*w));
  s.endRequest(0, true);
  EXPECT_EQ(w->woken, 0);
  s.endRequest(0, true);
  EXPECT_EQ(w->woken, 1);
  EXPECT_EQ(s.claim(w.get()), 2u);
  s.returnSlots(2);
  for (int i = 0; i < 28; ++i) s.endRequest(0, true);
  // One answer under way, and unfinished lines: the slot it frees is handed on at once.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s.takeRequest(*busy));
  ASSERT_FALSE(s.takeRequest(*w));
  s.endRequest(0, true);
  EXPECT_EQ(w->woken, 2);
  EXPECT_EQ(s.claim(w.get()), 1u);
  // A slot given back unused goes to the next waiter.
  auto next = std::make_shared<waiter>();
  ASSERT_FALSE(s.takeRequest(*next));
  s.returnSlots(1);
  EXPECT_EQ(s.claim(next.get()), 1u);
  EXPECT_EQ(s.outstanding(), 32u);
}

TEST(ContainerShares, RoomIsWaitedForOnlyWhileRequestsAreBeingAnswered) {
  auto shares = std::make_shared<gate::containerShares>(small());
  auto seat = shares->seat("a");
  gate::containerShare& s = *seat->share();
  auto reader = std::make_shared<waiter>(), other = std::make_shared<waiter>();
  ASSERT_TRUE(s.takeRequest(*reader));
  EXPECT_FALSE(s.awaitRoom(*reader)) << "only unfinished lines: nothing would be given back";
  ASSERT_TRUE(s.takeRequest(*other));
  ASSERT_EQ(s.charge(holding::requests, 60), refusal::none);
  s.startAnswer();
  EXPECT_TRUE(s.awaitRoom(*reader));
  s.endRequest(60, true);
  EXPECT_EQ(reader->woken, 1);
  EXPECT_EQ(s.held(holding::requests), 0u);
}

TEST(ContainerShares, SeatsAreBoundedPerContainerAndGivenBack) {
  auto shares = std::make_shared<gate::containerShares>(small());
  auto a1 = shares->seat("a"), a2 = shares->seat("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_EQ(shares->seat("a"), nullptr);
  EXPECT_NE(shares->seat("b"), nullptr);
  EXPECT_EQ(a1->share(), a2->share());
  a2.reset();
  EXPECT_EQ(shares->connections("a"), 1u);
  EXPECT_NE(shares->seat("a"), nullptr);
  a1.reset();
  EXPECT_EQ(shares->connections("a"), 0u);
}

// Seats taken and left in turn, each container counted on its own: a seat left is free again,
// and a container whose last seat left starts over with a share of its own.
TEST(ContainerShares, SeatsAreTakenAndLeftInTurn) {
  auto shares = std::make_shared<gate::containerShares>(small());
  struct step {
    const char* id;
    int leave;                // >= 0: the seat taken at that step leaves; else one is asked for
    std::size_t connections;  // the container's afterwards
    int share;                // the seat's share, numbered as they appear; 0: refused
  };
  const step steps[] = {
      {"a", -1, 1, 1}, {"a", -1, 2, 1}, {"a", -1, 2, 0}, {"b", -1, 1, 2},
      {"a", 0, 1, 0},  {"a", -1, 2, 1}, {"a", -1, 2, 0}, {"b", 3, 0, 0},
      {"b", -1, 1, 3}, {"a", 1, 1, 0},  {"a", 5, 0, 0},  {"a", -1, 1, 4},
  };
  std::vector<std::unique_ptr<gate::containerSeat>> seats;
  // Held, as a run in flight would hold them: a share gone could not be told from a new one.
  std::map<int, std::shared_ptr<gate::containerShare>> byNumber;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " container " << s.id);
    seats.push_back(s.leave < 0 ? shares->seat(s.id) : nullptr);
    if (s.leave >= 0) {
      seats[static_cast<std::size_t>(s.leave)].reset();
    } else if (s.share == 0) {
      EXPECT_EQ(seats.back(), nullptr);
    } else {
      ASSERT_NE(seats.back(), nullptr);
      auto [known, first] = byNumber.emplace(s.share, seats.back()->share());
      EXPECT_EQ(known->second, seats.back()->share());
      for (const auto& [n, other] : byNumber) {
        if (first && n != s.share) {
          EXPECT_NE(other, known->second) << "share " << n;
        }
      }
    }
    EXPECT_EQ(shares->connections(s.id), s.connections);
  }
}

// The limit holds with no seat at all, and bytes a share holds outlive its last seat (runs in
// flight hold the share) and stay counted gate-wide, apart from the share a new seat starts.
TEST(ContainerShares, AShareOutlivesItsSeatsAndItsOwner) {
  gate::containerLimits none = small();
  none.connections = 0;
  auto closed = std::make_shared<gate::containerShares>(none);
  EXPECT_EQ(closed->seat("a"), nullptr);
  EXPECT_EQ(closed->connections("a"), 0u);

  auto shares = std::make_shared<gate::containerShares>(small());
  auto seat = shares->seat("a");
  std::shared_ptr<gate::containerShare> inFlight = seat->share();
  ASSERT_EQ(inFlight->charge(holding::replies, 30), refusal::none);
  seat.reset();
  EXPECT_EQ(shares->connections("a"), 0u);
  EXPECT_EQ(shares->held(holding::replies), 30u);
  auto again = shares->seat("a");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->share(), inFlight);
  EXPECT_EQ(again->share()->held(holding::replies), 0u);
  inFlight->release(holding::replies, 30);
  EXPECT_EQ(shares->held(holding::replies), 0u);

  // A seat left after the shares are gone leaves nothing behind to update.
  shares.reset();
  again.reset();
}

TEST(ContainerShares, AnEpisodeIsLoggedOnceASecond) {
  auto shares = std::make_shared<gate::containerShares>(small());
  auto seat = shares->seat("a");
  EXPECT_TRUE(seat->share()->episode(gate::limitKind::replyBytes));
  EXPECT_FALSE(seat->share()->episode(gate::limitKind::replyBytes));
  EXPECT_TRUE(seat->share()->episode(gate::limitKind::requestBytes));
}

}  // namespace
