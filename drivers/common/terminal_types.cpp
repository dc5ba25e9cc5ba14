/*
 * Maps a terminal type code to its node-type GUID, and a node-type GUID to a display name, by
 * linear search of shared tables.
 */
#include "drivers/common/terminal_types.h"

#include "platform/km/kernel.h"

const GUID* GetNodeTypeGuid(USHORT terminalType) {
  for (const TerminalTypeRow& row : kTerminalTypes)
    if (row.type == terminalType) return &row.nodeType;
  return nullptr;
}

const char* GetTerminalTypeName(const GUID* type) {
  if (type == nullptr) return "Unknown";
  // KSCATEGORY_AUDIO is tested before either table, so it always gets this name.
  if (*type == KSCATEGORY_AUDIO) return "USB streaming";
  for (const TerminalTypeRow& row : kTerminalTypes)
    if (row.nodeType == *type) return row.name;
  for (const NodeTypeNameRow& row : kNodeTypeNames)
    if (*row.type == *type) return row.name;
  return "Unknown";
}

