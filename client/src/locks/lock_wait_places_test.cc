#include "locks/lock_wait_places.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/usage_stats.h"

namespace qar {
namespace {

constexpr uint32_t kAlice = 1001;
constexpr uint32_t kBob = 1002;
constexpr uint32_t kRoot = 0;

uint64_t refusals() { return UsageStats::getInstance().getMap()["LockService.waitingCalls.refused"]; }

// The status `take` throws, kOk when it gave a place (kept in `held`).
QarStatus take(LockWaitPlaces& places, uint32_t uid, std::list<LockWaitPlaces::Place>& held) {
  try {
    LockWaitPlaces::RefusalWarning warning(places);
    held.push_back(places.take(uid, warning));
    return QarStatus::kOk;
  } catch (const QarError& e) {
    return e.status();
  }
}

// The status of a try: kOk when it gave a place (kept in `held`), else the refusal's, though nothing
// was refused.
QarStatus tryTake(LockWaitPlaces& places, uint32_t uid, std::list<LockWaitPlaces::Place>& held) {
  std::optional<LockWaitPlaces::Place> place = places.tryTake(uid);
  if (!place) return QarStatus::kTooManyWaitingLockCalls;
  held.push_back(std::move(*place));
  return QarStatus::kOk;
}

// Takes, tries and give-backs in turn, with the outcome and every user's count after each. Only a
// take is refused and counted: a try that finds no place gets none.
TEST(LockWaitPlacesTest, EachUserButRootWaitsInAtMostItsPlaces) {
  enum class Step { kTake,
                    kTry,
                    kGiveBackOldest };
  using enum Step;
  struct Case {
    const char* name;
    Step step;
    uint32_t uid;
    QarStatus outcome;
    size_t alice;
    size_t bob;
  };
  const Case cases[] = {
      {"under the bound", kTake, kAlice, QarStatus::kOk, 1, 0},
      {"up to the bound", kTake, kAlice, QarStatus::kOk, 2, 0},
      {"at the bound", kTake, kAlice, QarStatus::kTooManyWaitingLockCalls, 2, 0},
      {"a try at the bound", kTry, kAlice, QarStatus::kTooManyWaitingLockCalls, 2, 0},
      {"another user has places of his own", kTake, kBob, QarStatus::kOk, 2, 1},
      {"root is never bounded", kTake, kRoot, QarStatus::kOk, 2, 1},
      {"nor counted", kTake, kRoot, QarStatus::kOk, 2, 1},
      {"still not", kTake, kRoot, QarStatus::kOk, 2, 1},
      {"nor when it tries", kTry, kRoot, QarStatus::kOk, 2, 1},
      {"the other user reaches his bound", kTake, kBob, QarStatus::kOk, 2, 2},
      {"and is refused beyond it", kTake, kBob, QarStatus::kTooManyWaitingLockCalls, 2, 2},
      {"a place given back", kGiveBackOldest, kAlice, QarStatus::kOk, 1, 2},
      {"is taken again", kTake, kAlice, QarStatus::kOk, 2, 2},
      {"another given back", kGiveBackOldest, kAlice, QarStatus::kOk, 1, 2},
      {"a try takes it", kTry, kAlice, QarStatus::kOk, 2, 2},
      {"and no more", kTake, kAlice, QarStatus::kTooManyWaitingLockCalls, 2, 2},
  };
  ManualClock clock;
  LockWaitPlaces places(2, clock);
  EXPECT_EQ(places.perUser(), 2u);
  std::map<uint32_t, std::list<LockWaitPlaces::Place>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = refusals();
    if (c.step == kTake) {
      EXPECT_EQ(take(places, c.uid, held[c.uid]), c.outcome);
    } else if (c.step == kTry) {
      EXPECT_EQ(tryTake(places, c.uid, held[c.uid]), c.outcome);
    } else {
      held[c.uid].pop_front();
    }
    EXPECT_EQ(refusals() - before, c.step == kTake && c.outcome != QarStatus::kOk ? 1u : 0u);
    EXPECT_EQ(places.taken(kAlice), c.alice);
    EXPECT_EQ(places.taken(kBob), c.bob);
    EXPECT_EQ(places.taken(kRoot), 0u);
  }
}

// A place goes back however its holder's scope ends.
TEST(LockWaitPlacesTest, APlaceGoesBackOnEveryWayOut) {
  ManualClock clock;
  LockWaitPlaces places(1, clock);
  struct WayOut {
    const char* name;
    std::function<void()> whileHeld;  // runs while the place is held
    std::string escapes;              // what leaves the scope: "" for nothing
  };
  const WayOut ways[] = {
      {"the end of the scope", [] {}, ""},
      {"an exception", [] { throw std::runtime_error("the wait failed"); }, "the wait failed"},
      {"a refusal thrown while it is held",
       [&] {
         LockWaitPlaces::RefusalWarning warning(places);
         LockWaitPlaces::Place another = places.take(kAlice, warning);
         ADD_FAILURE() << "a second place was given";
       },
       errorString(QarStatus::kTooManyWaitingLockCalls)},
  };
  for (const WayOut& way : ways) {
    SCOPED_TRACE(way.name);
    std::string escaped;
    try {
      LockWaitPlaces::RefusalWarning warning(places);
      LockWaitPlaces::Place place = places.take(kAlice, warning);
      way.whileHeld();
    } catch (const QarError& e) {
      escaped = errorString(e.status());
    } catch (const std::runtime_error& e) {
      escaped = e.what();
    }
    EXPECT_EQ(escaped, way.escapes);
    EXPECT_EQ(places.taken(kAlice), 0u);
    // The place is free again: another call of the user may wait.
    std::list<LockWaitPlaces::Place> held;
    EXPECT_EQ(take(places, kAlice, held), QarStatus::kOk);
  }
}

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A refusal is told when the caller's RefusalWarning goes, which a caller that takes places under a
// mutex of its own declares before its lock: not where take() refused, and never for a place given.
TEST(LockWaitPlacesTest, ARefusalIsToldWhenItsWarningGoes) {
  const std::string told = "Refused a lock call of uid 1001 with ENOLCK: 1 calls of that user already wait for locks";
  std::ostringstream log;
  ScopedLogger logger(std::make_unique<LevelAwareLogger>(&log, LogSeverity::kInfo, TimePrecision::kSeconds));
  ManualClock clock;
  LockWaitPlaces places(1, clock);
  {
    LockWaitPlaces::RefusalWarning given(places);
    LockWaitPlaces::Place place = places.take(kAlice, given);
    {
      LockWaitPlaces::RefusalWarning warning(places);
      try {
        LockWaitPlaces::Place another = places.take(kAlice, warning);
        ADD_FAILURE() << "a second place was given";
      } catch (const QarError& e) {
        EXPECT_EQ(e.status(), QarStatus::kTooManyWaitingLockCalls);
      }
      EXPECT_EQ(occurrences(log.str(), "Refused"), 0u) << log.str();
    }
    EXPECT_EQ(occurrences(log.str(), told), 1u) << log.str();
  }
  EXPECT_EQ(occurrences(log.str(), "Refused"), 1u) << log.str();
}

// A moved-from place gives nothing back when it goes after the place it moved into.
TEST(LockWaitPlacesTest, AMovedFromPlaceGivesNothingBack) {
  ManualClock clock;
  LockWaitPlaces places(3, clock);
  LockWaitPlaces::RefusalWarning warning(places);
  std::optional<LockWaitPlaces::Place> first(places.take(kAlice, warning));
  LockWaitPlaces::Place kept = places.take(kAlice, warning);
  { LockWaitPlaces::Place moved(std::move(*first)); }
  EXPECT_EQ(places.taken(kAlice), 1u);
  first.reset();
  EXPECT_EQ(places.taken(kAlice), 1u);
}

}  // namespace
}  // namespace qar
