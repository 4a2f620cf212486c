// The files qvcli writes for `init`, built into the program so that it needs
// nothing beside it.
#pragma once

namespace qvcli {

extern const char* const kCatalogueText;       // data/message.cfg
extern const char* const kSampleSettingsText;  // examples/qvbroker.ini

}  // namespace qvcli
