// The exceptions the master session and the master operations raise.
#pragma once

#include "qar_common/core/exceptions.h"

namespace qar {

// Members of the Exception family (qar_common/core/exceptions.h) that only the master layer raises;
// plain values like their base, any thread.
class MasterConnectionException : public Exception {  // master session
 public:
  using Exception::Exception;
};
class MasterConnectionTemporaryIssue : public MasterConnectionException {
 public:
  using MasterConnectionException::MasterConnectionException;
};
// A master that took the connection and the request but sent nothing back in the time allowed.
class MasterNoAnswerException : public MasterConnectionException {
 public:
  using MasterConnectionException::MasterConnectionException;
};
class RetryWithBackoffException : public Exception {  // master session
 public:
  using Exception::Exception;
};
class AllRetriesFailedException : public Exception {  // master session
 public:
  using Exception::Exception;
};
class GssClientException : public Exception {  // Kerberos login
 public:
  using Exception::Exception;
};
class GSSAPIException : public Exception {  // Kerberos helpers
 public:
  using Exception::Exception;
};
class MasterClientException : public Exception {  // master operations
 public:
  using Exception::Exception;
};

}  // namespace qar
