/*
 * Table tests for share-URL parsing. IsSmbSharedFolder accepts only smb, in any case, once
 * whitespace is trimmed. SmbSharePath returns the share path after the host, dropping query,
 * fragment, credentials, port and outer slashes and turning backslashes into slashes.
 * ExtractDomainFromURL reduces a URL to host and port.
 */
#include "records/share_url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace caldrix {
namespace {

TEST(UtilsTest, IsSmbSharedFolder) {
  const std::pair<const char*, bool> cases[] = {
      {" SMB ", true}, {"smb", true}, {"Smb\t", true}, {"webdav", false}, {"", false},
      {"smb2", false}};
  for (const auto& [in, want] : cases) EXPECT_EQ(records::IsSmbSharedFolder(in), want) << in;
}

TEST(UtilsTest, SmbSharePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"smb://fileserver/team/docs/", "team/docs"},
      {"\\\\fileserver\\team", "team"},
      {"fileserver", ""},
      {"  ", ""},
      {"smb://fileserver/team?x=1#frag", "team"},
      {"smb://fileserver//team//docs//", "team//docs"},
      {"smb://user@fileserver:445/share/a\\b", "share/a/b"},
      {"//fileserver/", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(records::SmbSharePath(in), want) << in;
}

TEST(UtilsTest, ExtractDomainFromURL) {
  // When the scheme is malformed or the host is empty, whatever follows :// is returned, path
  // included.
  const std::pair<const char*, const char*> cases[] = {
      {"https://192.0.2.10:8443/path/x", "192.0.2.10:8443"},
      {"https://user:pw@files.example/dav", "files.example"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"files.example", "files.example"},
      {"192.0.2.10:8443", "192.0.2.10:8443"},
      {"1bad://host/x", "host/x"},
      {"https:///nohost", "/nohost"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(records::ExtractDomainFromURL(in), want) << in;
}

}  // namespace
}  // namespace caldrix
