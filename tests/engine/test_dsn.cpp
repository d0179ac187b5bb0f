// Connection strings: the one scheme reader, and the engine's choice of backend built on it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/lifecycle.hpp"
#include "ffi/error_map.hpp"
#include "store/dsn.hpp"

namespace quarn::engine {
namespace {

// One table of connection strings is run through both the scheme reader and the engine's backend
// choice, so a change that makes the two disagree fails a test. A row without a kind expects both
// to refuse the string. The refusal is followed as far as the Python exception it turns into, and
// the static asserts keep the reader usable at compile time.
struct SchemeCase {
  std::string dsn;
  std::optional<BackendKind> kind;  // nullopt: no backend
  std::string rest;
  bool in_memory;
};

const SchemeCase kSchemeCases[] = {
    {"postgresql://u:p@h:5432/db?sslmode=disable", BackendKind::Postgres, "u:p@h:5432/db?sslmode=disable", false},
    {"postgres://h/db", BackendKind::Postgres, "h/db", false},
    {"postgres://", BackendKind::Postgres, "", false},
    {"sqlite::memory:", BackendKind::Sqlite, ":memory:", true},
    {"sqlite://:memory:", BackendKind::Sqlite, ":memory:", true},
    {"sqlite:///:memory:", BackendKind::Sqlite, ":memory:", true},
    {"sqlite:////:memory:", BackendKind::Sqlite, "//:memory:", false},
    {"sqlite:///abs/x.db", BackendKind::Sqlite, "/abs/x.db", false},
    {"sqlite://rel.db", BackendKind::Sqlite, "rel.db", false},
    {"sqlite://file:x.db?mode=ro", BackendKind::Sqlite, "file:x.db?mode=ro", false},
    {"sqlite://", BackendKind::Sqlite, "", false},
    {"sqlite::memory", std::nullopt, "", false},
    {"sqlite:rel.db", std::nullopt, "", false},
    {"SQLITE://x.db", std::nullopt, "", false},
    {"Postgres://h/db", std::nullopt, "", false},
    {"postgresql:/h/db", std::nullopt, "", false},
    {"mysql://h/db", std::nullopt, "", false},
    {"", std::nullopt, "", false},
};

TEST(Dsn, SchemeKindAndRest) {
  for (const auto& c : kSchemeCases) {
    SCOPED_TRACE(c.dsn);
    const auto parsed = store::parse_dsn(c.dsn);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    // A row without a kind ends here, since an empty result has no fields to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->rest, c.rest);
    EXPECT_EQ(parsed->in_memory, c.in_memory);
  }
}

TEST(Dsn, TheEngineChoosesWhatTheReaderNames) {
  for (const auto& c : kSchemeCases) {
    SCOPED_TRACE(c.dsn);
    const auto choice = choose_backend(c.dsn);
    ASSERT_EQ(choice.has_value(), c.kind.has_value());
    if (!choice) continue;
    EXPECT_EQ(choice->kind, *c.kind);
    EXPECT_EQ(choice->in_memory, c.in_memory);
  }
}

TEST(Dsn, AnUnknownSchemeIsRefusedWithTheConnectionStringQuoted) {
  const auto choice = choose_backend("sqlite:rel.db");
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().variant(), errors::EngineErrorKind::UnrecognizedDsn);
  // The conversion is tested along with the refusal, because the caller sees its text: the string
  // is quoted in full and followed by the accepted forms.
  const auto raised = ffi::engine_error_to_pyerr(choice.error());
  EXPECT_EQ(raised.cls, ffi::PyExc::ValueError);
  EXPECT_EQ(raised.message(),
            "unrecognized dsn scheme: \"sqlite:rel.db\" (expected `postgresql://\xE2\x80\xA6`, "
            "`postgres://\xE2\x80\xA6`, `sqlite:///\xE2\x80\xA6`, or `sqlite::memory:`)");
}

// Checked by the compiler, so parse_dsn has to stay constexpr for both an accepted and a refused
// string.
static_assert(store::parse_dsn("sqlite::memory:")->in_memory);
static_assert(!store::parse_dsn("sqlite:x"));

}  // namespace
}  // namespace quarn::engine
