/*
 * Tests the GVFS helpers. GioLocationFor trims spaces and maps http and https, in any case, to dav
 * and davs, leaving other schemes as written. GioAnswers builds the lines fed to gio's prompts.
 * FindGvfsFolder matches a location against gvfs mount entry names and returns the folder inside
 * the matching mount, or nothing.
 */
#include <gtest/gtest.h>

#include "osmanager/linux/gvfs.hpp"

namespace caldrix::osmanager {
namespace {

TEST(Gvfs, LocationAndAnswersForGio) {
  struct Case {
    std::string url, location, answers;
  };
  // An SMB location gets an empty middle line for the domain prompt, and "SMB" in upper case is
  // still treated as SMB.
  const std::vector<Case> cases = {
      {"http://h:8080/dav/", "dav://h:8080/dav/", "u\np\n"},
      {"HTTPS://h/dav", "davs://h/dav", "u\np\n"},
      {"  https://h/  ", "davs://h/", "u\np\n"},
      // SMB asks for the domain between user and password; blank keeps gio's.
      {"smb://h:1445/share", "smb://h:1445/share", "u\n\np\n"},
      {"SMB://h/share", "SMB://h/share", "u\n\np\n"},
      {"dav://h/x", "dav://h/x", "u\np\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string location = GioLocationFor(c.url);
    EXPECT_EQ(location, c.location);
    EXPECT_EQ(GioAnswers(location, "u", "p"), c.answers);
  }
}

TEST(Gvfs, FolderOfALocationAmongTheMounts) {
  // SMB entries name a server, a share and an optional port; dav entries name a host, a port, ssl
  // and an optional encoded prefix. The last entry matches no form and must be ignored.
  const std::vector<std::string> entries = {
      "smb-share:port=1445,server=127.0.0.1,share=team",
      "smb-share:server=files.example,share=docs",
      "smb-share:port=2445,server=127.0.0.1,share=other",
      "dav:host=127.0.0.1,port=8080,ssl=false",
      "dav:host=127.0.0.1,port=8080,ssl=false,prefix=%2Fremote%2Fdav",
      "dav:host=secure.example,ssl=true",
      "not a mount",
  };
  struct Case {
    std::string location;
    std::optional<std::string> folder;
  };
  // Share names compare without case, and a trailing slash or a user in the URL does not matter.
  // Port 445 and no port both match an entry without a port, and %20 is decoded. Port 1445 is
  // required where the entry has it, and a location with no share gives nothing. For dav, ssl must
  // match the scheme, 443 counts as the davs default, and a prefix matches whole segments only, so
  // davx is not under dav. Dots, encoded slashes and NUL bytes are refused, while "//" collapses.
  // The explicit length 24 keeps the raw NUL that a C string would cut off.
  const std::vector<Case> cases = {
      {"smb://127.0.0.1:1445/team", entries[0]},
      {"smb://127.0.0.1:1445/TEAM/sub/dir/", entries[0] + "/sub/dir"},
      {"smb://user@127.0.0.1:2445/other", entries[2]},
      // The default port is left out of gvfs's name.
      {"smb://files.example/docs", entries[1]},
      {"smb://files.example:445/docs/a%20b", entries[1] + "/a b"},
      {"smb://127.0.0.1:1445/missing", std::nullopt},
      {"smb://127.0.0.1/team", std::nullopt},
      {"smb://127.0.0.1:1445", std::nullopt},
      {"dav://127.0.0.1:8080/", entries[3]},
      {"dav://127.0.0.1:8080/a/b/", entries[3] + "/a/b"},
      // The mount with the longest prefix holding the path wins.
      {"dav://127.0.0.1:8080/remote/dav/x", entries[4] + "/x"},
      {"dav://127.0.0.1:8080/remote/dav", entries[4]},
      {"dav://127.0.0.1:8080/remote/davx", entries[3] + "/remote/davx"},
      {"davs://secure.example/", entries[5]},
      {"davs://secure.example:443/f", entries[5] + "/f"},
      {"dav://secure.example/", std::nullopt},
      {"dav://127.0.0.1:9090/", std::nullopt},
      {"ftp://127.0.0.1:8080/", std::nullopt},
      // The folder never leaves the mount, however the path is spelled.
      {"davs://secure.example/%2e%2e/%2E%2E/etc", std::nullopt},
      {"dav://127.0.0.1:8080/remote/dav/../../x", std::nullopt},
      {"smb://127.0.0.1:1445/team/./a", std::nullopt},
      {"smb://127.0.0.1:1445/team/a%2F..%2F..", std::nullopt},
      {"dav://127.0.0.1:8080/a//b", entries[3] + "/a/b"},
      {"dav://127.0.0.1:8080/a%00b", std::nullopt},
      {std::string("dav://127.0.0.1:8080/a\0b", 24), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The result is compared as an optional, so a missing match must come back as nullopt.
    EXPECT_EQ(FindGvfsFolder(entries, c.location), c.folder);
  }
}

}  // namespace
}  // namespace caldrix::osmanager
