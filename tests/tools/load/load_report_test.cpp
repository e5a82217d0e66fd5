#include "load/load_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/json_value.h"

namespace kestrune::load {
namespace {

// Every latency lands in the bucket whose bounds hold it, the bounds themselves included.
TEST(LoadReport, LatencyBucketsHoldTheirBounds) {
    struct Case {
        std::uint64_t us;
        std::size_t bucket;
    };
    const Case cases[] = {
        {0, 0},          {19, 0},         {20, 1},         {49, 1},          {50, 2},
        {99, 2},         {100, 3},        {999, 5},        {1000, 6},        {1999, 6},
        {2000, 7},       {49'999, 10},    {50'000, 11},    {10'000'000, 18}, {49'999'999, 19},
        {50'000'000, 20}, {UINT32_MAX, 20}, {UINT64_MAX, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(LatencyHistogram::bucketOf(c.us), c.bucket);
    }
    // 1, 2, 5 per decade, rising.
    EXPECT_EQ(LatencyHistogram::lowerUs(0), 0u);
    EXPECT_EQ(LatencyHistogram::lowerUs(4), 200u);
    EXPECT_EQ(LatencyHistogram::lowerUs(20), 50'000'000u);
    for (std::size_t i = 1; i < LatencyHistogram::kBuckets; ++i)
        EXPECT_LT(LatencyHistogram::lowerUs(i - 1), LatencyHistogram::lowerUs(i));
}

RunSummary cleanRun() {
    RunSummary s;
    s.clients = 5;
    s.loggedIn = 5;
    s.sent = s.echoed = 100;
    s.server = "127.0.0.1:4000";
    s.sendingS = 2;
    return s;
}

// Every failed run says why, with each reason it has; a clean one says ok.
TEST(LoadReport, EveryFailureSaysWhy) {
    struct Case {
        const char* name;
        void (*change)(RunSummary&);
        const char* line;
    };
    const Case cases[] = {
        {"clean", [](RunSummary&) {}, "result ok"},
        {"missing echoes are no failure", [](RunSummary& s) { s.echoed = 90; }, "result ok"},
        {"no login answered", [](RunSummary& s) { s.loggedIn = 0; },
         "result FAILED: no answer from 127.0.0.1:4000: no login of the 5 clients was answered (is "
         "the server running?)"},
        {"some never logged in", [](RunSummary& s) { s.loggedIn = 2; },
         "result FAILED: 3 clients never logged in"},
        {"one never logged in", [](RunSummary& s) { s.loggedIn = 4; },
         "result FAILED: 1 client never logged in"},
        {"wrong and duplicated",
         [](RunSummary& s) {
             s.wrong = 1;
             s.duplicated = 7;
         },
         "result FAILED: 1 echo wrong (not a block that was sent, or not byte for byte); 7 echoes "
         "duplicated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSummary s = cleanRun();
        c.change(s);
        EXPECT_EQ(resultLine(s), c.line);
    }
}

// The summary object reads back as JSON with the run's numbers; its buckets hold every echo,
// its echoes per second are over the sending time.
TEST(LoadReport, SummaryJsonCarriesTheRun) {
    RunSummary s = cleanRun();
    s.loggedIn = 4;
    s.server = "127.0.0.1:4000 \"quoted\\";
    s.elapsedS = 5;
    LatencyHistogram latency;
    for (std::uint64_t us : {10u, 150u, 150u, 3000u, 60'000'000u}) latency.add(us);
    std::string error;
    const JsonValue json = JsonValue::parse(summaryJson(s, latency), &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(json["type"].asString(), "summary");
    EXPECT_EQ(json["server"].asString(), s.server);
    EXPECT_EQ(json["echoed"].asInt(), 100);
    EXPECT_DOUBLE_EQ(json["echoes_per_s"].asDouble(), 50.0);
    EXPECT_EQ(json["result"].asString(), "FAILED");
    ASSERT_EQ(json["reasons"].size(), 1u);
    EXPECT_EQ(json["reasons"][0].asString(), "1 client never logged in");
    const JsonValue& buckets = json["latency_buckets"];
    ASSERT_EQ(buckets.size(), LatencyHistogram::kBuckets);
    std::int64_t total = 0;
    for (const JsonValue& bucket : buckets.elements()) total += bucket["count"].asInt();
    EXPECT_EQ(total, 5);
    EXPECT_EQ(buckets[3]["count"].asInt(), 2); // the two of 150 us
    EXPECT_FALSE(buckets[20].has("to_us"));

    Sample second;
    second.atS = 10.5;
    second.lengthS = 0.5;
    second.draining = true;
    second.echoesInInterval = 12;
    const JsonValue line = JsonValue::parse(sampleJson(second, 10), &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(line["phase"].asString(), "drain");
    EXPECT_DOUBLE_EQ(line["t_s"].asDouble(), 10.5);
    EXPECT_EQ(line["echoes_in_interval"].asInt(), 12);
}

// The counts of an attribute across the picture's elements of a class.
std::uint64_t sumOf(const std::string& svg, const std::string& element, const std::string& attribute) {
    std::uint64_t total = 0;
    for (std::size_t at = svg.find(element); at != std::string::npos; at = svg.find(element, at + 1)) {
        const std::size_t value = svg.find(attribute + "=\"", at);
        total += std::stoull(svg.substr(value + attribute.size() + 2));
    }
    return total;
}

// The picture's bars hold every echo, its line every echo per interval, and text from outside
// (the server's address) cannot break the XML. The e2e test parses a real one with an XML reader.
TEST(LoadReport, HistogramSvgCountsEveryEcho) {
    RunSummary s = cleanRun();
    s.server = "<a&b>";
    LatencyHistogram latency;
    for (std::uint64_t us = 1; us < 100'000'000; us = us * 3 + 1) latency.add(us);
    std::vector<Sample> samples(3);
    samples[0].atS = 1;
    samples[0].echoesInInterval = 40;
    samples[1].atS = 2;
    samples[1].echoesInInterval = 0;
    samples[2].atS = 2.25;
    samples[2].lengthS = 0.25;
    samples[2].echoesInInterval = 60;
    const std::string svg = histogramSvg(latency, samples, s, 2);
    EXPECT_EQ(sumOf(svg, "<rect class=\"bucket\"", "data-count"), latency.total());
    EXPECT_EQ(sumOf(svg, "<polygon class=\"rate\"", "data-echoes"), 100u);
    EXPECT_EQ(svg.find("<a&b>"), std::string::npos);
    EXPECT_NE(svg.find("&lt;a&amp;b&gt;"), std::string::npos);
    EXPECT_NE(svg.find("class=\"drain\""), std::string::npos); // the run went past its 2 s

    // No echo at all: a picture still, with empty bars and no division by zero.
    const std::string empty = histogramSvg(LatencyHistogram(), {}, RunSummary(), 1);
    EXPECT_EQ(sumOf(empty, "<rect class=\"bucket\"", "data-count"), 0u);
    EXPECT_EQ(empty.find("nan"), std::string::npos);
    EXPECT_EQ(empty.find("inf"), std::string::npos);
}

} // namespace
} // namespace kestrune::load
