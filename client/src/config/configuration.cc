/*
 * Defines the configuration pointer inside namespace qar; it is null until assigned.
 */
#include "config/configuration.h"

namespace qar {

std::unique_ptr<const Configuration> gConfiguration;

}  // namespace qar
