/*
 * Checks which rule a fault script serves for a request, how long it serves, and what clearing
 * removes. Each test queues rules on a fresh script, then calls next() with hand-made requests and
 * compares the action's kind. Since next() spends a use, the order and number of the calls are
 * part of each expectation.
 */
#include "testbed/engine/fault_script.h"

#include <gtest/gtest.h>

#include <optional>

namespace qar::testbed {

namespace {

// A request of `type` as the engine hands it to the script; the packet outlives every view.
RequestView request(uint32_t type, std::optional<uint32_t> version = std::nullopt) {
  // Views made on one thread share this packet, so a later call changes the type seen through an
  // earlier view; use each view before making the next.
  static thread_local TestbedPacket typed;
  typed.type = type;
  return RequestView{typed, version, {}, {}, {}, {}, {}, {}};
}

TEST(FaultScriptTest, CountsAndForever) {
  FaultScript script;
  script.add(1, ScriptAction::drop(), 2);
  // Queued behind the two drops, so it serves from the third packet on.
  script.add(1, ScriptAction::withStatus(3), FaultScript::kForever);
  // A count of zero queues nothing, so type 2 is answered normally below.
  script.add(2, ScriptAction::close(), 0);
  EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kDrop);
  EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kDrop);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kStatus);
  EXPECT_EQ(script.next(request(2)).kind, ScriptAction::Kind::kNormal);
  // Clearing is the way to end a rule that serves forever.
  script.clear(1);
  EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kNormal);
}

// A script that ran empty (used up, or cleared) still takes the rules added after that, of each
// kind.
TEST(FaultScriptTest, RulesAddedAfterTheScriptRanEmptyServe) {
  FaultScript script;
  script.add(1, ScriptAction::drop(), 1);
  EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kDrop);
  // The script is empty at this point, so the rule added next has to arm it again.
  EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kNormal);
  script.addForVersion(1, 7, ScriptAction::close(), 1);
  EXPECT_EQ(script.next(request(1, 7)).kind, ScriptAction::Kind::kClose);
  EXPECT_EQ(script.next(request(1, 7)).kind, ScriptAction::Kind::kNormal);
  script.addWhen(
      1, [](const RequestView&) { return true; }, ScriptAction::withStatus(5), 1);
  EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kStatus);
  EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kNormal);
  script.add(1, ScriptAction::drop(), FaultScript::kForever);
  script.add(2, ScriptAction::close(), 1);
  // Removes the endless rule of type 1 but must leave the script armed for type 2, whose close is
  // expected below.
  script.clear(1);
  EXPECT_EQ(script.next(request(1)).kind, ScriptAction::Kind::kNormal);
  EXPECT_EQ(script.next(request(2)).kind, ScriptAction::Kind::kClose);
  script.clearAll();
  script.add(2, ScriptAction::drop(), 1);
  EXPECT_EQ(script.next(request(2)).kind, ScriptAction::Kind::kDrop);
}

TEST(FaultScriptTest, VersionSpecificActionsComeFirst) {
  FaultScript script;
  script.add(4400, ScriptAction::drop(), 1);
  // Added after the type-wide drop, yet served first for version 3.
  script.addForVersion(4400, 3, ScriptAction::withStatus(49), 2);
  EXPECT_EQ(script.next(request(4400, 3)).kind, ScriptAction::Kind::kStatus);
  // Version 0 has no queue and falls through to the type-wide rule, using up its single drop; the
  // second use for version 3 stays untouched.
  EXPECT_EQ(script.next(request(4400, 0)).kind, ScriptAction::Kind::kDrop);
  EXPECT_EQ(script.next(request(4400, 0)).kind, ScriptAction::Kind::kNormal);
  EXPECT_EQ(script.next(request(4400, 3)).kind, ScriptAction::Kind::kStatus);
  EXPECT_EQ(script.next(request(4400, 3)).kind, ScriptAction::Kind::kNormal);
  script.addForVersion(4400, 3, ScriptAction::close(), FaultScript::kForever);
  // Clearing by type also removes the rules bound to one of its versions.
  script.clear(4400);
  EXPECT_EQ(script.next(request(4400, 3)).kind, ScriptAction::Kind::kNormal);
}

TEST(FaultScriptTest, PredicatesMatchOnDecodedFieldsBeforeTypeRules) {
  FaultScript script;
  // This endless rule shows when the predicates did not match: type 1432 then gets a drop rather
  // than a normal answer.
  script.add(1432, ScriptAction::drop(), FaultScript::kForever);
  script.addWhen(1432, onInode(7), ScriptAction::withStatus(13), 2);
  script.addWhen(1432, onChunk(0x0102030405060708), ScriptAction::close());
  script.addWhen(1436, onPart(3), ScriptAction::wrongId(9));
  script.addWhen(1436, onBlock(5), ScriptAction::error(4));
  TestbedPacket readChunk(1432, {});
  TestbedPacket writeEnd(1436, {});
  // Gives packet version 0 and message id 1 and leaves the other fields empty, for each case to
  // fill in what it matches on.
  auto view = [](const TestbedPacket& p) { return RequestView{p, 0, 1, {}, {}, {}, {}, {}}; };

  RequestView other = view(readChunk);
  other.inode = 8;
  EXPECT_EQ(script.next(other).kind, ScriptAction::Kind::kDrop);
  RequestView seven = view(readChunk);
  seven.inode = 7;
  // Two calls spend the rule's two uses, one checked by kind and one by status; the third falls
  // back to the type-wide drop.
  EXPECT_EQ(script.next(seven).kind, ScriptAction::Kind::kStatus);
  EXPECT_EQ(script.next(seven).status, 13);
  EXPECT_EQ(script.next(seven).kind, ScriptAction::Kind::kDrop);  // both uses spent
  RequestView chunk = view(readChunk);
  chunk.chunkId = 0x0102030405060708;
  EXPECT_EQ(script.next(chunk).kind, ScriptAction::Kind::kClose);
  EXPECT_EQ(script.next(chunk).kind, ScriptAction::Kind::kDrop);

  RequestView part = view(writeEnd);
  part.part = 3;
  // Satisfies both rules of type 1436, so they serve one after the other, and with both spent
  // nothing is left for that type.
  part.block = 5;
  // The first rule added wins where two match.
  EXPECT_EQ(script.next(part).kind, ScriptAction::Kind::kWrongId);
  EXPECT_EQ(script.next(part).kind, ScriptAction::Kind::kError);
  EXPECT_EQ(script.next(part).kind, ScriptAction::Kind::kNormal);
  // A rule never matches another type, nor a request that lacks the field.
  script.addWhen(1436, onInode(7), ScriptAction::drop());
  EXPECT_EQ(script.next(seven).kind, ScriptAction::Kind::kDrop);  // the type-wide rule of 1432
  // The view carries no inode, so the rule stays unspent and is still queued when clear() runs.
  EXPECT_EQ(script.next(view(writeEnd)).kind, ScriptAction::Kind::kNormal);
  script.clear(1436);
  RequestView writeSeven = view(writeEnd);
  writeSeven.inode = 7;
  // This request would match the rule on inode 7, so a normal answer proves that clear() removes
  // conditional rules too.
  EXPECT_EQ(script.next(writeSeven).kind, ScriptAction::Kind::kNormal);
}

}  // namespace

}  // namespace qar::testbed
