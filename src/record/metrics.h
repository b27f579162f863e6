// lumaport.prom: the run's record for Prometheus, in the text exposition
// format that node_exporter's textfile collector reads. Written beside
// status.json, from the same moment, when `Client.Extra.MetricsDir` names a
// folder. Metrics without a value at that moment are left out, as in
// status.json; like it, the file never holds a secret (nor the message).
#pragma once

#include <optional>
#include <string>

#include "config/tree.h"
#include "record/fields.h"

namespace lumaport::record {

inline constexpr const char* kMetricsFile = "lumaport.prom";

// Every family with its HELP and TYPE lines, ending with a line feed.
std::string encodeMetrics(const StatusFields& fields);

// <MetricsDir>/lumaport.prom of a client.json, a relative folder taken from
// `programDirectory`; nullopt when the key is absent, empty or not a string
// (the validation reports the last).
std::optional<std::string> metricsPath(const config::Tree& clientConfig, const std::string& programDirectory);

}  // namespace lumaport::record
