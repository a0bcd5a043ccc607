// Test failures show a message value as its encoded bytes, which the cases are written in, rather
// than as a dump of the struct's memory.
#pragma once

#include <ostream>

#include "proto/codec/codec.hpp"
#include "tests/codec/hex.hpp"

namespace halven::cli {

template <class T>
requires requires(const T& value) { encode_message(value); }
void PrintTo(const T& value, std::ostream* os) { *os << "<" << testing::to_hex(encode_message(value)) << ">"; }

}  // namespace halven::cli
