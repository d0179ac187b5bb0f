// JSON core throughput: Value parsing, typed record reading and writing over a ~1 MB trace-like text.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "build_type.hpp"

namespace json = quarn::json;

namespace bench {

struct Step {
  std::string name;
  std::uint32_t index = 0;
  double latency_ms = 0;
  // Only the third step of each generated event carries this key, so the typed reader meets it
  // both present and absent.
  std::optional<std::string> note;
};

struct TraceEvent {
  std::string trace_id;
  json::Timestamp ts;
  std::string level;
  double score = 0;
  std::int64_t count = 0;
  std::vector<std::string> tags;
  // Held as a generic value, so typed reading and writing still handle a free-form nested object
  // inside each event.
  json::Value attrs;
  std::vector<Step> steps;
  std::string text;
};

struct TraceDoc {
  std::string batch_id;
  std::vector<TraceEvent> events;
};

}  // namespace bench

// Binds each JSON key to a member pointer. The key strings must agree with the ones build_document
// writes, since the typed benchmarks read that text through these descriptions.
template <>
struct quarn::json::Describe<bench::Step> {
  static constexpr auto def = json::record<bench::Step>(
      "Step", json::field("name", &bench::Step::name), json::field("index", &bench::Step::index),
      json::field("latency_ms", &bench::Step::latency_ms), json::field("note", &bench::Step::note));
};

template <>
struct quarn::json::Describe<bench::TraceEvent> {
  static constexpr auto def = json::record<bench::TraceEvent>(
      "TraceEvent", json::field("trace_id", &bench::TraceEvent::trace_id), json::field("ts", &bench::TraceEvent::ts),
      json::field("level", &bench::TraceEvent::level), json::field("score", &bench::TraceEvent::score),
      json::field("count", &bench::TraceEvent::count), json::field("tags", &bench::TraceEvent::tags),
      json::field("attrs", &bench::TraceEvent::attrs), json::field("steps", &bench::TraceEvent::steps),
      json::field("text", &bench::TraceEvent::text));
};

template <>
struct quarn::json::Describe<bench::TraceDoc> {
  static constexpr auto def = json::record<bench::TraceDoc>(
      "TraceDoc", json::field("batch_id", &bench::TraceDoc::batch_id), json::field("events", &bench::TraceDoc::events));
};

namespace {

// Appends whole events until the size reaches the target, so the result overshoots by up to one
// event plus the closing brackets. Values derive from the loop index alone, which makes the text
// identical on every run.
std::string build_document(std::size_t target_bytes) {
  std::string doc = R"({"batch_id":"batch-0001","events":[)";
  for (int i = 0; doc.size() < target_bytes; ++i) {
    if (i) doc += ',';
    char head[512];
    // The modulo operations keep fields in range and at fixed width: for i = 1234 the time ends in
    // 34:58 and the score is 4.234.
    std::snprintf(head, sizeof head,
                  R"({"trace_id":"trace-%08d","ts":"2026-01-02T03:%02d:%02d.%06dZ","level":"full","score":%d.%03d,)"
                  R"("count":%d,"tags":["agent","ingest","t%d"],)"
                  R"("attrs":{"model":"m-%d","temperature":0.70,"tokens":{"in":%d,"out":%d},"ratio":1.50e-3,"flags":[true,false,null]},)",
                  i, i % 60, (i * 7) % 60, (i * 997) % 1000000, i % 10, i % 1000, i * 3, i % 17, i % 5, 1000 + i, 200 + i);
    doc += head;
    doc += R"("steps":[)";
    for (int s = 0; s < 4; ++s) {
      if (s) doc += ',';
      char step[160];
      // The multiplication binds before the modulo, so the whole part of the latency stays within
      // 10 to 99: s = 3 and i = 40 give 10 + 120 % 90 = 40, written as 40.3.
      std::snprintf(step, sizeof step, R"({"name":"step-%d","index":%d,"latency_ms":%d.%d%s})", s, s, 10 + s * i % 90,
                    s, s == 2 ? R"(,"note":"retry \"quoted\" \u00e9")" : "");
      doc += step;
    }
    doc += R"(],"text":"The agent observed \u2014 caf\u00e9 \ud83d\ude00 and wrote a reply of moderate length to keep strings realistic."})";
  }
  doc += "]}";
  return doc;
}

template <class F>
double mb_per_s(std::size_t bytes, int reps, F&& f) {
  // A steady clock is unaffected by system time adjustments during the run.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Converting to double first keeps the product out of integer arithmetic. Megabytes are decimal:
  // 1,048,576 bytes repeated 40 times in 0.1 s gives about 419.4.
  return static_cast<double>(bytes) * reps / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_json");
  const int reps = argc > 1 ? std::atoi(argv[1]) : 40;
  const std::string doc = build_document(1 << 20);
  std::printf("document: %zu bytes, %d repetitions\n", doc.size(), reps);

  // Collects a size from every repetition and is printed at the end, so the results count as used
  // and the optimizer cannot simply discard the work.
  std::size_t sink = 0;
  double parse_rate = mb_per_s(doc.size(), reps, [&] {
    auto v = json::parse(doc);
    sink += v ? v->if_object()->size() : 0;
  });
  std::printf("Value parse:        %8.1f MB/s\n", parse_rate);

  double typed_rate = mb_per_s(doc.size(), reps, [&] {
    auto t = json::decode<bench::TraceDoc>(doc);
    sink += t ? t->events.size() : 0;
  });
  std::printf("typed record read:  %8.1f MB/s\n", typed_rate);

  // Reads once more outside the timers, both to report a failure and to supply the inputs for the
  // write benchmarks.
  auto value = json::parse(doc);
  auto typed = json::decode<bench::TraceDoc>(doc);
  if (!value || !typed) {
    std::printf("document did not read: %s\n",
                (!value ? value.error() : typed.error()).message().c_str());
    return 1;
  }
  // Write rates are based on the size of the output, which may differ from the source text, for
  // example where escapes or number spellings change. The same size reserves the buffer, avoiding
  // regrowth while timing.
  const std::size_t value_out = json::to_text(*value).size();
  double write_value_rate = mb_per_s(value_out, reps, [&] {
    std::string out;
    out.reserve(value_out);
    json::write_value(out, *value);
    sink += out.size();
  });
  std::printf("Value write:        %8.1f MB/s\n", write_value_rate);

  const std::size_t typed_out = json::encode(*typed).size();
  double write_typed_rate = mb_per_s(typed_out, reps, [&] {
    std::string out;
    out.reserve(typed_out);
    json::encode_into(out, *typed);
    sink += out.size();
  });
  std::printf("typed record write: %8.1f MB/s\n", write_typed_rate);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
