#pragma once
// The names of the files the stick carries, which the stick writer lays down,
// the website's plan names, and the program in Windows PE and the old-files
// opener look for.

#include <string_view>

namespace bm::uploadapi {

// The answer file of Windows Setup, at the root of the FAT32 partition.
inline constexpr std::string_view kAnswerFile = "autounattend.xml";

// The backup's folder at the root of the NTFS partition, and in it the image
// and the description record (backupInfo) written last.
inline constexpr std::string_view kBackupFolder = "bm-backup";
inline constexpr std::string_view kBackupImage = "windows.mrby";
inline constexpr std::string_view kBackupRecord = "backup.json";

// The copy of the program beside the backup folder that opens the old files.
inline constexpr std::string_view kOldFilesProgram = "Open my old files.exe";

}  // namespace bm::uploadapi
