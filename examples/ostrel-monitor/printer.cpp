#include "printer.h"

#include "text.h"

namespace ostrel_monitor {
namespace {

// A text as the plain output shows it: a quote as \", control characters as \xNN.
std::string Plain(const std::string& text, bool quotes) {
  std::string shown;
  for (unsigned char c : text) {
    if (quotes && c == '"') {
      shown += "\\\"";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace

std::string JsonText(const std::string& text) {
  std::string escaped = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\u%04x", c);
      escaped += hex;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped + "\"";
}

namespace {

std::string Json(const std::string& text) { return JsonText(text); }

std::string Value(const Field& field, bool json) {
  switch (field.type) {
    case Field::kNumber: return std::to_string(field.number);
    case Field::kBoolean: return field.boolean ? "true" : "false";
    case Field::kText: break;
  }
  return json ? Json(field.text) : "\"" + Plain(field.text, true) + "\"";
}

}  // namespace

Field Field::Text(std::string name, std::string value) {
  Field field;
  field.name = std::move(name);
  field.text = std::move(value);
  return field;
}

Field Field::Number(std::string name, int64_t value) {
  Field field;
  field.name = std::move(name);
  field.type = kNumber;
  field.number = value;
  return field;
}

Field Field::Boolean(std::string name, bool value) {
  Field field;
  field.name = std::move(name);
  field.type = kBoolean;
  field.boolean = value;
  return field;
}

Printer::Printer(std::FILE* out, bool json) : m_Out(out), m_Json(json), m_Start(std::chrono::steady_clock::now()) {
  m_Threads[GetCurrentThreadId()] = thread_name::kHost;
}

void Printer::NameThread(const char* name) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Threads[GetCurrentThreadId()] = name;
}

void Printer::Keep(size_t most) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Keeping = true;
  m_Most = most;
}

std::vector<Entry> Printer::Kept(size_t* dropped) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (dropped) *dropped = m_Dropped;
  return m_Kept;
}

void Printer::Detach() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Out = nullptr;
}

void Printer::Line(const std::string& kind, const std::string& name, const Fields& fields) {
  const auto elapsed = std::chrono::steady_clock::now() - m_Start;
  const int64_t milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  char time[32];
  std::snprintf(time, sizeof(time), "%lld.%03lld", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000));
  std::lock_guard<std::mutex> lock(m_Lock);
  auto known = m_Threads.find(GetCurrentThreadId());
  const std::string thread = known == m_Threads.end() ? thread_name::kLibrary : known->second;
  if (m_Keeping) {
    if (m_Kept.size() < m_Most) m_Kept.push_back({milliseconds, thread, kind, name, fields});
    else ++m_Dropped;
  }
  if (!m_Out) return;
  std::string out;
  if (m_Json) {
    out = std::string("{\"t\":") + time + ",\"thread\":" + Json(thread) + ",\"kind\":" + Json(kind) +
          ",\"name\":" + Json(name);
    for (const Field& field : fields) out += "," + Json(field.name) + ":" + Value(field, true);
    out += "}";
  } else {
    out = std::string(time) + " " + thread + " " + kind + " " + Plain(name, false);
    for (const Field& field : fields) out += " " + field.name + "=" + Value(field, false);
  }
  out += "\n";
  std::fputs(out.c_str(), m_Out);
  std::fflush(m_Out);
}

int Refuse(const std::string& message) {
  std::fprintf(stderr, "ostrel-monitor: %s\n", Printable(message, 400).c_str());
  return 2;
}

}  // namespace ostrel_monitor
