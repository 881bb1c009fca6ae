/*
 * Unit tests for the Linux OS manager: parsers that turn os-release, /proc/stat, dpkg status and
 * mountinfo text into values, the inventory that reads a machine root, the drive-letter helpers,
 * and LinuxManager built from options. Inventory tests run against FixtureRoot, a temporary
 * directory whose files are written step by step, so each assertion sees exactly the files written
 * before it. Manager tests give LinuxManager a RecordingFiles file manager, so explorer calls are
 * checked as recorded strings, and a mount-table path that either does not exist or holds lines
 * the test wrote. The last test builds a manager from this machine and checks only that key
 * headers are filled and how the notes are ordered.
 */
#include <gtest/gtest.h>

#include <array>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "osmanager/linux/drives.hpp"
#include "osmanager/linux/inventory.hpp"
#include "osmanager/linux/linux_manager.hpp"
#include "osmanager/linux/mountinfo.hpp"
#include "rclonerc/params.hpp"

namespace caldrix::osmanager {
namespace {

namespace fs = std::filesystem;

// A fake machine root with the files the inventory reads.
class FixtureRoot : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary root that TearDown deletes, so a test starts with none of the
  // inventory files present and leaves nothing for the next one.
  void SetUp() override { root_ = testing::MakeTempDir(); }
  void TearDown() override { fs::remove_all(root_); }
  // Missing parent folders are created, so deep paths such as sys/class/dmi/id/product_uuid can be
  // written directly; ofstream truncates, so a later Write replaces a file's content.
  void Write(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // The inventory functions resolve every file they read under this root instead of the real
  // machine.
  InventoryPaths Paths() const { return InventoryPaths{root_}; }
  std::string root_;
};

// Values may be double-quoted, single-quoted or bare, and the quotes are stripped; a comment line
// and a line without '=' such as BAD add no key.
TEST(OsRelease, QuotedAndPlainValues) {
  auto m = ParseOsRelease(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian'\n# c\nVERSION_ID=12\nBAD\n");
  EXPECT_EQ(m["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(m["NAME"], "Debian");
  EXPECT_EQ(m["VERSION_ID"], "12");
  EXPECT_FALSE(m.contains("BAD"));
}

// ParseBootTime takes the btime value from /proc/stat text; FormatCimDateTime writes it as
// yyyymmddHHMMSS, a dot, six fraction digits and a signed offset in minutes.
TEST(BootTime, CimDateTimeForm) {
  auto t = ParseBootTime("cpu 1 2 3\nbtime 1700000000\nprocesses 5\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatCimDateTime(*t, 0), "20231114221320.000000+000");
  // An offset of 3600 seconds moves the clock part one hour forward, 22 to 23, and is written
  // +060, that is 60 minutes.
  EXPECT_EQ(FormatCimDateTime(*t, 3600), "20231114231320.000000+060");
  // -5 * 3600 seconds moves it five hours back, 22 to 17, and the offset shows as -300.
  EXPECT_EQ(FormatCimDateTime(*t, -5 * 3600), "20231114171320.000000-300");
  EXPECT_FALSE(ParseBootTime("cpu 1\n"));
}

// Identity sources are checked by adding files one at a time: product_uuid wins over machine-id,
// which wins over host name plus MAC, and a blank product_uuid counts as absent.
TEST_F(FixtureRoot, MachineIdentifierFallsBackInOrder) {
  const std::vector<Adapter> adapters = {{"eth0", {"10.0.0.2"}, ""},
                                         {"eth1", {"192.168.1.5", "fe80::1"}, "00:15:5d:01:2a:03"}};
  // No id files exist yet, so the host name is joined with the first non-empty MAC with its colons
  // removed: eth0 has none, and eth1's 00:15:5d:01:2a:03 becomes 00155d012a03.
  EXPECT_EQ(MachineIdentifier(Paths(), "PC01", adapters), "PC01-00155d012a03");
  // With no MAC at all the suffix is nomac, and an empty host name becomes unknownhost.
  EXPECT_EQ(MachineIdentifier(Paths(), "PC01", {{"eth0", {}, ""}}), "PC01-nomac");
  EXPECT_EQ(MachineIdentifier(Paths(), "", {}), "unknownhost-nomac");
  Write("etc/machine-id", "0123abcd\n");
  EXPECT_EQ(MachineIdentifier(Paths(), "PC01", adapters), "0123abcd");
  Write("sys/class/dmi/id/product_uuid", "4C4C4544-0042\n");
  EXPECT_EQ(MachineIdentifier(Paths(), "PC01", adapters), "4C4C4544-0042");
  // A product_uuid that holds only a newline trims to nothing, so machine-id is used again.
  Write("sys/class/dmi/id/product_uuid", "\n");
  EXPECT_EQ(MachineIdentifier(Paths(), "PC01", adapters), "0123abcd");

  // NetworkEntries gives one entry per adapter, with its addresses joined by commas and its name
  // as the description.
  const auto net = NetworkEntries(adapters);
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net[1].IP, "192.168.1.5,fe80::1");
  EXPECT_EQ(net[1].Description, "eth1");
}

TEST_F(FixtureRoot, DomainFromRealmElseSearchDomain) {
  EXPECT_EQ(ReadDomain(Paths()).domain, "");
  // Only the first search domain is taken, and a domain found this way does not mark the machine
  // as joined.
  Write("etc/resolv.conf", "nameserver 1.1.1.1\nsearch corp.example other\n");
  auto d = ReadDomain(Paths());
  EXPECT_EQ(d.domain, "corp.example");
  EXPECT_FALSE(d.partOfDomain);
  // A Kerberos default_realm replaces the search domain, keeps its upper case, and sets
  // partOfDomain.
  Write("etc/krb5.conf", "[libdefaults]\n  default_realm = CORP.EXAMPLE\n");
  d = ReadDomain(Paths());
  EXPECT_EQ(d.domain, "CORP.EXAMPLE");
  EXPECT_TRUE(d.partOfDomain);
}

// Adapter lister that reports no adapters, keeping the result independent of this machine's
// interfaces.
std::vector<Adapter> noAdapters(const InventoryPaths&) { return {}; }

TEST_F(FixtureRoot, CommonInventoryFromFixtureFiles) {
  // Before os-release exists the inventory fails outright instead of returning partial data.
  EXPECT_EQ(ExtractCommonSystemInfo(Paths(), noAdapters).error().Text(),
            "no operating system info found");
  Write("etc/os-release", "NAME=Debian\nVERSION_ID=\"12\"\n");
  Write("proc/stat", "btime 1700000000\n");
  Write("etc/machine-id", "feedbeef\n");
  auto info = ExtractCommonSystemInfo(Paths(), noAdapters);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->OSName, "Debian");
  EXPECT_EQ(info->OSVersion, "12");
  EXPECT_EQ(info->OSUUUID, "feedbeef");
  // The CIM date-time length is 14 digits, a dot, 6 fraction digits and a 4-character offset: 25.
  EXPECT_EQ(info->OSLastBoot.size(), 25u);
  EXPECT_TRUE(info->Network.empty());
}

// Only stanzas whose Status reads install ok installed are kept, in file order; b, removed with
// its config files left, is dropped, and a Version line between Package and Status does not
// matter.
TEST(Dpkg, InstalledPackagesOnly) {
  const auto pkgs = ParseDpkgStatus(
      "Package: a\nStatus: install ok installed\n\nPackage: b\nStatus: deinstall ok config-files\n\n"
      "Package: c\nVersion: 1\nStatus: install ok installed\n");
  EXPECT_EQ(pkgs, (std::vector<std::string>{"a", "c"}));
}

TEST(MountInfo, ParsesFieldsAndEscapes) {
  // Line layout: id, parent, major:minor, root, mount point, options, optional fields ending at a
  // lone -, then file system type, source and super options. The kernel writes a space in a path
  // as \040, and a line that does not fit the layout is skipped.
  const auto entries = ParseMountInfo(
      "36 35 98:0 / /mnt/My\\040Drive rw,noatime master:1 - ext3 /dev/root rw\n"
      "40 27 0:50 / /home/u/CaldrixDrives/X rw,nosuid - fuse.rclone sf_0123:docs rw,user_id=0\n"
      "garbage\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mountPoint, "/mnt/My Drive");
  EXPECT_EQ(entries[0].fsType, "ext3");
  EXPECT_EQ(entries[1].fsType, "fuse.rclone");
  EXPECT_EQ(entries[1].source, "sf_0123:docs");
}

// The table is outside input: escapes decode only when they are the kernel's,
// and a line of any shape never reads past its fields.
TEST(MountInfo, EscapesAndMalformedLines) {
  // One mountinfo line and what parsing it should give.
  struct Case {
    std::string line;
    std::string mountPoint;  // empty: the line gives no entry
    std::string source;
  };
  // The first four fields every case shares, ending just before the mount point. The octal escapes
  // \011, \012 and \134 become tab, newline and backslash, and a percent sequence in the source is
  // left as written.
  const std::string f = "1 2 0:1 / ";
  const std::vector<Case> cases = {
      {f + R"(/a\011b\012c\134d rw - fuse.x caldrix:Team%20Docs rw)", "/a\tb\nc\\d", "caldrix:Team%20Docs"},
      {f + R"(/a\777 rw - fuse.x src\040x rw)", R"(/a\777)", "src x"},  // beyond one byte: text
      {f + R"(/end\04 rw - fuse.x s\0 rw)", R"(/end\04)", R"(s\0)"},     // cut short by the field's end
      {f + "/m rw shared:1 master:2 - ext4 /dev/sda1 rw", "/m", "/dev/sda1"},
      {f + "/m rw - ext4", "", ""},  // no source
      {f + "/m rw no separator at all", "", ""},
      {"1 2 3", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto entries = ParseMountInfo(c.line);
    if (c.mountPoint.empty()) {
      EXPECT_TRUE(entries.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].mountPoint, c.mountPoint) << c.line;
    EXPECT_EQ(entries[0].source, c.source) << c.line;
  }
  // Many lines, and lines of many fields, stay bounded.
  std::string big;
  // 200000 well-formed lines yield exactly 100000 entries, so parsing stops at that many.
  for (int i = 0; i < 200000; ++i) big += f + "/m" + std::to_string(i) + " rw - t s o\n";
  EXPECT_EQ(ParseMountInfo(big).size(), 100000u);
  std::string wide = f + "/w rw";
  for (int i = 0; i < 100; ++i) wide += " opt:" + std::to_string(i);
  // One hundred optional fields before the separator make the line give no entry at all.
  EXPECT_TRUE(ParseMountInfo(wide + " - t s o").empty());
}

TEST(Drives, NamesAndChoice) {
  // A drive name becomes one upper-case letter and a colon; surrounding spaces and a trailing
  // backslash are dropped.
  for (const std::string in : {"x", "x:", "X:", " X:\\ "}) EXPECT_EQ(NormalizeDrive(in), "X:") << in;
  // Empty input, two letters, a digit and a relative path all normalize to the empty string.
  for (const std::string in : {"", "xy", "1:", "../"}) EXPECT_EQ(NormalizeDrive(in), "") << in;
  // A drive's folder is the root joined with its letter alone, without the colon.
  EXPECT_EQ(DriveFolder("/d", "x:"), "/d/X");
  // A path where a letter belongs must never reach the file system.
  for (const std::string in : {"/home/user/.profile", "../x", "C:/..", "AB:"})
    EXPECT_EQ(DriveFolder("/d", in), "") << in;

  // A letter counts as used when its folder under the root is in the set.
  const std::set<std::string> used = {"/d/A", "/d/C", "/d/D", "/d/F"};
  // A, C, D and F are taken, and B is free yet not offered, so the search starts past B and gives
  // E, G and H.
  EXPECT_EQ(ChooseDrives("/d", used, 3).drives, (std::vector<std::string>{"E:", "G:", "H:"}));
  std::set<std::string> most;
  for (char c = 'C'; c <= 'X'; ++c) most.insert(std::string("/d/") + c);
  const auto few = ChooseDrives("/d", most, 3);
  // With C to X taken only Y and Z remain: both are returned together with an error that reports
  // the shortfall.
  EXPECT_EQ(few.drives, (std::vector<std::string>{"Y:", "Z:"}));
  ASSERT_TRUE(few.error);
  EXPECT_EQ(few.error->Text(), "not enough available drive letters found (found 2, requested 3)");
  EXPECT_FALSE(ChooseDrives("/d", used, 3).error);
  // A count of zero still returns both free letters.
  EXPECT_EQ(ChooseDrives("/d", most, 0).drives.size(), 2u);
}

// File manager that records each call as open or show plus the path, so tests compare exact paths
// without a real file manager.
struct RecordingFiles : FileManager {
  std::vector<std::string> calls;
  Status OpenFolder(const std::string& p) override {
    calls.push_back("open " + p);
    return Ok();
  }
  Status ShowItem(const std::string& p) override {
    calls.push_back("show " + p);
    return Ok();
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // mountInfoPath names a file that does not exist, so any query needing the mount table fails;
  // sharedFoldersReason is set only in fallback mode.
  std::unique_ptr<LinuxManager> Make(osmanager::CommonSystemInfo info, bool fallback = false) {
    LinuxManagerOptions o;
    o.envType = "dev";
    o.drivesRoot = "/drives";
    o.fileManager = files_;
    o.fallbackMode = fallback;
    o.sharedFoldersReason = fallback ? "why" : "";
    o.mountInfoPath = "/nonexistent/mountinfo";
    return std::make_unique<LinuxManager>(o, std::move(info));
  }
  std::shared_ptr<RecordingFiles> files_ = std::make_shared<RecordingFiles>();
};

// Twelve headers are always present; x-network-ip and x-network-description join them only when
// the inventory has network entries.
TEST_F(ManagerTest, HeaderSetHasTwelveAlwaysAndTheNetworkPairOnlyWithAdapters) {
  auto m = Make({});
  const auto h = m->GetHeaderBasicInfo();
  const std::vector<std::string> always = {
      "x-os-name",   "x-os-version",    "x-os-build",       "x-os-arch",
      "x-os-last-boot", "x-os-uuid",   "x-username",       "x-domain",
      "x-part-of-domain", "x-fallback-mode", "x-process-elevated", "x-env-type"};
  EXPECT_EQ(h.size(), always.size());
  for (const auto& k : always) EXPECT_TRUE(h.contains(k)) << k;
  // Default info is not part of a domain, and booleans are written as the words true and false.
  EXPECT_EQ(h.at("x-part-of-domain"), "false");
  EXPECT_EQ(h.at("x-env-type"), "dev");

  osmanager::CommonSystemInfo info;
  info.Network = {{"192.168.1.5,fe80::1", "eth0"}, {"", "wlan0"}, {"10.0.0.1", ""}};
  const auto h2 = Make(info, true)->GetHeaderBasicInfo();
  EXPECT_EQ(h2.at("x-network-ip"), "192.168.1.5,fe80::1,10.0.0.1");
  EXPECT_EQ(h2.at("x-network-description"), "eth0,wlan0");
  EXPECT_EQ(h2.at("x-fallback-mode"), "true");
}

TEST_F(ManagerTest, PostureDocumentShape) {
  // ordered_json keeps keys in document order, so the test checks the order ToJSON writes them in,
  // not just that they are present.
  auto doc = nlohmann::ordered_json::parse(*Make({})->ToJSON("s1"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"common_system_info", "win_specific_info",
                                            "fallback_mode", "is_process_elevated", "env_type",
                                            "secret", "os_type"}));
  // An empty network list is written as null rather than an empty array, and the Windows-only
  // fields are present but null on Linux.
  EXPECT_TRUE(doc["common_system_info"]["network"].is_null());
  for (const char* k : {"hot_fix_list", "win32_service", "antivirus", "installed_programs"})
    EXPECT_TRUE(doc["win_specific_info"][k].is_null()) << k;
  EXPECT_EQ(doc["secret"], "s1");
  EXPECT_EQ(doc["os_type"], "linux");
  // The document is pretty-printed with a two-space indent, so the first key sits on its own line.
  EXPECT_NE(Make({})->ToJSON("x")->find("\n  \"common_system_info\""), std::string::npos);
}

// Drive names are normalized, backslashes in the folder become slashes, a file name leads to show
// and no file name leads to open; every path lands under /drives.
TEST_F(ManagerTest, ExplorerCalls) {
  auto m = Make({});
  ASSERT_TRUE(m->OpenVolumeInFileExplorer("X", "\\docs\\2024", "a.txt"));
  ASSERT_TRUE(m->OpenVolumeInFileExplorer("X:", "", ""));
  ASSERT_TRUE(m->OpenVolumeInFileExplorer("y:", "sub", ""));
  ASSERT_TRUE(m->OpenFileInFileExplorer("/drives/X/b.txt"));
  EXPECT_EQ(files_->calls, (std::vector<std::string>{"show /drives/X/docs/2024/a.txt",
                                                     "open /drives/X", "open /drives/Y/sub",
                                                     "show /drives/X/b.txt"}));
}

// The page names a drive and a place in it; nothing it sends may reach a
// folder outside the drives root.
TEST_F(ManagerTest, ExplorerRefusesPlacesOutsideTheDrive) {
  // Each case gives a drive that is not a letter, or a folder or file that climbs out with .. or
  // is absolute.
  auto m = Make({});
  const std::array<std::array<const char*, 3>, 6> cases = {{
      {"/home/user", "", ""},
      {"X:", "../../etc", ""},
      {"X:", "docs\\..\\..\\..", "passwd"},
      {"X:", "", "../secret"},
      {"X:", "", "/etc/passwd"},
      {"../", "", ""},
  }};
  // Every case fails before the file manager is called, which the empty call list below confirms.
  for (const auto& [drive, dir, file] : cases) {
    EXPECT_FALSE(m->OpenVolumeInFileExplorer(drive, dir, file)) << drive << " " << dir << " " << file;
  }
  EXPECT_TRUE(files_->calls.empty());
  // Unmount refuses a path given where a drive letter belongs.
  EXPECT_FALSE(m->UnmountWebDavVolume("/home/user/.profile"));
}

TEST_F(ManagerTest, StatusAndUnmountWithoutDaemon) {
  auto native = Make({});
  const auto s = native->SharedFoldersStatus();
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.fallback);
  // Unmounting the letter x succeeds even though the mount table cannot be read.
  EXPECT_TRUE(native->UnmountWebDavVolume("x"));
  // Without a readable mount table nothing can be said about a share.
  const auto unknown = native->IsWebDAVMounted("http://a/", "v");
  // The unknown state is an error whose text names the unreadable table, not a plain false.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("error getting logical volumes: cannot read "))
      << unknown.error().Text();
  // Fallback mode reports shared folders as unavailable, with the reason from the options.
  const auto f = Make({}, true)->SharedFoldersStatus();
  EXPECT_FALSE(f.available);
  EXPECT_TRUE(f.fallback);
  EXPECT_EQ(f.reason, "why");
}

// The host answers from the system's mount table, whoever mounted what.
TEST_F(ManagerTest, DrivesAndMountedSharesComeFromTheMountTable) {
  // The manager reads this written table, so every answer below comes from its lines alone.
  const std::string dir = testing::MakeTempDir();
  const std::string table = dir + "/mountinfo";
  // Builds one mountinfo line with the given mount point, type and source.
  auto line = [](const std::string& at, const std::string& type, const std::string& source) {
    return "40 27 0:50 / " + at + " rw,nosuid - " + type + " " + source + " rw\n";
  };
  std::string text;
  // Ext4 mounts on /drives/C through /drives/X occupy every letter from C to X.
  for (char c = 'C'; c <= 'X'; ++c) text += line("/drives/" + std::string(1, c), "ext4", "/dev/x");
  // "Team Docs" as a mount of ours shows it (space escaped by the kernel).
  text += line("/drives/E", "fuse.rclone", "caldrix:Team%20Docs");
  // Not drives: the same name elsewhere, or on a folder deeper in the root.
  text += line("/mnt/Other", "fuse.rclone", rclonerc::mountDeviceName("Elsewhere"));
  text += line("/drives/F/sub", "fuse.rclone", rclonerc::mountDeviceName("Deeper"));
  // The right device name on a mount that is not FUSE does not count as a share.
  text += line("/drives/G", "ext4", rclonerc::mountDeviceName("Not FUSE"));
  std::ofstream(table) << text;

  LinuxManagerOptions o;
  o.drivesRoot = "/drives";
  o.fileManager = files_;
  o.mountInfoPath = table;
  LinuxManager m(o, {});
  // Volume names match case-sensitively and in full; a name mounted elsewhere, deeper or not on
  // FUSE gives false, and so does an empty name.
  const struct {
    std::string volume;
    bool mounted;
  } cases[] = {{"Team Docs", true}, {"team docs", false}, {"Team", false}, {"Elsewhere", false},
               {"Deeper", false}, {"Not FUSE", false}, {"", false}};
  for (const auto& c : cases) {
    const auto mounted = m.IsWebDAVMounted("https://portal/dav/", c.volume);
    ASSERT_TRUE(mounted) << c.volume << ": " << mounted.error().Text();
    EXPECT_EQ(*mounted, c.mounted) << c.volume;
  }

  // Only Y: and Z: are free: both come back, with the shortfall beside them.
  const DriveLetters three = m.FindNextAvailableDriveLetters(3);
  EXPECT_EQ(three.drives, (std::vector<std::string>{"Y:", "Z:"}));
  ASSERT_TRUE(three.error);
  EXPECT_EQ(three.error->Text(), "not enough available drive letters found (found 2, requested 3)");
  // Asking for exactly as many letters as are free gives the same two with no error.
  const DriveLetters two = m.FindNextAvailableDriveLetters(2);
  EXPECT_EQ(two.drives, (std::vector<std::string>{"Y:", "Z:"}));
  EXPECT_FALSE(two.error);
  // The single-letter form returns the first free letter.
  EXPECT_EQ(m.FindNextAvailableDriveLetter().value_or(""), "Y:");

  // With the table gone the search returns no letters and an error, instead of treating every
  // letter as free.
  fs::remove(table);
  const DriveLetters unreadable = m.FindNextAvailableDriveLetters(1);
  EXPECT_TRUE(unreadable.drives.empty());
  ASSERT_TRUE(unreadable.error);
  EXPECT_TRUE(unreadable.error->Text().starts_with("failed to read mount table: "));
  fs::remove_all(dir);
}

TEST(MountDeviceName, EncodesAndBoundsTheVolumeName) {
  EXPECT_EQ(rclonerc::mountDeviceName("Team Docs"), "caldrix:Team%20Docs");
  // Leading and trailing spaces are trimmed, comma, backslash, colon and slash are
  // percent-encoded, and dot, underscore and hyphen stay as they are.
  EXPECT_EQ(rclonerc::mountDeviceName(" a,b\\c:d/ "), "caldrix:a%2Cb%5Cc%3Ad%2F");
  EXPECT_EQ(rclonerc::mountDeviceName("x.y_z-1"), "caldrix:x.y_z-1");
  // Two long names that differ only in their last character.
  const std::string longA(300, 'a'), longB = std::string(299, 'a') + "b";
  const std::string a = rclonerc::mountDeviceName(longA);
  // Past a length limit the name is replaced by a sha256 form of at most 64 characters, and
  // different names still map to different devices.
  EXPECT_TRUE(a.starts_with("caldrix:sha256-")) << a;
  EXPECT_LE(a.size(), 64u);
  EXPECT_NE(a, rclonerc::mountDeviceName(longB));
  // A 200-character name is still under the limit and kept in full.
  EXPECT_EQ(rclonerc::mountDeviceName(std::string(200, 'a')), "caldrix:" + std::string(200, 'a'));
}

// Runs against this machine, so it checks only that identity headers are filled and how the notes
// are ordered.
TEST(NewOsManager, InventoryOfThisMachineAndTheCertificateHook) {
  // The certificate hook returns fixed paths, and the last note then reports the certificates as
  // loaded.
  auto r = NewOsManager("production", nullptr, "caldrix",
                        [](const std::string&) { return ClientCertPaths{"/c.crt", "/c.key"}; });
  ASSERT_TRUE(r) << r.error().Text();
  const auto h = r->manager->GetHeaderBasicInfo();
  EXPECT_FALSE(h.at("x-os-name").empty());
  EXPECT_FALSE(h.at("x-os-uuid").empty());
  ASSERT_FALSE(r->notes.empty());
  EXPECT_EQ(r->notes.back().Text(), "mTLS certificates loaded successfully");
  // In fallback mode the first note explains the failed dependency check.
  if (r->manager->SharedFoldersStatus().fallback) {
    EXPECT_TRUE(r->notes.front().Text().starts_with("failed to check dependencies: "));
    EXPECT_TRUE(r->notes.front().Text().ends_with(". Operating in legacy mode"));
  }
}

}  // namespace
}  // namespace caldrix::osmanager
