/*
 * Defines the configuration pointer at global scope; it is null until assigned.
 */
#include "common/configuration.h"

std::unique_ptr<const Configuration> gConfiguration;
