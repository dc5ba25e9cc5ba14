// What the device reports print for an entity of either driver's graph (both drivers' entity classes
// carry the same names and the same GetName and FindEntity), and their printf-style line maker.
#pragma once

#include <cstdio>
#include <string>

#include "drivers/common/uac_entity_table.h"

namespace orvane_sim {

std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

template <class Entity>
std::string NameOf(Entity* entity) {
  if (entity == nullptr) return "none";
  char name[32] = {};
  entity->GetName(name, sizeof name);
  return name;
}

// The entity an id names, or the bare id when the graph has none of that number.
template <class Audio>
std::string NameOfId(Audio& audio, ULONG id) {
  if (id == kNoEntity) return "none";
  auto* entity = audio.FindEntity(static_cast<UCHAR>(id));
  return entity != nullptr ? NameOf(entity) : Format("id %u (no such entity)", id);
}

}  // namespace orvane_sim
