#include "load/load_report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace kestrune::load {

namespace {

// Bound i (from 1): 2, 5 and 10 times 10 us, then times 100 us, and so on: 20, 50, 100, 200,
// 500, ... 50 000 000.
std::uint64_t boundUs(std::size_t i) {
    static constexpr std::uint64_t kSteps[3] = {2, 5, 10};
    std::uint64_t scale = 10;
    for (std::size_t d = 0; d < (i - 1) / 3; ++d) scale *= 10;
    return kSteps[(i - 1) % 3] * scale;
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string integer(std::uint64_t value) { return std::to_string(value); }

// A fixed-point number for JSON and SVG (never an exponent or "nan").
std::string number(double value, int decimals = 3) {
    if (!std::isfinite(value)) value = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return integer(n) + " " + (n == 1 ? one : many);
}

// Text for XML and JSON alike: the tools only put ASCII in, but a host's text is escaped all the same.
std::string escaped(const std::string& text, bool json) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (json && (c == '"' || c == '\\')) out += std::string("\\") + c;
        else if (!json && c == '&') out += "&amp;";
        else if (!json && c == '<') out += "&lt;";
        else if (!json && c == '>') out += "&gt;";
        else if (!json && c == '"') out += "&quot;";
        else if (u < 0x20 || u > 0x7e) out += json ? format("\\u%04x", u) : std::string("?");
        else out += c;
    }
    return out;
}

std::string durationText(std::uint64_t us) {
    if (us >= 1'000'000) return integer(us / 1'000'000) + "s";
    if (us >= 1000) return integer(us / 1000) + "ms";
    return integer(us) + "\xc2\xb5s"; // µs
}

// The smallest of 1, 2, 2.5, 4 or 5 times a power of ten that is at least value.
double niceCeiling(double value) {
    if (value <= 1) return 1;
    double scale = 1;
    while (scale * 10 < value) scale *= 10;
    for (const double step : {1.0, 2.0, 2.5, 4.0, 5.0, 10.0})
        if (step * scale >= value) return step * scale;
    return 10 * scale;
}

// A tick spacing for an axis of `span` units: 1, 2 or 5 times a power of ten, 4 to 10 ticks.
double tickStep(double span) { return std::max(1.0, niceCeiling(span / 8)); }

constexpr int kWidth = 900;
constexpr int kHeight = 600;
constexpr int kLeft = 70;
constexpr int kRight = 870;
constexpr int kPlotWidth = kRight - kLeft;

struct Panel {
    int top;
    int bottom;
};

void axisLine(std::string& svg, const Panel& panel) {
    svg += "<line x1=\"" + integer(kLeft) + "\" y1=\"" + integer(panel.bottom) + "\" x2=\"" +
           integer(kRight) + "\" y2=\"" + integer(panel.bottom) + "\" stroke=\"#333\"/>\n";
    svg += "<line x1=\"" + integer(kLeft) + "\" y1=\"" + integer(panel.top) + "\" x2=\"" +
           integer(kLeft) + "\" y2=\"" + integer(panel.bottom) + "\" stroke=\"#333\"/>\n";
}

// Three ticks on the y axis: 0, half and the top.
void yTicks(std::string& svg, const Panel& panel, double top) {
    for (int i = 0; i <= 2; ++i) {
        const double value = top * i / 2;
        const double y = panel.bottom - (panel.bottom - panel.top) * i / 2.0;
        svg += "<line x1=\"" + integer(kLeft - 4) + "\" y1=\"" + number(y, 1) + "\" x2=\"" +
               integer(kRight) + "\" y2=\"" + number(y, 1) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + integer(kLeft - 7) + "\" y=\"" + number(y + 4, 1) +
               "\" text-anchor=\"end\">" + number(value, value < 10 && value != std::floor(value) ? 1 : 0) +
               "</text>\n";
    }
}

void latencyPanel(std::string& svg, const LatencyHistogram& latency, const RunSummary& summary,
                  const Panel& panel) {
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < LatencyHistogram::kBuckets; ++i) most = std::max(most, latency.count(i));
    const double top = niceCeiling(static_cast<double>(most));
    svg += "<text x=\"" + integer(kLeft) + "\" y=\"" + integer(panel.top - 10) +
           "\" class=\"heading\">Echo latency of " + plural(latency.total(), "echo", "echoes") + ": p50 " +
           number(summary.p50Ms) + " ms, p99 " + number(summary.p99Ms) + " ms, max " + number(summary.maxMs) +
           " ms (buckets 1-2-5 per decade)</text>\n";
    yTicks(svg, panel, top);
    const double width = static_cast<double>(kPlotWidth) / LatencyHistogram::kBuckets;
    const double height = panel.bottom - panel.top;
    svg += "<g class=\"latency\">\n";
    for (std::size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
        const std::uint64_t n = latency.count(i);
        const double barHeight = height * static_cast<double>(n) / top;
        const double x = kLeft + width * static_cast<double>(i);
        const std::string range = i + 1 < LatencyHistogram::kBuckets
                                      ? durationText(LatencyHistogram::lowerUs(i)) + " to " +
                                            durationText(LatencyHistogram::lowerUs(i + 1))
                                      : durationText(LatencyHistogram::lowerUs(i)) + " or more";
        svg += "<rect class=\"bucket\" data-from-us=\"" + integer(LatencyHistogram::lowerUs(i)) + "\"";
        if (i + 1 < LatencyHistogram::kBuckets)
            svg += " data-to-us=\"" + integer(LatencyHistogram::lowerUs(i + 1)) + "\"";
        svg += " data-count=\"" + integer(n) + "\" x=\"" + number(x + 2, 1) + "\" y=\"" +
               number(panel.bottom - barHeight, 1) + "\" width=\"" + number(width - 4, 1) +
               "\" height=\"" + number(barHeight, 1) + "\" fill=\"#3b7dd8\"><title>" + range + ": " +
               plural(n, "echo", "echoes") + "</title></rect>\n";
        if (n > 0)
            svg += "<text x=\"" + number(x + width / 2, 1) + "\" y=\"" + number(panel.bottom - barHeight - 4, 1) +
                   "\" text-anchor=\"middle\" class=\"small\">" + integer(n) + "</text>\n";
        // Each bucket's lower bound under its left edge.
        if (i > 0)
            svg += "<text x=\"" + number(x, 1) + "\" y=\"" + integer(panel.bottom + 15) +
                   "\" text-anchor=\"middle\" class=\"small\">" + durationText(LatencyHistogram::lowerUs(i)) +
                   "</text>\n";
    }
    svg += "</g>\n";
    axisLine(svg, panel);
}

void ratePanel(std::string& svg, const std::vector<Sample>& samples, const RunSummary& summary,
               std::uint64_t durationS, const Panel& panel) {
    const double endS = std::max(samples.empty() ? 0.0 : samples.back().atS, static_cast<double>(durationS));
    double most = 0;
    for (const Sample& s : samples)
        most = std::max(most, static_cast<double>(s.echoesInInterval) / std::max(s.lengthS, 1e-3));
    const double top = niceCeiling(most);
    const double height = panel.bottom - panel.top;
    const auto xOf = [&](double t) { return kLeft + kPlotWidth * t / std::max(endS, 1e-3); };
    const auto yOf = [&](double rate) { return panel.bottom - height * rate / top; };

    svg += "<text x=\"" + integer(kLeft) + "\" y=\"" + integer(panel.top - 10) +
           "\" class=\"heading\">Echoes per second: " + number(summary.echoesPerSecond(), 1) +
           " over the sending (the drain after it shaded)</text>\n";
    if (endS > static_cast<double>(durationS))
        svg += "<rect class=\"drain\" x=\"" + number(xOf(static_cast<double>(durationS)), 1) + "\" y=\"" +
               integer(panel.top) + "\" width=\"" + number(kRight - xOf(static_cast<double>(durationS)), 1) +
               "\" height=\"" + number(height, 1) + "\" fill=\"#f1e9d2\"/>\n";
    yTicks(svg, panel, top);
    // A step line: each interval at its own rate, from its start to its end.
    std::string points = number(xOf(0), 1) + "," + number(yOf(0), 1);
    std::uint64_t echoes = 0;
    for (const Sample& s : samples) {
        const double rate = static_cast<double>(s.echoesInInterval) / std::max(s.lengthS, 1e-3);
        const std::string y = number(yOf(rate), 1);
        points += " " + number(xOf(s.atS - s.lengthS), 1) + "," + y + " " + number(xOf(s.atS), 1) + "," + y;
        echoes += s.echoesInInterval;
    }
    points += " " + number(xOf(samples.empty() ? 0 : samples.back().atS), 1) + "," + number(yOf(0), 1);
    svg += "<polygon class=\"rate\" data-echoes=\"" + integer(echoes) + "\" points=\"" + points +
           "\" fill=\"#9cc3f0\" stroke=\"#3b7dd8\"/>\n";
    const double step = tickStep(endS);
    for (double t = 0; t <= endS + 1e-9; t += step)
        svg += "<text x=\"" + number(xOf(t), 1) + "\" y=\"" + integer(panel.bottom + 15) +
               "\" text-anchor=\"middle\" class=\"small\">" + number(t, 0) + " s</text>\n";
    axisLine(svg, panel);
}

} // namespace

std::uint64_t LatencyHistogram::lowerUs(std::size_t i) { return i == 0 ? 0 : boundUs(i); }

std::size_t LatencyHistogram::bucketOf(std::uint64_t latencyUs) {
    std::size_t i = 0;
    while (i + 1 < kBuckets && latencyUs >= lowerUs(i + 1)) ++i;
    return i;
}

std::uint64_t LatencyHistogram::total() const {
    std::uint64_t n = 0;
    for (const std::uint64_t c : counts_) n += c;
    return n;
}

double RunSummary::echoesPerSecond() const {
    return static_cast<double>(echoed) / std::max(sendingS, 1e-6);
}

std::vector<std::string> failureReasons(const RunSummary& s) {
    std::vector<std::string> reasons;
    if (s.loggedIn == 0 && s.clients > 0)
        reasons.push_back("no answer from " + s.server + ": no login of the " +
                          plural(s.clients, "client", "clients") + " was answered (is the server running?)");
    else if (s.loggedIn < s.clients)
        reasons.push_back(plural(s.clients - s.loggedIn, "client", "clients") + " never logged in");
    if (s.wrong > 0)
        reasons.push_back(plural(s.wrong, "echo", "echoes") + " wrong (not a block that was sent, or not byte for byte)");
    if (s.duplicated > 0) reasons.push_back(plural(s.duplicated, "echo", "echoes") + " duplicated");
    return reasons;
}

std::string resultLine(const RunSummary& summary) {
    const std::vector<std::string> reasons = failureReasons(summary);
    if (reasons.empty()) return "result ok";
    std::string line = "result FAILED: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) line += (i ? "; " : "") + reasons[i];
    return line;
}

std::string sampleJson(const Sample& s, std::uint64_t durationS) {
    return "{\"type\":\"second\",\"t_s\":" + number(s.atS) + ",\"interval_s\":" + number(s.lengthS) +
           ",\"duration_s\":" + integer(durationS) + ",\"phase\":\"" + (s.draining ? "drain" : "send") +
           "\",\"clients_in\":" + integer(s.clientsIn) + ",\"echoes_in_interval\":" +
           integer(s.echoesInInterval) + ",\"echoes\":" + integer(s.echoes) + ",\"outstanding\":" +
           integer(s.outstanding) + ",\"resends\":" + integer(s.resends) + ",\"given_up\":" +
           integer(s.givenUp) + ",\"wrong\":" + integer(s.wrong) + ",\"duplicated\":" +
           integer(s.duplicated) + "}";
}

std::string summaryJson(const RunSummary& s, const LatencyHistogram& latency) {
    std::string buckets;
    for (std::size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
        buckets += std::string(i ? "," : "") + "{\"from_us\":" + integer(LatencyHistogram::lowerUs(i));
        if (i + 1 < LatencyHistogram::kBuckets) buckets += ",\"to_us\":" + integer(LatencyHistogram::lowerUs(i + 1));
        buckets += ",\"count\":" + integer(latency.count(i)) + "}";
    }
    std::string reasons;
    for (const std::string& reason : failureReasons(s))
        reasons += std::string(reasons.empty() ? "" : ",") + "\"" + escaped(reason, true) + "\"";
    return "{\"type\":\"summary\",\"server\":\"" + escaped(s.server, true) + "\",\"clients\":" +
           integer(s.clients) + ",\"logged_in\":" + integer(s.loggedIn) + ",\"logins\":" + integer(s.logins) +
           ",\"sent\":" + integer(s.sent) + ",\"echoed\":" + integer(s.echoed) + ",\"missing\":" +
           integer(s.sent - std::min(s.sent, s.echoed)) + ",\"wrong\":" + integer(s.wrong) +
           ",\"duplicated\":" + integer(s.duplicated) + ",\"resends\":" + integer(s.resends) +
           ",\"given_up\":" + integer(s.givenUp) + ",\"echoes_per_s\":" + number(s.echoesPerSecond(), 1) +
           ",\"sending_s\":" + number(s.sendingS) + ",\"elapsed_s\":" + number(s.elapsedS) +
           ",\"latency_ms\":{\"p50\":" + number(s.p50Ms) + ",\"p99\":" + number(s.p99Ms) + ",\"max\":" +
           number(s.maxMs) + "},\"latency_buckets\":[" + buckets + "],\"seed\":" + integer(s.seed) +
           ",\"interrupted\":" + (s.interrupted ? "true" : "false") + ",\"result\":\"" +
           (reasons.empty() ? "ok" : "FAILED") + "\",\"reasons\":[" + reasons + "]}";
}

std::string histogramSvg(const LatencyHistogram& latency, const std::vector<Sample>& samples,
                         const RunSummary& summary, std::uint64_t durationS) {
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      integer(kWidth) + "\" height=\"" + integer(kHeight) + "\" viewBox=\"0 0 " +
                      integer(kWidth) + " " + integer(kHeight) +
                      "\" font-family=\"sans-serif\" font-size=\"12\">\n"
                      "<style>.title{font-weight:bold;font-size:15px}.heading{font-weight:bold;font-size:13px}.small{font-size:10px}</style>\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + integer(kLeft) + "\" y=\"22\" class=\"title\">kestrune-load: " +
           plural(summary.clients, "client", "clients") + " against " + escaped(summary.server, false) +
           ", " + number(summary.elapsedS, 1) + " s" + (summary.interrupted ? " (stopped)" : "") + ", seed " +
           integer(summary.seed) + ", result " + (failureReasons(summary).empty() ? "ok" : "FAILED") +
           "</text>\n";
    latencyPanel(svg, latency, summary, Panel{70, 290});
    ratePanel(svg, samples, summary, durationS, Panel{370, 560});
    svg += "</svg>\n";
    return svg;
}

} // namespace kestrune::load
