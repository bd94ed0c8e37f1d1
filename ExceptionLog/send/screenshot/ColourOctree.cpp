// The octree quantizer and the nearest-colour match of the screenshot.
#include "ExceptionLog/send/screenshot/ColourOctree.h"

#include <algorithm>

namespace cv {

// A node is inner while Leaf is false, with its child chosen by one bit of each channel; a leaf
// sums its Count pixels in R, G and B. Reduce turns an inner node into a leaf holding its
// children's sums.
struct TColourOctree::TNode {
  bool Leaf = false;
  std::uint32_t Count = 0;
  // 64-bit sums: a large screen of one bright colour would overflow 32 bits.
  std::uint64_t R = 0, G = 0, B = 0;
  TNode* Next = nullptr;  // the next node of its level's reducible list (or free list)
  std::array<TNode*, 8> Child{};
};

namespace {
// Nodes come in blocks of 64; a block never moves, so node pointers stay valid while blocks_
// grows.
constexpr std::size_t kBlockNodes = 64;
constexpr std::size_t kMaxColours = 256;
}  // namespace

TColourOctree::TColourOctree() = default;
TColourOctree::~TColourOctree() = default;

// Pops a cleared node from the free list, which a new block refills when it is empty. Level 8
// nodes have used every bit of the colour and count as leaves; the others go to the head of their
// level's reducible list, so Reduce takes the newest first.
TColourOctree::TNode* TColourOctree::NewNode(int level) {
  if (free_ == nullptr) {
    blocks_.push_back(std::make_unique<TNode[]>(kBlockNodes));
    for (std::size_t i = 0; i < kBlockNodes; ++i) {
      blocks_.back()[i].Next = free_;
      free_ = &blocks_.back()[i];
    }
  }
  TNode* node = free_;
  free_ = node->Next;
  *node = TNode();
  if (level == 8) {
    node->Leaf = true;
    ++leaves_;
  } else {
    node->Next = reducible_[static_cast<std::size_t>(level)];
    reducible_[static_cast<std::size_t>(level)] = node;
  }
  return node;
}

void TColourOctree::FreeNode(TNode* node) {
  node->Next = free_;
  free_ = node;
}

// Descends through slot, which points at root_ or at a parent's Child entry, creating missing
// nodes. Example: (200, 16, 255) at level 0 takes bit 7 of each channel, 1, 0 and 1, giving child
// 5. A pixel stops at the first leaf, even one made by Reduce, so at most one leaf is new per
// call.
void TColourOctree::Add(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  TNode** slot = &root_;
  for (int level = 0;; ++level) {
    if (*slot == nullptr) *slot = NewNode(level);
    TNode* node = *slot;
    if (node->Leaf) {
      ++node->Count;
      node->R += r;
      node->G += g;
      node->B += b;
      break;
    }
    const int shift = 7 - level;
    const int index = (((r >> shift) & 1) << 2) | (((g >> shift) & 1) << 1) | ((b >> shift) & 1);
    slot = &node->Child[static_cast<std::size_t>(index)];
  }
  while (leaves_ > kMaxColours) Reduce();
}

void TColourOctree::AddBgrRow(const std::uint8_t* bgr, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, bgr += 3) Add(bgr[2], bgr[1], bgr[0]);
}

// Folds the leaves of the deepest, newest reducible node into it. Three children lower leaves_ by
// 2; one child leaves it as it was, so Add's loop calls again. Without any reducible node nothing
// changes.
void TColourOctree::Reduce() {
  std::size_t level = 7;
  while (level > 0 && reducible_[level] == nullptr) --level;
  TNode* node = reducible_[level];
  if (node == nullptr) return;
  reducible_[level] = node->Next;
  node->Next = nullptr;
  std::size_t children = 0;
  for (TNode*& child : node->Child) {
    if (child == nullptr) continue;
    // The deeper levels are reduced already: every child is a leaf.
    node->Count += child->Count;
    node->R += child->R;
    node->G += child->G;
    node->B += child->B;
    FreeNode(child);
    child = nullptr;
    ++children;
  }
  node->Leaf = true;
  leaves_ -= children - 1;
}

// Depth first with an explicit stack, whose frames hold the next child index to try; levels 0 to 8
// need 9 of the 10 frames. Each leaf gives its truncated mean, so a red sum of 23 over 2 pixels
// gives 11.
TPalette256 TColourOctree::Palette(std::size_t* used) const {
  TPalette256 palette{};
  std::size_t n = 0;
  // Depth first without recursion: at most 8 levels of 8 children.
  struct TFrame {
    const TNode* Node;
    std::size_t Next;
  };
  std::array<TFrame, 10> stack{};
  std::size_t depth = 0;
  if (root_ != nullptr) stack[depth++] = {root_, 0};
  while (depth > 0) {
    TFrame& top = stack[depth - 1];
    if (top.Node->Leaf) {
      if (n < palette.size() && top.Node->Count > 0)
        palette[n++] = {static_cast<std::uint8_t>(top.Node->R / top.Node->Count),
                        static_cast<std::uint8_t>(top.Node->G / top.Node->Count),
                        static_cast<std::uint8_t>(top.Node->B / top.Node->Count)};
      --depth;
      continue;
    }
    while (top.Next < 8 && top.Node->Child[top.Next] == nullptr) ++top.Next;
    if (top.Next == 8) {
      --depth;
      continue;
    }
    // Next moves past this child before the push, so this frame later resumes at the following
    // one.
    const TNode* child = top.Node->Child[top.Next++];
    stack[depth++] = {child, 0};
  }
  if (used != nullptr) *used = n;
  return palette;
}

// ---------------------------------------------------------------- the match

namespace {
constexpr std::size_t kCacheSize = 1u << 16;
constexpr int kCellSide = 16;
constexpr std::size_t kCells = 16 * 16 * 16;
// Bit 24 is above any packed colour, so the zeroed keys of empty slots never match, not even
// black.
constexpr std::uint32_t kCacheValid = 1u << 24;
std::size_t CacheSlot(std::uint32_t rgb) { return ((rgb * 2654435761u) >> 16) & (kCacheSize - 1); }
}  // namespace

TPaletteMatcher::TPaletteMatcher(const TPalette256& palette)
    : palette_(palette), cells_(kCells), cellReady_(kCells, false), cacheKeys_(kCacheSize, 0),
      cacheIndices_(kCacheSize, 0) {}

// For each entry, near is the squared distance to the closest point of the cell's box and far is
// the squared distance to its farthest point; bound is the least far. Example: in cell 0 (0 to 15
// per channel), entry (20, 0, 0) has near 25 and far 400 + 225 + 225 = 850. Each cell's list is
// built once.
const std::vector<std::uint8_t>& TPaletteMatcher::Candidates(std::size_t cell) {
  std::vector<std::uint8_t>& list = cells_[cell];
  if (cellReady_[cell]) return list;
  const int lo[3] = {static_cast<int>(cell >> 8) * kCellSide, static_cast<int>((cell >> 4) & 15) * kCellSide,
                     static_cast<int>(cell & 15) * kCellSide};
  // An entry can be nearest to a colour of the cell only when its least distance to
  // the cell is at most the smallest greatest distance of any entry to it.
  std::array<int, 256> least{};
  int bound = 1 << 30;
  for (std::size_t i = 0; i < 256; ++i) {
    const int c[3] = {palette_[i].R, palette_[i].G, palette_[i].B};
    int near = 0, far = 0;
    for (int k = 0; k < 3; ++k) {
      const int hi = lo[k] + kCellSide - 1;
      const int dn = c[k] < lo[k] ? lo[k] - c[k] : c[k] > hi ? c[k] - hi : 0;
      const int df = std::max(c[k] - lo[k], hi - c[k]);
      near += dn * dn;
      far += df * df;
    }
    least[i] = near;
    bound = std::min(bound, far);
  }
  for (std::size_t i = 0; i < 256; ++i)
    if (least[i] <= bound) list.push_back(static_cast<std::uint8_t>(i));
  cellReady_[cell] = true;
  return list;
}

std::uint8_t TPaletteMatcher::Nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const std::uint32_t rgb = (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
  const std::size_t slot = CacheSlot(rgb);
  if (cacheKeys_[slot] == (rgb | kCacheValid)) return cacheIndices_[slot];
  int best = 1 << 30;
  std::uint8_t index = 0;
  // The cell is the top 4 bits of each channel: (200, 16, 255) gives 12 << 8 | 1 << 4 | 15 = 3103.
  for (std::uint8_t i : Candidates((std::size_t{r} >> 4) << 8 | (std::size_t{g} >> 4) << 4 | (std::size_t{b} >> 4))) {
    const TRgb& c = palette_[i];
    const int dr = c.R - r, dg = c.G - g, db = c.B - b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < best) {  // candidates are in index order: the first of equals stays
      best = d;
      index = i;
    }
  }
  cacheKeys_[slot] = rgb | kCacheValid;
  cacheIndices_[slot] = index;
  return index;
}

}  // namespace cv
