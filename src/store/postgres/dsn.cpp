/*
 * Turns a postgres connection URI into a PgConnectConfig and keeps passwords out of the texts made
 * along the way. parse_pg_dsn builds the masked form first, since every refusal quotes it, then
 * lets libpq split the URI and copies the options that are set. The masking helpers work on plain
 * text and need no successful parse, so they also serve for URIs that are refused and for libpq's
 * own error messages.
 */
#include "store/postgres/dsn.hpp"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "store/dsn.hpp"

namespace quarn::store::pg {
namespace {

bool names_postgres(std::string_view dsn) {
  const auto parsed = parse_dsn(dsn);
  return parsed && parsed->kind == BackendKind::Postgres;
}

// The password as written in the URI's user-info part, with its position; npos when there is none.
// The user-info part ends at the last '@': a password written unencoded may hold '/', '?' or '@'. When a query value
// holds an '@' this takes too much, which only ever hides more of the text, never less.
std::pair<std::size_t, std::size_t> userinfo_password(std::string_view dsn) {
  std::size_t start = dsn.find("://");
  if (start == std::string_view::npos) return {std::string_view::npos, 0};
  start += 3;
  std::size_t at = dsn.rfind('@');
  if (at == std::string_view::npos || at < start) return {std::string_view::npos, 0};
  std::size_t colon = dsn.find(':', start);
  // A colon after the '@' belongs to the host part, as in "u@h:5432", so there is no password.
  if (colon == std::string_view::npos || colon > at) return {std::string_view::npos, 0};
  return {colon + 1, at - colon - 1};
}

// Falls back to the account of the effective user id when USER is unset or empty; an empty result
// means neither source gave a name.
std::string os_user() {
  if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') return u;
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return {};
}

}  // namespace

// The first entry with the keyword wins. An absent keyword and one with an empty value both read
// as empty.
std::string PgConnectConfig::option(std::string_view keyword) const {
  for (const auto& [k, v] : options)
    if (k == keyword) return v;
  return {};
}

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.size() < 3) return text;
  // The search resumes behind the three stars just written; otherwise a secret of "***" would
  // match its own replacement forever.
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
    text.replace(pos, secret.size(), "***");
  return text;
}

namespace {

// Every "password = value" of libpq's keyword/value form ("host=h password=secret"), the value bare
// (up to the next blank) or single-quoted (with backslash escapes), replaced by "***".
void mask_keyword_passwords(std::string& out) {
  constexpr std::string_view kKey = "password";
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = out.find(kKey); at != std::string::npos; at = out.find(kKey, at + 1)) {
    if (at > 0 && !blank(out[at - 1])) continue;
    std::size_t p = at + kKey.size();
    while (p < out.size() && blank(out[p])) ++p;
    if (p >= out.size() || out[p] != '=') continue;
    ++p;
    while (p < out.size() && blank(out[p])) ++p;
    std::size_t end = p;
    if (end < out.size() && out[end] == '\'') {
      for (++end; end < out.size() && out[end] != '\''; ++end)
        if (out[end] == '\\') ++end;
      // Steps over the closing quote. An unterminated value leaves end at the text's size, or one
      // past it after a trailing backslash, so it is clamped.
      end = std::min(end + 1, out.size());
    } else {
      while (end < out.size() && !blank(out[end])) ++end;
    }
    if (end > p) out.replace(p, end - p, "***");
  }
}

}  // namespace

std::string mask_dsn_password(std::string_view dsn) {
  std::string out(dsn);
  auto [pos, len] = userinfo_password(out);
  if (pos != std::string::npos) out.replace(pos, len, "***");
  if (out.find("://") == std::string::npos) {
    mask_keyword_passwords(out);
    return out;
  }
  // "password=" parameters of the query part.
  std::size_t q = out.find('?');
  // p stands on the '?' or '&' before a parameter.
  for (std::size_t p = q; p != std::string::npos && p < out.size();) {
    std::size_t key = p + 1;
    std::size_t amp = out.find('&', key);
    std::size_t end = amp == std::string::npos ? out.size() : amp;
    // This view points into out and is invalid once the replacement below has run.
    std::string_view param(out.data() + key, end - key);
    if (param.starts_with("password=")) {
      std::size_t vstart = key + 9;
      out.replace(vstart, end - vstart, "***");
      // The value's length changed, so end is recomputed to land on the following '&' or the end
      // of the text.
      end = vstart + 3;
    }
    p = end < out.size() ? end : std::string::npos;
  }
  return out;
}

Result<PgConnectConfig, std::string> parse_pg_dsn(std::string_view dsn) {
  const std::string masked = mask_dsn_password(dsn);
  if (!names_postgres(dsn))
    return fail("invalid connection string " + masked + ": expected a postgres:// or postgresql:// URI");
  if (dsn.find('\0') != std::string_view::npos)
    return fail("invalid connection string " + masked + ": contains U+0000");

  auto [ppos, plen] = userinfo_password(dsn);
  // Kept as written, still percent-encoded, because that is the spelling an error text quoting the
  // URI would contain.
  const std::string raw_password = ppos == std::string_view::npos ? std::string() : std::string(dsn.substr(ppos, plen));

  const std::string copy(dsn);
  char* err = nullptr;
  // libpq returns an array ended by a null keyword, with a null val for each option the URI leaves
  // unset.
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> parsed(PQconninfoParse(copy.c_str(), &err),
                                                                       PQconninfoFree);
  if (!parsed) {
    std::string msg = err != nullptr ? err : "out of memory";
    // The message is allocated by libpq and must be released with PQfreemem, after it has been
    // copied.
    if (err != nullptr) PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    msg = mask_secret(mask_dsn_password(msg), raw_password);
    return fail("invalid connection string " + masked + ": " + msg);
  }

  PgConnectConfig cfg;
  cfg.masked_dsn = masked;
  for (PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "client_encoding") continue;  // always UTF8, see below
    if (key == "user") cfg.user = o->val;
    if (key == "password") cfg.password = o->val;
    cfg.options.emplace_back(o->keyword, o->val);
  }
  if (cfg.user.empty()) {
    cfg.user = os_user();
    if (cfg.user.empty()) return fail("invalid connection string " + masked + ": no user given and none found");
    cfg.options.emplace_back("user", cfg.user);
  }
  // Reached with an empty password when libpq found none; only the field is filled, not options.
  if (cfg.password.empty()) cfg.password = raw_password;
  // Text travels as UTF-8 whatever the server's or the environment's default.
  cfg.options.emplace_back("client_encoding", "UTF8");
  if (cfg.option("fallback_application_name").empty())
    cfg.options.emplace_back("fallback_application_name", "quarn_dizoziz");
  return cfg;
}

}  // namespace quarn::store::pg
