// A capture of a machine for replay on the model: the registry keys that the library reads, as
// regedit exports them, so that `ostrel-monitor --machine FILE.reg` runs that machine and a real
// regedit imports it.
#pragma once

#include <string>

namespace ostrel_monitor {

// The keys that the library reads, with their values:
//   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render, each endpoint's key
//     with its "Properties" and "FxProperties" (and no other subkey),
//   HKLM\SOFTWARE\Zelvar Labs\APO with everything under it, and each endpoint's APO settings key
//     where its property names one elsewhere,
//   HKLM\SOFTWARE\IDT\State, the codec driver's state,
//   HKCR\CLSID\{0d490185-0ef5-4e25-9994-ef95218a851c}\InprocServer32, the APO component's
//     registration,
// read from the registry view in which the library reads them, and nothing else. The text is
// what regedit writes: "Windows Registry Editor Version 5.00", UTF-16LE with a byte-order mark,
// CRLF, strings quoted, dword:, hex(2): for expandable strings, hex(7): for multi-strings, hex:
// for binary data and hex(N): for any other type, hex lists wrapped at 80 columns. A value whose
// data are not what its type's short form can say (a string without its null, a DWORD of other
// than four bytes) is written as hex(N) with its bytes as they are, so nothing is lost.
// `keys` receives the number of keys written.
std::string ExportAudioKeys(size_t* keys = nullptr);

}  // namespace ostrel_monitor
