// The exceptions the file data service raises.
#pragma once

#include "qar_common/core/exceptions.h"

namespace qar {

// Members of the Exception family (qar_common/core/exceptions.h) that only the data layer raises;
// plain values like their base, any thread.
class DataServiceException : public Exception {  // file data service
 public:
  using Exception::Exception;
};
class QueueShuttingDownException : public Exception {  // bounded queues and pipeline workers
 public:
  using Exception::Exception;
};

}  // namespace qar
