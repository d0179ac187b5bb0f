// The slot table, generated from slots.def, and the interface's out-of-line destructor.
#include "federation/directory/directory.hpp"

namespace quarn::federation {

FederationDirectory::~FederationDirectory() = default;

namespace {

#define QUARN_DIRECTORY_SLOT_KIND_REQUIRED SlotKind::Required
#define QUARN_DIRECTORY_SLOT_KIND_REQUIRED_PENDING SlotKind::Required
#define QUARN_DIRECTORY_SLOT_KIND_PROVIDED SlotKind::Provided
#define QUARN_DIRECTORY_SLOT_KIND_PROVIDED_PENDING SlotKind::Provided
constexpr std::array<DirectorySlot, kDirectorySlotCount> kTable = {{
#define DIRECTORY_SLOT(slot, kind, ret, name, params) DirectorySlot{slot, #name, QUARN_DIRECTORY_SLOT_KIND_##kind},
#define DIRECTORY_OPERATION(kind, ret, name, params)
#include "federation/directory/slots.def"
}};

// A slot's number is its position in slots.def and in the virtual table; a line inserted or
// numbered out of order would renumber the slots siblings call.
constexpr bool numbered_in_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].slot != i) return false;
  }
  return true;
}
static_assert(numbered_in_order(), "slots.def: the slots must be numbered 0, 1, 2, ... in the order listed");

}  // namespace

const std::array<DirectorySlot, kDirectorySlotCount> kDirectorySlots = kTable;

}  // namespace quarn::federation
