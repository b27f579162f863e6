/*
 * Renders one StatusFields snapshot as text exposition lines, every family declared a gauge, and
 * finds where that file is written. encodeMetrics passes each field through the Exposition builder
 * in a fixed order. The run info, state and stage families are always written, a plain gauge only
 * when its value exists, and the verdict family only once verification has a verdict. Sizes in KiB
 * become bytes, the per cent becomes a ratio, and the status timestamps are parsed back to seconds
 * since the epoch. metricsPath resolves MetricsDir against the program directory.
 */
#include "record/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <initializer_list>

namespace lumaport::record {

namespace {

// The values a labelled gauge can take: the current one is 1, the others 0,
// so a query sees the change from one to the next.
constexpr std::initializer_list<const char*> kStates = {"running", "success", "failed", "stopped"};
// The same names stageName gives, so exactly one stage line reads 1 for any stage the recorder
// records.
constexpr std::initializer_list<const char*> kStages = {"precheck", "wait",        "init",    "sync",
                                                        "verify",   "reconfigure", "release", "done"};
constexpr std::initializer_list<const char*> kVerdicts = {"identical", "differs", "failed"};

// Non-finite values take the format's own spellings; finite ones use to_chars' shortest round-trip
// form, so 1536.0 becomes "1536" and 0.5 stays "0.5".
std::string number(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : "NaN";
}

// Escapes backslash, double quote and line feed as label values require: a"b becomes a\"b.
std::string labelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// "2019-03-07T13:05:09Z" as seconds since the epoch.
std::optional<double> epochSeconds(const std::string& rfc3339) {
    std::tm tm{};
    char zone = 0;
    // All seven items must match and the last character must be Z: a time with an offset such as
    // +01:00 leaves '+' in zone and gives nullopt, so the gauge is left out.
    if (std::sscanf(rfc3339.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
        zone != 'Z') {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // tm counts years from 1900 and months from 0; timegm then reads the fields as UTC, matching
    // how rfc3339 wrote them.
    return static_cast<double>(::timegm(&tm));
}

class Exposition {
public:
    // Without a value neither the header nor the sample is written, so the family disappears from
    // the file.
    void gauge(const char* name, const char* help, std::optional<double> value) {
        if (value) {
            header(name, help);
            text_ += std::string(name) + ' ' + number(*value) + '\n';
        }
    }
    // One line per listed value, 1 where it equals current: state "failed" gives 0, 0, 1, 0 in
    // kStates' order, and a value not in the list gives all zeros.
    void oneOf(const char* name, const char* label, const char* help, std::initializer_list<const char*> values,
               const std::string& current) {
        header(name, help);
        for (const char* value : values) {
            text_ += std::string(name) + '{' + label + "=\"" + value + "\"} " + (current == value ? "1" : "0") + '\n';
        }
    }
    // These label values come from the run and are escaped, unlike the fixed lists in oneOf; the
    // sample is always 1.
    void info(const char* name, const char* help, std::initializer_list<std::pair<const char*, std::string>> labels) {
        header(name, help);
        text_ += name;
        char sep = '{';
        for (const auto& [label, value] : labels) {
            text_ += sep + std::string(label) + "=\"" + labelValue(value) + '"';
            sep = ',';
        }
        text_ += "} 1\n";
    }
    std::string text() && { return std::move(text_); }

private:
    void header(const char* name, const char* help) {
        text_ += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + " gauge\n";
    }

    std::string text_;
};

// Turns an int or double optional into a double one; factor 1 serves only as that conversion.
template <class T>
std::optional<double> scaled(const std::optional<T>& value, double factor) {
    return value ? std::optional(static_cast<double>(*value) * factor) : std::nullopt;
}

}  // namespace

std::string encodeMetrics(const StatusFields& f) {
    Exposition out;
    out.info("lumaport_run_info", "The program's version and the kind of run (migrate, stage1 to stage3, clean).",
             {{"version", f.version}, {"kind", f.kind.value_or("")}});
    out.oneOf("lumaport_state", "state", "The run's state: 1 for the current one, 0 for the others.", kStates, f.state);
    out.oneOf("lumaport_stage", "stage", "The run's stage: 1 for the current one, 0 for the others.", kStages, f.stage);
    out.gauge("lumaport_progress_ratio", "The copy's progress, from 0 to 1.",
              f.progress ? std::optional(*f.progress / 100.0) : std::nullopt);
    out.gauge("lumaport_copy_transmitted_bytes", "Bytes the target has received in this pass.",
              scaled(f.transmittedKiB, 1024));
    out.gauge("lumaport_copy_size_bytes", "Bytes in use on the source, the amount the copy expects to move.",
              scaled(f.totalKiB, 1024));
    out.gauge("lumaport_copy_rate_bytes_per_second", "The copy's pace over the last minute.",
              scaled(f.rateKiBps, 1024));
    out.gauge("lumaport_copy_remaining_seconds", "The copy's time left at that pace.", f.etaSeconds);
    out.gauge("lumaport_copy_pass", "The copy pass running or last run, from 1.", scaled(f.pass, 1));
    out.gauge("lumaport_copy_passes", "The copy passes this run makes.", scaled(f.passes, 1));
    out.gauge("lumaport_exit_code", "The status the run ended with (0: success).", scaled(f.exitCode, 1));
    out.gauge("lumaport_downtime_seconds", "Seconds from the pre-script to the post-script: the services' downtime.",
              f.downtimeSeconds);
    out.gauge("lumaport_cutover_seconds",
              "Seconds from the pre-script to the end of the copy, when no post-script starts the services again.",
              f.cutoverSeconds);
    out.gauge("lumaport_pre_script_status", "The exit status of a pre-script that failed (-1: it did not run).",
              f.preScriptStatus);
    out.gauge("lumaport_uncopied_paths", "Paths rsync could not copy on the last pass.", f.uncopiedPaths);
    out.gauge("lumaport_last_pass_seconds", "Seconds the last of two or more copy passes took.", f.lastPassSeconds);
    if (f.verify) {
        out.oneOf("lumaport_verify_verdict", "verdict",
                  "The verification's verdict: 1 for the one given, 0 for the others.", kVerdicts, *f.verify);
    }
    out.gauge("lumaport_verify_differences", "Files in which the copy differs from the source.", f.verifyDifferences);
    out.gauge("lumaport_verify_files", "Files the verification compared.", f.verifyFiles);
    out.gauge("lumaport_verify_duration_seconds", "Seconds the verification took.", f.verifySeconds);
    out.gauge("lumaport_start_timestamp_seconds", "When the run started, in seconds since the epoch.",
              epochSeconds(f.startedAt));
    out.gauge("lumaport_last_update_timestamp_seconds",
              "When the run last recorded its state, in seconds since the epoch; it stops moving when a run "
              "hangs or dies.",
              epochSeconds(f.updatedAt));
    return std::move(out).text();
}

std::optional<std::string> metricsPath(const config::Tree& clientConfig, const std::string& programDirectory) {
    const config::Tree* node = launchMember(clientConfig, {"Client", "Extra", "MetricsDir"});
    // An absent, non-string or empty MetricsDir means no metrics file.
    if (node == nullptr || !node->is_string() || node->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    const auto& dir = node->get_ref<const std::string&>();
    // An absolute folder is used as is, a relative one joined to the program directory: "m" under
    // "/opt/lp" gives /opt/lp/m/lumaport.prom.
    return (dir.front() == '/' ? dir : programDirectory + "/" + dir) + "/" + kMetricsFile;
}

}  // namespace lumaport::record
