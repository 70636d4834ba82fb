// The files the build step compiled in (a generated source defines them).
#pragma once

#include <cstddef>

namespace tavik::web::embedded {

struct File {
  const char* name;  // relative to the build folder, "/"-separated
  const unsigned char* data;
  size_t size;
  const char* hash;  // the first 16 bytes of the content's SHA-256, hexadecimal
};

extern const File kFiles[];
extern const size_t kFileCount;
// Where the files came from ("" when nothing was embedded).
extern const char* const kSource;

}  // namespace tavik::web::embedded
