// The driver's two latency-margin tables, read once from the service's "Parameters" key at entry and
// evaluated by the ASIO client code for every buffer size it is given.
#pragma once

#include "include/margin_formula.h"
#include "platform/km/wdm.h"

namespace drivers::bulk {

// Bus speed as the private channel reports it.
inline constexpr ULONG kBusSpeedSuper = 3;
inline constexpr ULONG kBusSpeedHigh = 2;
inline constexpr ULONG kBusSpeedOther = 0;

// Super speed ("Margin Formula SS") and every other speed ("Margin Formula HS"); defaults until read.
extern MarginFormulaTable gMarginFormulaSS;
extern MarginFormulaTable gMarginFormulaHS;

// Reads both tables from "<registryPath>\Parameters"; a value that cannot be read leaves its table as it
// was. Called from DriverEntry before any device exists.
void ReadMarginFormulaParameters(PCUNICODE_STRING registryPath);

// Reads `size` bytes (a multiple of 16) of a value's data into `destination`, whatever the value's type.
// A shorter value leaves the rest zero; a value that does not fit the read buffer fails and leaves the
// destination unchanged.
NTSTATUS ReadMarginFormulaValue(PCWSTR keyPath, PCWSTR valueName, void* destination, ULONG size);

// The margin in frames for a bus speed (3 super, 2 high, 0 other), a rate in Hz and a buffer size in frames.
ULONG EvaluateMarginFormula(ULONG busSpeed, ULONG rate, ULONG frames);

}  // namespace drivers::bulk
