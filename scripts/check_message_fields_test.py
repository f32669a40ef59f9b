#!/usr/bin/env python3
"""The message field check refuses swapped, misnamed and unseen calls and accepts the right ones,
on a small tree."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CATALOGUE = """#pragma once
namespace qar {
template <MessageName Namespace, MessageName Name, uint32_t Type>
using StatusReply = MessageVersion<Namespace, Name, Type, 0, uint32_t /*messageId*/, QarStatus /*status*/>;
namespace cltoma {
// The lock id comes before the inode.
struct writeChunkEnd
    : Message<MessageVersion<"cltoma", "writeChunkEnd", 1436, 0, uint32_t /*messageId*/, uint64_t /*chunkId*/,
                             uint32_t /*lockId*/, uint32_t /*inode*/, uint64_t /*fileLength*/>,
              MessageVersion<"cltoma", "writeChunkEnd", 1436, 1, uint32_t /*messageId*/, uint64_t /*chunkId*/,
                             uint32_t /*lockId*/, uint32_t /*inode*/, uint64_t /*fileLength*/,
                             MtimeUpdateMode /*mode*/>> {};
using rename = MessageVersion<"cltoma", "rename", 4428, 0, uint32_t /*messageId*/, uint32_t /*sourceParent*/,
                              std::string /*sourceName*/, uint32_t /*destinationParent*/,
                              std::string /*destinationName*/, uint32_t /*uid*/, uint32_t /*gid*/>;
}  // namespace cltoma
namespace matocl {
using writeChunkEnd = StatusReply<"matocl", "writeChunkEnd", 1437>;
}  // namespace matocl
}  // namespace qar
"""

CHUNKSERVER_CATALOGUE = """#pragma once
namespace qar {
namespace cltocs {
using read = MessageVersion<"cltocs", "read", 1200, 1, uint64_t /*chunkId*/, uint32_t /*chunkVersion*/,
                            ChunkPart /*chunkPart*/, uint32_t /*readOffset*/, uint32_t /*readSize*/,
                            uint32_t /*acceptedCrcPolynomials*/>;
using writeData = MessageWithData<"cltocs", "writeData", 1212, 1, uint64_t /*chunkId*/, uint32_t /*writeId*/,
                                  uint16_t /*blockInPart*/, uint32_t /*offsetInBlock*/, uint32_t /*size*/,
                                  CrcPolynomial /*crcPolynomial*/, uint32_t /*crc*/>;
}  // namespace cltocs
}  // namespace qar
"""

CHUNKSERVER_CLIENT = """
namespace qar {
void request(uint64_t chunkId, uint32_t chunkVersion, ChunkPart part, uint32_t firstBlock, uint32_t count) {
  send(cltocs::read::build(chunkId, chunkVersion, part, /*readOffset=*/firstBlock * 65536,
                           /*readSize=*/count * 65536, /*acceptedCrcPolynomials=*/2u));
}
void write(uint64_t chunkId, uint32_t writeId, uint16_t blockInPart, uint32_t offsetInBlock, uint32_t size,
           uint32_t crc) {
  send(cltocs::writeData::buildHead(size, chunkId, writeId, blockInPart, offsetInBlock, size,
                                    CrcPolynomial::kCrc32C, crc));
}
}  // namespace qar
"""

GOOD_CLIENT = """
namespace qar {
template <class Reader>
QarStatus readStatus(const NetworkPacket& packet) {
  uint32_t messageId = 0;
  QarStatus status = kOk;
  Reader::deserialize(packet, messageId, status);
  return status;
}

void end(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength, MtimeUpdateMode mode) {
  send(cltoma::writeChunkEnd::build(kMessageIdPlaceholder, chunkId, lockId, inode, fileLength, mode));
  send(cltoma::writeChunkEnd::build(kMessageIdPlaceholder, chunkId, lockId, inode, /*fileLength=*/0));
  readStatus<matocl::writeChunkEnd>(receive());
}

void move(uint32_t sourceParentInode, const std::string& sourceName, uint32_t destinationParentInode,
          const std::string& destinationName) {
  send(cltoma::rename::build(kMessageIdPlaceholder, sourceParentInode, sourceName, destinationParentInode,
                             destinationName, caller.uid, caller.gid));
}
}  // namespace qar
"""


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, os.path.join(HERE, "check_message_fields.py"), "--source", root],
                          capture_output=True, text=True)


def expect_refused(failures, root, what, client, expected_lines):
    write(root, "client/src/master/client.cc", client)
    result = run_check(root)
    if result.returncode != 1:
        failures.append(f"{what}: passed (exit {result.returncode})")
        return
    for expected in expected_lines:
        if expected not in result.stderr:
            failures.append(f"{what}: missing fault line {expected!r} in:\n{result.stderr}")


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, "server/src/qar_common/core/master_messages_chunk.h", CATALOGUE)
        write(root, "client/src/master/client.cc", GOOD_CLIENT)
        result = run_check(root)
        if result.returncode != 0:
            failures.append("calls in the declared order were refused:\n" + result.stderr)

        # The inode where the lock id belongs: both fields are u32, so it compiles.
        expect_refused(failures, root, "swapped inode and lock id",
                       GOOD_CLIENT.replace("chunkId, lockId, inode, fileLength, mode", "chunkId, inode, lockId, fileLength, mode"),
                       ["client/src/master/client.cc:12: cltoma::writeChunkEnd::build (version 1): argument 2 'inode' "
                        "names field inode but goes to field lockId",
                        "argument 3 'lockId' names field lockId but goes to field inode"])
        # A u32 where a u64 belongs converts silently.
        expect_refused(failures, root, "lock id in place of the chunk id",
                       GOOD_CLIENT.replace("chunkId, lockId, inode, /*fileLength=*/0", "lockId, chunkId, inode, /*fileLength=*/0"),
                       ["client/src/master/client.cc:13: cltoma::writeChunkEnd::build (version 0): argument 1 'lockId' "
                        "names field lockId but goes to field chunkId"])
        # The two parents, and the two names, of a rename.
        expect_refused(failures, root, "swapped parents",
                       GOOD_CLIENT.replace("sourceParentInode, sourceName, destinationParentInode",
                                           "destinationParentInode, sourceName, sourceParentInode"),
                       ["argument 1 'destinationParentInode' goes to field sourceParent",
                        "argument 3 'sourceParentInode' goes to field destinationParent"])
        expect_refused(failures, root, "swapped names",
                       GOOD_CLIENT.replace("sourceParentInode, sourceName, destinationParentInode,\n"
                                           "                             destinationName",
                                           "sourceParentInode, destinationName, destinationParentInode,\n"
                                           "                             sourceName"),
                       ["argument 2 'destinationName' names field destinationName but goes to field sourceName"])
        # However the namespace is spelt, the call is checked; a message reached without it is refused.
        expect_refused(failures, root, "swap under a fully qualified name",
                       GOOD_CLIENT.replace("send(cltoma::rename::build(kMessageIdPlaceholder, sourceParentInode",
                                           "send(::qar::cltoma::rename::build(kMessageIdPlaceholder, caller.uid"),
                       ["argument 1 'caller.uid' names field uid but goes to field sourceParent"])
        expect_refused(failures, root, "message without its namespace",
                       GOOD_CLIENT.replace("send(cltoma::rename::build(", "send(rename::build("),
                       ["client/src/master/client.cc:19: rename::build: name the message as cltoma::rename or "
                        "matocl::rename"])
        # A comment must name the field it stands in; a bare literal needs one.
        expect_refused(failures, root, "comment of another field",
                       GOOD_CLIENT.replace("/*fileLength=*/0", "/*length=*/0"),
                       ["argument 4 '/*length=*/0' is commented length but goes to field fileLength"])
        expect_refused(failures, root, "bare literal",
                       GOOD_CLIENT.replace("/*fileLength=*/0", "0"),
                       ["argument 4 '0' is no name; write /*fileLength=*/ before it"])
        # Through a template: the instantiation's message is checked; an unbound parameter is a fault.
        expect_refused(failures, root, "swapped reader fields through a template",
                       GOOD_CLIENT.replace("Reader::deserialize(packet, messageId, status)",
                                           "Reader::deserialize(packet, status, messageId)"),
                       ["client/src/master/client.cc:7: matocl::writeChunkEnd::deserialize (version 0): argument 1 "
                        "'status' names field status but goes to field messageId"])
        expect_refused(failures, root, "template without instantiation",
                       GOOD_CLIENT.replace("readStatus<matocl::writeChunkEnd>(receive());", ""),
                       ["client/src/master/client.cc:7: Reader::deserialize goes through template parameter Reader "
                        "of readStatus, which no instantiation binds to a message"])
        expect_refused(failures, root, "forwarded pack",
                       GOOD_CLIENT + "template <class... F> void f(F... fields) { cltoma::rename::build(fields...); }\n",
                       ["cltoma::rename::build forwards a parameter pack"])

        # The chunkserver messages, those whose data follows their fields among them.
        write(root, "client/src/master/client.cc", GOOD_CLIENT)
        write(root, "server/src/qar_common/core/chunkserver_messages.h", CHUNKSERVER_CATALOGUE)
        write(root, "client/src/read/reader.cc", CHUNKSERVER_CLIENT)
        result = run_check(root)
        if result.returncode != 0:
            failures.append("chunkserver calls in the declared order were refused:\n" + result.stderr)
        for what, client, expected in [
                ("swapped read offset and size",
                 CHUNKSERVER_CLIENT.replace("/*readOffset=*/firstBlock * 65536,", "/*readSize=*/firstBlock * 65536,"),
                 "cltocs::read::build (version 1): argument 3 '/*readSize=*/firstBlock * 65536' is commented "
                 "readSize but goes to field readOffset"),
                ("swapped offset in block and size of a data head",
                 CHUNKSERVER_CLIENT.replace("blockInPart, offsetInBlock, size,", "blockInPart, size, offsetInBlock,"),
                 "cltocs::writeData::buildHead (version 1): argument 4 'size' names field size but goes to field "
                 "offsetInBlock")]:
            write(root, "client/src/read/reader.cc", client)
            result = run_check(root)
            if result.returncode != 1 or expected not in result.stderr:
                failures.append(f"{what}: not refused as expected (exit {result.returncode}):\n{result.stderr}")
        os.remove(os.path.join(root, "client/src/read/reader.cc"))
        os.remove(os.path.join(root, "server/src/qar_common/core/chunkserver_messages.h"))

        # A checked field without a name in its declaration.
        write(root, "client/src/master/client.cc", GOOD_CLIENT)
        write(root, "server/src/qar_common/core/master_messages_chunk.h",
              CATALOGUE.replace("uint32_t /*lockId*/, uint32_t /*inode*/, uint64_t /*fileLength*/>,",
                                "uint32_t, uint32_t /*inode*/, uint64_t /*fileLength*/>,"))
        result = run_check(root)
        expected = "field 2 (uint32_t) of cltoma::writeChunkEnd version 0 needs a name"
        if result.returncode != 1 or expected not in result.stderr:
            failures.append(f"an unnamed field passed (exit {result.returncode}):\n{result.stderr}")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
