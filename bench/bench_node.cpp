// The consensus substrate's stores beside their bound, in the same run: contribution puts (a 1 KiB
// proposal) and vote casts per second beside an Ed25519 verification of the same signing bytes
// plus the same INSERT prepared and run raw (SQLite C API on the engine's connection handle, libpq;
// goal at least 0.75x), and contribution and vote listings (limit 100, twenty pages deep) at 10^3
// and 10^5 rows, each page as the JSON text the engine method answers, beside the raw keyset
// SELECT (goal at least 0.8x; the page cost should stay flat as the table grows). Never asserts
// timings.
//
// The engine and its bound are timed in turns, so both see the same machine: puts and casts call by
// call (which side goes first alternates), each side's figure the median of its per-call times;
// pages walk by walk in rounds (which side walks first alternates), each side's figure the median
// of its rounds. Each side makes one untimed call (or walk) first.
//
//   bench_node [puts]          SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarnnode/store.hpp"
#include "store_bench.hpp"
#include "store/common/time.hpp"
#include "util/uuid.hpp"

namespace {

using quarn::engine::BackendDispatch;
using quarn::bench::Raw;
using quarn::bench::report;
using quarn::bench::uuid_of;
using Clock = std::chrono::steady_clock;
namespace node = quarn::quarnnode;
namespace crypto = quarn::crypto;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_node: %s failed\n", what);
    std::exit(1);
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Seconds of one call of f.
double timed(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return seconds(Clock::now() - start);
}

// engine(i) and bound(i) for i in [0, n) in turns, call by call, the side that goes first
// alternating, after one untimed call of each (engine(n), bound(n)); the medians of each side's
// per-call times are reported, and the ratio of their means beside them.
void in_turns(const char* backend, const std::string& what, long n, const std::function<void(long)>& engine,
              const std::function<void(long)>& bound, const char* goal) {
  engine(n);
  bound(n);
  std::vector<double> ours, theirs;
  ours.reserve(static_cast<std::size_t>(n));
  theirs.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      ours.push_back(timed([&] { engine(i); }));
      theirs.push_back(timed([&] { bound(i); }));
    } else {
      theirs.push_back(timed([&] { bound(i); }));
      ours.push_back(timed([&] { engine(i); }));
    }
  }
  report(backend, what, median(ours), median(theirs), goal);
  double ours_sum = 0, theirs_sum = 0;
  for (double t : ours) ours_sum += t;
  for (double t : theirs) theirs_sum += t;
  std::printf("%-8s %-44s (means: ratio %.2fx)\n", backend, "", theirs_sum / ours_sum);
}

quarn::json::Timestamp at(long i) { return quarn::json::Timestamp{1767225600 + i, 0}; }

struct Author {
  crypto::Ed25519KeyPair keys;
  std::string id;
};

std::string sign(const Author& a, const std::string& bytes) {
  auto sig = crypto::ed25519_sign(a.keys.seed, crypto::as_bytes(bytes));
  require(static_cast<bool>(sig), "sign");
  return crypto::base64_encode(*sig);
}

bool verify(const Author& a, const std::string& bytes, const std::string& sig_b64) {
  auto sig = crypto::base64_decode(sig_b64);
  auto ok = crypto::verify_ed25519(a.keys.public_key, crypto::as_bytes(bytes), *sig);
  return ok && *ok;
}

// The statements of one dialect, as the store runs them, with every parameter as text.
struct Dialect {
  const char* name;
  std::string insert_contribution, insert_vote, page_contributions_first, page_contributions_next, page_votes_first,
      page_votes_next, clear;
  std::function<std::string(long from, long to)> fill_contributions, fill_votes;
  std::function<std::string(quarn::json::Timestamp)> time;
};

constexpr const char* kContributionCols =
    "contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, witness_set, "
    "submitted_at, signature";

Dialect sqlite_dialect() {
  Dialect d;
  d.name = "sqlite";
  d.insert_contribution =
      "INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
      "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, "
      "dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, ?10, 1, ?11)";
  d.insert_vote =
      "INSERT INTO quarnnode_votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, "
      "signature, signing_key_id, signature_verified, dizoziz_row_hash, subject) VALUES (?1, NULL, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, 1, ?9, ?10)";
  d.page_contributions_first = std::string("SELECT ") + kContributionCols +
                               " FROM quarnnode_contributions  ORDER BY submitted_at DESC, contribution_id DESC LIMIT ?1";
  d.page_contributions_next = std::string("SELECT ") + kContributionCols +
                              " FROM quarnnode_contributions WHERE (submitted_at < ?1 OR (submitted_at = ?1 AND "
                              "contribution_id < ?2)) ORDER BY submitted_at DESC, contribution_id DESC LIMIT ?3";
  d.page_votes_first =
      "SELECT vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, subject FROM "
      "quarnnode_votes  ORDER BY cast_at DESC, vote_id DESC LIMIT ?1";
  d.page_votes_next =
      "SELECT vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, subject FROM "
      "quarnnode_votes WHERE (cast_at < ?1 OR (cast_at = ?1 AND vote_id < ?2)) ORDER BY cast_at DESC, vote_id DESC "
      "LIMIT ?3";
  d.clear = "DELETE FROM quarnnode_votes; DELETE FROM quarnnode_contributions;";
  d.fill_contributions = [](long from, long to) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(to - 1) +
           ") INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, "
           "subject_kind, author_id, payload, submitted_at, signature, signing_key_id, signature_verified, "
           "dizoziz_row_hash) SELECT printf('00000009-0000-4000-8000-%012d', i), 'proposal', 'd', 'l', 'p', 'a', "
           "'{\"n\":1}', strftime('%Y-%m-%dT%H:%M:%S', 1700000000 + i / 3, 'unixepoch') || '.000000Z', 's', 'a', 1, "
           "'s' FROM n";
  };
  d.fill_votes = [](long from, long to) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(to - 1) +
           ") INSERT INTO quarnnode_votes (vote_id, voter_id, domain, language, payload, cast_at, signature, "
           "signing_key_id, signature_verified, dizoziz_row_hash) SELECT printf('00000009-0000-4000-8000-%012d', i), "
           "'v', 'd', 'l', '{\"rationale\":null,\"score\":1}', strftime('%Y-%m-%dT%H:%M:%S', 1700000000 + i / 3, "
           "'unixepoch') || '.000000Z', 's', 'v', 1, 's' FROM n";
  };
  d.time = [](quarn::json::Timestamp t) { return quarn::format_sqlite_time(t.to_sys_micros()); };
  return d;
}

Dialect pg_dialect() {
  Dialect d;
  d.name = "postgres";
  d.insert_contribution =
      "INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
      "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, "
      "dizoziz_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, $7, 'null', $8, $9, $10, TRUE, $11, $12)";
  d.insert_vote =
      "INSERT INTO quarnnode.votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, "
      "signature, signing_key_id, signature_verified, dizoziz_row_hash, subject, payload_text) VALUES ($1, NULL, $2, "
      "$3, $4, $5, $6, $7, $8, TRUE, $9, $10, $11)";
  const std::string cols =
      "contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload_text, "
      "NULLIF(witness_set, 'null'::jsonb)::text, submitted_at, signature";
  d.page_contributions_first =
      "SELECT " + cols + " FROM quarnnode.contributions  ORDER BY submitted_at DESC, contribution_id DESC LIMIT $1";
  d.page_contributions_next = "SELECT " + cols +
                              " FROM quarnnode.contributions WHERE (submitted_at, contribution_id) < ($1, $2) "
                              "ORDER BY submitted_at DESC, contribution_id DESC LIMIT $3";
  d.page_votes_first =
      "SELECT vote_id::text, contribution_id::text, voter_id, domain, language, payload_text, cast_at, signature, "
      "subject FROM quarnnode.votes  ORDER BY cast_at DESC, vote_id DESC LIMIT $1";
  d.page_votes_next =
      "SELECT vote_id::text, contribution_id::text, voter_id, domain, language, payload_text, cast_at, signature, "
      "subject FROM quarnnode.votes WHERE (cast_at, vote_id) < ($1, $2) ORDER BY cast_at DESC, vote_id DESC LIMIT $3";
  d.clear = "DELETE FROM quarnnode.votes; DELETE FROM quarnnode.contributions;";
  d.fill_contributions = [](long from, long to) {
    return "INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
           "author_id, payload, payload_text, witness_set, submitted_at, signature, signing_key_id, "
           "signature_verified, dizoziz_row_hash) SELECT ('00000009-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, "
           "'proposal', 'd', 'l', 'p', 'a', '{\"n\":1}', '{\"n\":1}', 'null', to_timestamp(1700000000 + i / 3), 's', "
           "'a', TRUE, 's' FROM generate_series(" +
           std::to_string(from) + ", " + std::to_string(to - 1) + ") AS i";
  };
  d.fill_votes = [](long from, long to) {
    return "INSERT INTO quarnnode.votes (vote_id, voter_id, domain, language, payload, payload_text, cast_at, "
           "signature, signing_key_id, signature_verified, dizoziz_row_hash) SELECT ('00000009-0000-4000-8000-' || "
           "lpad(i::text, 12, '0'))::uuid, 'v', 'd', 'l', '{\"rationale\":null,\"score\":1}', "
           "'{\"rationale\":null,\"score\":1}', to_timestamp(1700000000 + i / 3), 's', 'v', TRUE, 's' FROM "
           "generate_series(" +
           std::to_string(from) + ", " + std::to_string(to - 1) + ") AS i";
  };
  d.time = [](quarn::json::Timestamp t) { return quarn::format_rfc3339_z(t.to_sys_micros()); };
  return d;
}

node::ModerationRules no_rules() { return {}; }

// Runs `fn` on the node store of the engine's backend, as the Engine methods do.
template <class F>
decltype(auto) node_store(const BackendDispatch& b, F&& fn) {
  return quarn::engine::with_store<node::Store>(b, std::forward<F>(fn));
}

void run_writes(const BackendDispatch& b, Raw& raw, const Dialect& d, long n) {
  auto k = crypto::ed25519_generate();
  require(static_cast<bool>(k), "keygen");
  Author a{std::move(*k), {}};
  a.id = crypto::base64_encode(a.keys.public_key);
  const std::string proposal(1000, 'x');
  // Engine calls take envelopes 0 .. n, the bound's n + 1 .. 2n + 1 (the last of each untimed).
  std::vector<node::ContributionEnvelope> envs(static_cast<std::size_t>(2 * n + 2));
  std::vector<std::string> bytes(envs.size());
  for (std::size_t i = 0; i < envs.size(); ++i) {
    auto& e = envs[i];
    e.contribution_id = uuid_of(static_cast<long>(i), 1);
    e.contribution_type = node::ContributionType::Proposal;
    e.author_id = a.id;
    e.subject = node::Cell{"medicine", "en", "proposal"};
    quarn::json::Object o;
    o.insert_or_assign("text", quarn::json::Value(proposal));
    e.payload = quarn::json::Value(std::move(o));
    e.submitted_at = at(static_cast<long>(i));
    e.signature.signed_at = e.submitted_at;
    bytes[i] = node::contribution_signing_bytes(e);
    e.signature.ed25519 = sign(a, bytes[i]);
  }
  const auto rules = no_rules();
  in_turns(
      d.name, "contribution put (1 KiB proposal)", n,
      [&](long i) {
        require(static_cast<bool>(node_store(b, [&](auto& s) { return s.put_contribution(rules, envs[static_cast<std::size_t>(i)]); })),
                "put_contribution");
      },
      [&](long i) {
        const auto k = static_cast<std::size_t>(n + 1 + i);
        const auto& e = envs[k];
        require(verify(a, bytes[k], e.signature.ed25519), "verify");
        const std::string payload = quarn::json::to_text(e.payload);
        raw.run(d.insert_contribution, {e.contribution_id, "proposal", "medicine", "en", "proposal", a.id, payload,
                                        d.time(e.submitted_at), e.signature.ed25519, a.id, e.signature.ed25519,
                                        payload});
      },
      ">= 0.75x");

  std::vector<node::VoteEnvelope> votes(static_cast<std::size_t>(2 * n + 2));
  std::vector<std::string> vbytes(votes.size());
  for (std::size_t i = 0; i < votes.size(); ++i) {
    auto& v = votes[i];
    v.vote_id = uuid_of(static_cast<long>(i), 2);
    v.voter_id = a.id;
    v.cell = node::Cell{"medicine", "en", "dosage"};
    v.score = quarn::json::Value(1);
    v.cast_at = at(static_cast<long>(i));
    v.signature.signed_at = v.cast_at;
    vbytes[i] = node::vote_signing_bytes(v);
    v.signature.ed25519 = sign(a, vbytes[i]);
  }
  in_turns(
      d.name, "vote cast", n,
      [&](long i) {
        require(static_cast<bool>(node_store(b, [&](auto& s) { return s.cast_vote(votes[static_cast<std::size_t>(i)]); })), "cast_vote");
      },
      [&](long i) {
        const auto k = static_cast<std::size_t>(n + 1 + i);
        const auto& v = votes[k];
        require(verify(a, vbytes[k], v.signature.ed25519), "verify");
        raw.run(d.insert_vote, {v.vote_id, a.id, "medicine", "en", "{\"rationale\":null,\"score\":1}",
                                d.time(v.cast_at), v.signature.ed25519, a.id, v.signature.ed25519, "dosage",
                                "{\"rationale\":null,\"score\":1}"});
      },
      ">= 0.75x");
}

// Up to twenty pages of 100 from the newest, through the store and raw; seconds per page.
void run_pages(const BackendDispatch& b, Raw& raw, const Dialect& d, long rows) {
  constexpr long kLimit = 100;
  // Every page walked is full, so each has a next one.
  const int kPages = static_cast<int>(std::min<long>(20, rows / kLimit - 1));
  const std::string limit = std::to_string(kLimit);
  auto walk_store = [&](bool votes) {
    std::optional<quarn::ListCursor> cursor;
    auto start = Clock::now();
    for (int p = 0; p < kPages; ++p) {
      // The page as the engine method answers it: its JSON text.
      if (votes) {
        auto page = node_store(b, [&](auto& s) { return s.list_votes_json(node::VotesFilter{}, cursor, kLimit); });
        require(page && page->next_cursor, "list_votes_json");
        cursor = page->next_cursor;
      } else {
        auto page = node_store(
            b, [&](auto& s) { return s.list_contributions_json(node::ContributionsFilter{}, cursor, kLimit); });
        require(page && page->next_cursor, "list_contributions_json");
        cursor = page->next_cursor;
      }
    }
    return seconds(Clock::now() - start) / kPages;
  };
  auto walk_raw = [&](const std::string& first, const std::string& next, int ts_col) {
    std::string ts, id;
    auto start = Clock::now();
    raw.run(first, {limit}, ts_col, 0, &ts, &id);
    for (int p = 1; p < kPages; ++p) raw.run(next, {ts, id, limit}, ts_col, 0, &ts, &id);
    return seconds(Clock::now() - start) / kPages;
  };
  // Each walk is short: after one untimed walk of each side, both sides walk kRounds times in turns
  // (which side walks first alternating), and each side's figure is the median of its walks, so
  // neither pays alone for a cold cache or a burst of load on a shared machine.
  constexpr int kRounds = 15;
  auto compare = [&](const std::string& what, bool votes, const std::string& first, const std::string& next,
                     int ts_col) {
    walk_store(votes);
    walk_raw(first, next, ts_col);
    std::vector<double> ours, bound;
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        ours.push_back(walk_store(votes));
        bound.push_back(walk_raw(first, next, ts_col));
      } else {
        bound.push_back(walk_raw(first, next, ts_col));
        ours.push_back(walk_store(votes));
      }
    }
    report(d.name, what, median(ours), median(bound), ">= 0.8x");
  };
  const std::string size = rows >= 100000 ? "10^5" : "10^3";
  compare("contribution page (limit 100) at " + size + " rows", false, d.page_contributions_first,
          d.page_contributions_next, 8);
  compare("vote page (limit 100) at " + size + " rows", true, d.page_votes_first, d.page_votes_next, 6);
}

void run_all(const BackendDispatch& b, Raw& raw, const Dialect& d, long n) {
  std::printf("%-8s (engine and bound in turns after one untimed call each: puts and casts call by call, medians "
              "of the per-call times; pages in rounds of one walk each, medians of the rounds; the side that goes "
              "first alternates)\n",
              d.name);
  raw.script(d.clear);
  run_writes(b, raw, d, n);
  raw.script(d.clear);
  raw.script(d.fill_contributions(0, 1000));
  raw.script(d.fill_votes(0, 1000));
  run_pages(b, raw, d, 1000);
  raw.script(d.fill_contributions(1000, 100000));
  raw.script(d.fill_votes(1000, 100000));
  run_pages(b, raw, d, 100000);
  raw.script(d.clear);
}

}  // namespace

int main(int argc, char** argv) {
  const long puts = argc > 1 ? std::atol(argv[1]) : 500;
  return quarn::bench::run_on_scratch_backends(
      "bench_node", [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, sqlite_dialect(), puts); },
      [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, pg_dialect(), puts); });
}
