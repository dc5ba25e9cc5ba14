// Latency-margin tables of the bulk kernel driver's service, read once per init and evaluated per bus
// speed: super speed uses its own table, high speed the other, and any slower bus gets no margin.
#pragma once

#include <cstdint>

#include "include/margin_formula.h"

// Reads "Margin Formula SS" then "Margin Formula HS" from the service's Parameters key; true when both
// were read. A value missing or larger than a table fails its read and leaves that table at the kernel
// driver's default (margin = buffer size), so both sides agree.
bool readMarginFormulas(const char16_t* serviceName);
std::uint32_t computeMargin(std::uint32_t busSpeed, std::uint32_t rate, std::uint32_t frames);

// For tests: both tables back to the defaults.
void resetMarginFormulas();
