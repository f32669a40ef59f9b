#pragma once

#include <string>

namespace qar {

// The label that stands for any media label: the client gives it to a file whose open reply
// carries none. Set during static initialisation; read-only afterwards.
extern const std::string kMediaLabelWildcard;

// Whether a media label is well formed: 1 to 32 ASCII letters, digits or '_', not starting with a
// digit. Never throws; any thread.
bool isMediaLabelValid(const std::string& label);

}  // namespace qar
