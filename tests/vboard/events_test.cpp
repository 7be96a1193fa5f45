// The board's event queue: order by tick and, at one tick, by scheduling; cancelling,
// stale ids, and callbacks that schedule or cancel while the queue runs.
#include <gtest/gtest.h>

#include <string>

#include "events.hpp"

namespace {

using vboard::EventQueue;
using vboard::Tick;

TEST(EventQueue, RunsByTickThenInSchedulingOrderWithTheDueTick) {
  EventQueue q;
  std::string order;
  q.schedule_at(30, [&](Tick due) { order += "c" + std::to_string(due) + " "; });
  q.schedule_at(10, [&](Tick due) { order += "a" + std::to_string(due) + " "; });
  q.schedule_at(30, [&](Tick) { order += "d "; });
  q.schedule_at(10, [&](Tick) { order += "b "; });
  EXPECT_EQ(q.next_due(), 10u);
  q.run_due(29);
  EXPECT_EQ(order, "a10 b ");
  EXPECT_EQ(q.next_due(), 30u);
  q.run_due(100);
  EXPECT_EQ(order, "a10 b c30 d ");
  EXPECT_EQ(q.next_due(), EventQueue::kNever);
  EXPECT_EQ(q.runs(), 4u);
}

TEST(EventQueue, CancelledAndStaleIdsDoNothing) {
  EventQueue q;
  int ran = 0;
  const auto first = q.schedule_at(5, [&](Tick) { ran += 1; });
  q.cancel(first);
  // the slot is reused: the old id must not cancel the new event
  const auto second = q.schedule_at(6, [&](Tick) { ran += 10; });
  EXPECT_NE(first, second);
  q.cancel(first);
  q.cancel(12345678);  // never issued
  q.run_due(10);
  EXPECT_EQ(ran, 10);
  q.cancel(second);  // already run
  EXPECT_EQ(q.runs(), 1u);
}

TEST(EventQueue, CallbacksMayScheduleAndCancelWhileItRuns) {
  EventQueue q;
  std::string order;
  EventQueue::EventId victim = 0;
  q.schedule_at(1, [&](Tick due) {
    order += "a ";
    q.schedule_at(due + 1, [&](Tick) { order += "due-now "; });
    q.schedule_at(due + 100, [&](Tick) { order += "later "; });
    q.cancel(victim);
  });
  victim = q.schedule_at(2, [&](Tick) { order += "victim "; });
  q.run_due(5);
  EXPECT_EQ(order, "a due-now ");
  EXPECT_EQ(q.next_due(), 101u);
}

TEST(EventQueue, NextExceptSkipsOneEventAndClearDropsAll) {
  EventQueue q;
  const auto soon = q.schedule_at(3, [](Tick) {});
  q.schedule_at(8, [](Tick) {});
  EXPECT_EQ(q.next_except(soon), 8u);
  q.clear();
  EXPECT_EQ(q.next_due(), EventQueue::kNever);
  int ran = 0;
  q.schedule_at(1, [&](Tick) { ++ran; });
  q.run_due(1);
  EXPECT_EQ(ran, 1);
}

}  // namespace
