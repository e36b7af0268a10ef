/*
 * Writes the keys and values of a .reg text into the real registry, in three stages. The bytes are
 * decoded into UTF-16 lines, the parser turns those lines into an ordered list of operations, and
 * the list is then replayed against the 64-bit view. Parsing finishes before the first registry
 * call, so a text error leaves the registry untouched, while a registry call that fails midway
 * leaves the earlier operations in place. Order matters throughout, since a value goes to the key
 * that was opened last. The first error stops the load and travels back as a source, a line and a
 * message.
 */
#include "testing/reg_loader.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "testing/native_view.h"
#include "testing/text.h"

namespace ostrel_testing {
namespace {

using WString = std::basic_string<WCHAR>;
using Bytes = std::vector<BYTE>;

// The header also decides how hex(2) and hex(7) data are read: as UTF-16LE bytes after this one,
// as 8-bit text after REGEDIT4.
const char kHeaderV5[] = "Windows Registry Editor Version 5.00";
// Windows' limits. A name past them, or with a NUL in it (the Win32 calls would end the name
// there and reach another key or value), is an error of its line; so nothing of such a file is
// written.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxKeyDepth = 512;  // levels below the root key
const char kHeaderV4[] = "REGEDIT4";

// One step of a loaded file, kept with the line that asked for it so that a failure while
// applying can still name it.
struct Operation {
  // The two value kinds carry no key of their own. They act on the key of the nearest kOpenKey
  // before them, so the list must be applied in order.
  enum class Kind { kOpenKey, kDeleteTree, kSetValue, kDeleteValue };
  Kind kind = Kind::kOpenKey;
  int line = 0;
  HKEY root = nullptr;  // kOpenKey, kDeleteTree
  WString path;         // kOpenKey, kDeleteTree
  WString name;         // kSetValue, kDeleteValue; empty for the default value
  DWORD type = REG_NONE;
  Bytes data;
};

// ---- Text ------------------------------------------------------------------------------------

// Text from the file as an error message shows it: in quotes, cut after kQuotedChars characters
// (with the full length said), and with control and formatting characters written as \xNN or
// \uNNNN, so that a message stays one readable line whatever the file holds.
constexpr size_t kQuotedChars = 60;

// The cut counts a surrogate pair as one character, but the total after it counts UTF-16 units. 61
// plain letters come out as 60 letters, the closing quote and "... (61 characters)".
std::string Quote(const WString& text) {
  std::string out = "\"";
  size_t shown = 0;
  size_t i = 0;
  for (; i < text.size() && shown < kQuotedChars; ++i, ++shown) {
    const auto c = static_cast<char16_t>(text[i]);
    char escaped[8];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned>(c));
      out += escaped;
    } else if ((c >= 0x80 && c < 0xA0) || (c >= 0x2028 && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF) {
      // These are the C1 controls, the line and paragraph separators, the bidirectional controls
      // and the byte order mark, which could break or reorder the message on screen.
      std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      out += Narrow(text.substr(i, 2));  // a pair is one character
      ++i;
    } else {
      out += Narrow(text.substr(i, 1));
    }
  }
  out += "\"";
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " characters)";
  return out;
}

// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing above U+10FFFF). On a bad
// sequence returns false with `bad_offset` at its first byte.
bool DecodeUtf8(const std::string& bytes, size_t begin, WString* out, size_t* bad_offset) {
  size_t i = begin;
  while (i < bytes.size()) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    char32_t c = 0;
    // The smallest code point that needs this many bytes; a smaller result is an overlong form. C0
    // 80 decodes to 0, below 0x80, and is refused.
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
      *bad_offset = i;
      return false;
    }
    // The sequence is cut off by the end of the input. This check comes first so that the loop
    // below can index its continuation bytes without passing the end.
    if (bytes.size() - i < length) {
      *bad_offset = i;
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        *bad_offset = i;
        return false;
      }
      c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
      *bad_offset = i;
      return false;
    }
    // Above U+FFFF the code point becomes a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
    // upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<WCHAR>(0xD800 + (c >> 10)));
      out->push_back(static_cast<WCHAR>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<WCHAR>(c));
    }
    i += length;
  }
  return true;
}

bool IsBlank(WCHAR c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs only, so a NUL or another control character stays and is judged by the
// parser. Text of blanks alone becomes empty.
WString Trimmed(const WString& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Gives -1 for a character that is not a hex digit, which the callers use as their end or error
// test.
int HexDigit(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

WCHAR AsciiLower(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

// Compares `text` from `pos` with the ASCII `word`, without regard to case.
bool MatchesAt(const WString& text, size_t pos, const char* word) {
  for (size_t k = 0; word[k] != '\0'; ++k) {
    // Text that ends before the word does is a mismatch, so callers may pass a position at the end
    // of the text.
    if (pos + k >= text.size() ||
        AsciiLower(text[pos + k]) != AsciiLower(static_cast<WCHAR>(word[k])))
      return false;
  }
  return true;
}

// The length test is what turns the prefix match into equality: "HKLMX" matches "HKLM" at 0 but is
// one character longer.
bool EqualsAscii(const WString& text, const char* word) {
  return MatchesAt(text, 0, word) && text.size() == std::char_traits<char>::length(word);
}

// ---- Parsing ---------------------------------------------------------------------------------

class Parser {
 public:
  // The error is borrowed, must not be null and has to outlive the parser; it is filled only on
  // failure.
  Parser(std::vector<WString> lines, RegLoadError* error)
      : m_Lines(std::move(lines)), m_Error(error) {}

  // Blank lines may come before the header but a comment may not, as the first line with text must
  // be the header exactly, case included. On failure the list can already hold operations from
  // earlier lines, so the caller must drop it.
  bool Parse(std::vector<Operation>* operations) {
    m_Operations = operations;
    size_t i = 0;
    while (i < m_Lines.size() && Trimmed(m_Lines[i]).empty()) ++i;
    const WString header = i < m_Lines.size() ? Trimmed(m_Lines[i]) : WString();
    if (header == Widen(kHeaderV5)) {
      m_Unicode = true;
    } else if (header == Widen(kHeaderV4)) {
      m_Unicode = false;
    } else {
      return Fail(
          static_cast<int>(i < m_Lines.size() ? i + 1 : 0),
          std::string("expected the header \"") + kHeaderV5 + "\" or \"" + kHeaderV4 + "\"");
    }
    // The index is a member because a continued hex list moves it forward. The loop then resumes
    // after the last line that the value used up.
    for (m_Index = i + 1; m_Index < m_Lines.size(); ++m_Index) {
      const WString text = Trimmed(m_Lines[m_Index]);
      if (text.empty() || text[0] == ';') continue;
      bool ok = false;
      if (text[0] == '[') {
        ok = ParseKey(text);
      } else if (text[0] == '"' || text[0] == '@') {
        ok = ParseValue(text);
      } else {
        ok = Fail("expected a [key], a \"value\"= or @=, got " + Quote(text));
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  // Starts as kNone and changes with each accepted key line. Values are taken only in kOpen, which
  // is why Apply has an open key whenever it reaches a value.
  enum class KeyState { kNone, kOpen, kDeleted };

  static WString Widen(const char* ascii) {
    return WString(ascii, ascii + std::char_traits<char>::length(ascii));
  }

  int LineNumber() const { return static_cast<int>(m_Index + 1); }

  // Returns false in every case, so that a caller can record the error and leave with one return
  // statement.
  bool Fail(int line, std::string message) {
    m_Error->line = line;
    m_Error->message = std::move(message);
    return false;
  }
  bool Fail(std::string message) { return Fail(LineNumber(), std::move(message)); }

  // The reference points into the vector and is good only until the next Add, which may move the
  // elements.
  Operation& Add(Operation::Kind kind) {
    m_Operations->emplace_back();
    Operation& operation = m_Operations->back();
    operation.kind = kind;
    operation.line = LineNumber();
    return operation;
  }

  // [ROOT\path] or [-ROOT\path]; `text` is trimmed.
  bool ParseKey(const WString& text) {
    // A lone "[" fails here too, so the subtraction of 2 below cannot wrap. Nothing may follow the
    // bracket, not even a comment.
    if (text.back() != ']') return Fail("a key line must end with ']'");
    WString inside = text.substr(1, text.size() - 2);
    const bool remove = !inside.empty() && inside[0] == '-';
    if (remove) inside.erase(0, 1);
    if (inside.find(WCHAR(0)) != WString::npos)
      return Fail("NUL character in the key path " + Quote(inside));

    // Without a backslash the separator is npos, the whole text is taken as the root name and the
    // path stays empty.
    const size_t separator = inside.find('\\');
    const WString root_name = inside.substr(0, separator);
    HKEY root = nullptr;
    if (EqualsAscii(root_name, "HKEY_LOCAL_MACHINE") || EqualsAscii(root_name, "HKLM")) {
      root = HKEY_LOCAL_MACHINE;
    } else if (EqualsAscii(root_name, "HKEY_CLASSES_ROOT") || EqualsAscii(root_name, "HKCR")) {
      root = HKEY_CLASSES_ROOT;
    } else {
      return Fail("unknown root key " + Quote(root_name) +
                  " (HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT are known)");
    }

    WString path;
    if (separator != WString::npos) {
      path = inside.substr(separator + 1);
      // An empty name at the start, in the middle or at the end is refused here, so CheckKeyPath
      // need only look at lengths and depth.
      if (path.empty() || path.front() == '\\' || path.back() == '\\' ||
          path.find(Widen("\\\\")) != WString::npos)
        return Fail("empty key name in " + Quote(inside));
      if (!CheckKeyPath(path)) return false;
    }
    // With an empty path the tree walk would start at the root key itself and delete everything
    // under it.
    if (remove && path.empty()) return Fail("a root key cannot be deleted");

    // Added only after every check has passed, so a refused key line leaves neither an operation
    // nor a changed key state.
    Operation& operation = Add(remove ? Operation::Kind::kDeleteTree : Operation::Kind::kOpenKey);
    operation.root = root;
    operation.path = std::move(path);
    m_KeyState = remove ? KeyState::kDeleted : KeyState::kOpen;
    return true;
  }

  // The names of a key path below its root, each within Windows' limit, and no more of them
  // than Windows nests.
  bool CheckKeyPath(const WString& path) {
    size_t levels = 0;
    // The bound includes path.size() so that the last name is counted too. For "A\B" the start
    // goes 0, 2, 4 and stops past size 3, with levels at 2.
    for (size_t start = 0; start <= path.size(); ++levels) {
      size_t end = path.find('\\', start);
      if (end == WString::npos) end = path.size();
      if (end - start > kMaxKeyNameChars)
        return Fail("key name too long (Windows allows " + std::to_string(kMaxKeyNameChars) +
                    " characters): " + Quote(path.substr(start, end - start)));
      start = end + 1;
    }
    if (levels > kMaxKeyDepth)
      return Fail("key path too deep: " + std::to_string(levels) +
                  " levels below the root key (Windows allows " + std::to_string(kMaxKeyDepth) + ")");
    return true;
  }

  // "name"=data or @=data; `text` is trimmed and may continue on the following lines.
  bool ParseValue(const WString& text) {
    if (m_KeyState == KeyState::kNone) return Fail("value before any [key]");
    if (m_KeyState == KeyState::kDeleted) return Fail("value under a deleted [-key]");

    size_t pos = 0;
    WString name;
    // An empty name means the key's default value, so @= and ""= lead to the same operation.
    if (text[0] == '@') {
      pos = 1;
    } else if (!ParseQuoted(text, &pos, &name)) {
      return false;
    } else if (name.find(WCHAR(0)) != WString::npos) {
      return Fail("NUL character in the value name " + Quote(name));
    } else if (name.size() > kMaxValueNameChars) {
      return Fail("value name too long (Windows allows " + std::to_string(kMaxValueNameChars) +
                  " characters): " + Quote(name));
    }
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '=') return Fail("expected '=' after the value name");
    ++pos;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;

    // Kept now because a hex list may run over several lines. A failure while applying is then
    // reported at the line where the value begins.
    const int first_line = LineNumber();
    DWORD type = REG_NONE;
    Bytes data;
    bool remove = false;
    if (pos < text.size() && text[pos] == '-') {
      remove = true;
      ++pos;
      if (!ExpectEnd(text, pos)) return false;
    } else if (pos < text.size() && text[pos] == '"') {
      WString string;
      if (!ParseQuoted(text, &pos, &string)) return false;
      if (!ExpectEnd(text, pos)) return false;
      type = REG_SZ;
      data = TextBytes(string);
    } else if (MatchesAt(text, pos, "dword:")) {
      pos += 6;
      DWORD value = 0;
      // The digits must follow the colon directly. This message replaces the one that ExpectEnd
      // may have recorded just before.
      if (!ParseHexNumber(text, &pos, &value) || !ExpectEnd(text, pos))
        return Fail("bad dword: expected 1 to 8 hex digits");
      type = REG_DWORD;
      // Stored low byte first, as the registry holds a REG_DWORD: dword:00000102 becomes 02 01 00
      // 00.
      for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<BYTE>(value >> shift));
    } else if (MatchesAt(text, pos, "hex:") || MatchesAt(text, pos, "hex(")) {
      type = REG_BINARY;
      // Steps over "hex" only. The match above has proved that a ':' or '(' comes next, so reading
      // text[pos] stays in range.
      pos += 3;
      if (text[pos] == '(') {
        ++pos;
        // The type number is itself hexadecimal: hex(7) is REG_MULTI_SZ, and hex(b) is 11,
        // REG_QWORD.
        if (!ParseHexNumber(text, &pos, &type) || pos >= text.size() || text[pos] != ')')
          return Fail("bad value type in hex(...): expected 1 to 8 hex digits");
        ++pos;
      }
      if (pos >= text.size() || text[pos] != ':') return Fail("expected ':' after hex(...)");
      ++pos;
      if (!ParseHexList(text, pos, &data)) return false;
      // Other types keep their bytes as written, even in a REGEDIT4 file.
      if (!m_Unicode && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && !WidenNarrowText(&data))
        return false;
    } else {
      return Fail("unrecognised value data (expected \"text\", dword:, hex:, hex(N): or -)");
    }

    // The single place where a value is recorded, reached only once the whole of it has parsed. A
    // deletion keeps REG_NONE and no data.
    Operation& operation = Add(remove ? Operation::Kind::kDeleteValue : Operation::Kind::kSetValue);
    operation.line = first_line;
    operation.name = std::move(name);
    operation.type = type;
    operation.data = std::move(data);
    return true;
  }

  // A quoted string at text[*pos] == '"', with the escapes \\ and \"; leaves *pos after the
  // closing quote.
  bool ParseQuoted(const WString& text, size_t* pos, WString* out) {
    // Scans from after the opening quote and moves *pos only on success. The source "a\"b" yields
    // the three characters a, ", b.
    for (size_t i = *pos + 1; i < text.size(); ++i) {
      if (text[i] == '"') {
        *pos = i + 1;
        return true;
      }
      if (text[i] == '\\') {
        // A backslash as the last character escapes nothing. Strings do not continue on the next
        // line, so this ends as an unterminated string.
        if (i + 1 >= text.size()) break;
        if (text[i + 1] != '\\' && text[i + 1] != '"')
          return Fail("unknown escape " + Quote(text.substr(i, 2)) + " in a string");
        ++i;
      }
      out->push_back(text[i]);
    }
    return Fail("unterminated string");
  }

  // 1 to 8 hex digits.
  static bool ParseHexNumber(const WString& text, size_t* pos, DWORD* value) {
    size_t digits = 0;
    *value = 0;
    while (*pos < text.size() && HexDigit(text[*pos]) >= 0) {
      // A ninth digit is refused rather than shifted in, since it would push the first one out of
      // the 32 bits.
      if (++digits > 8) return false;
      *value = (*value << 4) | static_cast<DWORD>(HexDigit(text[*pos]));
      ++*pos;
    }
    return digits > 0;
  }

  // Only blanks or a comment may follow a value's data.
  bool ExpectEnd(const WString& text, size_t pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos < text.size() && text[pos] != ';')
      return Fail("unexpected " + Quote(text.substr(pos)) + " after the value");
    return true;
  }

  // Comma-separated two-digit hex bytes from text[pos]; a backslash at the end of a line
  // continues the list on the next line.
  bool ParseHexList(WString text, size_t pos, Bytes* data) {
    // The list alternates between a byte and a comma, and this flag says which is due. It survives
    // a continuation, so a line may break after a comma or after a byte.
    bool expect_byte = true;  // at the start or after a comma
    bool after_comma = false;
    for (;;) {
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
      // Only a backslash with nothing but blanks after it continues the list; anywhere else it is
      // reported as a bad byte or a missing comma.
      if (pos < text.size() && text[pos] == '\\' && Trimmed(text.substr(pos + 1)).empty()) {
        // Once moved past the end, the 0-based index equals the 1-based number of the last line,
        // which is why it is passed without adding 1.
        if (++m_Index >= m_Lines.size())
          return Fail(static_cast<int>(m_Index), "the file ends inside a continued value");
        text = Trimmed(m_Lines[m_Index]);
        pos = 0;
        continue;
      }
      const bool at_end = pos >= text.size() || text[pos] == ';';
      if (expect_byte) {
        if (at_end) {
          if (after_comma) return Fail("the hex list ends with a comma");
          // So "hex:" alone is valid and stores a value of zero bytes.
          return true;  // an empty list
        }
        const int high = HexDigit(text[pos]);
        // A single digit before a comma or the end of the line gives -1 and is refused: each byte
        // needs both digits.
        const int low = pos + 1 < text.size() ? HexDigit(text[pos + 1]) : -1;
        if (high < 0 || low < 0)
          return Fail("bad hex byte " + Quote(text.substr(pos, 2)));
        data->push_back(static_cast<BYTE>(high << 4 | low));
        pos += 2;
        expect_byte = false;
      } else {
        if (at_end) return true;
        if (text[pos] != ',')
          return Fail("bad hex list: expected ',' before " + Quote(text.substr(pos)));
        ++pos;
        expect_byte = after_comma = true;
      }
    }
  }

  // REGEDIT4 files hold hex(2) and hex(7) text in the file's own 8-bit encoding, which is
  // UTF-8 here; the registry keeps them as UTF-16LE.
  bool WidenNarrowText(Bytes* data) {
    // The bytes already include whatever terminators the file spells out, so none is added: 41 00
    // becomes 41 00 00 00.
    WString text;
    size_t bad = 0;
    if (!DecodeUtf8(std::string(data->begin(), data->end()), 0, &text, &bad))
      return Fail("the text in a REGEDIT4 hex(2)/hex(7) value is not valid UTF-8");
    *data = TextBytes(text, /*terminated=*/false);
    return true;
  }

  std::vector<WString> m_Lines;
  // Not owned, like the operation list below, which is set by Parse.
  RegLoadError* m_Error;
  std::vector<Operation>* m_Operations = nullptr;
  size_t m_Index = 0;  // the line being parsed, 0-based
  bool m_Unicode = true;
  KeyState m_KeyState = KeyState::kNone;
};

// Splits the file into lines of UTF-16 text, whatever its encoding.
bool DecodeLines(const std::string& bytes, std::vector<WString>* lines, RegLoadError* error) {
  WString text;
  auto starts_with = [&](const char* prefix, size_t length) {
    return bytes.compare(0, length, prefix, length) == 0;
  };
  if (starts_with("\xFF\xFE", 2)) {
    if (bytes.size() % 2 != 0) {
      error->message = "UTF-16LE text with an odd number of bytes";
      return false;
    }
    // Starts after the two-byte mark and joins each pair low byte first, so 41 00 is 'A'. The even
    // length checked above keeps i + 1 in range.
    for (size_t i = 2; i < bytes.size(); i += 2)
      text.push_back(static_cast<WCHAR>(static_cast<unsigned char>(bytes[i]) |
                                        static_cast<unsigned char>(bytes[i + 1]) << 8));
  } else if (starts_with("\xFE\xFF", 2)) {
    error->message = "UTF-16 big-endian text is not supported; save it as UTF-16LE or UTF-8";
    return false;
  } else {
    const size_t begin = starts_with("\xEF\xBB\xBF", 3) ? 3 : 0;
    size_t bad = 0;
    if (!DecodeUtf8(bytes, begin, &text, &bad)) {
      error->line = 1 + static_cast<int>(std::count(bytes.begin(), bytes.begin() + bad, '\n'));
      error->message = "not valid UTF-8";
      return false;
    }
  }

  // Yields at least one line, and a final newline yields an empty last one, which the parser
  // skips. One '\r' is dropped per line, so both CRLF and LF files work.
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    WString line = text.substr(start, end == WString::npos ? WString::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(std::move(line));
    if (end == WString::npos) return true;
    start = end + 1;
  }
}

// ---- Applying --------------------------------------------------------------------------------

// The key that the values being applied go to; closed when the next key line comes or the load
// ends, however it ends.
class CurrentKey {
 public:
  CurrentKey() = default;
  // Two copies would close the same handle twice.
  CurrentKey(const CurrentKey&) = delete;
  CurrentKey& operator=(const CurrentKey&) = delete;
  ~CurrentKey() { Close(); }
  HKEY get() const { return m_Key; }
  // Closes the key held so far before handing out the slot; otherwise the registry call would
  // overwrite that handle and leak it.
  HKEY* put() {
    Close();
    return &m_Key;
  }
  void Close() {
    if (m_Key != nullptr) RegCloseKey(m_Key);
    // Clearing the handle lets Close run again, from put() or the destructor, without effect.
    m_Key = nullptr;
  }

 private:
  HKEY m_Key = nullptr;
};

// There is no rollback: the first failing operation ends the loop and what was applied before it
// stays. The list must come from a successful parse, which guarantees that an open key precedes
// each value.
bool Apply(const std::vector<Operation>& operations, RegLoadError* error) {
  CurrentKey key;
  for (const Operation& operation : operations) {
    const char* call = nullptr;
    const WString* subject = &operation.name;
    LSTATUS status = ERROR_SUCCESS;
    switch (operation.kind) {
      case Operation::Kind::kOpenKey:
        call = "RegCreateKeyExW";
        subject = &operation.path;
        // Opens the key if it exists and otherwise creates it with its missing parents, so a bare
        // [key] line is enough to make a key.
        status = RegCreateKeyExW(operation.root, operation.path.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_WRITE | kNativeView, nullptr, key.put(),
                                 nullptr);
        break;
      case Operation::Kind::kDeleteTree:
        // The key still open may lie inside the tree about to go. No value can need it afterwards,
        // since the parser refuses values after a [-key] line.
        key.Close();
        call = "RegDeleteTreeW";
        subject = &operation.path;
        status = DeleteTreeInView(operation.root, operation.path, kNativeView);
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;  // already gone
        break;
      case Operation::Kind::kSetValue: {
        call = "RegSetValueExW";
        // An empty name reaches the key's default value.
        status = SetValueExactly(key.get(), operation.name.c_str(), operation.type, operation.data.data(),
                                 static_cast<DWORD>(operation.data.size()));
        break;
      }
      case Operation::Kind::kDeleteValue:
        call = "RegDeleteValueW";
        status = RegDeleteValueW(key.get(), operation.name.c_str());
        // A missing value or tree already is the state asked for, so the same file can be loaded
        // repeatedly.
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;  // already gone
        break;
    }
    if (status != ERROR_SUCCESS) {
      std::ostringstream message;
      message << call << "(" << Quote(*subject) << ") failed with error " << status;
      error->line = operation.line;
      error->message = message.str();
      return false;
    }
  }
  return true;
}

}  // namespace

// The error may be null. It is written only on failure, so after a success it still holds what the
// caller had in it.
bool LoadRegText(const std::string& bytes, const std::string& source_name, RegLoadError* error) {
  RegLoadError ignored;
  RegLoadError* sink = error != nullptr ? error : &ignored;
  RegLoadError found;
  found.source = source_name;

  std::vector<WString> lines;
  std::vector<Operation> operations;
  // Each stage runs only if the one before succeeded, which is what keeps a malformed text from
  // reaching the registry.
  const bool ok = DecodeLines(bytes, &lines, &found) &&
                  Parser(std::move(lines), &found).Parse(&operations) && Apply(operations, &found);
  if (!ok) *sink = std::move(found);
  return ok;
}

bool LoadRegFile(const std::string& path, RegLoadError* error) {
  // Binary mode keeps the bytes as they are on disk; text mode on Windows would alter line ends
  // and damage UTF-16 text.
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    if (error != nullptr) *error = RegLoadError{path, 0, "cannot open the file"};
    return false;
  }
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A read error would otherwise look like a shorter file, and the part that was read might parse
  // and be applied.
  if (file.bad()) {
    if (error != nullptr) *error = RegLoadError{path, 0, "cannot read the file"};
    return false;
  }
  return LoadRegText(bytes, path, error);
}

// Gives "a.reg:12: unterminated string", or "a.reg: cannot open the file" when the line is 0 and
// no single line is to blame.
std::string FormatRegLoadError(const RegLoadError& error) {
  std::string text = error.source;
  if (error.line > 0) text += ":" + std::to_string(error.line);
  return text + ": " + error.message;
}

}  // namespace ostrel_testing
