// The benchmarks' paired-timing harness is built only beside the benchmarks; its tests
// compile it here.
#include "bench/PairedTiming.cpp"
