// The library's own list of the process's threads: filled by the thread creation,
// resumption and exit patches, read when a report names threads and walks their
// stacks. Many readers or one writer at a time; a snapshot taken for one report is a
// plain copy that shares nothing with the list. Portable: handles, objects and
// addresses are 32-bit values.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "ExceptionLog/base/MemoryReader.h"

namespace cv {

struct TThreadRecord {
  static constexpr std::int32_t kCreatedMarker = static_cast<std::int32_t>(0x80000000u);

  std::uint32_t ThreadId = 0;
  std::uint32_t ThreadHandle = 0;    // the handle returned by the creation
  std::uint32_t CallerThreadId = 0;  // the thread that resumed (started) it
  std::int32_t Marker = kCreatedMarker;
  std::uint32_t ThreadObject = 0;    // the runtime's Thread object, for its threads
  std::uint32_t StackTop = 0;        // stack position when its start routine began
  std::uint32_t SavedExecute = 0;    // the Thread class's Execute before it was wrapped
  std::uint32_t RuntimeStart = 0;    // the runtime's start routine, for threads it began
  std::uint32_t ApiStart = 0;        // the start routine given to the system
  std::uint32_t Parameter = 0;       // the start routine's parameter
  std::vector<std::uint8_t> CallerStack;  // the starting thread's stack when it resumed this one
  bool Resumed = false;
  bool InException = false;
};

// A record as one module of the process hands it to another (the exports through
// which a library module that defers to its host tells the host of its threads):
// 50 bytes, packed, the caller's stack copy named by address and size.
#pragma pack(push, 1)
struct TThreadRecordData {
  std::uint32_t ThreadId, ThreadHandle, CallerThreadId;
  std::int32_t Marker;
  std::uint32_t ThreadObject, StackTop, SavedExecute, RuntimeStart, ApiStart, Parameter;
  std::uint32_t CallerStackSize, CallerStack;
  std::uint8_t Resumed, InException;
};
#pragma pack(pop)
static_assert(sizeof(TThreadRecordData) == 50, "the record other modules send is 50 bytes");

// The record that data describes; the caller's stack is copied through memory, and
// left empty when its range is not wholly readable there.
TThreadRecord RecordFromData(const TThreadRecordData& data, const IMemoryReader& memory);

class TCorvaneThreadsList {
 public:
  // Adds a record. Records of threads that ended unseen (without the exit patch) and
  // whose id or handle value the system has given to this new thread are dropped
  // first: a later search must never find a dead thread's record under a live
  // thread's id or handle.
  void Add(TThreadRecord record);
  // Removes the record of a thread id; false when there is none.
  bool Remove(std::uint32_t threadId);
  // Drops the records whose thread object no longer exists (objectExists answers
  // for a non-zero ThreadObject); returns how many went.
  std::size_t RemoveVanished(const std::function<bool(std::uint32_t object)>& objectExists);

  // The index of the last record with that value, or -1.
  int FindByThreadId(std::uint32_t threadId) const;
  int FindByHandle(std::uint32_t handle) const;
  int FindByObject(std::uint32_t object) const;

  // Changes the record of a thread under the write lock; false when it has none.
  bool Update(std::uint32_t threadId, const std::function<void(TThreadRecord&)>& change);
  bool UpdateByHandle(std::uint32_t handle, const std::function<void(TThreadRecord&)>& change);
  // Sets the thread's InException flag; false when it has no record.
  bool SetInException(std::uint32_t threadId, bool value);
  // Lets read see the last record of a thread id, or of a thread object, under the
  // read lock; false when there is none.
  bool Read(std::uint32_t threadId, const std::function<void(const TThreadRecord&)>& read) const;
  bool ReadByObject(std::uint32_t object, const std::function<void(const TThreadRecord&)>& read) const;
  // Lets visit see every record while no other thread reads or writes the list: a
  // thread suspended during the visit cannot be holding the list's lock.
  void VisitExclusively(const std::function<void(const TThreadRecord&)>& visit);

  // A copy of every record, for one report.
  std::vector<TThreadRecord> Snapshot() const;
  std::size_t Count() const;

 private:
  int FindLast(const std::function<bool(const TThreadRecord&)>& match) const;
  bool ReadLast(const std::function<bool(const TThreadRecord&)>& match,
                const std::function<void(const TThreadRecord&)>& read) const;
  bool UpdateLast(const std::function<bool(const TThreadRecord&)>& match,
                  const std::function<void(TThreadRecord&)>& change);

  mutable std::shared_mutex lock_;
  std::vector<TThreadRecord> records_;
};

}  // namespace cv
