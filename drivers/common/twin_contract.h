// The contract between a shared template in this folder and each driver's class it works on: the template
// reads and writes that class's own fields by name, so both drivers' classes must declare each one with the
// same name and type. TWIN_FIELD states one such field where the compiler checks it. It is used inside the
// template's body (a friend of the driver's class, so private fields are visible), and a class that lacks
// the field, or declares it with another type, fails to compile with a message naming the field.
#pragma once

#include <concepts>

#define TWIN_FIELD(Twin, field, ...)                                                           \
  static_assert(requires(Twin& twin) {                                                         \
    { twin.field } -> std::same_as<__VA_ARGS__&>;                                              \
  }, "the driver's class lacks the field `" #field "` (" #__VA_ARGS__ ") the shared code uses")

// The same for a member function the template calls: `call` is the call as the template makes it, on
// `twin` with arguments of the given types.
#define TWIN_CALL(Twin, Result, call, ...)                                                     \
  static_assert(requires(Twin& twin __VA_OPT__(, ) __VA_ARGS__) {                              \
    { twin.call } -> std::convertible_to<Result>;                                              \
  }, "the driver's class lacks `" #call "` returning " #Result " that the shared code calls")
