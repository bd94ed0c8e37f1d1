// The texts a report writes about modules, processes and the computer, and the
// parsing of what the system answers for them, as tables of cases: the forms the
// report's readers rely on (dates, durations, names, padded addresses) and the
// damaged answers (unterminated, mistyped or missized registry data, short or
// non-hexadecimal locale texts) that must give nothing instead of garbage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExceptionLog/debug/modules/ModuleFileFacts.h"
#include "ExceptionLog/debug/snapshot/SystemFacts.h"

namespace {

using namespace cv;

// Zones are minutes east of UTC, written as a sign, two hour digits and two minute digits: 330 is
// 5 h 30 min, so +0530, and -210 is 3 h 30 min west, so -0330.
TEST(SystemFacts, MailDatesWriteTheZoneInHoursAndMinutes) {
  // The fields run year, month, day, day of week (0 for Sunday here; TimeFromDays below gives 6
  // for a Saturday), hour, minute, second.
  const TLocalTime t{2026, 12, 13, 0, 9, 4, 3};  // a Sunday
  const struct {
    int Zone;
    const char* Text;
  } cases[] = {
      {60, "Sun, 13 Dec 2026 09:04:03 +0100"},   {-300, "Sun, 13 Dec 2026 09:04:03 -0500"},
      {330, "Sun, 13 Dec 2026 09:04:03 +0530"},  {0, "Sun, 13 Dec 2026 09:04:03 +0000"},
      {-210, "Sun, 13 Dec 2026 09:04:03 -0330"}, {600, "Sun, 13 Dec 2026 09:04:03 +1000"},
      {345, "Sun, 13 Dec 2026 09:04:03 +0545"},
  };
  for (const auto& c : cases) EXPECT_EQ(MailDateText(t, c.Zone), c.Text) << c.Zone;
  // Single-digit days are not padded; months and days of the week by name.
  EXPECT_EQ(MailDateText(TLocalTime{2025, 1, 5, 0, 23, 59, 59}, 0), "Sun, 5 Jan 2025 23:59:59 +0000");
}

// Day 0 is 30 December 1899 and the fraction is the time of day: 46004.5 is noon, 46004.99999 is
// 86399.1 s in and stays on the same day at 23:59:59, and -1.0 steps back one whole day to the
// 29th.
TEST(SystemFacts, TimeFromDaysCountsFromTheEndOf1899) {
  const struct {
    double Days;
    TLocalTime Expected;
  } cases[] = {
      {0.0, {1899, 12, 30, 6, 0, 0, 0}},
      {46004.5, {2025, 12, 13, 6, 12, 0, 0}},                    // a Saturday noon
      {46004.0 + 30.0 / 86400.0, {2025, 12, 13, 6, 0, 0, 30}},   // 30 s stays 30 s
      {46004.99999, {2025, 12, 13, 6, 23, 59, 59}},
      {-1.0, {1899, 12, 29, 5, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto t = TimeFromDays(c.Days);
    ASSERT_TRUE(t.has_value()) << c.Days;
    EXPECT_EQ(MailDateText(*t, 0), MailDateText(c.Expected, 0)) << c.Days;
  }
  // 3e6 days is about 8,200 years after 1899 and -7e5 about 1,900 years before it; values this far
  // out give nothing instead of a date.
  for (double bad : {1e300, -1e300, 3e6, -7e5}) EXPECT_FALSE(TimeFromDays(bad).has_value()) << bad;
}

TEST(SystemFacts, DurationsInWholeSeconds) {
  const struct {
    std::uint64_t Seconds;
    const char* Text;
  } cases[] = {
      {86400 + 30, "1 day, 30 seconds"},
      {0, "0 second"},
      {1, "1 second"},
      {2 * 86400 + 3600 + 60 + 1, "2 days, 1 hour, 1 minute, 1 second"},
      {7200 + 120, "2 hours, 2 minutes, 0 second"},
      {30, "30 seconds"},
  };
  // Seconds are always written, even as 0, while days, hours and minutes appear only when not
  // zero; the plural comes only above 1, so 7320 reads "2 hours, 2 minutes, 0 second".
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.Seconds), c.Text) << c.Seconds;
}

// The Windows 95 and 98 rows share major and minor and differ only in build value and trailing
// text, which pick the OSR 2 and SE names; for 10.0 the build decides, and unknown pairs such as
// 3.51 and 6.4 keep just the prefix.
TEST(SystemFacts, OperatingSystemNamesByMajorAndMinor) {
  const struct {
    TOsVersion Version;
    const char* Name;
    const char* Build;
  } cases[] = {
      {{false, 4, 0, 0x040003B6, " B"}, "Microsoft Windows 95", "950"},
      {{false, 4, 0, 950, " C"}, "Microsoft Windows 95 OSR 2", "950"},
      {{false, 4, 10, 0x040A07CE, " A "}, "Microsoft Windows 98", "1998"},
      {{false, 4, 10, 2222, ""}, "Microsoft Windows 98 SE", "2222"},
      {{false, 4, 90, 3000, ""}, "Microsoft Windows ME", "3000"},
      {{true, 4, 0, 1381, "Service Pack 6"}, "Microsoft Windows NT 4.0", "1381"},
      {{true, 5, 0, 2195, ""}, "Microsoft Windows 2000", "2195"},
      {{true, 5, 1, 2600, "Service Pack 3"}, "Microsoft Windows XP", "2600"},
      {{true, 5, 2, 3790, ""}, "Microsoft Windows 2003", "3790"},
      {{true, 6, 0, 6002, ""}, "Microsoft Windows Vista", "6002"},
      {{true, 6, 1, 7601, ""}, "Microsoft Windows 7", "7601"},
      {{true, 6, 2, 9200, ""}, "Microsoft Windows 8", "9200"},
      {{true, 6, 3, 9600, ""}, "Microsoft Windows 8.1", "9600"},
      {{true, 10, 0, 19045, ""}, "Microsoft Windows 10", "19045"},
      {{true, 10, 0, 22000, ""}, "Microsoft Windows 11", "22000"},
      {{true, 10, 0, 26100, ""}, "Microsoft Windows 11", "26100"},
      {{true, 3, 51, 1057, ""}, "Microsoft Windows ", "1057"},
      {{true, 6, 4, 1, ""}, "Microsoft Windows ", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OsNameText(c.Version), c.Name) << c.Version.Major << "." << c.Version.Minor;
    // The build text keeps only the low 16 bits of the build value: 0x040003B6 gives 950 and
    // 0x040A07CE gives 1998.
    EXPECT_EQ(OsBuildText(c.Version), c.Build) << c.Version.Major << "." << c.Version.Minor;
  }
}

TEST(SystemFacts, NetworkTextsPadAddressesAndSeparateAdapters) {
  TAdapterFacts dhcp{true, "192.168.1.5", "255.255.255.0", "192.168.1.1",
                       std::vector<std::string>{"10.0.0.53", "8.8.4.4"}};
  TAdapterFacts fixed{false, "10.1.2.3", "255.0.0.0", "", std::vector<std::string>{"10.0.0.53"}};
  // Each field is padded to 15 characters, the width of a zero-padded dotted address, and an empty
  // gateway becomes zeros.
  const TNetworkTexts one = NetworkTexts({fixed});
  EXPECT_EQ(one.Dhcp, "OFF            ");  // padded to 15, the cut " - " leaves it whole
  EXPECT_EQ(one.Dhcp.size(), 15u);
  EXPECT_EQ(one.IpAddress, "010.001.002.003");
  EXPECT_EQ(one.Submask, "255.000.000.000");
  EXPECT_EQ(one.Gateway, "000.000.000.000");
  EXPECT_EQ(one.Dns1, "010.000.000.053");
  EXPECT_EQ(one.Dns2, "000.000.000.000");  // one DNS server: zeros in the second

  const TNetworkTexts two = NetworkTexts({dhcp, fixed});
  // Two adapters are joined field by field with " - " in the order given, each part still padded
  // to 15, so "ON" carries 13 spaces before the separator.
  EXPECT_EQ(two.Dhcp, "ON              - OFF            ");
  EXPECT_EQ(two.IpAddress, "192.168.001.005 - 010.001.002.003");
  EXPECT_EQ(two.Gateway, "192.168.001.001 - 000.000.000.000");
  EXPECT_EQ(two.Dns1, "010.000.000.053 - 010.000.000.053");
  EXPECT_EQ(two.Dns2, "008.008.004.004 - 000.000.000.000");

  // An adapter whose per-adapter information was not readable adds no DNS text.
  TAdapterFacts noDns = fixed;
  noDns.DnsServers.reset();
  const TNetworkTexts partial = NetworkTexts({dhcp, noDns});
  // The adapter without DNS data drops out of the DNS texts, leaving no separator, while its
  // address still appears in the others.
  EXPECT_EQ(partial.Dns1, "010.000.000.053");
  EXPECT_EQ(partial.IpAddress, "192.168.001.005 - 010.001.002.003");

  const TNetworkTexts none = NetworkTexts({});
  EXPECT_EQ(none.Dhcp, "");
  EXPECT_EQ(none.IpAddress, "");
}

// Only four dot-separated decimal parts of one to three digits, each at most 255, with nothing
// around them, are padded; anything else, "0001" and a trailing space included, gives the zero
// address.
TEST(SystemFacts, PaddedAddresses) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"192.168.1.5", "192.168.001.005"}, {"0.0.0.0", "000.000.000.000"},   {"255.255.255.255", "255.255.255.255"},
      {"", "000.000.000.000"},            {"1.2.3", "000.000.000.000"},     {"1.2.3.4.5", "000.000.000.000"},
      {"256.1.1.1", "000.000.000.000"},   {"1..2.3", "000.000.000.000"},    {"0001.2.3.4", "000.000.000.000"},
      {"1.2.3.4 ", "000.000.000.000"},    {"a.b.c.d", "000.000.000.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(PaddedAddress(c.In), c.Out) << "'" << c.In << "'";
}

TEST(SystemFacts, ModuleAndProcessHelpers) {
  const struct {
    std::uint32_t Value;
    const char* Name;
  } priorities[] = {{32, "Normal"},           {64, "Low"},          {128, "High"}, {256, "Real-Time"},
                    {16384, "Below-Normal"}, {32768, "Above-Normal"}, {0, ""},      {33, ""}};
  for (const auto& p : priorities) EXPECT_EQ(PriorityName(p.Value), p.Name) << p.Value;

  EXPECT_EQ(ThreadCountText(0), "??");
  EXPECT_EQ(ThreadCountText(4), "4");

  const struct {
    const char* In;
    const char* Out;
  } folders[] = {{"C:\\Windows\\system32\\kernel32.dll", "C:\\Windows\\system32\\"},
                 {"C:\\prog.exe", "C:"},
                 {"\\??\\C:\\x\\y.dll", "C:\\x\\"},
                 {"\\??\\C:\\y.dll", "C:"},
                 {"services.exe", ""},
                 {"\\\\server\\share\\a.exe", "\\\\server\\share\\"}};
  for (const auto& f : folders) EXPECT_EQ(FolderText(f.In), f.Out) << f.In;

  const struct {
    std::uint32_t Bytes;
    const char* Text;
  } sizes[] = {{0, "??? Kb"}, {1, "0 Kb"}, {512, "1 Kb"}, {1535, "1 Kb"}, {1536, "2 Kb"}, {0xFFFFFFFFu, "4194304 Kb"}};
  for (const auto& s : sizes) EXPECT_EQ(SizeText(s.Bytes), s.Text) << s.Bytes;

  // The first two dot parts are kept and anything after a second dot becomes "x"; "1.2" has no
  // second dot and stays whole, and ".." counts its empty parts, giving "..x".
  const struct {
    const char* In;
    const char* Out;
  } versions[] = {{"6.0.6002.18005", "6.0.x"}, {"1.2.3", "1.2.x"}, {"1.2", "1.2"}, {"", ""}, {"..", "..x"}};
  for (const auto& v : versions) EXPECT_EQ(ShortVersion(v.In), v.Out) << v.In;

  // Only both halves zero give an empty text; otherwise each 32-bit half splits into its high and
  // low 16 bits, so 0x00010002 and 0x00030004 give 1.2.3.4.
  EXPECT_EQ(FileVersionText(0, 0), "");
  EXPECT_EQ(FileVersionText(0x00010002, 0x00030004), "1.2.3.4");
  EXPECT_EQ(FileVersionText(0, 1), "0.0.0.1");
  EXPECT_EQ(FileVersionText(0xFFFFFFFF, 0xFFFFFFFF), "65535.65535.65535.65535");
}

TEST(SystemFacts, ModuleFileNamesAndTheirComponents) {
  const struct {
    const char* In;
    const char* Out;
  } names[] = {{"\\??\\C:\\a\\b.dll", "C:\\a\\b.dll"},
               {"C:\\a\\b.dll", "C:\\a\\b.dll"},
               {"\\??\\UNC\\server\\b.dll", "\\??\\UNC\\server\\b.dll"},  // "?" but no later ":": stays
               {"?:", "?:"},                                                // nothing before the ":"
               {"a?b:c", "b:c"}};
  // The expected names keep the text from the character just before a ":" that follows a "?":
  // "a?b:c" keeps "b:c"; without such a ":", or with nothing between the two, the name stays as
  // given.
  for (const auto& n : names) EXPECT_EQ(ModuleFileNameText(n.In), n.Out) << n.In;

  EXPECT_EQ(PathComponents("C:\\PROGRA~1\\x\\y.dll"), (std::vector<std::string>{"C:", "PROGRA~1", "x", "y.dll"}));
  EXPECT_EQ(PathComponents("\\\\srv\\share\\a"), (std::vector<std::string>{"\\\\srv", "share", "a"}));
  EXPECT_EQ(PathComponents("C:"), (std::vector<std::string>{"C:"}));
  EXPECT_EQ(PathComponents("a\\\\b"), (std::vector<std::string>{"", "a", "b"}));
}

TEST(SystemFacts, FileStampsInTwoSecondSteps) {
  // 2026-12-13 09:04:03 as the 16-bit form stores it: the second rounds down to 2.
  const std::uint16_t date = static_cast<std::uint16_t>((46 << 9) | (12 << 5) | 13);
  // Date: year minus 1980 from bit 9, month from bit 5, day in the low five bits; time: hour from
  // bit 11, minute from bit 5, half the second in the low five bits, so 3 s is stored as 1 and
  // read back as 2.
  const std::uint16_t time = static_cast<std::uint16_t>((9 << 11) | (4 << 5) | (3 / 2));
  const TFileStamp s = FileStampFromDos(date, time);
  EXPECT_EQ(s, (TFileStamp{2026, 12, 13, 9, 4, 2}));
  EXPECT_EQ(FileStampFromDos(date, static_cast<std::uint16_t>(time + 1)).Second, 4);
}

TEST(SystemFacts, ThreadsCountForTheirOwners) {
  const std::vector<std::uint32_t> ids = {4, 8, 20, 100};
  std::vector<std::int32_t> counts;
  // Runs of one owner, a jump back, an unknown owner (7) and one beyond every id.
  CountThreadsByOwner(ids, {8, 8, 8, 4, 100, 100, 7, 8, 200, 4}, counts);
  // Counts follow the ids: owner 4 appears twice, 8 four times, 20 never and 100 twice, while 7
  // and 200 match no id and are not counted anywhere.
  EXPECT_EQ(counts, (std::vector<std::int32_t>{2, 4, 0, 2}));
  // An empty id list leaves the vector empty although it held the previous results, so each call
  // replaces the counts rather than adding to them.
  CountThreadsByOwner({}, {1, 2}, counts);
  EXPECT_TRUE(counts.empty());
}

TEST(SystemFacts, RegistryDataOfEveryShape) {
  using namespace std::string_literals;
  constexpr std::uint32_t sz = 1, expand = 2, binary = 3, dword = 4, multi = 7;
  const struct {
    std::uint32_t Type;
    std::string Data;
    std::optional<std::string> Text;
  } texts[] = {
      {sz, "Owner\0"s, "Owner"},        {sz, "Owner"s, "Owner"},          // unterminated
      {expand, "%X%\0"s, "%X%"},        {sz, "Own\0er\0"s, "Own"},        // an early zero ends it
      {sz, ""s, ""},                    {dword, "\x01\0\0\0"s, std::nullopt},  // mistyped
      {binary, "Owner"s, std::nullopt}, {multi, "a\0b\0\0"s, std::nullopt},
  };
  // Only the two string types give text, ending at the first zero byte or at the data's end when
  // there is none; number, binary and multi-string types give nothing whatever their bytes.
  for (const auto& t : texts) EXPECT_EQ(RegistryText(t.Type, t.Data), t.Text) << t.Type << " " << t.Data;

  // A number comes from exactly four bytes of number or binary type, read little-endian: 00 00 00
  // 08 is 0x08000000; eight bytes, two bytes or a string type give nothing.
  const struct {
    std::uint32_t Type;
    std::string Data;
    std::optional<std::uint32_t> Number;
  } numbers[] = {
      {dword, "\x00\x00\x00\x08"s, 0x08000000u},  {binary, "\x00\x00\x00\x10"s, 0x10000000u},
      {binary, "\0\0\0\x10\0\0\0\0"s, std::nullopt},  // the 8-byte size is not this value
      {dword, "\x01\x02"s, std::nullopt},          {sz, "1234"s, std::nullopt},
  };
  for (const auto& n : numbers) EXPECT_EQ(RegistryNumber(n.Type, n.Data), n.Number) << n.Type;

  EXPECT_EQ(WithoutZeros("W\0i\0n\0e\0\0\0"s), "Wine");
}

TEST(SystemFacts, VideoKeysAndTexts) {
  // The machine prefix is matched without regard to case and removed while the rest keeps its
  // case; only keys under System give a result, so the Software key gives an empty text.
  EXPECT_EQ(VideoKeyFromDeviceValue("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{1}\\0000"),
            "System\\CurrentControlSet\\Control\\Video\\{1}\\0000");
  EXPECT_EQ(VideoKeyFromDeviceValue("\\REGISTRY\\MACHINE\\SYSTEM\\X"), "SYSTEM\\X");
  EXPECT_EQ(VideoKeyFromDeviceValue("\\Registry\\Machine\\Software\\X"), "");
  EXPECT_EQ(VideoKeyFromDeviceValue(""), "");

  // The name is trimmed, an empty driver leaves two spaces before the dash, and memory is bytes
  // over 2^20: 0x10000000 is 256 MB.
  EXPECT_EQ(VideoCardText("  Wine Adapter ", "", 0), "Wine Adapter (driver  - RAM 0 MB)");
  EXPECT_EQ(VideoCardText("Card", "31.0.101.4091", 0x10000000u), "Card (driver 31.0.101.4091 - RAM 256 MB)");
}

TEST(SystemFacts, LocaleAndCodePageTexts) {
  EXPECT_EQ(LocaleIdFromText("00000419"), 0x419u);
  EXPECT_EQ(LocaleIdFromText("0000040a"), 0x40Au);
  EXPECT_EQ(LocaleIdFromText("0000041"), std::nullopt);   // short
  EXPECT_EQ(LocaleIdFromText("0000041G"), std::nullopt);  // not hexadecimal
  EXPECT_EQ(LocaleIdFromText(""), std::nullopt);

  // A code page is plain decimal digits; an empty text, a letter or the seven-digit "1234567"
  // gives nothing, while "0" is a valid result.
  EXPECT_EQ(CodePageFromText("1251"), 1251u);
  EXPECT_EQ(CodePageFromText("0"), 0u);
  EXPECT_EQ(CodePageFromText(""), std::nullopt);
  EXPECT_EQ(CodePageFromText("12a"), std::nullopt);
  EXPECT_EQ(CodePageFromText("1234567"), std::nullopt);
}

TEST(SystemFacts, ComputerTexts) {
  EXPECT_EQ(MegabytesText(0), "0 Mb");
  EXPECT_EQ(MegabytesText((3625ull << 20) + (1u << 19)), "3626 Mb");  // rounded
  EXPECT_EQ(MegabytesText(22400ull << 20), "22400 Mb");

  // Gigabytes take up to two decimals without trailing zeros: 1.47 GiB gives "1.47", a thousandth
  // of one gives "0", and one byte short of a GiB rounds to "1".
  const struct {
    std::uint64_t Bytes;
    const char* Text;
  } disks[] = {{0, "0 Gb"},
               {1ull << 30, "1 Gb"},
               {(1ull << 30) / 2 * 3, "1.5 Gb"},
               {(1ull << 30) + (1ull << 30) / 100 * 47, "1.47 Gb"},
               {(1ull << 30) / 1000, "0 Gb"},
               {(1ull << 30) - 1, "1 Gb"}};
  for (const auto& d : disks) EXPECT_EQ(GigabytesText(d.Bytes), d.Text) << d.Bytes;

  EXPECT_EQ(DisplayModeText(1024, 768, 32), "1024 x 768, 32 bit");
  // A trimmed processor name wins; without one, vendor and identifier are trimmed and joined by "
  // - " or used alone, yet an identifier with no vendor gives "Unknown processor".
  EXPECT_EQ(ProcessorText("  Intel(R) Xeon(R) CPU ", "GenuineIntel", "x86 Family 6"), "Intel(R) Xeon(R) CPU");
  EXPECT_EQ(ProcessorText("", " GenuineIntel ", " x86 Family 6 "), "GenuineIntel - x86 Family 6");
  EXPECT_EQ(ProcessorText("", "GenuineIntel", ""), "GenuineIntel");
  EXPECT_EQ(ProcessorText(" ", "", "x86"), "Unknown processor");

  // Names are padded to 31 characters before " - ", longer ones are written whole, and each line
  // ends with CR LF.
  EXPECT_EQ(PrivilegeLine("SeShutdownPrivilege", false), "SeShutdownPrivilege             - OFF\r\n");
  EXPECT_EQ(PrivilegeLine("SeAVeryLongPrivilegeNameOver31Chars", true), "SeAVeryLongPrivilegeNameOver31Chars - ON\r\n");

  EXPECT_EQ(PrinterFromProfileDevice("  CVTestLaser,winspool,CUPS:"), "CVTestLaser");
  EXPECT_EQ(PrinterFromProfileDevice("CVTestLaser"), "CVTestLaser");
  EXPECT_EQ(PrinterFromProfileDevice(""), "");
  EXPECT_EQ(PrinterText("CVTestLaser", "1.0"), "CVTestLaser (driver 1.0)");
  EXPECT_EQ(PrinterText("", "1.0"), "");

  EXPECT_EQ(ParametersText({"a b", "", "c"}), "\"a b\" \"\" \"c\"");
  EXPECT_EQ(ParametersText({}), "");

  // Each run of control characters folds into one space; the literal is split after \x01 so "c" is
  // not read as part of that hex escape.
  EXPECT_EQ(FoldControlCharacters("a\r\n\tb\x01" "c"), "a b c");
  EXPECT_EQ(FoldControlCharacters("\n"), " ");
}

TEST(SystemFacts, VersionStringsStopAtTheirLengthOrAZero) {
  const char value[] = {'A', '&', '<', 'B', '\0', 'X'};
  EXPECT_EQ(VersionValueText(value, 6), "A&<B");
  EXPECT_EQ(VersionValueText(value, 2), "A&");  // no zero within the given length
  EXPECT_EQ(VersionValueText(value, 0), "");
  EXPECT_EQ(VersionValueText(nullptr, 5), "");
  EXPECT_EQ(VersionStringKey(0x0409, 0x04E4, "FileDescription"), "\\StringFileInfo\\040904E4\\FileDescription");
}

}  // namespace
