/*
 * Walks the per-file state files under vfsMeta and pairs each with the data file at the same
 * relative path under vfs. RescueUnreadableCacheFiles first gathers every state file that does not
 * parse as a JSON object, then moves each matching data file into the rescue folder and deletes
 * its state. PendingUploadsIn lists the data files whose state has a true Dirty flag. Both report
 * a file as its first path component (the remote) and the rest of its path.
 */
#include "rclonerc/cache_rescue.hpp"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace caldrix::rclonerc {
namespace fs = std::filesystem;

namespace {

// The daemon's state files are small JSON objects; anything else is
// unreadable (a discarded value).
nlohmann::json ReadState(const fs::path& meta) {
  std::error_code ec;
  // A failed size query also ends here through the error code; a file over 1 MiB counts as
  // unreadable without being read.
  if (fs::file_size(meta, ec) > (1u << 20) || ec) return nlohmann::json(nlohmann::json::value_t::discarded);
  std::ifstream in(meta, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Parsed without exceptions, so bad text gives a discarded value; valid JSON that is not an
  // object is turned into one just below.
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return j;
}

// Calls `fn` with each state file's path below vfsMeta/ (links skipped).
template <typename Fn>
void ForEachState(const fs::path& metaRoot, Fn fn) {
  std::error_code ec;
  if (!fs::is_directory(metaRoot, ec)) return;
  for (auto it = fs::recursive_directory_iterator(metaRoot, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
    const fs::path rel = it->path().lexically_relative(metaRoot);
    if (rel.empty() || rel.begin() == rel.end()) continue;
    fn(rel, it->path());
  }
}

RescuedFile Describe(const fs::path& rel, const fs::path& keptAt) {
  // For rel "r/docs/a.txt" the remote is "r" and the path is "docs/a.txt".
  const fs::path remote = *rel.begin();
  return {remote.string(), rel.lexically_relative(remote).string(), keptAt.string()};
}

}  // namespace

std::vector<RescuedFile> RescueUnreadableCacheFiles(const std::string& cacheDir,
                                                    const std::string& rescueDir) {
  std::vector<RescuedFile> out;
  const fs::path metaRoot = fs::path(cacheDir) / "vfsMeta";
  const fs::path dataRoot = fs::path(cacheDir) / "vfs";
  // Collected first: entries are moved and removed afterwards.
  std::vector<fs::path> unreadable;
  ForEachState(metaRoot, [&](const fs::path& rel, const fs::path& meta) {
    if (ReadState(meta).is_discarded()) unreadable.push_back(rel);
  });
  for (const fs::path& rel : unreadable) {
    const fs::path data = dataRoot / rel;
    std::error_code st;
    // Only a plain data file is moved; when it is missing or is a link, nothing is moved and its
    // state file stays.
    if (!fs::is_regular_file(fs::symlink_status(data, st))) continue;
    const fs::path kept = fs::path(rescueDir) / rel;
    std::error_code mk;
    fs::create_directories(kept.parent_path(), mk);
    // Walks up from the new folder to the rescue folder itself and makes each 0700; for rescueDir
    // "/c/rescued" and kept "/c/rescued/r/d/f" it sets /c/rescued/r/d, /c/rescued/r and
    // /c/rescued, then stops at the shorter "/c".
    for (fs::path p = kept.parent_path(); !mk && p.string().size() >= rescueDir.size();
         p = p.parent_path()) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, mk);
    }
    std::error_code mv;
    if (mk || fs::exists(kept, mv)) continue;  // never overwrite an earlier rescue
    fs::rename(data, kept, mv);
    if (mv) continue;
    // The state file is removed only after the move succeeded.
    fs::remove(metaRoot / rel, mv);
    out.push_back(Describe(rel, kept));
  }
  return out;
}

std::vector<RescuedFile> PendingUploadsIn(const std::string& cacheDir) {
  std::vector<RescuedFile> out;
  const fs::path dataRoot = fs::path(cacheDir) / "vfs";
  ForEachState(fs::path(cacheDir) / "vfsMeta", [&](const fs::path& rel, const fs::path& meta) {
    const auto state = ReadState(meta);
    if (state.is_discarded()) return;
    const auto dirty = state.find("Dirty");
    if (dirty == state.end() || !dirty->is_boolean() || !dirty->get<bool>()) return;
    std::error_code st;
    if (!fs::is_regular_file(fs::symlink_status(dataRoot / rel, st))) return;
    out.push_back(Describe(rel, dataRoot / rel));
  });
  return out;
}

}  // namespace caldrix::rclonerc
