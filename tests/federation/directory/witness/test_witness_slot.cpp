// Slot 103 put_wholeness_witness through the directory, on both backends: admission, the repeat
// that changes nothing, and another root for one observation refused and kept as evidence.
#include "../directory_test_support.hpp"
#include "quarn/verify/wholeness_witness.hpp"

namespace quarn::federation::testing {
namespace {

using Kind = errors::FederationErrorKind;

// Drives signed witnesses through the directory and checks both the answer and what is stored. A
// test builds a witness, put signs it and submits it with the matching public keys, and roots and
// hard_case_kinds then read back the rows and the recorded events. Signed carries the two
// signatures of one witness in base64, the form in which they are submitted.
struct Signed {
  std::string ed;
  std::string pq;
};

class WitnessSlot : public DirectoryTest {
 protected:
  TestKeys keys = TestKeys::make();

  // The root byte fills the whole Merkle root, so two calls that differ only in it describe the
  // same observation with contradictory content.
  static WholenessWitness witness(std::uint64_t epoch, std::uint64_t observed, std::uint8_t root) {
    WholenessWitness w;
    w.peer_id = "peer-1";
    w.epoch_id = epoch;
    w.observed_at_unix_ms = observed;
    w.merkle_root.fill(root);
    w.leaf_count = 2;
    w.claim_namespaces = {"beta", "alpha"};
    w.witness_version = 1;
    return w;
  }
  // Every field is copied, since the preimage is built from the verifier's own type. The Ed25519
  // signature must come first: its raw bytes, not the base64 text, are an input to the second
  // signature.
  Signed sign(const WholenessWitness& w) const {
    verify::WholenessWitness v;
    v.peer_id = w.peer_id;
    v.epoch_id = w.epoch_id;
    v.merkle_root = w.merkle_root;
    v.leaf_count = w.leaf_count;
    v.claim_namespaces = w.claim_namespaces;
    v.observed_at_unix_ms = w.observed_at_unix_ms;
    v.witness_version = w.witness_version;
    const std::string preimage = verify::wholeness_witness_preimage(v);
    const crypto::Bytes ed = keys.ed_sign(preimage);
    return {crypto::base64_encode(ed), crypto::base64_encode(keys.pq_sign(preimage, ed))};
  }
  DirResult<void> put(const WholenessWitness& w) {
    const Signed s = sign(w);
    return dir().put_wholeness_witness(w, s.ed, std::string_view(s.pq), "pqc-1", keys.ed_pub(),
                                       std::optional<std::string_view>(keys.pq_pub()), std::nullopt);
  }
  // Reduces each row to "epoch:root in hex". A failed read gives an empty list but has already
  // failed the test through EXPECT.
  std::vector<std::string> roots() {
    auto rows = dir().list_wholeness_witnesses_for_peer("peer-1");
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(std::to_string(r.epoch_id) + ":" + r.merkle_root);
    return out;
  }
  std::vector<std::string> hard_case_kinds() {
    auto events = dir().list_hard_case_events({});
    EXPECT_TRUE(events) << events.error().display();
    std::vector<std::string> out;
    if (events)
      for (const auto& e : *events) out.push_back(e.kind);
    return out;
  }
};
QUARN_BOTH_BACKENDS(WitnessSlot);

std::string hex_root(std::uint8_t b) {
  std::array<std::uint8_t, 32> r{};
  r.fill(b);
  return crypto::hex_encode(r);
}

TEST_P(WitnessSlot, StoresAnAdmittedWitnessOnceWhateverTheRepeats) {
  const auto w = witness(3, 1000, 1);
  ASSERT_TRUE(put(w)) << put(w).error().display();
  // The repeat must report success, yet leave a single row and no hard case.
  ASSERT_TRUE(put(w));
  EXPECT_EQ(roots(), (std::vector<std::string>{"3:" + hex_root(1)}));
  auto last = dir().last_witness_epoch_for_peer("peer-1");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::optional<std::uint64_t>(3));
  EXPECT_TRUE(hard_case_kinds().empty());
}

TEST_P(WitnessSlot, AnotherRootForTheSameObservationIsAConflictKeptAsAHardCase) {
  ASSERT_TRUE(put(witness(3, 1000, 1)));
  auto second = put(witness(3, 1000, 2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().variant(), Kind::Conflict);
  // The first root stays; the contradiction is evidence, not a silent success.
  EXPECT_EQ(roots(), (std::vector<std::string>{"3:" + hex_root(1)}));
  // The event must be there although the call returned an error, so the refusal must not undo its
  // recording.
  EXPECT_EQ(hard_case_kinds(), (std::vector<std::string>{"witness_equivocation"}));
}

TEST_P(WitnessSlot, RefusedByTheAdmissionGateBeforeAnyWrite) {
  auto w = witness(4, 2000, 1);
  const Signed s = sign(w);
  w.leaf_count = 3;  // no longer what was signed
  // Calls the directory directly because the put helper would sign the altered witness afresh and
  // make it valid.
  auto put = dir().put_wholeness_witness(w, s.ed, std::string_view(s.pq), "pqc-1", keys.ed_pub(),
                                         std::optional<std::string_view>(keys.pq_pub()), std::nullopt);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().variant(), Kind::WitnessAdmit) << put.error().display();
  EXPECT_TRUE(roots().empty());
}

}  // namespace
}  // namespace quarn::federation::testing
