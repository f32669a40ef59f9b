/*
 * Exercises ElementEraserGuard on a std::list, with registerIn adding an element and returning its
 * guard. Several guards can share the list because erasing one element leaves the iterators to the
 * others valid. The list and mutex are declared before the guards, so they outlive them.
 */
#include "qar_common/element_eraser_guard.h"

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

using List = std::list<std::string>;
using Guard = ElementEraserGuard<List>;

// push_back appends, so the position before end() is the new element.
Guard registerIn(List& list, std::string value, std::mutex* mutex, std::function<void()> onErase = {}) {
  list.push_back(std::move(value));
  return Guard(list, std::prev(list.end()), mutex, std::move(onErase));
}

TEST(ElementEraserGuardTest, EnabledGuardRemovesExactlyItsElement) {
  List list;
  std::mutex mutex;
  auto a = registerIn(list, "a", &mutex);
  a.keepForever();
  {
    // Placed between two kept elements, so erasing a wrong neighbour would show.
    auto b = registerIn(list, "b", &mutex);
    b.enable();
    auto c = registerIn(list, "c", &mutex);
    c.keepForever();
    EXPECT_EQ(list, (List{"a", "b", "c"}));
  }
  EXPECT_EQ(list, (List{"a", "c"}));
}

TEST(ElementEraserGuardTest, GuardsMovedIntoAListRemoveOnceWithTheList) {
  List list;
  std::mutex mutex;
  int erased = 0;
  {
    std::vector<Guard> guards;
    for (const char* name : {"x", "y", "z"}) {
      // enable() returns an lvalue reference, so std::move is needed to store the uncopyable
      // guard. Growth of the vector may move guards again, and each source is left removing
      // nothing.
      guards.push_back(std::move(registerIn(list, name, &mutex, [&] { ++erased; }).enable()));
    }
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(erased, 0);  // the moved-from temporaries removed nothing
  }
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(erased, 3);
}

TEST(ElementEraserGuardTest, CallbackRunsAfterRemovalOutsideTheMutex) {
  List list;
  std::mutex mutex;
  int calls = 0;
  {
    auto guard = registerIn(list, "a", &mutex, [&] {
      ++calls;
      EXPECT_TRUE(list.empty());
      EXPECT_TRUE(mutex.try_lock());  // released before the callback
      // Undoes try_lock, since a locked mutex must not be destroyed.
      mutex.unlock();
    });
    guard.enable();
  }
  EXPECT_EQ(calls, 1);
}

TEST(ElementEraserGuardTest, KeptForeverNeverRunsTheCallback) {
  List list;
  int calls = 0;
  {
    registerIn(list, "a", nullptr, [&] { ++calls; }).keepForever();
  }
  EXPECT_EQ(list, (List{"a"}));
  EXPECT_EQ(calls, 0);
}

TEST(ElementEraserGuardTest, WithoutMutex) {
  List list{"first"};
  { registerIn(list, "a", nullptr).enable(); }
  EXPECT_EQ(list, (List{"first"}));
}

TEST(ElementEraserGuardDeathTest, UndecidedOrTwiceDecidedIsAProgrammingError) {
  List list;
  // The statement runs in a child process, so this list stays empty here.
  EXPECT_DEATH({ auto guard = registerIn(list, "a", nullptr); }, "assertion failed: status_ != Status::kUnknown");
  EXPECT_DEATH(
      {
        auto guard = registerIn(list, "a", nullptr);
        guard.enable();
        guard.keepForever();
      },
      "assertion failed: status_ == Status::kUnknown");
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH({ Guard guard(list, list.end(), nullptr); }, "assertion failed: iterator_ != collection_.end\\(\\)");
}

}  // namespace

}  // namespace qar
