// The bundle's report.html: one self-contained page (inline SVG and CSS, no script, nothing
// fetched) that shows the machine at a glance and what happened during the run.
//
// - The endpoints as the listing found them, with their defaults.
// - A story: each headset change and when the host was told of it, each arrival and when it
//   was provisioned, each default change.
// - A timeline: one lane per endpoint, coloured by its form factor over time as the library
//   answered it (the host's queries and the speaker-type callbacks) and hatched while the endpoint
//   is not active; marks for the callbacks, Core Audio's notifications, the headset changes, the
//   provisioning and the scenario's events; a lane of the library's trace texts. Each mark names
//   its line on hover.
// - Every line of the run below, in order.
//
// The elements carry what a program checks: lanes are <g class="lane" data-endpoint="{GUID}">
// holding <rect class="ff" data-form-factor data-from-ms data-to-ms>; marks are
// <g class="mark KIND" data-ms data-name data-endpoint>; the endpoint table's rows are
// <tr class="endpoint" data-guid>.
#pragma once

#include <string>
#include <vector>

#include "listing.h"
#include "printer.h"

namespace ostrel_monitor {

struct ReportInput {
  std::string about;      // what was run, on which machine
  std::string created;    // when the bundle was made, as text
  std::string version;    // VersionText
  std::vector<ListedEndpoint> endpoints;
  std::vector<Entry> entries;  // the run's lines
  size_t dropped = 0;          // lines past those kept
  std::string recording;       // the run's recording, as a scenario
};

std::string ReportHtml(const ReportInput& input);

}  // namespace ostrel_monitor
