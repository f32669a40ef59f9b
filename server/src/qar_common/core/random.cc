#include "qar_common/core/random.h"

#include <random>

#include "qar_common/core/massert.h"

namespace qar {

namespace {

std::minstd_rand& rndEngine() {
  thread_local std::minstd_rand engine(std::random_device("/dev/urandom")());
  return engine;
}

}  // namespace

int rndRanged(int low, int high) {
  massert(low <= high);  // the distribution's behaviour is undefined otherwise
  return std::uniform_int_distribution<int>(low, high)(rndEngine());
}

}  // namespace qar
