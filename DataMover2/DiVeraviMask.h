#pragma once
// Text read from media, made fit for a log line: the disaster-recovery reader logs the
// records it finds (chunk headers, chunk map trailers, older archive-file records), and
// a chunk map trailer carries key material: the wrapped drive key (HwEncKey) and each
// archive file's data key and private key (DataEncKey, RsaPriKey). Those values never
// reach a log.
#include <cstddef>
#include <string>

// The text (at most `size` bytes, up to its first NUL byte) with the value of every
// "name value" pair whose name ends in "Key" replaced by "********" (an empty value stays
// empty), and every byte that is not printable shown as '.'. Line breaks are kept.
std::string DiVeraviMaskKeyMaterial(const char* text, size_t size);
