// Shared helpers of the SQLite backend tests: a scratch directory and a fresh in-memory database.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "store/sqlite/backend.hpp"

namespace quarn::store::testing {

// A directory removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quarn-sqlite-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An opened in-memory backend with no migrations.
inline std::shared_ptr<SqliteBackend> memory_backend() {
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>();
  auto backend = SqliteBackend::open("sqlite::memory:", options);
  EXPECT_TRUE(backend.has_value()) << (backend ? "" : backend.error().message);
  return backend ? *backend : nullptr;
}

}  // namespace quarn::store::testing
