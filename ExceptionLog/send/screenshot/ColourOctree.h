// Colour reduction of a screenshot to a 256-entry palette: an octree of the colours
// seen, reduced after every pixel so it never holds more than 257 leaves, and the
// nearest palette entry of every pixel. Portable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cv {

struct TRgb {
  std::uint8_t R = 0, G = 0, B = 0;
  bool operator==(const TRgb&) const = default;
};

using TPalette256 = std::array<TRgb, 256>;

class TColourOctree {
 public:
  TColourOctree();
  ~TColourOctree();
  TColourOctree(const TColourOctree&) = delete;
  TColourOctree& operator=(const TColourOctree&) = delete;

  void Add(std::uint8_t r, std::uint8_t g, std::uint8_t b);
  // count pixels of 3 bytes each in blue, green, red order (a 24-bit DIB row).
  void AddBgrRow(const std::uint8_t* bgr, std::size_t count);

  std::size_t LeafCount() const { return leaves_; }
  // The leaves depth first, children in index order, each the mean colour of its
  // pixels; entries after the last leaf are black. used receives the leaf count.
  TPalette256 Palette(std::size_t* used = nullptr) const;

 private:
  struct TNode;
  void Reduce();
  TNode* NewNode(int level);
  void FreeNode(TNode* node);

  TNode* root_ = nullptr;
  std::array<TNode*, 8> reducible_{};  // per level 0 to 7, newest first
  std::size_t leaves_ = 0;
  std::vector<std::unique_ptr<TNode[]>> blocks_;  // node storage, freed as a whole
  TNode* free_ = nullptr;                          // nodes given back by reductions
};

// The nearest palette entry of a colour (the squared distance in RGB; the lowest
// index among equals). The colour cube is cut into 16x16x16 cells; a cell's
// candidates, found on its first use, are the entries that can be nearest to some
// colour of it, so a search looks at a few entries instead of 256. A cache of recent
// colours serves screens, which have few.
class TPaletteMatcher {
 public:
  explicit TPaletteMatcher(const TPalette256& palette);
  std::uint8_t Nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b);

 private:
  const std::vector<std::uint8_t>& Candidates(std::size_t cell);
  TPalette256 palette_;
  std::vector<std::vector<std::uint8_t>> cells_;  // candidates by cell, in index order
  std::vector<bool> cellReady_;
  std::vector<std::uint32_t> cacheKeys_;     // colour | 1 << 24 when the slot is used
  std::vector<std::uint8_t> cacheIndices_;
};

}  // namespace cv
