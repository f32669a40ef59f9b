#include "qar_common/operation_info.h"

thread_local OperationInfo gOperationInfo{};
