// The operation requests of the master operations, answered from a TestNamespace: one small
// handler per request type (grouped by family, see metadata_call.h), plugged into a test master's
// OperationTable.
#ifndef QAR_TESTS_TESTBED_MASTER_METADATA_HANDLERS_H_
#define QAR_TESTS_TESTBED_MASTER_METADATA_HANDLERS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "testbed/master/operation_table.h"
#include "testbed/master/test_namespace.h"
#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

class TestMaster;

// Which of its reply versions the test master answers with where a request has several data forms.
struct MetadataReplyForms {
  uint32_t lookupVersion = 2;        // 4408: 2 (with a name) or 1 (node information only)
  uint32_t sharingOpenVersion = 2;   // 4431: 2 (with a media label) or 1
  std::string mediaLabel = "_";      // label of a version-2 sharingOpen reply
  bool unlinkWithAttributes = true;  // 4425 and 4427: version 1 with the parent's attributes, or status 0
  // Attribute packs in the 47-byte form (with the model's flags word), or the 35-byte form.
  bool attributeFlags = false;
  // Bucket, region and credentials handed out for every object-storage link.
  std::string bucket = "bucket";
  std::string region = "region";
  uint64_t credentialsExpiry = 4102444800000;  // 2100-01-01, milliseconds
  // Total space fsStats reports.
  uint64_t volumeSize = uint64_t{1} << 40;
};

// Decodes requests, calls the model and encodes the replies. Owns the reply forms; shares the
// model. Thread-safe: handlers run on the test master's connection threads, forms may be changed by
// tests at any time. A malformed request makes a handler throw WireFormatError (the test master
// then records a protocol error and closes the link).
class MetadataHandlers : public std::enable_shared_from_this<MetadataHandlers> {
 public:
  explicit MetadataHandlers(std::shared_ptr<TestNamespace> model);

  // Sets a handler for every operation request of the master operations in `table`. The table
  // keeps this object alive.
  void install(OperationTable& table);

  TestNamespace& model() { return *model_; }
  std::shared_ptr<TestNamespace> sharedModel() const { return model_; }
  MetadataReplyForms forms() const;
  void setForms(const MetadataReplyForms& forms);

  // Encoders shared with tests that script replies by hand.
  // The 35-byte pack, or with `withFlags` the 47-byte one (type | 0x80, pack version 1, the same
  // fields, then attributes.flags).
  static void writeAttributes(WireWriter& out, const NodeAttributes& attributes, bool withFlags = false);
  static TestbedPacket status(const OperationRequest& request, uint8_t status);

 private:
  std::shared_ptr<TestNamespace> model_;
  mutable std::mutex mutex_;
  MetadataReplyForms forms_;
};

// Builds a model and its handlers and installs them into `table`; returns the handlers.
std::shared_ptr<MetadataHandlers> installMetadataHandlers(OperationTable& table,
                                                          std::shared_ptr<TestNamespace> model = nullptr);
// The same into a master's table; the master's notifications then watch the model.
std::shared_ptr<MetadataHandlers> installMetadataHandlers(TestMaster& master,
                                                          std::shared_ptr<TestNamespace> model = nullptr);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_METADATA_HANDLERS_H_
