// The threads list: finding records by id, handle and object, dropping the records
// of threads that ended unseen when the system reuses their id or handle, snapshots
// that share nothing with the list, and many readers beside one writer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ExceptionLog/core/threads/ThreadsList.h"

namespace {

cv::TThreadRecord Record(std::uint32_t id, std::uint32_t handle, std::uint32_t object = 0) {
  cv::TThreadRecord r;
  r.ThreadId = id;
  r.ThreadHandle = handle;
  r.ThreadObject = object;
  return r;
}

TEST(ThreadsList, FindsByIdHandleAndObject) {
  cv::TCorvaneThreadsList list;
  list.Add(Record(1, 0x10));
  list.Add(Record(2, 0x20, 0xA000));
  list.Add(Record(3, 0x30, 0xA000));  // two threads of one object: the last one counts
  EXPECT_EQ(list.FindByThreadId(2), 1);
  EXPECT_EQ(list.FindByHandle(0x30), 2);
  EXPECT_EQ(list.FindByObject(0xA000), 2);
  EXPECT_EQ(list.FindByThreadId(9), -1);
  EXPECT_EQ(list.FindByHandle(0x99), -1);
  EXPECT_EQ(list.Snapshot()[0].Marker, cv::TThreadRecord::kCreatedMarker);
  EXPECT_TRUE(list.Remove(2));
  EXPECT_FALSE(list.Remove(2));
  EXPECT_EQ(list.FindByThreadId(3), 1);
}

TEST(ThreadsList, AReusedIdOrHandleNeverFindsTheDeadThread) {
  cv::TCorvaneThreadsList list;
  list.Add(Record(10, 0x100));
  cv::TThreadRecord dead = Record(11, 0x200);
  dead.StackTop = 0xDEAD;
  list.Add(dead);
  // Thread 11 ended without the exit patch; the system gives its id to a new thread.
  list.Add(Record(11, 0x300));
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.FindByHandle(0x200), -1);
  EXPECT_EQ(list.Snapshot()[list.FindByThreadId(11)].StackTop, 0u);
  // And a handle value of an ended thread given to another one.
  list.Add(Record(12, 0x100));
  EXPECT_EQ(list.FindByThreadId(10), -1);
  EXPECT_EQ(list.FindByHandle(0x100), list.FindByThreadId(12));
}

TEST(ThreadsList, RecordsOfVanishedObjectsAreDropped) {
  cv::TCorvaneThreadsList list;
  list.Add(Record(1, 0x10));           // no object: kept
  list.Add(Record(2, 0x20, 0xB000));   // object gone
  list.Add(Record(3, 0x30, 0xC000));   // object alive
  EXPECT_EQ(list.RemoveVanished([](std::uint32_t object) { return object == 0xC000; }), 1u);
  EXPECT_EQ(list.FindByThreadId(2), -1);
  EXPECT_EQ(list.Count(), 2u);
}

TEST(ThreadsList, ASnapshotSharesNothing) {
  cv::TCorvaneThreadsList list;
  cv::TThreadRecord r = Record(5, 0x50);
  r.CallerStack = {1, 2, 3};
  list.Add(r);
  const auto snapshot = list.Snapshot();
  EXPECT_TRUE(list.Update(5, [](cv::TThreadRecord& x) {
    x.CallerStack.assign(64, 9);
    x.Resumed = true;
  }));
  EXPECT_TRUE(list.SetInException(5, true));
  EXPECT_FALSE(list.SetInException(6, true));
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].CallerStack, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(snapshot[0].Resumed);
  EXPECT_FALSE(snapshot[0].InException);
  const auto now = list.Snapshot();
  EXPECT_EQ(now[0].CallerStack.size(), 64u);
  EXPECT_TRUE(now[0].InException);
  EXPECT_TRUE(list.UpdateByHandle(0x50, [](cv::TThreadRecord& x) { x.CallerThreadId = 77; }));
  EXPECT_EQ(list.Snapshot()[0].CallerThreadId, 77u);
}

TEST(ThreadsList, ARecordFromAnotherModuleCopiesOnlyAReadableStack) {
  cv::TThreadRecordData data = {};
  data.ThreadId = 21;
  data.ThreadHandle = 0x210;
  data.CallerThreadId = 3;
  data.Marker = cv::TThreadRecord::kCreatedMarker;
  data.ThreadObject = 0xA0;
  data.StackTop = 0x7000;
  data.ApiStart = 0x401000;
  data.Parameter = 0xB0;
  data.Resumed = 1;
  const cv::TBufferMemoryReader memory(0x1000, {1, 2, 3, 4, 5, 6, 7, 8});
  struct TCase {
    std::uint32_t At, Size;
    std::vector<std::uint8_t> Expected;
  };
  const TCase cases[] = {
      {0x1002, 4, {3, 4, 5, 6}},  // inside the readable bytes
      {0x1006, 4, {}},            // runs past them: nothing, not a part
      {0x0000, 4, {}},            // no stack named
      {0xFFFFFFFE, 4, {}},        // wraps around the address space
  };
  for (const TCase& c : cases) {
    data.CallerStack = c.At;
    data.CallerStackSize = c.Size;
    const cv::TThreadRecord r = cv::RecordFromData(data, memory);
    EXPECT_EQ(r.CallerStack, c.Expected) << std::hex << c.At;
    EXPECT_EQ(r.ThreadId, 21u);
    EXPECT_EQ(r.ThreadHandle, 0x210u);
    EXPECT_EQ(r.CallerThreadId, 3u);
    EXPECT_EQ(r.ThreadObject, 0xA0u);
    EXPECT_EQ(r.StackTop, 0x7000u);
    EXPECT_EQ(r.ApiStart, 0x401000u);
    EXPECT_EQ(r.Parameter, 0xB0u);
    EXPECT_TRUE(r.Resumed);
    EXPECT_FALSE(r.InException);
  }
}

TEST(ThreadsList, ReadersBesideWriters) {
  cv::TCorvaneThreadsList list;
  std::atomic<bool> stop{false};
  std::atomic<int> badSnapshots{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        std::this_thread::yield();
        for (const auto& r : list.Snapshot())
          if (r.ThreadHandle != r.ThreadId * 16) ++badSnapshots;  // a torn record
        list.FindByHandle(0x40);
      }
    });
  std::vector<std::thread> writers;
  for (std::uint32_t w = 0; w < 2; ++w)
    writers.emplace_back([&list, w] {
      for (std::uint32_t i = 0; i < 400; ++i) {
        const std::uint32_t id = 1 + w * 100000 + i;
        list.Add(Record(id, id * 16));
        if (i % 2 == 0) list.Remove(id);
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(badSnapshots.load(), 0);
  EXPECT_EQ(list.Count(), 400u);  // every second record of each writer stays
}

}  // namespace
