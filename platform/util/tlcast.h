#pragma once
// Casts for printf arguments: the value as the type its conversion ("%llu", "%lld",
// "%lu") expects. A 32-bit unsigned value is zero-extended.
namespace tlcast {

inline unsigned long long llu(unsigned long long v) { return v; }
inline long long lld(long long v) { return v; }
inline unsigned long lu(unsigned long v) { return v; }

}  // namespace tlcast
