// Runs arbitrary sequences of allocations, frees (also of freed and foreign blocks),
// reallocations and one-byte overruns through the tracker and checks every answer
// against a model of which blocks are live, freed or foreign. Under ASan a read of a
// freed block or a second free fails at once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "tests/core/leaks/LeakFixture.h"

namespace {

enum class Kind { Live, Freed, Foreign };
struct Model {
  Kind kind;
  std::size_t size;
  bool overrun;
};

[[noreturn]] void Fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  cv::TLeakTracker t;
  t.Start(leaktest::HostAllocator(), (data[0] & 1) ? 1u << cv::LeakOption::CheckFrees : 0);
  std::vector<std::uint8_t*> blocks;  // every block ever handed out, by index
  std::map<std::uint8_t*, Model> model;
  const std::uintptr_t frames[2] = {0x1000, 0x2000};
  const cv::TLeakStack stack{frames, 2};
  for (std::size_t i = 1; i + 2 < size; i += 3) {
    const std::uint8_t op = data[i] % 6, a = data[i + 1], b = data[i + 2];
    std::uint8_t* pick = blocks.empty() ? nullptr : blocks[a % blocks.size()];
    switch (op) {
      case 0: {  // allocate
        auto* p = static_cast<std::uint8_t*>(t.Allocate(b, stack, {}, false));
        if (p == nullptr) Fail();
        std::memset(p, a, b);
        model[p] = {Kind::Live, b, false};
        blocks.push_back(p);
        break;
      }
      case 1: {  // a block of another manager
        auto* p = static_cast<std::uint8_t*>(std::malloc(b + 1));
        // At the address of a block the tracker remembers as freed, another manager's
        // block cannot be told from a double free: not a case the model asks about.
        if (model.count(p) != 0) {
          std::free(p);
          break;
        }
        model[p] = {Kind::Foreign, b, false};
        blocks.push_back(p);
        break;
      }
      case 2:  // free
      case 3: {
        if (pick == nullptr) break;
        Model& m = model[pick];
        const cv::TLeakCheck c = t.Free(pick);
        if (m.kind == Kind::Live && c != (m.overrun ? cv::TLeakCheck::Overrun : cv::TLeakCheck::Ok)) Fail();
        if (m.kind == Kind::Foreign && c != cv::TLeakCheck::Foreign) Fail();
        // A freed block whose address nobody has now: a double free. (When it came
        // back without the quarantine holding it, the new block is a live entry.)
        if (m.kind == Kind::Freed && c != cv::TLeakCheck::DoubleFree) Fail();
        if (m.kind == Kind::Foreign) {
          model.erase(pick);
          blocks.erase(std::find(blocks.begin(), blocks.end(), pick));
        } else {
          m.kind = Kind::Freed;
        }
        break;
      }
      case 4: {  // reallocate a live block
        if (pick == nullptr || model[pick].kind != Kind::Live) break;
        Model m = model[pick];
        cv::TLeakCheck c{};
        auto* p = static_cast<std::uint8_t*>(t.Reallocate(pick, b + 1, stack, {}, false, c));
        if (p == nullptr || c != (m.overrun ? cv::TLeakCheck::Overrun : cv::TLeakCheck::Ok)) Fail();
        model[pick].kind = Kind::Freed;
        model[p] = {Kind::Live, static_cast<std::size_t>(b) + 1, false};
        blocks.push_back(p);
        break;
      }
      case 5: {  // overrun by one byte
        if (pick == nullptr || model[pick].kind != Kind::Live) break;
        Model& m = model[pick];
        pick[m.size] = static_cast<std::uint8_t>(~0x10);  // never the trailer's first byte
        m.overrun = true;
        break;
      }
    }
    std::size_t live = 0;
    for (const auto& [p, m] : model) live += m.kind == Kind::Live;
    if (live != t.LiveCount()) Fail();
  }
  for (const auto& [p, m] : model) {
    if (m.kind == Kind::Live && t.Free(p) == cv::TLeakCheck::DoubleFree) Fail();
    if (m.kind == Kind::Foreign) std::free(p);
  }
  return 0;
}
