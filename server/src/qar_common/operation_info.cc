#include "qar_common/operation_info.h"

constinit thread_local OperationInfo gOperationInfo{};
