// A record that a signature takes and returns, so that the thread handoff serves the signature
// on every processor: x86 and x64 for the record result, ARM64 for the record argument (a record
// result comes through the address in x8 there, beside the arguments). `int __cdecl(int)` hands
// the target over in a register on every processor.
#pragma once

struct Number {
    Number(int value) : value(value) {}
    operator int() const { return value; }
    int value;
};
