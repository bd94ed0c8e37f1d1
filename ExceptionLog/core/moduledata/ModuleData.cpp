/*
 * Serializes and parses module data in two layouts: a resource form with compressed options and
 * debug blocks plus a password check, and an appended form stored uncompressed. Writers emit
 * little-endian fields and compress with Deflate. Readers walk the bytes with a TByteCursor,
 * inflate where the layout is compressed, pass the options bytes to LoadOptions and the rest to
 * TakeDebugInfo. Both full parsers reset the debug fields of TModuleData first and route failures
 * through Fail, which records the reason and drops any debug block. Smaller readers pull a single
 * field (version, symbol record, leak bytes) without a full parse.
 */
#include "ExceptionLog/core/moduledata/ModuleData.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/Codecs.h"

namespace cv {

namespace {

std::string Deflate(std::string_view in) {
  // compressBound gives the worst-case output size, so one compress2 call at level 9 has room;
  // compress2 then rewrites size to the real length, and the string is trimmed to it.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), 9) != Z_OK) {
    throw std::runtime_error("compression failed");
  }
  out.resize(size);
  return out;
}

// Inflates a zlib stream; nothing when it is corrupt, empty or too large.
std::optional<std::string> Inflate(std::string_view in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    // The cap is checked after each append, so output can pass kMaxInflatedSize by up to one
    // 16384-byte buffer before the loop stops with Z_MEM_ERROR.
    if (out.size() > kMaxInflatedSize) rc = Z_MEM_ERROR;
    // No progress with input left means a stream that can never end.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_DATA_ERROR;
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Only a stream that reached Z_STREAM_END counts, so a stream cut short is refused; a complete
  // stream that inflates to zero bytes is refused as well.
  if (rc != Z_STREAM_END || out.empty()) return std::nullopt;
  return out;
}


// Records the reason and drops any debug block, so a failed parse never leaves half-loaded debug
// information; returning false lets callers write return Fail(...).
bool Fail(TModuleData& data, std::string why) {
  data.Error = std::move(why);
  data.HasDebugBlock = false;
  data.DebugBlock.clear();
  return false;
}

// Loads the options; an options block that ends early keeps what was read (the
// stream's read error is the failure). Returns the bytes consumed, or nothing.
std::optional<std::size_t> LoadOptions(std::string_view block, std::uint16_t version, TModuleData& data,
                                       const TModuleDataRequest& request) {
  // Options are created only when absent, so a load into a TModuleData that already holds options
  // reads into the existing object.
  if (!data.Options) data.Options = std::make_unique<TCorvaneModuleOptions>(request.ModuleFileName, false);
  TMemoryInStream s(block);
  try {
    data.Options->LoadFromStream(s, version);
  } catch (const std::exception& e) {
    data.Error = std::string("options block: ") + e.what();
    return std::nullopt;
  }
  // The stream position is the count of bytes the options consumed; callers add it to find where
  // the debug information starts.
  return s.Position();
}

// The debug information: u32 S then S bytes.
bool TakeDebugInfo(std::string_view bytes, TModuleData& data) {
  TByteCursor r{bytes};
  std::uint32_t s;
  std::string_view info;
  // A length larger than what remains fails rather than truncating; bytes after the S bytes of
  // debug information are ignored.
  if (!r.U32(s) || !r.Take(s, info)) return Fail(data, "debug information length past the end");
  data.DebugBlock.assign(info);
  data.HasDebugBlock = true;
  return true;
}

// Decrypts a copy of the stored 4-byte check under the key derived from the password and compares
// it, read little-endian, with the header magic, the reverse of the EncryptBuffer step in
// BuildResourceData.
bool CheckPassword(std::uint32_t magic, const std::uint8_t check[4], const std::string& password) {
  std::uint8_t b[4];
  std::memcpy(b, check, 4);
  DecryptBuffer(CipherKeyFromPassword(password), b, 4);
  const std::uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return v == magic;
}

}  // namespace

// ---- writing -----------------------------------------------------------------------

std::string BuildResourceData(const TModuleDataContent& c) {
  // Fields go out in the order ParseResourceData reads them; the symbol table length is in bytes,
  // 9 per record, so 3 records give 27.
  std::string o;
  AppendLE32(o, c.Magic);
  AppendLE16(o, c.Version);
  AppendLEDouble(o, c.BuildTime);
  AppendU8(o, c.LeakOptions);
  AppendU8(o, c.LeakOptions2);
  AppendLE32(o, static_cast<std::uint32_t>(9 * c.Symbols.size()));
  for (const auto& s : c.Symbols) {
    AppendU8(o, s.Id);
    AppendLE32(o, s.Offset);
    AppendLE32(o, s.Size);
  }
  const std::string options = Deflate(c.OptionsBlock);
  AppendLE32(o, static_cast<std::uint32_t>(options.size()));
  o += options;
  // The check is the magic enciphered under the password, so only the same password deciphers it
  // back to the magic.
  std::string check;
  AppendLE32(check, c.Magic);
  EncryptBuffer(CipherKeyFromPassword(c.Password), reinterpret_cast<std::uint8_t*>(check.data()), 4);
  o += check;
  // The debug length and bytes are compressed together as one zlib stream that runs to the end of
  // the resource.
  std::string debug;
  AppendLE32(debug, static_cast<std::uint32_t>(c.DebugInfo.size()));
  debug += c.DebugInfo;
  o += Deflate(debug);
  return o;
}

std::string BuildAppendedData(const TModuleDataContent& c) {
  // Drops the magic, leak bytes, symbol table and password check, and compresses nothing; the
  // trailing length and magic that AppendedDataOf looks for are not added here.
  std::string o;
  AppendLE16(o, c.Version);
  AppendLEDouble(o, c.BuildTime);
  o += c.OptionsBlock;
  AppendLE32(o, static_cast<std::uint32_t>(c.DebugInfo.size()));
  o += c.DebugInfo;
  return o;
}

// ---- reading -----------------------------------------------------------------------

bool ParseResourceData(std::string_view res, const TModuleDataRequest& request, TModuleData& data) {
  // Clears what a previous load may have set, so a failure leaves no stale error or debug block.
  data.Error.clear();
  data.Appended = false;
  data.HasDebugBlock = false;
  data.DebugBlock.clear();
  TByteCursor r{res};
  std::uint32_t magic;
  std::uint16_t version;
  if (!r.U32(magic) || !IsCVDataMagic(magic)) return Fail(data, "no data magic");
  if (!r.U16(version)) return Fail(data, "truncated header");
  // The version check and every later threshold use the normalized value.
  version = NormalizedDataVersion(version);
  if (version > kDataVersion) {
    return Fail(data, "data version " + std::to_string(version) + " is newer than this library's");
  }
  data.DataVersion = version;
  if (!r.Double(data.BuildTime)) return Fail(data, "truncated header");
  if (version >= 6000 && (!r.U8(data.LeakOptions[0]) || !r.U8(data.LeakOptions[1]))) {
    return Fail(data, "truncated header");
  }
  // From 500 on, the symbol table and a compressed options block come before the check; the table
  // is stepped over here because FindSymbolRecord reads it on its own.
  if (version >= 500) {
    std::uint32_t n, c;
    std::string_view skip, packed;
    if (!r.U32(n) || !r.Take(n, skip)) return Fail(data, "symbol table past the end");
    if (!r.U32(c) || !r.Take(c, packed)) return Fail(data, "options block past the end");
    auto options = Inflate(packed);
    if (!options) return Fail(data, "options block does not inflate");
    if (!LoadOptions(*options, version, data, request)) return false;
  }
  // In light mode at 500 or above neither branch runs, so the check stays unread; nothing after it
  // is needed.
  if (request.LightMode && version < 500) {
    // Older layouts keep their options behind the check value: step over it unasked.
    std::string_view check;
    if (!r.Take(4, check)) return Fail(data, "password check past the end");
  } else if (!request.LightMode) {
    std::string_view check;
    if (!r.Take(4, check)) return Fail(data, "password check past the end");
    // An unset AskPassword yields an empty password, which is still checked.
    data.Password = request.AskPassword ? request.AskPassword() : std::string();
    const auto* chk = reinterpret_cast<const std::uint8_t*>(check.data());
    data.PasswordOk = CheckPassword(magic, chk, data.Password);
    // The second prompt is made only for a module other than the running one, and only once.
    if (!data.PasswordOk && !request.IsRunningModule && request.AskPasswordAgain) {
      data.Password = request.AskPasswordAgain();
      data.PasswordOk = CheckPassword(magic, chk, data.Password);
    }
  }
  // Versions 450 to 499 keep options and debug information in one zlib stream after the check;
  // from 500 only the debug information is there, inflated only outside light mode. Example: 480
  // in light mode inflates, loads the options and returns before the debug information.
  if ((version >= 450 && version < 500) || (version >= 500 && !request.LightMode)) {
    auto rest = Inflate(res.substr(r.Position()));
    if (!rest) return Fail(data, "debug information does not inflate");
    std::size_t used = 0;
    if (version < 500) {
      auto n = LoadOptions(*rest, version, data, request);
      if (!n) return false;
      used = *n;
    }
    if (request.LightMode) return true;
    // used skips the options at the front of the inflated stream below 500; from 500 it stays 0.
    return TakeDebugInfo(std::string_view(*rest).substr(used), data);
  }
  if (version < 450) {
    // The oldest layout: options and debug information stored as they are.
    auto n = LoadOptions(res.substr(r.Position()), version, data, request);
    if (!n) return false;
    if (request.LightMode) return true;
    // The debug information follows the options directly: with the cursor at P and n option bytes,
    // it starts at P + n.
    return TakeDebugInfo(res.substr(r.Position() + *n), data);
  }
  return true;  // light mode: options only
}

bool ParseAppendedData(std::string_view appended, const TModuleDataRequest& request, TModuleData& data) {
  data.Error.clear();
  // The appended form has no password check, so the password is cleared and counted as correct.
  data.Appended = true;
  data.HasDebugBlock = false;
  data.DebugBlock.clear();
  data.Password.clear();
  data.PasswordOk = true;
  TByteCursor r{appended};
  std::uint16_t version;
  if (!r.U16(version)) return Fail(data, "truncated appended data");
  version = NormalizedDataVersion(version);
  if (version > kDataVersion) {
    return Fail(data, "data version " + std::to_string(version) + " is newer than this library's");
  }
  data.DataVersion = version;
  if (!r.Double(data.BuildTime)) return Fail(data, "truncated appended data");
  auto n = LoadOptions(appended.substr(r.Position()), version, data, request);
  if (!n) return false;
  if (request.LightMode) return true;
  return TakeDebugInfo(appended.substr(r.Position() + *n), data);
}

std::optional<std::string_view> AppendedDataOf(std::string_view file) {
  // A file shorter than 8 bytes yields an empty tail, so the first read fails; this also keeps
  // size - 8 from wrapping below zero.
  TByteCursor tail(file.substr(file.size() >= 8 ? file.size() - 8 : file.size()));
  std::uint32_t len, magic;
  if (!tail.U32(len) || !tail.U32(magic) || !IsCVDataMagic(magic)) return std::nullopt;
  // Example: a 100-byte file whose tail gives len 30 returns bytes 62 to 91, the 30 bytes just
  // before the length.
  if (len > file.size() - 8) return std::nullopt;
  return file.substr(file.size() - 8 - len, len);
}

std::uint16_t ResourceDataVersion(std::string_view res) {
  TByteCursor r{res};
  std::uint32_t magic;
  std::uint16_t version;
  // 0 stands for no readable version, whether the magic is wrong or the header is too short.
  if (!r.U32(magic) || !IsCVDataMagic(magic) || !r.U16(version)) return 0;
  return NormalizedDataVersion(version);
}

std::optional<TSymbolRecord> FindSymbolRecord(std::string_view res, std::uint8_t id) {
  TByteCursor r{res};
  std::uint32_t magic, n;
  std::uint16_t version;
  double time;
  std::uint8_t leak;
  if (!r.U32(magic) || !IsCVDataMagic(magic) || !r.U16(version)) return std::nullopt;
  version = NormalizedDataVersion(version);
  // Layouts below 500 carry no symbol table.
  if (version > kDataVersion || version < 500) return std::nullopt;
  if (!r.Double(time)) return std::nullopt;
  // Both leak bytes are read into one scratch variable only to step over them.
  if (version >= 6000 && (!r.U8(leak) || !r.U8(leak))) return std::nullopt;
  if (!r.U32(n)) return std::nullopt;
  // Reads whole 9-byte records while they fit in n: with n = 20, two records are read and the last
  // 2 bytes are never touched. The first record with a matching id wins.
  for (std::uint32_t used = 0; used + 9 <= n; used += 9) {
    TSymbolRecord rec;
    if (!r.U8(rec.Id) || !r.U32(rec.Offset) || !r.U32(rec.Size)) return std::nullopt;
    if (rec.Id == id) return rec;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> ReadLeakBytes(std::string_view res) {
  TByteCursor r{res};
  std::uint32_t magic;
  std::uint16_t version;
  double time;
  std::uint8_t a, b;
  if (!r.U32(magic) || !IsCVDataMagic(magic) || !r.U16(version)) return std::nullopt;
  version = NormalizedDataVersion(version);
  // The leak bytes sit right after the build time, and only from version 6000.
  if (version < 6000 || !r.Double(time) || !r.U8(a) || !r.U8(b)) return std::nullopt;
  return std::make_pair(a, b);
}

bool LoadPublishedOptions(std::string_view block, TCorvaneModuleOptions& options) {
  // The block must start with byte 1 and hold at least one options byte; the options are read as
  // the current data version whatever the module's own version was.
  if (block.size() < 2 || block[0] != 1) return false;
  TMemoryInStream s(block.substr(1));
  try {
    options.LoadFromStream(s, kDataVersion);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace cv
