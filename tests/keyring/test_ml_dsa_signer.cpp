#include <gtest/gtest.h>

#include <fstream>

#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "quarn/keyring/ml_dsa_signer.hpp"
#include "temp_dir.hpp"
#include "util/log.hpp"

using namespace quarn::keyring;
namespace crypto = quarn::crypto;
namespace log = quarn::log;
using keyring_test::TempDir;

namespace {

std::filesystem::path write_seed(const std::filesystem::path& p, const crypto::Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

crypto::Bytes seed_of(std::uint8_t v) { return crypto::Bytes(32, v); }

}  // namespace

TEST(MlDsa65Signer, SeedFileErrors) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string expected;
  };
  const auto missing = tmp.path() / "missing.seed";
  const auto dir = tmp.path();
  const Case cases[] = {
      {"missing", missing,
       "Operation failed: reading ML-DSA-65 seed from " + missing.string() + ": No such file or directory"},
      {"directory", dir, "Operation failed: reading ML-DSA-65 seed from " + dir.string() + ": Is a directory"},
      {"empty", write_seed(tmp.path() / "empty.seed", {}), "Invalid key: ML-DSA-65 seed must be 32 bytes, got 0"},
      {"short", write_seed(tmp.path() / "short.seed", crypto::Bytes(31, 7)),
       "Invalid key: ML-DSA-65 seed must be 32 bytes, got 31"},
      {"long", write_seed(tmp.path() / "long.seed", crypto::Bytes(33, 7)),
       "Invalid key: ML-DSA-65 seed must be 32 bytes, got 33"},
      {"large", write_seed(tmp.path() / "large.seed", crypto::Bytes(100000, 7)),
       "Invalid key: ML-DSA-65 seed must be 32 bytes, got 100000"},
  };
  for (const auto& c : cases) {
    auto signer = MlDsa65SoftwareSigner::from_seed_file(c.path, "pqc-1");
    ASSERT_FALSE(signer) << c.what;
    EXPECT_EQ(signer.error().display(), c.expected) << c.what;
  }
}

TEST(MlDsa65Signer, FromSeedFile) {
  TempDir tmp;
  log::ScopedCapture capture(log::Level::Info);
  const auto path = write_seed(tmp.path() / "pqc.seed", seed_of(9));
  auto signer = MlDsa65SoftwareSigner::from_seed_file(path, "local-pqc-key");
  ASSERT_TRUE(signer) << signer.error().display();
  const auto& s = **signer;
  EXPECT_EQ(s.key_alias(), "local-pqc-key");
  EXPECT_EQ(s.algorithm(), PqcAlgorithm::MlDsa65);
  EXPECT_EQ(s.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(s.storage_descriptor(), StorageDescriptor(storage::SoftwareFile{path}));
  auto att = s.attestation();
  ASSERT_TRUE(att);
  ASSERT_TRUE(std::holds_alternative<SoftwareAttestation>(*att));
  EXPECT_EQ(std::get<SoftwareAttestation>(*att).key_derivation, "seed-bytes-or-file");
  EXPECT_EQ(std::get<SoftwareAttestation>(*att).storage, "software-file:" + path.string());

  auto pk = s.public_key();
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->size(), 1952u);
  EXPECT_EQ(*pk, crypto::mldsa65_keypair_from_seed(seed_of(9))->public_key);

  const crypto::Bytes message = {'h', 'i'};
  auto sig = s.sign(message);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 3309u);
  EXPECT_TRUE(*crypto::verify_ml_dsa_65(*pk, message, *sig));
  EXPECT_EQ(*s.sign(message), *sig);  // deterministic
  EXPECT_TRUE(*crypto::verify_ml_dsa_65(*pk, {}, *s.sign({})));

  const auto events = capture.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "MlDsa65SoftwareSigner: key imported from bytes");
  ASSERT_NE(events[0].field("alias"), nullptr);
  EXPECT_EQ(*events[0].field("alias"), "local-pqc-key");
  EXPECT_EQ(events[1].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, kLogTarget);
}

TEST(MlDsa65Signer, FromSeedBytes) {
  auto signer = MlDsa65SoftwareSigner::from_seed(seed_of(1), "mem");
  ASSERT_TRUE(signer);
  EXPECT_EQ((*signer)->storage_descriptor(), StorageDescriptor(storage::InMemory{}));
  auto att = (*signer)->attestation();
  ASSERT_TRUE(att);
  EXPECT_EQ(std::get<SoftwareAttestation>(*att).key_derivation, "seed-bytes-or-file");
  EXPECT_EQ(std::get<SoftwareAttestation>(*att).storage, "memory");
  auto other = MlDsa65SoftwareSigner::from_seed(seed_of(2), "mem");
  EXPECT_NE(*(*signer)->public_key(), *(*other)->public_key());
  EXPECT_EQ(MlDsa65SoftwareSigner::from_seed(crypto::Bytes(16, 0), "x").error().display(),
            "Invalid key: ML-DSA-65 seed must be 32 bytes, got 16");
}

// The alias is a label, not a file name: ids with any characters are kept as given.
TEST(MlDsa65Signer, AliasIsNotAFileName) {
  auto signer = MlDsa65SoftwareSigner::from_seed(seed_of(3), "node/pqc:2026");
  ASSERT_TRUE(signer);
  EXPECT_EQ((*signer)->key_alias(), "node/pqc:2026");
}
