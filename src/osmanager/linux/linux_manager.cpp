/*
 * Implements the Linux OS manager. It holds the common system info and the Linux-specific
 * inventory, and reports them as request headers or as a JSON document. At construction it is
 * decided whether shared folders mount natively through FUSE and rclone or fall back to gio
 * mounts. NewOsManager extracts the common info, probes the FUSE device, fusermount3 and an rclone
 * binary, gathers notes for the caller and builds the manager from the resulting options.
 * ExtractAllInfo refreshes both parts together and replaces neither when either read fails.
 */
#include "osmanager/linux/linux_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "records/share_url.hpp"
#include "core/text.hpp"
#include "core/command.hpp"
#include "osmanager/linux/drives.hpp"
#include "rclonerc/daemon.hpp"

namespace caldrix::osmanager {
namespace {

namespace fs = std::filesystem;

// Reported by SharedFoldersStatus whenever NewOsManager falls back to gio mounting.
constexpr char kLegacyReason[] =
    "FUSE/rclone not available (non-admin or reduced install): Shared Folders use legacy network "
    "mapping (gio mount). Reinstall Caldrix Client as administrator for native mounting.";

const char* boolText(bool b) { return b ? "true" : "false"; }

template <typename T, typename F>
nlohmann::ordered_json listOrNull(const std::optional<std::vector<T>>& list, F toJson) {
  // An unset list and an empty list both serialize as JSON null.
  if (!list || list->empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& x : *list) out.push_back(toJson(x));
  return out;
}

}  // namespace

LinuxManager::LinuxManager(LinuxManagerOptions options, osmanager::CommonSystemInfo sysInfo)
    : opts_(std::move(options)), sysInfo_(std::move(sysInfo)) {
  // Missing options are filled in here, so later code can rely on a drives root and a file manager
  // being set.
  if (opts_.drivesRoot.empty()) opts_.drivesRoot = DefaultDrivesRoot();
  if (!opts_.fileManager) opts_.fileManager = std::make_shared<DesktopFileManager>();
}

LinuxManager::~LinuxManager() = default;

void LinuxManager::SetClientCertPaths(ClientCertPaths paths) {
  // The certificate paths are replaced under certMu_.
  std::lock_guard lock(certMu_);
  opts_.clientCert = std::move(paths);
}

std::map<std::string, std::string> LinuxManager::GetHeaderBasicInfo() {
  std::map<std::string, std::string> h = {
      {"x-os-name", sysInfo_.OSName},
      {"x-os-version", sysInfo_.OSVersion},
      {"x-os-build", sysInfo_.OSBuild},
      {"x-os-arch", sysInfo_.OSArch},
      {"x-os-last-boot", sysInfo_.OSLastBoot},
      {"x-os-uuid", sysInfo_.OSUUUID},
      {"x-username", sysInfo_.Username},
      {"x-domain", sysInfo_.Domain},
      {"x-part-of-domain", boolText(sysInfo_.PartOfDomain)},
      {"x-fallback-mode", boolText(opts_.fallbackMode)},
      {"x-process-elevated", boolText(opts_.elevated)},
      {"x-env-type", opts_.envType},
  };
  // Empty IPs and empty descriptions are left out before joining, so the two headers can hold
  // different counts. Without any network entries, both headers are absent.
  if (!sysInfo_.Network.empty()) {
    std::vector<std::string> ips, descriptions;
    for (const auto& n : sysInfo_.Network) {
      if (!n.IP.empty()) ips.push_back(n.IP);
      if (!n.Description.empty()) descriptions.push_back(n.Description);
    }
    h["x-network-ip"] = text::Join(ips, ",");
    h["x-network-description"] = text::Join(descriptions, ",");
  }
  return h;
}

Status LinuxManager::ExtractAllInfo() {
  const InventoryPaths paths;
  auto common = ExtractCommonSystemInfo(paths);
  if (!common) return FailWrap("failed to extract system info", common.error());
  auto specific = ExtractOsSpecificInfo(paths);
  if (!specific) return FailWrap("failed to extract linux specific info", specific.error());
  // Both reads finish before either member changes, so a failure leaves the previous data in
  // place.
  sysInfo_ = std::move(*common);
  specific_ = std::move(*specific);
  return Ok();
}

Result<std::string> LinuxManager::ToJSON(const std::string& secret) {
  using OJ = nlohmann::ordered_json;
  auto commonText = sysInfo_.ToJSON();
  if (!commonText) return Fail(commonText.error());
  // The common part is reparsed as ordered_json so fields can be replaced while keeping the order
  // in which they were written.
  OJ common = OJ::parse(*commonText);
  // An empty network list is forced to null, whatever sysInfo_ serialized for it.
  if (sysInfo_.Network.empty()) common["network"] = nullptr;
  OJ specific = OJ::object();
  specific["hot_fix_list"] = listOrNull(specific_.hotFixList, [](const std::string& s) { return OJ(s); });
  // Each unit maps its Id to name, its ActiveState to state and its SubState to status.
  specific["win32_service"] = listOrNull(specific_.services, [](const ServiceState& s) {
    return OJ{{"name", s.name}, {"state", s.state}, {"status", s.status}};
  });
  specific["antivirus"] = listOrNull(specific_.antivirus, [](const AntivirusProduct& a) {
    return OJ{{"display_name", a.displayName},
              {"instance_guid", a.instanceGuid},
              {"product_state", a.productState},
              {"path_to_signed_product_exe", a.pathToSignedProductExe},
              {"path_to_signed_reporting_exe", a.pathToSignedReportingExe},
              {"timestamp", a.timestamp}};
  });
  specific["installed_programs"] =
      listOrNull(specific_.installedPrograms, [](const std::string& s) { return OJ(s); });
  OJ doc = OJ::object();
  doc["common_system_info"] = std::move(common);
  doc["win_specific_info"] = std::move(specific);
  doc["fallback_mode"] = opts_.fallbackMode;
  doc["is_process_elevated"] = opts_.elevated;
  doc["env_type"] = opts_.envType;
  doc["secret"] = secret;
  doc["os_type"] = "linux";
  try {
    // dump throws on invalid UTF-8 in any string, such as a package name; that is returned as a
    // failure instead.
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

SharedFoldersState LinuxManager::SharedFoldersStatus() {
  if (opts_.fallbackMode) return {false, true, opts_.sharedFoldersReason};
  return {true, false, ""};
}

Result<std::string> getRclonePath(const std::string& envType) {
  // Lookup order: the environment variable, then in dev the build folder under the working
  // directory, then rclone beside the executable, then PATH. When none exists, the path beside the
  // executable is still returned, and checkFuseAndRclone then rejects it.
  if (const char* v = std::getenv("CALDRIX_RCLONE_PATH"); v && *v) return std::string(v);
  if (envType == "dev") {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return FailWrap("failed to get current working directory", Error::FromCode(ec));
    const fs::path dev = cwd / "build" / "linux" / "rclone";
    if (fs::exists(dev, ec)) return dev.string();
  }
  auto exe = process::ExecutablePath();
  if (!exe) return FailWrap("failed to get executable path", exe.error());
  const std::string beside = (fs::path(*exe).parent_path() / "rclone").string();
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  if (std::string onPath = process::lookPath("rclone"); !onPath.empty()) return onPath;
  return beside;
}

Result<std::string> checkFuseAndRclone(const std::string& envType) {
  // Opening /dev/fuse read-write shows the device exists and this user may open it; the descriptor
  // is closed at once.
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return FailWrap("FUSE device /dev/fuse not usable", Error::FromErrno(errno));
  close(fd);
  if (process::lookPath("fusermount3").empty()) return Fail("fusermount3 not found in PATH");
  auto path = getRclonePath(envType);
  if (!path) return FailWrap("failed to get rclone path", path.error());
  // The rclone path must be executable, not merely present.
  if (access(path->c_str(), X_OK) != 0) return Fail("rclone not found at " + *path);
  return *path;
}

Result<NewOsManagerResult> NewOsManager(const std::string& envType, log::RuntimeLogger* logger,
                                        const std::string& appName,
                                        const ClientCertFinder& findCert) {
  auto info = ExtractCommonSystemInfo(InventoryPaths{});
  if (!info) return FailWrap("failed to extract system info", info.error());
  if (logger) {
    logger->Log(log::Level::Info, "System info extracted successfully", {});
    auto text = info->ToJSON();
    logger->Log(log::Level::Debug, "System info", {{"SysInfo", text ? *text : std::string()}});
  }
  NewOsManagerResult out;
  LinuxManagerOptions o;
  o.envType = envType;
  o.appName = appName;
  o.logger = logger;
  // Elevated means an effective uid of 0.
  o.elevated = geteuid() == 0;
  // Any missing dependency switches to fallback mode instead of failing, and the error is kept as
  // a note for the caller.
  if (auto deps = checkFuseAndRclone(envType); !deps) {
    out.notes.push_back(Error::WithCause(
        "failed to check dependencies: " + deps.error().Text() + ". Operating in legacy mode",
        deps.error()));
    o.fallbackMode = true;
    o.sharedFoldersReason = kLegacyReason;
  } else {
    o.rclonePath = *deps;
  }
  if (findCert) {
    // No certificate from findCert is not an error; only a successful load adds a note.
    if (auto pair = findCert(envType)) {
      o.clientCert = *pair;
      out.notes.push_back(Error::New("mTLS certificates loaded successfully"));
    }
  }
  out.manager = std::make_unique<LinuxManager>(std::move(o), std::move(*info));
  return out;
}

}  // namespace caldrix::osmanager
