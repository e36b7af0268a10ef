#include "report.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace ostrel_monitor {
namespace {

// The timeline's drawing, in SVG user units.
constexpr int kWidth = 1100;
constexpr int kLabelWidth = 250;
constexpr int kRight = 20;
constexpr int kLaneHeight = 34;
constexpr int kTop = 30;
// Lines shown below the timeline, at most.
constexpr size_t kMostLogLines = 5000;

std::string Html(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string Seconds(int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lld.%03lld s", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000));
  return text;
}

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The endpoint GUID at the end of an id or a path ("{...}"), upper case; empty when none.
std::string GuidIn(const std::string& text) {
  const size_t open = text.rfind('{');
  if (open == std::string::npos) return std::string();
  const size_t close = text.find('}', open);
  if (close == std::string::npos) return std::string();
  return UpperAscii(text.substr(open, close - open + 1));
}

const Field* FieldOf(const Entry& entry, const char* name) {
  for (const Field& field : entry.fields)
    if (field.name == name) return &field;
  return nullptr;
}

std::string FieldText(const Entry& entry, const char* name) {
  const Field* field = FieldOf(entry, name);
  if (!field) return std::string();
  if (field->type == Field::kNumber) return std::to_string(field->number);
  if (field->type == Field::kBoolean) return field->boolean ? "true" : "false";
  return field->text;
}

std::string LineText(const Entry& entry) {
  std::string text = entry.thread + " " + entry.kind + " " + entry.name;
  for (const Field& field : entry.fields) {
    text += " " + field.name + "=";
    if (field.type == Field::kText) text += "\"" + field.text + "\"";
    else if (field.type == Field::kNumber) text += std::to_string(field.number);
    else text += field.boolean ? "true" : "false";
  }
  return text;
}

const char* FormFactorColour(const std::string& form_factor) {
  if (form_factor == "kFF_InternalSpeakers") return "#4e79a7";
  if (form_factor == "kFF_ExternalSpeakers") return "#59a14f";
  if (form_factor == "kFF_Headphones") return "#f28e2b";
  return "#bab0ac";
}

const char* FormFactorLabel(const std::string& form_factor) {
  if (form_factor == "kFF_InternalSpeakers") return "internal speakers";
  if (form_factor == "kFF_ExternalSpeakers") return "external speakers";
  if (form_factor == "kFF_Headphones") return "headphones";
  if (form_factor == "kFF_NumFormFactors") return "undetermined";
  return "not asked";
}

struct Change {
  int64_t ms;
  std::string value;
};

struct Lane {
  std::string guid;
  std::string label;
  std::string flow;
  int64_t from = 0;
  int64_t to = -1;  // -1: to the end
  std::vector<Change> form_factors;
  std::vector<Change> states;
};

struct Mark {
  int64_t ms;
  std::string kind;  // callback, device, headset, preset, scenario, trace
  std::string name;
  std::string guid;  // the lane, or empty for the scenario and trace lanes
  std::string text;
};

class Timeline {
 public:
  explicit Timeline(const ReportInput& input) {
    for (const ListedEndpoint& endpoint : input.endpoints) {
      Lane& lane = LaneOf(GuidIn(Narrow(endpoint.guid)));
      lane.label = endpoint.name ? Narrow(*endpoint.name) : Narrow(endpoint.guid);
      lane.flow = endpoint.flow == eRender ? "render" : "capture";
      lane.states.push_back({0, StateWord(endpoint.state)});
      if (endpoint.flow == eRender) {
        lane.form_factors.push_back({0, FormFactorWord(endpoint.library_answer)});
        m_ApoPaths[UpperAscii(Narrow(endpoint.apo_path))] = lane.guid;
      } else {
        lane.form_factors.push_back({0, "capture"});
      }
    }
    for (const Entry& entry : input.entries) Read(entry);
    m_End = std::max<int64_t>(m_End, 1000);
  }

  std::string Svg() const;
  std::vector<std::string> Story() const;
  size_t MarkCount() const { return m_Marks.size(); }

 private:
  Lane& LaneOf(const std::string& guid) {
    for (Lane& lane : m_Lanes)
      if (lane.guid == guid) return lane;
    m_Lanes.push_back(Lane());
    m_Lanes.back().guid = guid;
    m_Lanes.back().label = guid;
    return m_Lanes.back();
  }
  bool HasLane(const std::string& guid) const {
    for (const Lane& lane : m_Lanes)
      if (lane.guid == guid) return true;
    return false;
  }

  // The lane of an APO settings path: the endpoint that has it, or the GUID at its end.
  std::string GuidOfPath(const std::string& path) const {
    auto known = m_ApoPaths.find(UpperAscii(path));
    return known != m_ApoPaths.end() ? known->second : GuidIn(path);
  }

  void Read(const Entry& entry) {
    m_End = std::max(m_End, entry.milliseconds);
    const std::string text = LineText(entry);
    if (entry.kind == "info" && entry.name == "service") m_Watched = GuidOfPath(FieldText(entry, "reg_path"));
    if (entry.kind == "query" && entry.name == "GetEndpointFormFactor" && FieldOf(entry, "device_id")) {
      const std::string guid = GuidIn(FieldText(entry, "device_id"));
      if (HasLane(guid)) LaneOf(guid).form_factors.push_back({entry.milliseconds, FieldText(entry, "result")});
    } else if (entry.kind == "callback") {
      std::string guid = entry.name == "SpeakerTypeChangedInRegistry" ? GuidOfPath(FieldText(entry, "reg_path"))
                                                                      : GuidIn(FieldText(entry, "device_id"));
      if (entry.name == "SpeakerTypeChangedInRegistry" && HasLane(guid))
        LaneOf(guid).form_factors.push_back({entry.milliseconds, FieldText(entry, "new_form_factor")});
      m_Marks.push_back({entry.milliseconds, "callback", entry.name, guid, text});
    } else if (entry.kind == "device") {
      const std::string guid = GuidIn(FieldText(entry, "device_id"));
      if (entry.name == "OnDeviceAdded") {
        const bool known = HasLane(guid);
        Lane& lane = LaneOf(guid);
        if (!known) {
          lane.from = entry.milliseconds;
          if (FieldOf(entry, "name")) lane.label = FieldText(entry, "name");
          lane.flow = FieldText(entry, "device_id").compare(0, 8, "{0.0.1.0") == 0 ? "capture" : "render";
          lane.states.push_back({entry.milliseconds, "active"});
          lane.form_factors.push_back({entry.milliseconds, "not asked"});
          m_ApoPaths[UpperAscii("Software\\Zelvar Labs\\APO\\" + guid)] = guid;
        }
        lane.to = -1;
      } else if (entry.name == "OnDeviceRemoved" && HasLane(guid)) {
        LaneOf(guid).to = entry.milliseconds;
      } else if (entry.name == "OnDeviceStateChanged" && HasLane(guid)) {
        LaneOf(guid).states.push_back({entry.milliseconds, FieldText(entry, "state")});
      }
      m_Marks.push_back({entry.milliseconds, "device", entry.name, guid, text});
    } else if (entry.kind == "preset") {
      m_Marks.push_back({entry.milliseconds, "preset", "preset", GuidIn(entry.name), text});
    } else if (entry.kind == "trace") {
      if (entry.name.compare(0, 29, "Headset connection change to ") == 0)
        m_Marks.push_back({entry.milliseconds, "headset", entry.name, m_Watched, text});
      m_Marks.push_back({entry.milliseconds, "trace", entry.name, std::string(), text});
    } else if (entry.kind == "scenario") {
      m_Marks.push_back({entry.milliseconds, "scenario", entry.name, std::string(), text});
    }
  }

  std::vector<Lane> m_Lanes;
  std::vector<Mark> m_Marks;
  std::map<std::string, std::string> m_ApoPaths;  // upper-case path to GUID
  std::string m_Watched;
  int64_t m_End = 0;
};

std::string Timeline::Svg() const {
  bool has_scenario = false;
  for (const Mark& mark : m_Marks) has_scenario = has_scenario || mark.kind == "scenario";
  const int lanes = static_cast<int>(m_Lanes.size()) + 1 + (has_scenario ? 1 : 0);
  const int height = kTop + lanes * kLaneHeight + 30;
  const double span = static_cast<double>(kWidth - kLabelWidth - kRight);
  auto x = [&](int64_t ms) { return kLabelWidth + span * static_cast<double>(ms) / static_cast<double>(m_End); };
  char number[64];
  auto fixed = [&](double value) {
    std::snprintf(number, sizeof(number), "%.1f", value);
    return std::string(number);
  };

  std::string svg = "<svg class=\"timeline\" viewBox=\"0 0 " +
                    std::to_string(kWidth) + " " + std::to_string(height) + "\" data-end-ms=\"" +
                    std::to_string(m_End) + "\" role=\"img\" aria-label=\"timeline of the run\">\n";
  svg += "<defs><pattern id=\"inactive\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><rect width=\"3\" height=\"6\" fill=\"#ffffff\" fill-opacity=\"0.7\"/>"
         "</pattern></defs>\n";
  // The time axis: about ten ticks at round seconds.
  int64_t step = 100;
  for (int64_t candidate : {100, 200, 500, 1000, 2000, 5000, 10000, 20000, 30000, 60000, 120000, 300000, 600000,
                            1800000, 3600000})
    if (m_End / candidate <= 12) {
      step = candidate;
      break;
    }
  svg += "<g class=\"axis\">\n";
  for (int64_t tick = 0; tick <= m_End; tick += step) {
    const std::string at = fixed(x(tick));
    svg += "<line x1=\"" + at + "\" x2=\"" + at + "\" y1=\"" + std::to_string(kTop - 6) + "\" y2=\"" +
           std::to_string(height - 24) + "\" class=\"grid\"/>";
    std::snprintf(number, sizeof(number), "%g s", static_cast<double>(tick) / 1000.0);
    svg += "<text x=\"" + at + "\" y=\"" + std::to_string(kTop - 10) + "\" class=\"tick\">" + number + "</text>\n";
  }
  svg += "</g>\n";

  int row = 0;
  auto lane_top = [&](int index) { return kTop + index * kLaneHeight; };
  auto marks_of = [&](const std::string& guid, bool trace_lane, bool scenario_lane, int top) {
    std::string out;
    for (const Mark& mark : m_Marks) {
      const bool here = trace_lane ? mark.kind == "trace" : scenario_lane ? mark.kind == "scenario"
                                                                           : mark.kind != "trace" && mark.kind != "scenario" &&
                                                                                 mark.guid == guid;
      if (!here) continue;
      const std::string cx = fixed(x(mark.ms));
      const int middle = top + kLaneHeight / 2;
      std::string shape;
      if (mark.kind == "callback") {
        shape = "<circle cx=\"" + cx + "\" cy=\"" + std::to_string(middle) + "\" r=\"6\"/>";
      } else if (mark.kind == "device") {
        shape = "<rect x=\"" + fixed(x(mark.ms) - 4) + "\" y=\"" + std::to_string(middle - 12) +
                "\" width=\"8\" height=\"8\"/>";
      } else if (mark.kind == "headset") {
        shape = "<path d=\"M" + cx + " " + std::to_string(middle + 3) + " l6 10 l-12 0 z\"/>";
      } else if (mark.kind == "preset") {
        shape = "<path d=\"M" + cx + " " + std::to_string(middle - 7) + " l6 7 l-6 7 l-6 -7 z\"/>";
      } else {
        shape = "<line x1=\"" + cx + "\" x2=\"" + cx + "\" y1=\"" + std::to_string(top + 8) + "\" y2=\"" +
                std::to_string(top + kLaneHeight - 8) + "\"/>";
      }
      out += "<g class=\"mark " + mark.kind + "\" data-ms=\"" + std::to_string(mark.ms) + "\" data-name=\"" +
             Html(mark.name) + "\" data-endpoint=\"" + Html(mark.guid) + "\">" + shape + "<title>" +
             Html(Seconds(mark.ms) + " " + mark.text) + "</title></g>\n";
    }
    return out;
  };

  for (const Lane& lane : m_Lanes) {
    const int top = lane_top(row++);
    const int64_t to = lane.to < 0 ? m_End : lane.to;
    svg += "<g class=\"lane\" data-endpoint=\"" + Html(lane.guid) + "\" data-flow=\"" + Html(lane.flow) + "\">\n";
    svg += "<text x=\"8\" y=\"" + std::to_string(top + 15) + "\" class=\"label\">" + Html(lane.label) + "</text>";
    svg += "<text x=\"8\" y=\"" + std::to_string(top + 28) + "\" class=\"sublabel\">" + Html(lane.flow) + " " +
           Html(lane.guid.substr(0, 9)) + "…" + (lane.guid == m_Watched ? " (watched)" : "") + "</text>\n";
    for (size_t i = 0; i < lane.form_factors.size(); ++i) {
      const int64_t from = std::max(lane.form_factors[i].ms, lane.from);
      const int64_t until = i + 1 < lane.form_factors.size() ? std::min(lane.form_factors[i + 1].ms, to) : to;
      if (until < from) continue;
      const std::string& value = lane.form_factors[i].value;
      const double width = std::max(x(until) - x(from), 0.5);
      svg += "<rect class=\"ff\" data-form-factor=\"" + Html(value) + "\" data-from-ms=\"" + std::to_string(from) +
             "\" data-to-ms=\"" + std::to_string(until) + "\" x=\"" + fixed(x(from)) + "\" y=\"" +
             std::to_string(top + 6) + "\" width=\"" + fixed(width) + "\" height=\"" + std::to_string(kLaneHeight - 12) +
             "\" fill=\"" + (value == "capture" ? "#d4d4d4" : FormFactorColour(value)) + "\"><title>" +
             Html(std::string(value == "capture" ? "capture endpoint" : FormFactorLabel(value)) + " (" + value + ") from " +
                  Seconds(from) + " to " + Seconds(until)) +
             "</title></rect>\n";
    }
    for (size_t i = 0; i < lane.states.size(); ++i) {
      if (lane.states[i].value == "active") continue;
      const int64_t from = std::max(lane.states[i].ms, lane.from);
      const int64_t until = i + 1 < lane.states.size() ? std::min(lane.states[i + 1].ms, to) : to;
      if (until <= from) continue;
      svg += "<rect class=\"state\" data-state=\"" + Html(lane.states[i].value) + "\" data-from-ms=\"" +
             std::to_string(from) + "\" data-to-ms=\"" + std::to_string(until) + "\" x=\"" + fixed(x(from)) + "\" y=\"" +
             std::to_string(top + 6) + "\" width=\"" + fixed(std::max(x(until) - x(from), 0.5)) + "\" height=\"" +
             std::to_string(kLaneHeight - 12) + "\" fill=\"url(#inactive)\"><title>" +
             Html(lane.states[i].value + " from " + Seconds(from) + " to " + Seconds(until)) + "</title></rect>\n";
    }
    svg += marks_of(lane.guid, false, false, top);
    svg += "</g>\n";
  }
  if (has_scenario) {
    const int top = lane_top(row++);
    svg += "<g class=\"lane-events\" data-lane=\"scenario\"><text x=\"8\" y=\"" + std::to_string(top + 20) +
           "\" class=\"label\">scenario (model)</text>\n" + marks_of("", false, true, top) + "</g>\n";
  }
  const int top = lane_top(row++);
  svg += "<g class=\"lane-events\" data-lane=\"trace\"><text x=\"8\" y=\"" + std::to_string(top + 20) +
         "\" class=\"label\">library trace</text>\n" + marks_of("", true, false, top) + "</g>\n";
  svg += "</svg>\n";
  return svg;
}

std::vector<std::string> Timeline::Story() const {
  std::vector<std::string> story;
  auto next_after = [&](int64_t ms, const char* kind, const std::string& name, const std::string& guid) -> const Mark* {
    for (const Mark& mark : m_Marks)
      if (mark.ms >= ms && mark.kind == kind && mark.name == name && (guid.empty() || mark.guid == guid)) return &mark;
    return nullptr;
  };
  for (const Mark& mark : m_Marks) {
    if (mark.kind == "headset") {
      const bool plugged = mark.name.find("True") != std::string::npos;
      // On the model the scenario says when the jack changed; the watcher sees it at its next poll.
      const Mark* cause = nullptr;
      for (const Mark& event : m_Marks)
        if (event.kind == "scenario" && event.ms <= mark.ms && mark.ms - event.ms < 1000 &&
            event.name == (plugged ? "headset plug" : "headset unplug"))
          cause = &event;
      std::string sentence =
          cause ? "At " + Seconds(cause->ms) + " the headset was " + (plugged ? "plugged in" : "unplugged") +
                      " (the scenario); the library's headset watcher saw it at " + Seconds(mark.ms)
                : "At " + Seconds(mark.ms) + " the library's headset watcher saw the headset " +
                      (plugged ? "plugged in" : "unplugged");
      const int64_t since = cause ? cause->ms : mark.ms;
      if (const Mark* told = next_after(mark.ms, "callback", "SpeakerTypeChangedInRegistry", std::string())) {
        const size_t at = told->text.find("new_form_factor=\"");
        const std::string form_factor =
            at == std::string::npos ? std::string() : told->text.substr(at + 17, told->text.find('"', at + 17) - at - 17);
        sentence += "; the host was told " + form_factor + " (" + FormFactorLabel(form_factor) + ") at " +
                    Seconds(told->ms) + ", " + Seconds(told->ms - since) + " later.";
      } else {
        sentence += "; the host was not told of it.";
      }
      story.push_back(sentence);
    } else if (mark.kind == "device" && mark.name == "OnDeviceAdded") {
      const size_t named = mark.text.find(" name=\"");
      std::string sentence = "At " + Seconds(mark.ms) + " Core Audio reported the arrival of " + mark.guid +
                             (named == std::string::npos ? std::string()
                                                         : " (" + mark.text.substr(named + 7, mark.text.find('"', named + 7) - named - 7) + ")");
      if (const Mark* told = next_after(mark.ms, "callback", "DeviceAdded", mark.guid))
        sentence += "; the host was told DeviceAdded at " + Seconds(told->ms);
      if (const Mark* preset = next_after(mark.ms, "preset", "preset", mark.guid))
        sentence += "; its preset path was written at " + Seconds(preset->ms) + ", " + Seconds(preset->ms - mark.ms) +
                    " after the arrival";
      else
        sentence += "; no preset path was written for it";
      story.push_back(sentence + ".");
    } else if (mark.kind == "device" && mark.name == "OnDefaultDeviceChanged" &&
               mark.text.find("role=\"console\"") != std::string::npos && mark.text.find("flow=\"render\"") != std::string::npos) {
      story.push_back("At " + Seconds(mark.ms) + " the default render endpoint became " +
                      (mark.guid.empty() ? std::string("none") : mark.guid) + ".");
    } else if (mark.kind == "device" && mark.name == "OnDeviceStateChanged") {
      const size_t at = mark.text.find("state=\"");
      story.push_back("At " + Seconds(mark.ms) + " " + mark.guid + " became " +
                      (at == std::string::npos ? std::string("?") : mark.text.substr(at + 7, mark.text.find('"', at + 7) - at - 7)) +
                      ".");
    } else if (mark.kind == "device" && mark.name == "OnDeviceRemoved") {
      story.push_back("At " + Seconds(mark.ms) + " " + mark.guid + " was removed.");
    }
  }
  return story;
}

const char kStyle[] = R"CSS(
body { font: 14px/1.4 system-ui, "Segoe UI", sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #ddd; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: 2px 10px 2px 0; vertical-align: top; }
th { border-bottom: 1px solid #bbb; }
tr.endpoint td { border-bottom: 1px solid #eee; }
code, pre, td.mono { font-family: Consolas, "DejaVu Sans Mono", monospace; font-size: 12px; }
pre { background: #f6f6f6; padding: 8px; overflow-x: auto; }
svg.timeline { width: 100%; max-width: 1400px; border: 1px solid #ddd; background: #fff; }
svg .label { font-size: 13px; fill: #222; }
svg .sublabel { font-size: 10px; fill: #777; }
svg .tick { font-size: 10px; fill: #777; text-anchor: middle; }
svg .grid { stroke: #eee; }
svg .mark.callback circle { fill: #e15759; stroke: #fff; stroke-width: 1.5; }
svg .mark.device rect { fill: #222; }
svg .mark.headset path { fill: #b07aa1; }
svg .mark.preset path { fill: #76b7b2; stroke: #333; stroke-width: 0.8; }
svg .mark.scenario line, svg .mark.trace line { stroke: #555; stroke-width: 1.5; }
.legend span { display: inline-block; margin-right: 1.2em; }
.swatch { display: inline-block; width: 12px; height: 12px; vertical-align: middle; margin-right: 4px; }
ol.story li { margin: 0.2em 0; }
td.kind-callback { color: #c03030; font-weight: 600; }
td.kind-trace { color: #777; }
)CSS";

}  // namespace

std::string ReportHtml(const ReportInput& input) {
  const Timeline timeline(input);
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
  html += "<title>ostrel-monitor report</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  html += "<h1>ostrel-monitor report</h1>\n<p>" + Html(input.about) + (input.created.empty() ? "" : " &middot; made " + Html(input.created)) +
          "</p>\n";

  html += "<h2>The machine</h2>\n<pre class=\"version\">" + Html(input.version) + "</pre>\n";
  html += "<table class=\"endpoints\">\n<tr><th>flow</th><th>state</th><th>default for</th><th>name</th>"
          "<th>form factor: device / driver flags / library</th><th>endpoint</th><th>preset</th></tr>\n";
  for (const ListedEndpoint& endpoint : input.endpoints) {
    std::string roles;
    for (int role : endpoint.default_roles) roles += (roles.empty() ? "" : ", ") + std::string(RoleWord(role));
    const bool render = endpoint.flow == eRender;
    std::string form_factor = endpoint.device_form_factor ? DeviceFormFactorName(*endpoint.device_form_factor) : "none";
    std::string preset = "-";
    if (render) {
      form_factor += std::string(" / ") +
                     (!endpoint.driver_reading ? "no FxProperties"
                      : *endpoint.driver_reading == 3 ? "no decision"
                                                      : FormFactorWord(*endpoint.driver_reading)) +
                     " / " + FormFactorWord(endpoint.library_answer);
      const PresetReading& reading = endpoint.preset;
      if (!reading.ssid) preset = "no SUBSYS_ id";
      else if (!reading.undecided.empty()) preset = "none: " + Narrow(reading.undecided);
      else
        preset = Narrow(reading.path) + (reading.file_exists ? " (file present" : " (file missing") +
                 (reading.written && *reading.written == reading.path ? ", written)" : ", not written)");
    }
    html += "<tr class=\"endpoint\" data-guid=\"" + Html(UpperAscii(Narrow(endpoint.guid))) + "\" data-flow=\"" +
            (render ? "render" : "capture") + "\" data-state=\"" + StateWord(endpoint.state) + "\"><td>" +
            (render ? "render" : "capture") + "</td><td>" + StateWord(endpoint.state) + "</td><td>" +
            Html(roles.empty() ? "-" : roles) + "</td><td>" + Html(endpoint.name ? Narrow(*endpoint.name) : "-") + "</td><td>" +
            Html(form_factor) + "</td><td class=\"mono\">" + Html(Narrow(endpoint.id)) + "</td><td class=\"mono\">" +
            Html(preset) + "</td></tr>\n";
  }
  html += "</table>\n";
  if (input.endpoints.empty()) html += "<p>Core Audio lists no endpoint.</p>\n";

  html += "<h2>What happened</h2>\n";
  const std::vector<std::string> story = timeline.Story();
  if (story.empty()) {
    html += "<p>Nothing changed during the run.</p>\n";
  } else {
    html += "<ol class=\"story\">\n";
    for (const std::string& sentence : story) html += "<li>" + Html(sentence) + "</li>\n";
    html += "</ol>\n";
  }

  html += "<h2>Timeline</h2>\n<p class=\"legend\">";
  for (const char* form_factor : {"kFF_InternalSpeakers", "kFF_ExternalSpeakers", "kFF_Headphones", "kFF_NumFormFactors"})
    html += std::string("<span><i class=\"swatch\" style=\"background:") + FormFactorColour(form_factor) + "\"></i>" +
            FormFactorLabel(form_factor) + "</span>";
  html += "<span>hatched: not active</span><span>&#9679; callback to the host</span><span>&#9632; Core Audio "
          "notification</span><span>&#9650; headset change</span><span>&#9670; preset path written</span>"
          "<span>| scenario event, trace text</span></p>\n";
  html += "<p>Hover over a mark for its line.</p>\n";
  html += timeline.Svg();

  html += "<h2>Every line of the run</h2>\n<table class=\"log\">\n<tr><th>time</th><th>thread</th><th>kind</th>"
          "<th>line</th></tr>\n";
  size_t shown = 0;
  for (const Entry& entry : input.entries) {
    if (++shown > kMostLogLines) break;
    std::string rest = entry.name;
    for (const Field& field : entry.fields)
      rest += " " + field.name + "=" +
              (field.type == Field::kText ? "\"" + field.text + "\""
               : field.type == Field::kNumber ? std::to_string(field.number)
                                              : std::string(field.boolean ? "true" : "false"));
    html += "<tr class=\"line\"><td class=\"mono\">" + Seconds(entry.milliseconds) + "</td><td>" + Html(entry.thread) +
            "</td><td class=\"kind-" + Html(entry.kind) + "\">" + Html(entry.kind) + "</td><td class=\"mono\">" + Html(rest) +
            "</td></tr>\n";
  }
  html += "</table>\n";
  if (input.entries.size() > kMostLogLines || input.dropped > 0)
    html += "<p>" + std::to_string(input.entries.size() + input.dropped - std::min(input.entries.size(), kMostLogLines)) +
            " more lines are in run.jsonl.</p>\n";

  html += "<h2>The recording</h2>\n<details><summary>recording.scenario, which <code>ostrel-monitor --machine "
          "machine.reg --scenario recording.scenario</code> replays on the model</summary>\n<pre class=\"recording\">" +
          Html(input.recording) + "</pre></details>\n";
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace ostrel_monitor
