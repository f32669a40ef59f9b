// How long the kernel keeps what a FUSE mount tells it.
#pragma once

namespace qar {

// The kernel's time-outs the mount asks for, in seconds (attr_timeout, entry_timeout,
// negative_timeout), libfuse's defaults unless given.
struct KernelCacheTimeouts {
  double attributes = 1.0;
  double entries = 1.0;
  double absentNames = 0.0;
  bool operator==(const KernelCacheTimeouts&) const = default;
};

}  // namespace qar
