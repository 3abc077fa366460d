// A record larger than eight bytes, which a function returns in memory that its caller
// provides: the shape of the demonstration's Bundle.
#pragma once

struct Record {
    char c;
    short s;
    int i;
    long l;
    double d;
};
