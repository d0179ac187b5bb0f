// Shared-instance leases and transport destinations through the directory on both backends: the
// lease life cycle and its staleness windows, the whole tenure matched by heartbeat and release,
// two processes racing for one absent lease, stored texts, and the transport-destination upsert,
// order and removal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "../directory_test_support.hpp"
#include "federation/directory/shared_instance/lease.hpp"
#include "store/common/time.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;
using testing::TestKeys;
using testing::self_signed;
using testing::ts;

// Runs the lease and transport-destination calls of the directory against real stores, and the
// staleness cutoff as a plain function of a given time. Lease tests acquire a row, push its
// heartbeat into the past with direct SQL rather than waiting, and then contest, renew or release
// it. Results come in two layers: the outer one tells whether the call worked, the inner one
// whether a lease was granted or found. The race test forks real processes, and the destination
// tests need a registered key before their first write.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

class SharedInstance : public DirectoryTest {
 protected:
  std::string table() const { return is_sqlite() ? "shared_instance_leases" : "quarnvorn.shared_instance_leases"; }

  // Moves the row's heartbeat `seconds` into the past.
  void age_heartbeat(const std::string& name, int seconds) {
    // SQLite gets a time text computed from this process's clock, while PostgreSQL subtracts from
    // its own NOW(). The name goes into the SQL unescaped, so it must hold no single quote.
    const std::string text = format_sqlite_time(utc_now() - std::chrono::seconds(seconds));
    exec("UPDATE shared_instance_leases SET last_heartbeat_at = '" + text + "' WHERE instance_name = '" + name + "'",
         "UPDATE quarnvorn.shared_instance_leases SET last_heartbeat_at = NOW() - interval '" +
             std::to_string(seconds) + " seconds' WHERE instance_name = '" + name + "'");
  }

  // Acquires a lease that the test expects to get. Both an error and a refusal are recorded as
  // failures, and a default lease is returned so that the calling test can go on without
  // dereferencing an empty result.
  SharedInstanceLease acquire(const std::string& name, std::uint32_t pid = 100, const std::string& host = "h1",
                              std::optional<Duration> stale_after = std::nullopt) {
    auto r = dir().try_acquire_shared_instance(name, pid, host, stale_after);
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r && *r) << name;
    return r && *r ? **r : SharedInstanceLease{};
  }

  // Folds an error into a recorded failure plus an empty answer, so a bare nullopt with no failure
  // means that the name has no row.
  std::optional<SharedInstanceLease> lookup(const std::string& name) {
    auto r = dir().lookup_shared_instance_lease(name);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }
};
QUARN_BOTH_BACKENDS(SharedInstance);

TEST_P(SharedInstance, FirstAcquisitionIsVersionOne) {
  const SharedInstanceLease l = acquire("transport");
  EXPECT_EQ(l.instance_name, "transport");
  EXPECT_EQ(l.owner_pid, 100);
  EXPECT_EQ(l.owner_hostname, "h1");
  EXPECT_EQ(l.lease_version, 1);
  // A new tenure starts with both times equal, which lets later checks tell a heartbeat from an
  // acquisition.
  EXPECT_EQ(l.acquired_at, l.last_heartbeat_at);
  EXPECT_EQ(lookup("transport"), l);
  // A live holder acquiring again is refused like anyone else; its row stays.
  auto again = dir().try_acquire_shared_instance("transport", 100, "h1", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(lookup("transport"), l);
}

TEST_P(SharedInstance, StalenessWindows) {
  // About 9.46e12 seconds. That still fits the signed millisecond span, so it is used as given
  // instead of falling back to 30 seconds, yet it reaches back far beyond year 1.
  const Duration years_300k{300000ull * 365 * 86400, 0};
  struct Case {
    const char* name;
    int heartbeat_age;
    std::optional<Duration> stale_after;
    bool taken_over;
  };
  // The ages sit one second either side of the 30-second default. A row aged by 29 seconds must
  // therefore be contested within about a second, or it reaches the window and the case changes
  // its answer.
  const Case cases[] = {
      {"default-29s", 29, std::nullopt, false},
      {"default-31s", 31, std::nullopt, true},
      {"zero-window", 1, Duration{0, 0}, true},
      {"10s-of-5s", 5, Duration{10, 0}, false},
      {"10s-of-11s", 11, Duration{10, 0}, true},
      // Beyond the signed span of milliseconds: 30 seconds.
      {"huge-29s", 29, Duration{kU64Max, 0}, false},
      {"huge-31s", 31, Duration{kU64Max, 0}, true},
      // A cutoff before the first representable instant makes nothing stale.
      {"300k-years", 3600 * 24 * 365 * 50, years_300k, false},
  };
  for (const Case& c : cases) {
    // Each case uses its own name as the lease row, so a takeover in one cannot affect the version
    // or heartbeat seen by the next.
    const SharedInstanceLease first = acquire(c.name);
    age_heartbeat(c.name, c.heartbeat_age);
    // Taken after the ageing, so the comparison below shows that a refused attempt leaves the aged
    // heartbeat and the owner untouched.
    auto before = lookup(c.name);
    auto r = dir().try_acquire_shared_instance(c.name, 200, "h2", c.stale_after);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    if (!c.taken_over) {
      EXPECT_FALSE(*r) << c.name;
      EXPECT_EQ(lookup(c.name), before) << c.name;
      continue;
    }
    ASSERT_TRUE(*r) << c.name;
    // A takeover counts on from the row it replaces, here from 1 to 2, and the checks below show
    // that it also replaces the owner and restarts both times.
    EXPECT_EQ((*r)->lease_version, first.lease_version + 1) << c.name;
    EXPECT_EQ((*r)->owner_pid, 200);
    EXPECT_EQ((*r)->owner_hostname, "h2");
    EXPECT_EQ((*r)->acquired_at, (*r)->last_heartbeat_at);
    EXPECT_EQ(lookup(c.name), *r);
  }
}

TEST_P(SharedInstance, HeartbeatAndReleaseMatchTheWholeTenure) {
  const SharedInstanceLease mine = acquire("role");
  // With the stored heartbeat five seconds before acquired_at, the comparison below holds only if
  // the call really moved it forward. Without the ageing, an unchanged heartbeat would pass as
  // well.
  age_heartbeat("role", 5);
  auto beat = dir().heartbeat_shared_instance(mine);
  ASSERT_TRUE(beat && *beat);
  EXPECT_EQ((*beat)->lease_version, 1);
  EXPECT_GE((*beat)->last_heartbeat_at, mine.acquired_at);
  EXPECT_EQ((*beat)->acquired_at, mine.acquired_at);

  SharedInstanceLease other_pid = mine;
  other_pid.owner_pid = 101;
  SharedInstanceLease other_host = mine;
  other_host.owner_hostname = "h9";
  SharedInstanceLease other_version = mine;
  other_version.lease_version = 2;
  // Each stranger differs from the holder in exactly one field, so a match that ignored the pid,
  // the host or the version would be caught by its own entry.
  for (const SharedInstanceLease& stranger : {other_pid, other_host, other_version}) {
    auto r = dir().heartbeat_shared_instance(stranger);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    // Release reports success even when it matches no row, so the lookup that follows is what
    // proves the lease survived.
    ASSERT_TRUE(dir().release_shared_instance_lease(stranger));
    EXPECT_TRUE(lookup("role").has_value());
  }

  // Taken over: the former holder's heartbeat answers none and its release deletes nothing.
  age_heartbeat("role", 60);
  // Sixty seconds is past the default window, so this acquisition needs no explicit stale_after.
  const SharedInstanceLease next = acquire("role", 300, "h3");
  EXPECT_EQ(next.lease_version, 2);
  auto stale_beat = dir().heartbeat_shared_instance(mine);
  ASSERT_TRUE(stale_beat);
  EXPECT_FALSE(*stale_beat);
  ASSERT_TRUE(dir().release_shared_instance_lease(mine));
  EXPECT_EQ(lookup("role"), next);

  // After the holder's release the name starts again at version 1.
  ASSERT_TRUE(dir().release_shared_instance_lease(next));
  EXPECT_FALSE(lookup("role").has_value());
  // Release deletes the row and the count with it, so a version number can come back for the same
  // name. It tells tenures apart only while the row lives on.
  EXPECT_EQ(acquire("role", 400).lease_version, 1);
  // A name without a row: no lease, and its release succeeds.
  EXPECT_FALSE(lookup("nobody").has_value());
  EXPECT_TRUE(dir().release_shared_instance_lease(SharedInstanceLease{"nobody", 1, "h", {}, {}, 1}));
}

TEST_P(SharedInstance, StoredTexts) {
  const SharedInstanceLease l = acquire("texts");
  if (is_sqlite()) {
    // The lock and the statement end with this block, before the code below uses the backend
    // again.
    auto lease = sqlite_->lock();
    ASSERT_TRUE(lease);
    auto stmt = lease->prepare("SELECT acquired_at, last_heartbeat_at FROM shared_instance_leases");
    ASSERT_TRUE(stmt);
    {
    auto st = stmt->step();
    ASSERT_TRUE(st && *st);
  }
    for (int i = 0; i < 2; ++i) {
      const std::string text = *stmt->text(i);
      // Date, 'T', time, point, six digits and 'Z' make 10 + 1 + 8 + 1 + 6 + 1 = 27 characters,
      // which puts the point at index 19.
      EXPECT_EQ(text.size(), 27u) << text;
      EXPECT_EQ(text.back(), 'Z');
      EXPECT_EQ(text[19], '.');
    }
  }
  // The returned lease must carry no more precision than the row keeps, or it would not equal a
  // later lookup.
  EXPECT_EQ(l.acquired_at, l.acquired_at.truncated_to_micros());
  // A stored heartbeat that does not read fails the row; it never reads as "now".
  if (is_sqlite()) {
    exec("UPDATE shared_instance_leases SET last_heartbeat_at = 'yesterday'", "");
    auto r = dir().lookup_shared_instance_lease("texts");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "federation_backend");
    EXPECT_NE(r.error().display().find("datetime parse: "), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("(raw=yesterday)"), std::string::npos) << r.error().display();
  }
}

TEST_P(SharedInstance, TextWithNulIsRefused) {
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "a".
  const std::string bad("a\0b", 3);
  auto r = dir().try_acquire_shared_instance(bad, 1, "h", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid argument: instance_name holds U+0000");
  auto h = dir().try_acquire_shared_instance("a", 1, bad, std::nullopt);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "invalid argument: owner_hostname holds U+0000");
  // The second call had a valid name and a bad host, so this shows that the refusal came without a
  // row being written.
  EXPECT_FALSE(lookup("a").has_value());
}

// Two processes race for one absent name, several times: exactly one gets version 1 each round.
TEST_P(SharedInstance, TwoProcessesRaceForOneLease) {
  // One of the two strings is filled, and sqlite_path being non-empty later selects the backend in
  // the children and the cleanup at the end.
  std::string sqlite_path;
  std::string pg_dsn;
  if (is_sqlite()) {
    sqlite_path = (std::filesystem::temp_directory_path() / ("qdz_lease_" + testing::pgt::random_suffix() + ".db"))
                      .string();
    // The handle goes out of scope with this block, before the first fork, since a SQLite
    // connection must not be carried into a child process.
    auto opened = store::SqliteBackend::open("sqlite://" + sqlite_path);  // migrates the file
    ASSERT_TRUE(opened) << opened.error().message;
  } else {
    pg_dsn = testing::pgt::dsn_with_database(testing::pgt::server_dsn(), db_);
  }
  for (int round = 0; round < 4; ++round) {
    const std::string name = "race-" + std::to_string(round);
    // The pipe is the starting gate: both children open their own backend first and then block on
    // it, so the time spent connecting does not decide the race.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit on each path, which keeps it from returning into the test
      // runner or running the parent's exit handlers. Codes 90 to 93 name the step that failed;
      // otherwise the code is the lease version, or 0 for a refusal.
      if (pid == 0) {
        ::close(go[1]);
        std::shared_ptr<FederationDirectory> d;
        if (!sqlite_path.empty()) {
          auto b = store::SqliteBackend::open("sqlite://" + sqlite_path);
          if (!b) ::_exit(90);
          d = std::make_shared<SqliteFederationDirectory>(*b);
        } else {
          auto b = store::pg::PostgresBackend::connect(pg_dsn, store::pg::PostgresOptions{.max_pool_size = 1});
          if (!b) ::_exit(91);
          d = std::make_shared<PostgresFederationDirectory>(*b);
        }
        char byte = 0;
        // If the parent goes away without writing, the closed pipe gives a read of 0 bytes and the
        // child ends with 92 instead of hanging.
        if (::read(go[0], &byte, 1) != 1) ::_exit(92);
        auto r = d->try_acquire_shared_instance(name, static_cast<std::uint32_t>(::getpid()), "racer", std::nullopt);
        if (!r) ::_exit(93);
        ::_exit(*r ? static_cast<int>((*r)->lease_version) : 0);
      }
      children[i] = pid;
    }
    ::close(go[0]);
    const char bytes[2] = {1, 1};
    // One byte for each child, as each reads a single byte.
    ASSERT_EQ(::write(go[1], bytes, 2), 2);
    ::close(go[1]);
    int outcomes[2];
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
      ASSERT_TRUE(WIFEXITED(status));
      outcomes[i] = WEXITSTATUS(status);
    }
    // Either child may win, so the codes are sorted: a good round gives 0 and 1, two winners would
    // give 1 and 1, and a failed child shows as 90 or more.
    std::sort(outcomes, outcomes + 2);
    EXPECT_EQ(outcomes[0], 0) << name;
    EXPECT_EQ(outcomes[1], 1) << name;
  }
  if (!sqlite_path.empty()) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(sqlite_path + suffix, ec);
  }
}

TEST(SharedInstanceCutoff, Table) {
  const UtcTime now = utc_time(2026, 6, 1, 12);
  struct Case {
    std::optional<Duration> stale_after;
    std::optional<UtcTime> cutoff;
  };
  // A fraction below a microsecond widens the window: 5 s and 500 ns become 5,000,001
  // microseconds. The span of 9223372036854775.807 s is exactly the largest signed 64-bit count of
  // milliseconds and is still taken as given; one nanosecond more falls back to 30 seconds.
  const Case cases[] = {
      {std::nullopt, now - std::chrono::seconds(30)},
      {Duration{0, 0}, now},
      {Duration{5, 500}, now - std::chrono::microseconds(5'000'001)},
      {Duration{9223372036854775ull, 807000000u}, std::nullopt},  // the largest span: far before year 1
      {Duration{9223372036854775ull, 807000001u}, now - std::chrono::seconds(30)},
      {Duration{kU64Max, 999999999u}, now - std::chrono::seconds(30)},
      {Duration{300000ull * 365 * 86400, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_instance::stale_cutoff(now, c.stale_after), c.cutoff)
        << (c.stale_after ? c.stale_after->seconds : 0);
  }
  // Whole seconds still get six fraction digits, so the texts keep one width and sort in time
  // order.
  EXPECT_EQ(shared_instance::lease_time_text(utc_time(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05.000000Z");
}

// ---- transport destinations -----------------------------------------------------------------------

class TransportDestinations : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself, and there
    // may be no directory to write to.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(dir().put_public_key(self_signed("occ", keys_, false)));
  }

  static TransportDestination dest(std::string kind, std::string address, std::string_view at,
                                   std::optional<std::string_view> seen = std::nullopt) {
    TransportDestination d;
    d.occurrence_key_id = "occ";
    d.transport_kind = std::move(kind);
    d.destination = std::move(address);
    d.asserted_at = ts(at);
    if (seen) d.last_seen_at = ts(*seen);
    return d;
  }

  std::vector<TransportDestination> list(std::string_view key = "occ") {
    auto r = dir().list_transport_destinations_for(key);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<TransportDestination>{};
  }

  TestKeys keys_ = TestKeys::make();
};
QUARN_BOTH_BACKENDS(TransportDestinations);

TEST_P(TransportDestinations, UpsertOrderAndRemoval) {
  const TransportDestination first = dest("tcp", "h:1", "2026-01-01T00:00:00Z", "2026-01-01T00:00:01.5Z");
  ASSERT_TRUE(dir().put_transport_destination(first));
  EXPECT_EQ(list(), std::vector<TransportDestination>{first});
  // A repeat replaces both times; an absent last_seen_at clears the stored one.
  const TransportDestination again = dest("tcp", "h:1", "2026-02-01T00:00:00Z");
  // Occurrence, kind and address are the same as before, so this must replace the row, and the
  // list must still hold a single entry.
  ASSERT_TRUE(dir().put_transport_destination(again));
  EXPECT_EQ(list(), std::vector<TransportDestination>{again});

  // By kind, then address, bytewise ("B" before "a").
  for (const auto& [kind, address] : std::vector<std::pair<std::string, std::string>>{
           {"b", "x"}, {"a", "z"}, {"a", "B"}, {"a", "y"}}) {
    ASSERT_TRUE(dir().put_transport_destination(dest(kind, address, "2026-01-01T00:00:00Z")));
  }
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& d : list()) order.emplace_back(d.transport_kind, d.destination);
  // The rows went in as b/x, a/z, a/B, a/y after tcp, so insertion order cannot pass for the
  // sorted one.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "B"}, {"a", "y"}, {"a", "z"}, {"b", "x"}, {"tcp", "h:1"}}));

  auto removed = dir().remove_transport_destination("occ", "tcp", "h:1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto twice = dir().remove_transport_destination("occ", "tcp", "h:1");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  // The occurrence has rows of kind "a", but none at this address, so the address must take part
  // in the match.
  auto other_address = dir().remove_transport_destination("occ", "a", "nowhere");
  ASSERT_TRUE(other_address);
  EXPECT_FALSE(*other_address);
  EXPECT_EQ(list().size(), 4u);
  EXPECT_TRUE(list("nobody").empty());
}

TEST_P(TransportDestinations, UnknownOccurrenceAndNulAreRefused) {
  TransportDestination stranger = dest("tcp", "h:1", "2026-01-01T00:00:00Z");
  stranger.occurrence_key_id = "unregistered";
  auto r = dir().put_transport_destination(stranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_backend");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.error().display().rfind("backend: put_transport_destination: ", 0), 0u) << r.error().display();
  EXPECT_TRUE(list("unregistered").empty());

  auto nul = dir().put_transport_destination(dest("tcp", std::string("h\0x", 3), "2026-01-01T00:00:00Z"));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "invalid argument: destination holds U+0000");
  EXPECT_TRUE(list().empty());
}

TEST_P(TransportDestinations, SqliteStoredTimes) {
  if (!is_sqlite()) GTEST_SKIP() << "the stored text form is SQLite's";
  ASSERT_TRUE(dir().put_transport_destination(dest("tcp", "h:1", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.25Z")));
  auto lease = sqlite_->lock();
  ASSERT_TRUE(lease);
  auto stmt = lease->prepare("SELECT asserted_at, last_seen_at FROM transport_destinations");
  ASSERT_TRUE(stmt);
  {
    auto st = stmt->step();
    ASSERT_TRUE(st && *st);
  }
  // Unlike the lease times, these end in an offset, drop a zero fraction and write .25 as three
  // digits.
  EXPECT_EQ(*stmt->text(0), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(*stmt->text(1), "2026-01-01T00:00:00.250+00:00");
}

}  // namespace
}  // namespace quarn::federation
