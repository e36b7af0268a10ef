// A zip archive of a few files, written by the monitor itself, so that the bundle is one file
// to send on every machine (Windows, Wine and the model alike) without a tool that may be
// missing. The entries are stored, not compressed: the bundle is a few hundred kilobytes of
// text, and any unzip (Windows' own Explorer included) opens it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_monitor {

struct ZipEntry {
  std::string name;   // the path inside the archive, "/"-separated, UTF-8
  std::string bytes;  // the file's contents
};

// The archive's bytes. The entries carry `dos_time` and `dos_date` (MS-DOS format) as their time.
std::string ZipArchive(const std::vector<ZipEntry>& entries, uint16_t dos_time, uint16_t dos_date);

// The CRC-32 that zip files carry (the IEEE polynomial, reflected).
uint32_t Crc32(const std::string& bytes);

}  // namespace ostrel_monitor
