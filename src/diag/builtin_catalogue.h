// The shipped catalogue (data/message.cfg) built into the library, read-only.
#pragma once

#include <cstddef>

extern const char kBuiltinCatalogue[];
extern const std::size_t kBuiltinCatalogueSize;
