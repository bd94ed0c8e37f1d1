/*
 * Turns records sent by other modules into thread records and keeps them in a vector guarded by a
 * shared mutex. Add, Remove, RemoveVanished, VisitExclusively and the Update calls take it
 * exclusively; the Find, Read, Snapshot and Count calls take it shared. Every lookup scans from
 * the end, so among matching records the newest one wins. Find returns an index that a later write
 * can invalidate. Read, Update and VisitExclusively run the caller's function inside the lock, so
 * that function must not call back into the list.
 */
#include "ExceptionLog/core/threads/ThreadsList.h"

#include <algorithm>
#include <mutex>

namespace cv {

TThreadRecord RecordFromData(const TThreadRecordData& data, const IMemoryReader& memory) {
  TThreadRecord r;
  r.ThreadId = data.ThreadId;
  r.ThreadHandle = data.ThreadHandle;
  r.CallerThreadId = data.CallerThreadId;
  r.Marker = data.Marker;
  r.ThreadObject = data.ThreadObject;
  r.StackTop = data.StackTop;
  r.SavedExecute = data.SavedExecute;
  r.RuntimeStart = data.RuntimeStart;
  r.ApiStart = data.ApiStart;
  r.Parameter = data.Parameter;
  // The packed bytes become bools: any non-zero value counts as true.
  r.Resumed = data.Resumed != 0;
  r.InException = data.InException != 0;
  // The stack copy is taken only when address and size are both non-zero and the whole range
  // passes the readability test; a read that still fails clears the buffer, so a record never
  // keeps a zero-filled copy.
  if (data.CallerStack != 0 && data.CallerStackSize != 0 &&
      memory.IsReadable(data.CallerStack, data.CallerStackSize)) {
    r.CallerStack.resize(data.CallerStackSize);
    if (!memory.Read(data.CallerStack, r.CallerStack.data(), data.CallerStackSize)) r.CallerStack.clear();
  }
  return r;
}

void TCorvaneThreadsList::Add(TThreadRecord record) {
  std::unique_lock lock(lock_);
  // A zero id or handle in the new record matches nothing, so two records that both lack a handle
  // do not evict each other.
  const auto reused = [&record](const TThreadRecord& r) {
    return (record.ThreadId != 0 && r.ThreadId == record.ThreadId) ||
           (record.ThreadHandle != 0 && r.ThreadHandle == record.ThreadHandle);
  };
  records_.erase(std::remove_if(records_.begin(), records_.end(), reused), records_.end());
  records_.push_back(std::move(record));
}

bool TCorvaneThreadsList::Remove(std::uint32_t threadId) {
  std::unique_lock lock(lock_);
  // Searching backwards removes only the newest record of the id when there are several;
  // next(it).base() is the forward iterator to that same element (a reverse iterator at index 3
  // has base() at 4).
  const auto it = std::find_if(records_.rbegin(), records_.rend(),
                               [threadId](const TThreadRecord& r) { return r.ThreadId == threadId; });
  if (it == records_.rend()) return false;
  records_.erase(std::next(it).base());
  return true;
}

std::size_t TCorvaneThreadsList::RemoveVanished(const std::function<bool(std::uint32_t object)>& objectExists) {
  std::unique_lock lock(lock_);
  const std::size_t before = records_.size();
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [&objectExists](const TThreadRecord& r) {
                                  // Records with no thread object are always kept, and
                                  // objectExists is asked only about non-zero objects.
                                  return r.ThreadObject != 0 && !objectExists(r.ThreadObject);
                                }),
                 records_.end());
  return before - records_.size();
}

int TCorvaneThreadsList::FindLast(const std::function<bool(const TThreadRecord&)>& match) const {
  std::shared_lock lock(lock_);
  // The test runs before the decrement, so an empty list loops zero times and index 0 is still
  // visited without unsigned wrap-around; for size 2 the loop visits 1, then 0.
  for (std::size_t i = records_.size(); i-- > 0;)
    if (match(records_[i])) return static_cast<int>(i);
  return -1;
}

int TCorvaneThreadsList::FindByThreadId(std::uint32_t threadId) const {
  return FindLast([threadId](const TThreadRecord& r) { return r.ThreadId == threadId; });
}

int TCorvaneThreadsList::FindByHandle(std::uint32_t handle) const {
  return FindLast([handle](const TThreadRecord& r) { return r.ThreadHandle == handle; });
}

int TCorvaneThreadsList::FindByObject(std::uint32_t object) const {
  return FindLast([object](const TThreadRecord& r) { return r.ThreadObject == object; });
}

bool TCorvaneThreadsList::ReadLast(const std::function<bool(const TThreadRecord&)>& match,
                                   const std::function<void(const TThreadRecord&)>& read) const {
  std::shared_lock lock(lock_);
  for (std::size_t i = records_.size(); i-- > 0;) {
    if (match(records_[i])) {
      read(records_[i]);
      return true;
    }
  }
  return false;
}

bool TCorvaneThreadsList::Read(std::uint32_t threadId,
                               const std::function<void(const TThreadRecord&)>& read) const {
  return ReadLast([threadId](const TThreadRecord& r) { return r.ThreadId == threadId; }, read);
}

bool TCorvaneThreadsList::ReadByObject(std::uint32_t object,
                                       const std::function<void(const TThreadRecord&)>& read) const {
  return ReadLast([object](const TThreadRecord& r) { return r.ThreadObject == object; }, read);
}

void TCorvaneThreadsList::VisitExclusively(const std::function<void(const TThreadRecord&)>& visit) {
  // Exclusive rather than shared, so no reader holds the lock during the visit either.
  std::unique_lock lock(lock_);
  for (const TThreadRecord& r : records_) visit(r);
}

bool TCorvaneThreadsList::UpdateLast(const std::function<bool(const TThreadRecord&)>& match,
                                     const std::function<void(TThreadRecord&)>& change) {
  std::unique_lock lock(lock_);
  for (std::size_t i = records_.size(); i-- > 0;) {
    if (match(records_[i])) {
      change(records_[i]);
      return true;
    }
  }
  return false;
}

bool TCorvaneThreadsList::Update(std::uint32_t threadId, const std::function<void(TThreadRecord&)>& change) {
  return UpdateLast([threadId](const TThreadRecord& r) { return r.ThreadId == threadId; }, change);
}

bool TCorvaneThreadsList::UpdateByHandle(std::uint32_t handle,
                                         const std::function<void(TThreadRecord&)>& change) {
  return UpdateLast([handle](const TThreadRecord& r) { return r.ThreadHandle == handle; }, change);
}

bool TCorvaneThreadsList::SetInException(std::uint32_t threadId, bool value) {
  return Update(threadId, [value](TThreadRecord& r) { r.InException = value; });
}

std::vector<TThreadRecord> TCorvaneThreadsList::Snapshot() const {
  std::shared_lock lock(lock_);
  // The copy is made while the shared lock is held, so it never mixes records from before and
  // after a write.
  return records_;
}

std::size_t TCorvaneThreadsList::Count() const {
  std::shared_lock lock(lock_);
  return records_.size();
}

}  // namespace cv
