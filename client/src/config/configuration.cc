#include "config/configuration.h"

std::unique_ptr<const Configuration> gConfiguration;
