// The length decoder against a real peer: every instruction that
// i686-w64-mingw32-objdump lists in the .text section of real 32-bit binaries (this
// test program itself in the target build, and Wine system DLLs) is decoded from the
// file's own bytes, and the lengths must agree wherever the decoder classifies the
// instruction. The listings are written by objdump at build time (see CMakeLists.txt);
// the opcodes the decoder leaves unclassified are counted and printed by class.
#include "ExceptionLog/core/hooks/LengthDecoder.h"
#include "tests/support/PeFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef CV_LDE_PEERS
#error "CV_LDE_PEERS lists binary|listing pairs"
#endif

namespace {

// Where the .text section's bytes lie in the file.
struct TextSection {
  std::uint32_t Start = 0;     // address as objdump prints it (image base + RVA)
  std::uint32_t Size = 0;      // bytes present in the file
  std::uint32_t FileOffset = 0;
};

bool FindText(const TPeFile& pe, TextSection& text) {
  const TPeFileSection* s = pe.Find(".text");
  if (s == nullptr) return false;
  text.Start = pe.ImageBase + s->Rva;
  text.Size = s->VirtualSize < s->RawSize ? s->VirtualSize : s->RawSize;
  text.FileOffset = s->FileOffset;
  return text.FileOffset + text.Size <= pe.Bytes.size();
}

// One instruction line of "objdump -d --insn-width=16":
//   "  401000:\t55                   \tpush   %ebp"
struct Listed {
  std::uint32_t Address = 0;
  std::vector<std::uint8_t> Bytes;
  std::string Text;
};

bool ParseLine(const std::string& line, Listed& out) {
  const auto colon = line.find(":\t");
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long addr = std::strtoul(line.c_str(), &end, 16);
  if (end != line.c_str() + colon) return false;
  const auto tab2 = line.find('\t', colon + 2);
  if (tab2 == std::string::npos) return false;  // bytes without an instruction text
  out.Address = static_cast<std::uint32_t>(addr);
  out.Bytes.clear();
  std::istringstream hex(line.substr(colon + 2, tab2 - colon - 2));
  std::string byte;
  while (hex >> byte) out.Bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  out.Text = line.substr(tab2 + 1);
  return !out.Bytes.empty();
}

// Name of the opcode class an unclassified instruction belongs to: its opcode bytes
// after the prefixes ("0F 1F", "0F 38 xx", "C5 (VEX)").
std::string OpcodeKey(const std::vector<std::uint8_t>& b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == 0x26 || b[i] == 0x2E || b[i] == 0x36 || b[i] == 0x3E || b[i] == 0x64 ||
                          b[i] == 0x65 || b[i] == 0x66 || b[i] == 0x67 || b[i] == 0xF0 || b[i] == 0xF2 ||
                          b[i] == 0xF3))
    ++i;
  char buf[16];
  if (i >= b.size()) return "prefixes only";
  if (b[i] == 0x0F && i + 1 < b.size()) {
    std::snprintf(buf, sizeof buf, "0F %02X", b[i + 1]);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%02X", b[i]);
  return buf;
}

struct Tally {
  std::size_t Listed = 0;
  std::size_t Checked = 0;
  std::size_t Agreed = 0;
  std::map<std::string, std::size_t> Unclassified;
  std::vector<std::string> Disagreements;
};

// Compares every instruction objdump lists in the named section with the decoder's
// length over bytes, which stand at address start.
Tally CompareListing(const std::uint8_t* bytes, std::size_t size, std::uint32_t start, std::istream& lst,
                     const std::string& section) {
  Tally t;
  std::string line;
  bool inSection = false;
  Listed insn;
  while (std::getline(lst, line)) {
    if (line.rfind("Disassembly of section ", 0) == 0) {
      inSection = line == "Disassembly of section " + section + ":";
      continue;
    }
    if (!inSection || !ParseLine(line, insn)) continue;
    // objdump's own failures, and bytes it shows as data (cut by a symbol or the
    // section end), say nothing about lengths.
    if (insn.Text.find("(bad)") != std::string::npos || insn.Text.rfind(".byte", 0) == 0) continue;
    if (insn.Address < start || insn.Address - start >= size) continue;
    const std::size_t at = insn.Address - start;
    const std::size_t avail = size - at;
    ++t.Listed;
    // The listing and the bytes must agree, or the mapping is wrong.
    if (insn.Bytes.size() > avail || std::memcmp(bytes + at, insn.Bytes.data(), insn.Bytes.size()) != 0) {
      ADD_FAILURE() << "listing and bytes differ at " << std::hex << insn.Address;
      break;
    }
    std::size_t n = cv::InstructionLength(bytes + at, avail);
    // objdump lists FWAIT together with the x87 instruction after it ("fstsw" for
    // 9B DF E0); the processor runs 9B as an instruction of its own, and so does the
    // decoder. Compare the pair as a pair.
    if (n == 1 && bytes[at] == 0x9B && insn.Bytes.size() > 1) {
      const std::size_t next = cv::InstructionLength(bytes + at + 1, avail - 1);
      n = next == 0 ? 0 : 1 + next;
    }
    if (n == 0) {
      ++t.Unclassified[OpcodeKey(insn.Bytes)];
      continue;
    }
    ++t.Checked;
    if (n == insn.Bytes.size()) {
      ++t.Agreed;
    } else if (t.Disagreements.size() < 40) {
      std::ostringstream msg;
      msg << std::hex << insn.Address << ": " << line.substr(line.find(":\t") + 2) << " -> decoder says "
          << std::dec << n;
      t.Disagreements.push_back(msg.str());
    }
  }
  return t;
}

Tally Compare(const std::string& binary, const std::string& listing) {
  TPeFile pe;
  TextSection text;
  EXPECT_TRUE(ReadPeFile(binary, pe) && FindText(pe, text)) << binary;
  std::ifstream lst(listing);
  EXPECT_TRUE(lst.good()) << listing;
  if (text.Size == 0) return Tally{};
  return CompareListing(&pe.Bytes[text.FileOffset], text.Size, text.Start, lst, ".text");
}

void Print(const std::string& what, const Tally& t) {
  std::size_t unclassified = 0;
  for (const auto& [key, count] : t.Unclassified) unclassified += count;
  std::printf("%s: %zu instructions listed, %zu classified and checked, %zu agree, %zu unclassified\n",
              what.c_str(), t.Listed, t.Checked, t.Agreed, unclassified);
  for (const auto& [key, count] : t.Unclassified) std::printf("  unclassified %-8s %zu\n", key.c_str(), count);
  for (const auto& d : t.Disagreements) std::printf("  DISAGREE %s\n", d.c_str());
  std::fflush(stdout);
}

std::vector<std::pair<std::string, std::string>> Peers() {
  std::vector<std::pair<std::string, std::string>> peers;
  std::istringstream all(CV_LDE_PEERS);
  std::string pair;
  while (std::getline(all, pair, ';')) {
    const auto bar = pair.find('|');
    if (bar != std::string::npos) peers.emplace_back(pair.substr(0, bar), pair.substr(bar + 1));
  }
  return peers;
}

TEST(LengthDecoderPeer, AgreesWithObjdumpOnEveryClassifiedInstruction) {
  const auto peers = Peers();
  ASSERT_FALSE(peers.empty());
  std::size_t totalChecked = 0, totalAgreed = 0;
  for (const auto& [binary, listing] : peers) {
    SCOPED_TRACE(binary);
    const Tally t = Compare(binary, listing);
    Print(binary, t);
    // A listing of a few instructions would prove nothing.
    EXPECT_GT(t.Listed, 1000u);
    EXPECT_EQ(t.Agreed, t.Checked);
    totalChecked += t.Checked;
    totalAgreed += t.Agreed;
  }
  std::printf("in all: %zu instructions checked, decoder and objdump agree on %zu\n", totalChecked, totalAgreed);
}

#if !defined(_WIN32) && defined(CV_OBJDUMP32)
// Random bytes reach encodings that compiled code never holds (odd prefixes,
// 16-bit addressing, vector prefixes, segment and control-register forms): objdump
// decodes them as a stream and the decoder must agree wherever it classifies.
TEST(LengthDecoderPeer, AgreesWithObjdumpOnRandomBytes) {
  std::mt19937 random(20261212);
  std::vector<std::uint8_t> bytes(256 * 1024);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const std::string path = std::string(CV_BUILD_DIR) + "/lde_random.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string command =
      std::string(CV_OBJDUMP32) + " -D -b binary -m i386 --insn-width=16 '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::stringstream listing;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) listing.write(buffer, static_cast<std::streamsize>(got));
  ASSERT_EQ(pclose(pipe), 0);
  const Tally t = CompareListing(bytes.data(), bytes.size(), 0, listing, ".data");
  Print("random bytes", t);
  EXPECT_GT(t.Listed, 10000u);
  EXPECT_EQ(t.Agreed, t.Checked);
}
#endif

}  // namespace
