#pragma once
// The stick's commands that find the disk to install to: pe-disk picks it by
// the target record, pe-newdisk lets the user name a replacement when the
// planned disk is gone. Both hand their findings to the stick's scripts as a
// batch file of set lines and end with an exit code.

#include <iosfwd>
#include <string>

namespace bm::pe {

// Writes "set DISK=<n>", or "set DISKSWAP=1" and "set DISKERR=<why>" when no
// disk fits, or only "set DISKERR=<why>" when the record cannot be read or
// the stick is in another PC. 0 when the batch file was written, else 1: the
// scripts learn the outcome from the file.
int peDisk(const std::string& target_file, const std::string& batch_file);

// The replacement dialogue on in and out. Nothing happens unless word's
// SHA-256 (trimmed, lower case) is digest, the user names a listed disk and
// then types ERASE; then the target record names that disk (the old serial
// added to `replaced`) and the batch file gets "set DISK=<n>" and
// "set NEWDISK=<serial>". 0 on success, else 1.
int peNewDisk(const std::string& target_file, const std::string& batch_file,
              const std::string& word, const std::string& digest, std::istream& in,
              std::ostream& out);

}  // namespace bm::pe
