#include "zip.h"

namespace ostrel_monitor {
namespace {

void Put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string* out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// Version 1.0 of the format is enough for stored entries; bit 11 says the names are UTF-8.
constexpr uint16_t kVersionNeeded = 10;
constexpr uint16_t kUtf8Names = 1u << 11;

}  // namespace

uint32_t Crc32(const std::string& bytes) {
  static uint32_t table[256];
  static const bool made = [] {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return true;
  }();
  (void)made;
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string ZipArchive(const std::vector<ZipEntry>& entries, uint16_t dos_time, uint16_t dos_date) {
  std::string archive;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    const uint32_t crc = Crc32(entry.bytes);
    const uint32_t size = static_cast<uint32_t>(entry.bytes.size());
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    Put32(&archive, 0x04034b50);
    Put16(&archive, kVersionNeeded);
    Put16(&archive, kUtf8Names);
    Put16(&archive, 0);  // stored
    Put16(&archive, dos_time);
    Put16(&archive, dos_date);
    Put32(&archive, crc);
    Put32(&archive, size);
    Put32(&archive, size);
    Put16(&archive, static_cast<uint32_t>(entry.name.size()));
    Put16(&archive, 0);
    archive += entry.name;
    archive += entry.bytes;

    Put32(&directory, 0x02014b50);
    Put16(&directory, kVersionNeeded);  // made by: MS-DOS attributes, version 1.0
    Put16(&directory, kVersionNeeded);
    Put16(&directory, kUtf8Names);
    Put16(&directory, 0);
    Put16(&directory, dos_time);
    Put16(&directory, dos_date);
    Put32(&directory, crc);
    Put32(&directory, size);
    Put32(&directory, size);
    Put16(&directory, static_cast<uint32_t>(entry.name.size()));
    Put16(&directory, 0);  // extra field
    Put16(&directory, 0);  // comment
    Put16(&directory, 0);  // disk
    Put16(&directory, 0);  // internal attributes
    Put32(&directory, 0);  // external attributes
    Put32(&directory, offset);
    directory += entry.name;
  }
  const uint32_t directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  Put32(&archive, 0x06054b50);
  Put16(&archive, 0);
  Put16(&archive, 0);
  Put16(&archive, static_cast<uint32_t>(entries.size()));
  Put16(&archive, static_cast<uint32_t>(entries.size()));
  Put32(&archive, static_cast<uint32_t>(directory.size()));
  Put32(&archive, directory_offset);
  Put16(&archive, 0);
  return archive;
}

}  // namespace ostrel_monitor
