/*
 * Exercises the lock file that guards key setup, the bound on waiting for it, and the retry loop
 * around signer creation. Acquiring ends in one of three ways that the tests keep apart: a held
 * lock, success without a lock plus a logged warning, or an error. The lock tests use real files
 * in a fresh directory, and two of them fork a child as the holder, with pipes to fix the order of
 * events. Environment lookups and the retry pause are passed in as functions, so no real variable
 * is read through them and no retry test sleeps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "engine/bootstrap.hpp"

namespace quarn::engine {
namespace {

namespace fs = std::filesystem;

// mkdtemp writes the final name over the X's, so the template has to be a writable array and not a
// pointer to a literal. The path copies the name before the array goes away.
fs::path temp_dir() {
  char tmpl[] = "/tmp/quarn-boot.XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

TEST(BootstrapLockPath, FromTheEnvironment) {
  struct Case {
    // An unset variable selects the fixed file in /tmp. A set one puts a differently named file in
    // that directory, so /srv/q gives /srv/q/.dizoziz-bootstrap.lock.
    std::optional<std::string> data_dir;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/tmp/quarn-persist-bootstrap.lock"},
      {std::string("/srv/q"), "/srv/q/.dizoziz-bootstrap.lock"},
      {std::string(""), ".dizoziz-bootstrap.lock"},
  };
  for (const auto& c : cases) {
    auto path = bootstrap_lock_path([&](const char*) { return c.data_dir; });
    EXPECT_EQ(path.string(), c.expected);
  }
}

TEST(BootstrapLock, CreatesAPrivateFileAndItsDirectory) {
  const fs::path dir = temp_dir();
  // The nested directory doesn't exist yet, so acquire has to create it before the file.
  const fs::path path = dir / "nested" / "x.lock";
  auto lock = BootstrapLock::acquire(path);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock's folder is the key folder when QUARN_DATA_DIR is set: it comes into being private.
  ASSERT_EQ(::stat((dir / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(dir);
}

TEST(BootstrapLock, ASymlinkIsNotFollowed) {
  const fs::path dir = temp_dir();
  const fs::path target = dir / "target";
  const fs::path link = dir / "link.lock";
  // The link points at a name that doesn't exist. An open that followed it would create the
  // target, which the exists check below would show.
  fs::create_symlink(target, link);
  // Must be in place before acquire runs, or the warning is missed.
  log::ScopedCapture capture;
  auto lock = BootstrapLock::acquire(link);
  ASSERT_TRUE(lock);  // only a warning: creation proceeds without the lock
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(target));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "bootstrap lock file open failed \xE2\x80\x94 proceeding without advisory lock");
  fs::remove_all(dir);
}

TEST(BootstrapLock, AnUncreatableDirectoryOnlyWarns) {
  log::ScopedCapture capture;
  // No directory can be made under /proc, even by root, so this fails whoever runs the test.
  auto lock = BootstrapLock::acquire("/proc/quarn-no-such/dir/x.lock");
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->held());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            "bootstrap lock dir creation failed \xE2\x80\x94 proceeding without advisory lock");
}

TEST(BootstrapLock, AnotherProcessWaitsForTheHolder) {
  const fs::path dir = temp_dir();
  const fs::path path = dir / "x.lock";
  const fs::path marker = dir / "child-done";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child takes the lock and the parent competes for it. The child makes no test assertions;
  // it reports through its exit status and leaves with _exit, so that the parent's test run isn't
  // finished twice.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = BootstrapLock::acquire(path);
    // This byte is sent only after the child's acquire has returned. The parent blocks on it and
    // so can't reach the lock first.
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::usleep(200 * 1000);
    // Created after the 200 ms pause, still under the lock. A parent that got the lock too early
    // would find no marker.
    FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
    ::_exit(lock && lock->held() ? 0 : 1);  // the lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto lock = BootstrapLock::acquire(path);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  // The holder wrote its marker before letting go.
  EXPECT_TRUE(fs::exists(marker));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 0 means the child really held the lock, so the parent had something to wait for.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove_all(dir);
}

TEST(BootstrapLockWait, FromTheEnvironment) {
  struct Case {
    // Plain digits with an optional plus are taken, so "+7" is 7 ms and "0" is a real value
    // meaning no wait. A sign, fraction, leading space or oversized number gives the default of
    // 30000 ms; 9999999999999 isn't cut down to some maximum.
    std::optional<std::string> value;
    long long expected_ms;
  } cases[] = {
      {std::nullopt, 30000}, {std::string("250"), 250}, {std::string("+7"), 7},   {std::string("0"), 0},
      {std::string(""), 30000}, {std::string("-5"), 30000}, {std::string("1.5"), 30000},
      {std::string(" 9"), 30000}, {std::string("9999999999999"), 30000},
  };
  for (const auto& c : cases) {
    auto wait = bootstrap_lock_wait([&](const char* name) {
      EXPECT_STREQ(name, "QUARN_DIZOZIZ_BOOTSTRAP_LOCK_WAIT_MS");
      return c.value;
    });
    EXPECT_EQ(wait.count(), c.expected_ms) << c.value.value_or("(unset)");
  }
}

TEST(BootstrapLock, AHolderPastTheBoundIsNamed) {
  const fs::path dir = temp_dir();
  const fs::path path = dir / "x.lock";
  int ready[2];
  // ready carries the child's report to the parent, release the parent's permission to end. The
  // child blocks on release, so it holds the lock for as long as the checks need.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = BootstrapLock::acquire(path);
    // Sends whether the lock is held, so the parent stops here with a clear failure if the child
    // never got it.
    char c = lock && lock->held() ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // holds the lock until the parent says
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  // The wait ends within far less than a thousand times its bound (5 ms read as 5 s would not).
  const auto started = std::chrono::steady_clock::now();
  auto lock = BootstrapLock::acquire(path, std::chrono::milliseconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  ASSERT_FALSE(lock);
  // The pid from fork is the number the message must contain, so this checks who is named and not
  // just that time ran out.
  EXPECT_EQ(lock.error(), "bootstrap lock: " + path.string() + ": still held by process " + std::to_string(pid) +
                              " after 5 ms; another process is setting up its key in " + dir.string());
  (void)!::write(release[1], &c, 1);
  // The child must be gone before the next acquire: its lock ends with the process, and a wait of
  // 0 ms leaves no time for that.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Let go, the lock is taken at once, even with no wait at all.
  auto again = BootstrapLock::acquire(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->held());
  fs::remove_all(dir);
}

TEST(BootstrapLock, AnotherUsersFileIsRefusedOrPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const fs::path dir = temp_dir();
  const fs::path path = dir / "x.lock";
  { FILE* f = std::fopen(path.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // Any uid but 0 would do, since the test runs as root at this point.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // Nobody holds the lock, so with no wait at all the refusal can only come from the file's owner.
  auto refused = BootstrapLock::acquire(path, std::chrono::milliseconds(0), ForeignLock::Refuse);
  ASSERT_FALSE(refused);
  const std::string prefix = "bootstrap lock: " + path.string() + ": owned by uid 65534";
  // Start and end of the message are checked apart; what stands between the uid and the comma is
  // left open.
  EXPECT_EQ(refused.error().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(refused.error().ends_with(", not by this process's user (uid 0, root); refusing to use it"))
      << refused.error();
  log::ScopedCapture capture;
  auto passed = BootstrapLock::acquire(path, std::chrono::milliseconds(0), ForeignLock::PassOver);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_FALSE(passed->held());
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "bootstrap lock file belongs to another user \xE2\x80\x94 proceeding without advisory lock");
  // The file stays as it was found: never chmod-ed, truncated or taken over.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  fs::remove_all(dir);
}

TEST(SignerRetry, SchedulesLogsAndFinalText) {
  struct Case {
    // Calls numbered up to this value fail. There are at most four attempts, so 2 means success on
    // the third and 4 means none succeeds.
    int failures;                // before the first success (4 = never)
    int lasting_from;            // the attempt whose failure cannot heal (0 = none)
    std::vector<int> pauses_ms;  // slept
    bool ok;
    // One warning goes with each pause. In {4, 2, ...} call 1 fails and is followed by 200 ms,
    // then call 2 can't heal and ends it: one warning, two calls.
    int warnings;
    int calls;
  } cases[] = {
      {0, 0, {}, true, 0, 1},
      {2, 0, {200, 500}, true, 2, 3},
      {4, 0, {200, 500, 1000}, false, 3, 4},
      // A failure that cannot heal is reported at once, without the pauses, even after transient ones.
      {4, 1, {}, false, 0, 1},
      {4, 2, {200}, false, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures, lasting from " << c.lasting_from);
    log::ScopedCapture capture;
    int calls = 0;
    std::vector<int> slept;
    std::function<Result<int, AttemptFailure>()> attempt = [&]() -> Result<int, AttemptFailure> {
      ++calls;
      if (calls <= c.failures) {
        // The zero test comes first because calls >= 0 holds for every call, which would make each
        // failure a lasting one.
        return fail(AttemptFailure{"store busy " + std::to_string(calls), c.lasting_from && calls >= c.lasting_from});
      }
      return 7;
    };
    // The sleep function only records its argument, so the schedule is checked without waiting.
    auto r = create_with_retry<int>(attempt, [&](std::chrono::milliseconds ms) { slept.push_back(ms.count()); });
    EXPECT_EQ(slept, c.pauses_ms);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // The error carries the text of the last attempt: after four calls it ends in "store busy
      // 4".
      EXPECT_EQ(r.error(), "quarn-keyring: store busy " + std::to_string(c.calls));
    }
    int warnings = 0;
    for (const auto& e : capture.events())
      if (e.message == "quarn-persist: signer init transient failure, retrying") ++warnings;
    EXPECT_EQ(warnings, c.warnings);
    // A first-try success logs no recovery. The "3" below fits the one such row, with two
    // failures; a row with another count would need its own number.
    if (c.ok && c.failures > 0) {
      auto events = capture.events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().message, "quarn-persist: signer recovered after retry");
      EXPECT_EQ(*events.back().field("attempt"), "3");
    }
  }
}

}  // namespace
}  // namespace quarn::engine
