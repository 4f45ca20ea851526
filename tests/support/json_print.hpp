#pragma once
// How GoogleTest prints a JSON value in a failed check: as its JSON text.
// Without this it treats the value as a container and searches its printers
// for every element type, in every test program that compares JSON values,
// and prints a nested dump nobody can read.
#include <ostream>

#include <nlohmann/json.hpp>

namespace nlohmann {

inline void PrintTo(const json& value, std::ostream* os) { *os << value.dump(); }

}  // namespace nlohmann
