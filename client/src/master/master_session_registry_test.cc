/*
 * Checks the registry with callbacks that append to a local vector, so that comparing the vector
 * shows which ran and in what order. Entries meant to leave are held by a guard in an optional,
 * whose reset() ends the guard at a chosen point. Running routines or looking at the periodic
 * packets needs routinesMutex(), so the tests lock it around those calls and release it before
 * they add or drop entries.
 */
#include "master/master_session_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "master/master_exceptions.h"

namespace qar {

namespace {

// A socket that nothing is read from or written to: the routines here only note their calls.
class NullSocket : public Socket {
 public:
  // Reads give nothing, write() claims the full size and the waits return at once, so a routine
  // given this socket cannot block.
  uint32_t read(uint8_t*, uint32_t) override { return 0; }
  uint32_t write(const uint8_t*, uint32_t size) override { return size; }
  uint32_t writev(const std::vector<OutgoingData>&) override { return 0; }
  bool waitForDataToRead(std::chrono::microseconds) override { return false; }
  bool waitToWriteData(std::chrono::microseconds) override { return true; }
};

// A header of `type` (big-endian) with four data bytes.
NetworkPacket packetOfType(uint32_t type) {
  // The shifts put the high byte first: 4013 becomes 0, 0, 0x0f, 0xad. The length word 4 agrees
  // with the four zero bytes at the end.
  return NetworkPacket(std::vector<uint8_t>{uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type),
                                            0, 0, 0, 4, 0, 0, 0, 0});
}

TEST(MasterSessionRegistryTest, RoutinesRunByRoleInOrderUntilTheirGuardGoes) {
  MasterSessionRegistry registry;
  std::vector<std::string> ran;
  auto note = [&](const char* name) {
    // Keeps a reference to `ran` and the bare pointer `name`, which is fine for string literals.
    // The version goes into the note to show that runRoutines passes it on.
    return [&ran, name](Socket&, QarVersion version) { ran.push_back(name + std::string(" ") + version.toString()); };
  };
  // The returned guard is a temporary that ends with this statement; keepForever() lets the
  // routine stay beyond it.
  registry.addRoutine(MasterSessionRegistry::kPreRegister, note("pre-1")).keepForever();
  std::optional<ElementEraserGuard<MasterSessionRegistry::RoutineList>> second =
      registry.addRoutine(MasterSessionRegistry::kPreRegister, note("pre-2"));
  second->enable();
  registry.addRoutine(MasterSessionRegistry::kPostReconnect, note("reconnect")).keepForever();
  NullSocket socket;
  const QarVersion version(5, 6, 7);
  {
    MutexLock lock(registry.routinesMutex());
    registry.runRoutines(MasterSessionRegistry::kPreRegister, socket, version);
    // Nothing was added for this role, so the run must leave no note: two entries are expected
    // below, both from kPreRegister.
    registry.runRoutines(MasterSessionRegistry::kPostRegister, socket, version);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"pre-1 5.6.7", "pre-2 5.6.7"}));
  // Comes after the block above has released the lock, because the guard was given that same mutex
  // for removing its entry.
  second.reset();
  ran.clear();
  {
    MutexLock lock(registry.routinesMutex());
    registry.runRoutines(MasterSessionRegistry::kPreRegister, socket, version);
    registry.runRoutines(MasterSessionRegistry::kPostReconnect, socket, version);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"pre-1 5.6.7", "reconnect 5.6.7"}));
}

TEST(MasterSessionRegistryTest, PeriodicPacketsLeaveWithTheirGuard) {
  MasterSessionRegistry registry;
  auto packet = [](uint32_t period) {
    // The packets are only counted here, so the function that makes them can return an empty one.
    return PeriodicPacket([](QarVersion) { return NetworkPacket(); }, PeriodicPacket::kToMaster, period, QarVersion());
  };
  registry.addPeriodicPacket(packet(1000)).keepForever();
  std::optional<ElementEraserGuard<MasterSessionRegistry::PeriodicPacketList>> temporary =
      registry.addPeriodicPacket(packet(2000));
  temporary->enable();
  {
    MutexLock lock(registry.routinesMutex());
    EXPECT_EQ(registry.periodicPackets().size(), 2u);
  }
  temporary.reset();
  // Declared after `registry`, so the lock is released before the registry and its mutex are
  // destroyed.
  MutexLock lock(registry.routinesMutex());
  EXPECT_EQ(registry.periodicPackets().size(), 1u);
}

// Master-change routines run in the order added, until their guard goes; one that fails leaves
// the later ones to run, since nothing but the session could stop them, and it goes on.
TEST(MasterSessionRegistryTest, MasterChangeRoutinesRunInOrderPastAFailure) {
  MasterSessionRegistry registry;
  std::vector<std::string> ran;
  registry.addMasterChangeRoutine([&] { ran.push_back("locks"); }).keepForever();
  const auto failing = [&] {
    // Noted before the throw, so `ran` proves that the routine was reached and not skipped.
    ran.push_back("failing");
    throw Exception("refused");
  };
  registry.addMasterChangeRoutine(failing).keepForever();
  std::optional<ElementEraserGuard<MasterSessionRegistry::MasterChangeRoutineList>> last =
      registry.addMasterChangeRoutine([&] { ran.push_back("caches"); });
  last->enable();
  {
    MutexLock lock(registry.routinesMutex());
    registry.runMasterChangeRoutines();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"locks", "failing", "caches"}));
  last.reset();
  ran.clear();
  MutexLock lock(registry.routinesMutex());
  // The failing routine runs a second time: throwing once does not take it off the list.
  registry.runMasterChangeRoutines();
  EXPECT_EQ(ran, (std::vector<std::string>{"locks", "failing"}));
}

TEST(MasterSessionRegistryTest, HandlersRunByTypeAndTheirFailuresAreWrapped) {
  MasterSessionRegistry registry;
  std::vector<std::string> seen;
  registry.setHandler(4013, [&](const NetworkPacket&, const std::string& uuid) { seen.push_back("first " + uuid); });
  // Same type as the line above, so this handler takes its place and only "second u-1" is seen.
  registry.setHandler(4013, [&](const NetworkPacket&, const std::string& uuid) { seen.push_back("second " + uuid); });
  registry.setHandler(4014, [](const NetworkPacket&, const std::string&) {
    throw IncorrectDeserializationException("short");
  });
  registry.setHandler(4015, [](const NetworkPacket&, const std::string&) { throw Exception("refused"); });
  bool malformed = false;
  EXPECT_TRUE(registry.runHandler(packetOfType(4013), "u-1", malformed));
  // No handler is set for 4016, which gives false without an exception.
  EXPECT_FALSE(registry.runHandler(packetOfType(4016), "u-1", malformed));
  EXPECT_EQ(seen, std::vector<std::string>{"second u-1"});
  EXPECT_FALSE(malformed);
  // Pairs each type with the flag its handler should cause: 4014 throws the deserialization
  // exception, 4015 a plain one.
  struct Case {
    uint32_t type;
    bool malformed;
  } cases[] = {{4014, true}, {4015, false}};
  for (const Case& c : cases) {
    // runHandler does not lower the flag, so without this the true left by 4014 would carry over
    // into the case of 4015.
    malformed = false;
    try {
      registry.runHandler(packetOfType(c.type), "u-2", malformed);
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the next case.
      ADD_FAILURE() << c.type << ": no exception";
    } catch (const MasterConnectionException& e) {
      const std::string expectedStart = "failure running a special packet handler type=" + std::to_string(c.type);
      // With position 0, rfind can match only at the start, so this is a prefix test and whatever
      // follows the type is left open.
      EXPECT_EQ(std::string(e.what()).rfind(expectedStart, 0), 0u) << e.what();
    }
    EXPECT_EQ(malformed, c.malformed) << c.type;
  }
}

}  // namespace

}  // namespace qar
