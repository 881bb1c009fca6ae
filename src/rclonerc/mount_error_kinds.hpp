#pragma once

// The kinds of report the mount error callback carries (kind, request UUID,
// objId, file path, message).
namespace caldrix::rclonerc {

// The file server refused a file of a mounted share.
inline constexpr char kUploadErrorKind[] = "webdav_upload_error";
// The mount daemon ended while it held the share's mount; files it had not
// uploaded yet stay in its cache and go up when the share is mounted again.
inline constexpr char kMountLostKind[] = "mount_lost";

}  // namespace caldrix::rclonerc
