// The audit tests' fixture: the shared two-backend fixture, plus a local signing identity made from
// seed files for the tests that need the Merkle hook's signer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../support/backend_fixture.hpp"
#include "signing/local_signer.hpp"

namespace quarn::audit {

namespace pgt = store::pg::testing;

class AuditBackendTest : public quarn::testing::BackendTest {
 protected:
  // A local identity from seed files filled with `ed_fill` (and `pq_fill` for the ML-DSA-65 key,
  // left out when with_pqc is false). The files are removed at tear-down.
  std::shared_ptr<const signing::LocalSigner> local_signer(bool with_pqc = true, char ed_fill = 3, char pq_fill = 4) {
    if (keys_.empty()) {
      keys_ = std::filesystem::temp_directory_path() / ("qdz_keys_" + pgt::random_suffix());
      std::filesystem::create_directories(keys_);
    }
    const auto write = [&](const std::string& name, char fill) {
      std::ofstream(keys_ / name, std::ios::binary) << std::string(32, fill);
      return (keys_ / name).string();
    };
    signing::LocalIdentityArgs args;
    args.key_id = "node";
    args.key_path = write("ed" + std::to_string(int(ed_fill)), ed_fill);
    if (with_pqc) {
      args.pqc_key_id = "node-pq";
      args.pqc_key_path = write("pq" + std::to_string(int(pq_fill)), pq_fill);
    }
    auto signer = signing::load_local_identity(args);
    EXPECT_TRUE(signer);
    return signer ? *signer : nullptr;
  }

  void TearDown() override {
    if (!keys_.empty()) std::filesystem::remove_all(keys_);
    quarn::testing::BackendTest::TearDown();
  }

 private:
  std::filesystem::path keys_;
};

}  // namespace quarn::audit
