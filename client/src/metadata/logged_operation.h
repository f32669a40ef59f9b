// Runs an operation of the metadata service under its replay-log entry.
#pragma once

#include <type_traits>

#include "diagnostics/replay_log.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/qar_status.h"

namespace qar {

// Runs `body` for a logged operation: OK on a normal return, the status of a QarError leaving it
// (rethrown), nothing for any other exception (the entry then records EXCEPTION).
template <typename Body>
auto logged(ReplayLogEntry& entry, Body&& body) -> decltype(body()) {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      entry.resultOk();
    } else {
      auto result = body();
      entry.resultOk();
      return result;
    }
  } catch (const QarError& error) {
    entry.resultErr(error);
    throw;
  }
}

// As logged, for a body that returns a status instead of throwing it: a returned status other
// than kOk is recorded as a thrown one would be.
template <typename Body>
QarStatus loggedStatus(ReplayLogEntry& entry, Body&& body) {
  try {
    const QarStatus status = body();
    if (status == kOk) {
      entry.resultOk();
    } else {
      entry.resultErr(QarError(status));
    }
    return status;
  } catch (const QarError& error) {
    entry.resultErr(error);
    throw;
  }
}

}  // namespace qar
